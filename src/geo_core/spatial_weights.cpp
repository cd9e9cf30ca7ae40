/*
 * Builds and inspects SpatialWeights records. Records from create, from_edges and from_json all go
 * through validated, which checks the CSR rules in a fixed order. row_normalize builds its copy
 * with the private constructor directly. from_edges and is_symmetric both turn stored values into
 * Entry records sorted by cell and arrival. That sort makes repeated cells summed, or resolved, in
 * a fixed order.
 */
#include "geo_core/spatial_weights.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <tuple>

#include "geo_core/contract_json.hpp"

namespace ferrolinde::geo_core {

namespace {

// The negated comparison lets -0.0 pass, since -0.0 < 0.0 is false. NaN and infinities fail
// isfinite.
bool valid_weight(double weight) { return std::isfinite(weight) && !(weight < 0.0); }

// One stored value at (row, column); `order` keeps the sequence in which the values arrived.
struct Entry {
    std::uint64_t row;
    std::uint64_t column;
    std::size_t order;
    double weight;
};

void sort_by_cell(std::vector<Entry>& entries) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.row, a.column, a.order) < std::tie(b.row, b.column, b.order);
    });
}

}  // namespace

SpatialWeights SpatialWeights::create(std::uint64_t n_nodes, std::vector<std::uint64_t> indptr,
                                      std::vector<std::uint64_t> indices, std::vector<double> data,
                                      std::optional<std::vector<std::string>> node_ids, bool row_normalized) {
    return validated(
        Fields{n_nodes, std::move(indptr), std::move(indices), std::move(data), std::move(node_ids), row_normalized});
}

SpatialWeights SpatialWeights::validated(Fields fields) {
    const auto& indptr = fields.indptr;
    // The empty test comes first so indptr.size() - 1 cannot wrap. n_nodes 0 is refused
    // explicitly, because indptr {0} would otherwise match it.
    if (indptr.empty() || fields.n_nodes == 0 || indptr.size() - 1 != fields.n_nodes || indptr.front() != 0 ||
        indptr.back() != fields.indices.size()) {
        throw_invalid_input("invalid CSR indptr for n_nodes/nnz");
    }
    // A non-decreasing indptr that starts at 0 and ends at nnz keeps every row's range ordered and
    // inside indices and data.
    if (fields.indices.size() != fields.data.size() || !std::is_sorted(indptr.begin(), indptr.end())) {
        throw_invalid_input("invalid CSR shape");
    }
    const bool indices_valid = std::all_of(fields.indices.begin(), fields.indices.end(),
                                           [&](std::uint64_t index) { return index < fields.n_nodes; });
    if (!indices_valid || !std::all_of(fields.data.begin(), fields.data.end(), valid_weight)) {
        throw_invalid_input("CSR indices and data must be valid");
    }
    if (fields.node_ids && fields.node_ids->size() != fields.n_nodes) {
        throw_invalid_input("node_ids length must match n_nodes");
    }
    return SpatialWeights(std::move(fields));
}

SpatialWeights SpatialWeights::from_edges(std::uint64_t n_nodes, std::span<const WeightedEdge> edges, bool symmetric) {
    if (n_nodes == 0) throw_invalid_input("n_nodes must be positive");
    std::vector<Entry> entries;
    entries.reserve(symmetric ? 2 * edges.size() : edges.size());
    for (const WeightedEdge& edge : edges) {
        if (edge.source >= n_nodes || edge.target >= n_nodes || !valid_weight(edge.weight)) {
            throw_invalid_input("edges must reference valid nodes with non-negative finite weights");
        }
        // The arrival number is the size before the push, so the mirror of a symmetric edge
        // arrives right after the edge itself.
        entries.push_back(Entry{edge.source, edge.target, entries.size(), edge.weight});
        if (symmetric && edge.source != edge.target) {
            entries.push_back(Entry{edge.target, edge.source, entries.size(), edge.weight});
        }
    }
    // Each cell's weights are summed in the order they arrived, from 0, as an accumulating map
    // would; sorting by (row, column, arrival) gives that order and the rows' ascending columns.
    sort_by_cell(entries);
    Fields fields;
    fields.n_nodes = n_nodes;
    // The offsets take n_nodes + 1 entries whatever the edges; a count beyond memory fails here at
    // once rather than while growing.
    if (n_nodes >= fields.indptr.max_size()) throw std::bad_alloc();
    fields.indptr.reserve(n_nodes + 1);
    fields.indptr.push_back(0);
    std::uint64_t row = 0;
    for (std::size_t at = 0; at < entries.size();) {
        double sum = 0.0;
        std::size_t end = at;
        // Gathers the run of one cell. Example: edges (0, 1, 2.0) and (0, 1, 0.5) give one entry
        // at column 1 with weight 2.5.
        while (end < entries.size() && entries[end].row == entries[at].row &&
               entries[end].column == entries[at].column) {
            sum += entries[end].weight;
            ++end;
        }
        // Pushes an offset for every row before this entry's row, so empty rows get equal
        // consecutive offsets. Example: n_nodes 3 with entries only in row 2 gives indptr 0, 0, 0
        // here and 0, 0, 0, 1 at the end.
        for (; row < entries[at].row; ++row) fields.indptr.push_back(fields.indices.size());
        fields.indices.push_back(entries[at].column);
        fields.data.push_back(sum);
        at = end;
    }
    for (; row < n_nodes; ++row) fields.indptr.push_back(fields.indices.size());
    // Validation still matters here: summed finite weights can overflow to infinity, which it
    // refuses.
    return validated(std::move(fields));
}

SpatialWeights SpatialWeights::from_json(std::string_view text) { return validated(read_json<Fields>(text)); }

std::string SpatialWeights::to_json() const { return write_json(fields_); }

SpatialWeights SpatialWeights::row_normalize() const {
    Fields fields = fields_;
    for (std::uint64_t row = 0; row < fields.n_nodes; ++row) {
        const std::size_t begin = fields.indptr[row];
        const std::size_t end = fields.indptr[row + 1];
        double sum = 0.0;
        for (std::size_t at = begin; at < end; ++at) sum += fields.data[at];
        // Empty rows and rows of stored zeros sum to 0 and are kept unchanged.
        if (!(sum > 0.0)) continue;
        // A division per weight, not a multiplication by the reciprocal: rows of exact fractions
        // (1/4, 3/4) stay exact.
        for (std::size_t at = begin; at < end; ++at) fields.data[at] /= sum;
    }
    fields.row_normalized = true;
    return SpatialWeights(std::move(fields));
}

bool SpatialWeights::is_symmetric(double tolerance) const {
    if (!std::isfinite(tolerance) || tolerance < 0.0) return false;
    std::vector<Entry> entries;
    entries.reserve(nnz());
    for (std::uint64_t row = 0; row < fields_.n_nodes; ++row) {
        for (std::size_t at = fields_.indptr[row]; at < fields_.indptr[row + 1]; ++at) {
            // The arrival number is the storage position, so of a repeated cell the later stored
            // entry sorts last.
            entries.push_back(Entry{row, fields_.indices[at], at, fields_.data[at]});
        }
    }
    sort_by_cell(entries);
    // Of a cell stored twice the later entry counts: keep the last of each run.
    std::vector<Entry> cells;
    cells.reserve(entries.size());
    for (std::size_t at = 0; at < entries.size(); ++at) {
        const bool last_of_cell = at + 1 == entries.size() || entries[at + 1].row != entries[at].row ||
                                  entries[at + 1].column != entries[at].column;
        if (last_of_cell) cells.push_back(entries[at]);
    }
    for (const Entry& cell : cells) {
        // Searches for (column, row) by comparing each cell's (row, column) with the key's swapped
        // pair. This works because cells are sorted and unique by (row, column). A diagonal cell
        // finds itself.
        const auto mirror = std::lower_bound(cells.begin(), cells.end(), cell, [](const Entry& a, const Entry& key) {
            return std::tie(a.row, a.column) < std::tie(key.column, key.row);
        });
        const bool found = mirror != cells.end() && mirror->row == cell.column && mirror->column == cell.row;
        const double mirrored = found ? mirror->weight : 0.0;
        // Example: (0, 1, 1.0) and (1, 0, 1.2) with tolerance 0.1 differ by 0.2 and fail. A lone
        // (0, 1, 0.05) meets a missing mirror counted as 0 and passes.
        if (std::abs(cell.weight - mirrored) > tolerance) return false;
    }
    return true;
}

std::vector<std::uint64_t> SpatialWeights::isolated_nodes() const {
    std::vector<std::uint64_t> nodes;
    for (std::uint64_t node = 0; node < fields_.n_nodes; ++node) {
        if (fields_.indptr[node] == fields_.indptr[node + 1]) nodes.push_back(node);
    }
    return nodes;
}

}  // namespace ferrolinde::geo_core
