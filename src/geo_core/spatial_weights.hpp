#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolinde::geo_core {

// One directed, weighted edge of `SpatialWeights::from_edges`.
struct WeightedEdge {
    std::uint64_t source = 0;
    std::uint64_t target = 0;
    double weight = 0.0;
};

// The sparse, directed weight matrix between the nodes of a spatial analysis, in compressed sparse
// row form: the stored entries of row i are positions indptr[i] up to indptr[i + 1] of `indices`
// (the neighbour j) and `data` (the weight w(i, j)). The spatial regressions and their diagnostics
// read it.
//
// Every built record satisfies: n_nodes >= 1; indptr has n_nodes + 1 entries, starts at 0, never
// decreases and ends at the number of stored entries (the length of indices and of data); every
// index is below n_nodes; every weight is finite and not below zero (-0.0 passes); node_ids, when
// present, has n_nodes entries. Code reading a record may rely on these without checking.
//
// Not required, and kept as given: unsorted or repeated columns within a row, diagonal entries,
// stored zeros, repeated node ids, and a `row_normalized` flag that does not match the data.
// Records are never modified; operations that yield weights return a new record.
class SpatialWeights {
public:
    struct Fields {
        std::uint64_t n_nodes = 0;
        std::vector<std::uint64_t> indptr;
        std::vector<std::uint64_t> indices;
        std::vector<double> data;
        std::optional<std::vector<std::string>> node_ids;
        bool row_normalized = false;

        bool operator==(const Fields&) const = default;
    };

    // The validating constructor; rules in order, the first failure decides the message:
    // "invalid CSR indptr for n_nodes/nnz", "invalid CSR shape", "CSR indices and data must be
    // valid" (every index is looked at before any weight), "node_ids length must match n_nodes".
    static SpatialWeights create(std::uint64_t n_nodes, std::vector<std::uint64_t> indptr,
                                 std::vector<std::uint64_t> indices, std::vector<double> data,
                                 std::optional<std::vector<std::string>> node_ids = std::nullopt,
                                 bool row_normalized = false);

    // Sums the edges, in the order given, into one entry per (source, target) (and, when
    // `symmetric`, also into (target, source) unless they are equal), then lays the rows out with
    // their columns ascending; edges of weight zero leave a stored zero. No node ids, not
    // normalised. Failures: "n_nodes must be positive", "edges must reference valid nodes with
    // non-negative finite weights" (the first bad edge in order).
    static SpatialWeights from_edges(std::uint64_t n_nodes, std::span<const WeightedEdge> edges, bool symmetric);

    // Reads the compact JSON object (or the array of its six values); "node_ids" is optional, the
    // other keys required. Reader failures are Serialization errors, then the rules of `create`.
    static SpatialWeights from_json(std::string_view text);

    // {"n_nodes":..,"indptr":[..],"indices":[..],"data":[..],"node_ids":[..] or null,"row_normalized":..}
    std::string to_json() const;

    // A copy in which every row whose weights (summed in storage order) total more than zero has
    // each weight divided by that total; other rows are kept. The flag becomes true whatever it was.
    SpatialWeights row_normalize() const;

    // Whether every stored (i, j, w) has a mirror (j, i, w') with |w - w'| <= tolerance, a missing
    // mirror counting as weight 0 (so an entry within the tolerance of zero needs none). Of a
    // (row, column) pair stored twice the later entry counts. False for a tolerance that is NaN,
    // infinite or negative.
    bool is_symmetric(double tolerance) const;

    // The nodes whose row stores no entry, ascending. A row of stored zeros is not isolated.
    std::vector<std::uint64_t> isolated_nodes() const;

    std::uint64_t n_nodes() const noexcept { return fields_.n_nodes; }
    const std::vector<std::uint64_t>& indptr() const noexcept { return fields_.indptr; }
    const std::vector<std::uint64_t>& indices() const noexcept { return fields_.indices; }
    const std::vector<double>& data() const noexcept { return fields_.data; }
    const std::optional<std::vector<std::string>>& node_ids() const noexcept { return fields_.node_ids; }
    bool row_normalized() const noexcept { return fields_.row_normalized; }
    // The number of stored entries.
    std::size_t nnz() const noexcept { return fields_.indices.size(); }
    const Fields& fields() const noexcept { return fields_; }

    bool operator==(const SpatialWeights&) const = default;

private:
    explicit SpatialWeights(Fields fields) : fields_(std::move(fields)) {}
    static SpatialWeights validated(Fields fields);

    Fields fields_;
};

}  // namespace ferrolinde::geo_core
