/*
 * Implements small single-pass helpers for trees, bin codes and names. The recursive walks visit
 * left before right, so constant_leaf_values reads leaves in the same order that
 * set_constant_leaf_values writes them back.
 */
#include "core/booster/tree_routines.hpp"

#include <cmath>

#include "base/error.hpp"
#include "base/parallel.hpp"

namespace ferrolinde::core {

std::size_t count_leaves(const Node& node) noexcept {
    if (const auto* branch = node.get_if<Node::Branch>()) {
        return count_leaves(*branch->left) + count_leaves(*branch->right);
    }
    return 1;
}

void constant_leaf_values(const Node& node, std::vector<double>& out) {
    if (const auto* branch = node.get_if<Node::Branch>()) {
        constant_leaf_values(*branch->left, out);
        constant_leaf_values(*branch->right, out);
    } else if (const auto* leaf = node.get_if<Node::Leaf>()) {
        out.push_back(leaf->value);
    }
}

void set_constant_leaf_values(Node& node, std::span<const double> values, std::size_t& position) noexcept {
    if (auto* branch = node.get_if<Node::Branch>()) {
        set_constant_leaf_values(*branch->left, values, position);
        set_constant_leaf_values(*branch->right, values, position);
    } else if (auto* leaf = node.get_if<Node::Leaf>()) {
        // Leaves past the end of the list keep their value, but position still counts them: 3
        // values over 5 constant leaves leave position at 5.
        if (position < values.size()) leaf->value = values[position];
        ++position;
    }
}

void add_axis_stump_values(std::span<double> accumulators, std::size_t first_row,
                           std::span<const double> values, std::size_t stride,
                           const Split::Axis& split, double left_value, double right_value) noexcept {
    const auto feature = static_cast<std::size_t>(split.feature);
    for (std::size_t offset = 0; offset < accumulators.size(); ++offset) {
        // Row-major index of row first_row + offset, column feature: with stride 4, first_row 10
        // and feature 2, offset 0 reads values[42].
        const double x = values[(first_row + offset) * stride + feature];
        bool left = false;
        // NaN and both infinities all take the missing direction; a plain comparison would send
        // NaN right every time.
        if (!std::isfinite(x)) {
            left = split.missing_goes_left;
        } else {
            left = x <= split.threshold;
        }
        accumulators[offset] += left ? left_value : right_value;
    }
}

std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>> partition_rows_by_bin(
    std::span<const std::uint64_t> rows, std::span<const std::uint16_t> codes, std::uint16_t split_code) {
    std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>> sides;
    for (std::uint64_t row : rows) {
        // A row index past the code column fails this check instead of being read out of bounds.
        FL_ENSURE(row < codes.size(), "bin code column shorter than the row index");
        (codes[row] <= split_code ? sides.first : sides.second).push_back(row);
    }
    return sides;
}

void transpose_bin_codes(std::span<const std::vector<std::uint16_t>> columns, std::size_t first_row,
                         std::span<std::uint16_t> out, std::size_t row_width) {
    FL_ENSURE(row_width >= 1, "bin code rows need at least one feature");
    // Only whole rows are filled: with out.size() 10 and row_width 4, two chunks are written and
    // the last two entries are untouched.
    const std::size_t chunk_rows = out.size() / row_width;
    // Each chunk writes its own slice of out, so parallel tasks never write the same element.
    base::parallel_for(chunk_rows, 1024, [&](std::size_t begin, std::size_t end) {
        for (std::size_t chunk = begin; chunk < end; ++chunk) {
            const std::size_t row = first_row + chunk;
            auto target = out.subspan(chunk * row_width, row_width);
            for (std::size_t feature = 0; feature < columns.size() && feature < row_width; ++feature) {
                const auto& column = columns[feature];
                if (column.empty()) continue;
                FL_ENSURE(row < column.size(), "bin code column shorter than the row range");
                target[feature] = column[row];
            }
        }
    });
}

std::vector<std::string> select_names_by_mask(std::span<const std::string> names, std::uint64_t mask) {
    std::vector<std::string> out;
    // Positions 64 and above are never selected, because a 64-bit mask has no bit for them.
    for (std::size_t position = 0; position < names.size() && position < 64; ++position) {
        if ((mask >> position) & 1u) out.push_back(names[position]);
    }
    return out;
}

std::vector<PairSplitCandidate> pair_split_candidates(
    std::uint64_t first, std::span<const std::uint64_t> candidates,
    const std::array<std::pair<double, double>, 3>& presets) {
    std::vector<PairSplitCandidate> out;
    for (std::uint64_t second : candidates) {
        // Only candidates above first are used, so a candidate equal to or below first, including
        // a duplicate of it, adds nothing, and each pair is emitted in one orientation.
        if (second <= first) continue;
        for (std::size_t preset = 0; preset < presets.size(); ++preset) {
            out.push_back({first, second, preset, presets[preset]});
        }
    }
    return out;
}

}  // namespace ferrolinde::core
