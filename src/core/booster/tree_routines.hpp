#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/tree/node.hpp"
#include "core/tree/split.hpp"

namespace ferrolinde::core {

// Small single-pass routines on trees, bin codes and row scores, each with one fixed rule so that
// the tree builder, tree prediction, graph leaf smoothing and the encoders agree on orders.

// Leaves (constant and linear) below the node.
std::size_t count_leaves(const Node& node) noexcept;

// Appends every constant leaf's value, depth first, left subtree before right; linear leaves
// are skipped.
void constant_leaf_values(const Node& node, std::vector<double>& out);

// Writes values[position] into each constant leaf in the same order while position is inside
// the list; the position advances at every constant leaf, also past the end of the list.
void set_constant_leaf_values(Node& node, std::span<const double> values, std::size_t& position) noexcept;

// accumulators[i] += the value of a one-split stump for row first_row + i of a row-major matrix
// (`values`, `stride` values per row): a non-finite feature value follows missing_goes_left,
// otherwise x <= threshold goes left.
void add_axis_stump_values(std::span<double> accumulators, std::size_t first_row,
                           std::span<const double> values, std::size_t stride,
                           const Split::Axis& split, double left_value, double right_value) noexcept;

// Rows whose code is <= the split's code go left, the others right; both keep the input order.
std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>> partition_rows_by_bin(
    std::span<const std::uint64_t> rows, std::span<const std::uint16_t> codes, std::uint16_t split_code);

// Fills a row-major code matrix: chunk k of `out` (row_width entries) is row first_row + k; for
// every feature j with a code column (non-empty), element j is that column's code for the row.
// Features without codes leave their element untouched. Runs in parallel over chunks.
void transpose_bin_codes(std::span<const std::vector<std::uint16_t>> columns, std::size_t first_row,
                         std::span<std::uint16_t> out, std::size_t row_width);

// The names at the positions whose bit is set in the mask, in input order.
std::vector<std::string> select_names_by_mask(std::span<const std::string> names, std::uint64_t mask);

// One two-dimensional split candidate: features (a, c) and preset k with its pair of values.
struct PairSplitCandidate {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::size_t preset = 0;
    std::pair<double, double> values;
    friend bool operator==(const PairSplitCandidate&, const PairSplitCandidate&) = default;
};

// For every candidate feature c > a, in list order: (a, c, 0), (a, c, 1), (a, c, 2).
std::vector<PairSplitCandidate> pair_split_candidates(
    std::uint64_t first, std::span<const std::uint64_t> candidates,
    const std::array<std::pair<double, double>, 3>& presets);

// One step of the parallel map over series of the classical model bank: for each series index of
// [begin, end) in order, out[i] = fit(series[i], settings, parameter_i, pair_i, i), where the
// optional per-series lists give 0.0 and (0, 0) past their end.
template <class Series, class Settings, class Pair, class Result, class Fit>
void classical_series_fit_step(std::size_t begin, std::size_t end, std::span<const Series> series,
                               const Settings& settings, std::span<const double> parameters,
                               std::span<const Pair> pairs, std::span<Result> out, Fit&& fit) {
    const std::size_t parameter_count = parameters.size();
    const std::size_t pair_count = pairs.size();
    for (std::size_t index = begin; index < end; ++index) {
        double parameter = 0.0;
        if (index < parameter_count) parameter = parameters.data()[index];
        Pair pair{};
        if (index < pair_count) pair = pairs.data()[index];
        out[index] = fit(series[index], settings, parameter, pair, index);
    }
}

}  // namespace ferrolinde::core
