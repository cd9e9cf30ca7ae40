/*
 * Checks and transforms the forecasters' CSR graph. create moves the three lists in and runs
 * check. The other operations read rows through CsrRows, which checks both ends once and each
 * row's offsets as that row is read, so they also take an adjacency that was never checked.
 * row_normalized scales each row by its absolute sum. transpose_row_normalized reverses the edges
 * with a counting sort, then normalises. matvec multiplies by a vector, and narrow_for_accelerator
 * converts to 32-bit offsets and indices and float weights.
 */
#include "geo_st/csr_adjacency.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "geo_st/csr_rows.hpp"
#include "geo_st/geo_st_error.hpp"

namespace ferrolinde::geo_st {

CsrAdjacency CsrAdjacency::create(std::vector<std::uint64_t> indptr, std::vector<std::uint64_t> indices,
                                  std::vector<double> data, std::uint64_t node_count) {
    CsrAdjacency adjacency{std::move(indptr), std::move(indices), std::move(data)};
    adjacency.check(node_count);
    return adjacency;
}

void CsrAdjacency::check(std::uint64_t node_count) const {
    // The max test comes first because node_count + 1 would wrap to 0 there. Any other node_count
    // needs at least one offset, so front() and back() below never meet an empty indptr.
    if (node_count == std::numeric_limits<std::uint64_t>::max() || indptr.size() != node_count + 1) {
        throw_invalid_frame(std::string(csr_messages::kIndptrLength));
    }
    if (indices.size() != data.size()) throw_invalid_frame(std::string(csr_messages::kLengths));
    if (indptr.front() != 0 || indptr.back() != indices.size()) {
        throw_invalid_frame(std::string(csr_messages::kEnds));
    }
    for (std::size_t row = 1; row < indptr.size(); ++row) {
        if (indptr[row] < indptr[row - 1]) throw_invalid_frame(std::string(csr_messages::kNondecreasing));
    }
    for (const std::uint64_t index : indices) {
        if (index >= node_count) throw_invalid_frame(std::string(csr_messages::kIndexBound));
    }
    for (const double weight : data) {
        if (!std::isfinite(weight)) throw_invalid_frame(std::string(csr_messages::kFiniteWeights));
    }
}

CsrAdjacency CsrAdjacency::row_normalized() const {
    const CsrRows rows(*this);
    // The result starts as a full copy, so rows that are skipped keep their original weights.
    CsrAdjacency result{indptr, indices, data};
    for (std::size_t row = 0; row < rows.count(); ++row) {
        const auto [begin, end] = rows.range(row);
        double sum = 0.0;
        for (std::size_t entry = begin; entry < end; ++entry) sum += std::abs(data[entry]);
        // `sum > 0` is false for an empty, an all-zero and a NaN row: those stay as they are.
        if (sum > 0.0) {
            for (std::size_t entry = begin; entry < end; ++entry) result.data[entry] = data[entry] / sum;
        }
    }
    return result;
}

CsrAdjacency CsrAdjacency::transpose_row_normalized(std::size_t node_count) const {
    const CsrRows rows(*this);
    // Asking for more rows than the adjacency has is refused with the indptr-length message.
    if (node_count > rows.count()) throw_invalid_frame(std::string(csr_messages::kIndptrLength));
    // Only the first `node_count` rows are reversed, so only their entries are counted; for the
    // whole graph (the callers' case) that is every entry.
    std::vector<std::uint64_t> counts(node_count, 0);
    for (std::size_t row = 0; row < node_count; ++row) {
        const auto [begin, end] = rows.range(row);
        for (std::size_t entry = begin; entry < end; ++entry) {
            // An edge from a kept row to a node at or beyond node_count has no row in the reverse
            // graph, so it is refused rather than dropped.
            if (indices[entry] >= node_count) throw_invalid_frame(std::string(csr_messages::kIndexBound));
            ++counts[indices[entry]];
        }
    }
    CsrAdjacency reverse;
    reverse.indptr.resize(node_count + 1, 0);
    // Prefix sum of the counts: counts {2, 0, 1} give indptr {0, 2, 2, 3}.
    for (std::size_t column = 0; column < node_count; ++column) {
        reverse.indptr[column + 1] = reverse.indptr[column] + counts[column];
    }
    const std::size_t total = reverse.indptr[node_count];
    reverse.indices.resize(total);
    reverse.data.resize(total);
    // cursor[c] is the next free slot of reverse row c. Source rows are walked in ascending order,
    // so each reverse row lists its sources ascending.
    std::vector<std::uint64_t> cursor(reverse.indptr.begin(), reverse.indptr.end() - 1);
    for (std::size_t row = 0; row < node_count; ++row) {
        const auto [begin, end] = rows.range(row);
        for (std::size_t entry = begin; entry < end; ++entry) {
            const std::uint64_t position = cursor[indices[entry]]++;
            reverse.indices[position] = row;
            reverse.data[position] = data[entry];
        }
    }
    // The built indptr starts at 0 and ends at total, so the CsrRows checks inside row_normalized
    // pass.
    return reverse.row_normalized();
}

void CsrAdjacency::matvec(std::span<const double> x, std::span<double> out) const {
    // An empty out returns before CsrRows runs, so even an adjacency with an empty indptr is not
    // checked then.
    if (out.empty()) return;
    const CsrRows rows(*this);
    if (out.size() > rows.count()) throw_invalid_frame(std::string(csr_messages::kIndptrLength));
    for (std::size_t row = 0; row < out.size(); ++row) {
        const auto [begin, end] = rows.range(row);
        double value = 0.0;
        for (std::size_t entry = begin; entry < end; ++entry) {
            const std::uint64_t column = indices[entry];
            // Each column is bounded by x's length, not by the node count, so a short x is refused
            // instead of read past.
            if (column >= x.size()) throw_invalid_frame(std::string(csr_messages::kIndexBound));
            value += data[entry] * x[column];
        }
        out[row] = value;
    }
}

CsrAdjacencyU32 narrow_for_accelerator(const CsrAdjacency& adjacency) {
    constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
    const CsrRows rows(adjacency);
    // Both counts are bounded before anything is built, so every offset and row number pushed
    // below fits in 32 bits.
    if (adjacency.edge_count() > limit) throw_invalid_frame("graph edge count exceeds u32");
    if (rows.count() > limit) throw_invalid_frame("graph node index exceeds u32");
    CsrAdjacencyU32 narrow;
    narrow.indptr.reserve(adjacency.indptr.size());
    narrow.indptr.push_back(0);
    // Checked offsets lie within the entry count, which fits in 32 bits.
    for (std::size_t row = 0; row < rows.count(); ++row) {
        // Each pushed value is a row's end offset. range has kept it within the entry count, which
        // was just bounded by limit, so the cast is exact.
        narrow.indptr.push_back(static_cast<std::uint32_t>(rows.range(row).second));
    }
    narrow.indices.reserve(adjacency.indices.size());
    for (const std::uint64_t index : adjacency.indices) {
        if (index > limit) throw_invalid_frame("graph node index exceeds u32");
        narrow.indices.push_back(static_cast<std::uint32_t>(index));
    }
    narrow.weights.reserve(adjacency.data.size());
    for (const double weight : adjacency.data) narrow.weights.push_back(static_cast<float>(weight));
    return narrow;
}

}  // namespace ferrolinde::geo_st
