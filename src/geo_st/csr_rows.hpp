#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "geo_st/csr_adjacency.hpp"
#include "geo_st/geo_st_error.hpp"

namespace ferrolinde::geo_st {

namespace csr_messages {
inline constexpr std::string_view kIndptrLength = "CSR indptr length must equal node_count + 1";
inline constexpr std::string_view kLengths = "CSR indices and weights must have the same length";
inline constexpr std::string_view kEnds = "CSR indptr must start at 0 and end at the edge count";
inline constexpr std::string_view kNondecreasing = "CSR indptr must be nondecreasing";
inline constexpr std::string_view kIndexBound = "CSR edge index exceeds node count";
inline constexpr std::string_view kFiniteWeights = "CSR weights must be finite";
}  // namespace csr_messages

// Row access that never reads outside the adjacency's lists, for the operations that may be given
// an adjacency read from a file unchecked. The constant-time checks run once; each row's offsets
// are checked when the row is taken, so a broken adjacency costs nothing extra to refuse.
class CsrRows {
public:
    explicit CsrRows(const CsrAdjacency& adjacency) : adjacency_(adjacency) {
        if (adjacency.indptr.empty()) throw_invalid_frame(std::string(csr_messages::kIndptrLength));
        if (adjacency.indices.size() != adjacency.data.size()) {
            throw_invalid_frame(std::string(csr_messages::kLengths));
        }
        if (adjacency.indptr.front() != 0 || adjacency.indptr.back() != adjacency.indices.size()) {
            throw_invalid_frame(std::string(csr_messages::kEnds));
        }
    }

    std::size_t count() const noexcept { return adjacency_.indptr.size() - 1; }

    // The positions [begin, end) of row `row` (below count()).
    std::pair<std::size_t, std::size_t> range(std::size_t row) const {
        const auto begin = adjacency_.indptr[row];
        const auto end = adjacency_.indptr[row + 1];
        // With the last offset equal to the entry count, an offset beyond it means a later decrease.
        if (end < begin || end > adjacency_.indices.size()) {
            throw_invalid_frame(std::string(csr_messages::kNondecreasing));
        }
        return {static_cast<std::size_t>(begin), static_cast<std::size_t>(end)};
    }

private:
    const CsrAdjacency& adjacency_;
};

}  // namespace ferrolinde::geo_st
