/*
 * Builds, checks, saves and loads embedding tables, and answers lookups. to_artifact stamps
 * metadata and a checksum onto rows. from_artifact refuses anything inconsistent, sorts the rows
 * by id, maps each id to its position and precomputes the mean and zero vectors. The file
 * functions wrap these two around text serialization. A lookup goes through the hash index to a
 * span over a row, or else to one of the two precomputed vectors.
 */
#include "neural/embedding/embedding_table.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "neural/artifact/artifact_file.hpp"
#include "neural/embedding_kernels.hpp"
#include "neural/finite_checks.hpp"
#include "neural/graphsage/memory_guard.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

// Both are compared exactly on load, and any other type or version is refused.
constexpr std::string_view kArtifactType = "ferrolinde.neural.embedding_table";
constexpr std::uint32_t kArtifactVersion = 1;

}  // namespace

EmbeddingTableArtifact EmbeddingTable::to_artifact(std::uint64_t dim, std::vector<EmbeddingRow> rows,
                                                   ArtifactFallbackKind fallback) {
    EmbeddingTableArtifact artifact;
    artifact.metadata.artifact_type = std::string(kArtifactType);
    artifact.metadata.artifact_version = kArtifactVersion;
    artifact.metadata.dim = dim;
    artifact.metadata.id_type = EmbeddingIdType::U64;
    artifact.metadata.row_count = rows.size();
    artifact.metadata.fallback = fallback;
    // The checksum is taken before the rows are moved out below; it hashes them in id order, so
    // the order they were given in does not change it.
    artifact.metadata.checksum = embedding_table_checksum(artifact.metadata, rows);
    artifact.rows = std::move(rows);
    return artifact;
}

EmbeddingTable EmbeddingTable::from_artifact(EmbeddingTableArtifact artifact) {
    EmbeddingTableMetadata& metadata = artifact.metadata;
    if (metadata.artifact_type != kArtifactType) {
        throw_invalid_argument(fmt::format("unsupported artifact type {}", metadata.artifact_type));
    }
    if (metadata.artifact_version != kArtifactVersion) {
        throw_invalid_argument(fmt::format("unsupported artifact version {}", metadata.artifact_version));
    }
    if (metadata.dim == 0) throw_invalid_argument("embedding dimension must be greater than zero");
    if (metadata.row_count != artifact.rows.size()) {
        throw NeuralError::invalid_row_count(metadata.row_count, artifact.rows.size());
    }
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(artifact.rows.size());
    // The width, finiteness and duplicate checks run in artifact order, so the error names the
    // first offending row as it appears in the artifact.
    for (const EmbeddingRow& row : artifact.rows) {
        if (row.values.size() != metadata.dim) {
            throw_invalid_argument(fmt::format("row {} has {} values but embedding dimension is {}", row.id,
                                               row.values.size(), metadata.dim));
        }
        // The reader takes null as NaN, and a number beyond single precision narrows to an
        // infinity; a lookup would hand either out as a feature value.
        if (!accelerator::all_finite_nested(row.values)) throw_invalid_argument(fmt::format("row {} has a non-finite value", row.id));
        if (!seen.insert(row.id).second) throw NeuralError::duplicate_id(row.id);
    }
    // The sort comes after the duplicate check, so the ids are distinct and the sort has only one
    // possible result; the index below is built on that order.
    std::stable_sort(artifact.rows.begin(), artifact.rows.end(),
                     [](const EmbeddingRow& left, const EmbeddingRow& right) { return left.id < right.id; });
    // Recomputed over the loaded rows and compared as text.
    const std::string actual = embedding_table_checksum(metadata, artifact.rows);
    if (actual != metadata.checksum) throw NeuralError::checksum_mismatch(metadata.checksum, actual);

    // The rows are in memory already; the mean and zero vectors are not, and a stored dim is
    // arbitrary.
    ensure_fits_in_memory("embedding table", checked_bytes(metadata.dim, 16));
    EmbeddingTable table;
    const auto dim = static_cast<std::size_t>(metadata.dim);
    table.index_.reserve(artifact.rows.size());
    for (std::size_t position = 0; position < artifact.rows.size(); ++position) {
        // Positions refer to the sorted rows, which are moved into the table unchanged below.
        table.index_.emplace(artifact.rows[position].id, position);
    }
    // The mean of every component, summed in double precision in ascending id order.
    std::vector<double> sums(dim, 0.0);
    for (const EmbeddingRow& row : artifact.rows) {
        for (std::size_t index = 0; index < dim; ++index) sums[index] += static_cast<double>(row.values[index]);
    }
    // An empty table gets a zero mean rather than a division by zero rows.
    table.global_mean_ = artifact.rows.empty()
                             ? std::vector<float>(dim, 0.0f)
                             : mean_vector_from_sums(std::move(sums), static_cast<double>(artifact.rows.size()));
    table.zero_vector_.assign(dim, 0.0f);
    // metadata refers to the artifact's own metadata, so it is moved only after its last read.
    table.metadata_ = std::move(metadata);
    table.rows_ = std::move(artifact.rows);
    return table;
}

void EmbeddingTable::save_artifact_file(const std::string& path, const EmbeddingTableArtifact& artifact) {
    replace_artifact_file(path, artifact_to_text(artifact));
}

EmbeddingTable EmbeddingTable::load_artifact_file(const std::string& path) {
    return from_artifact(artifact_from_text<EmbeddingTableArtifact>(read_artifact_file(path)));
}

std::optional<std::span<const float>> EmbeddingTable::get(std::uint64_t id) const {
    const auto found = index_.find(id);
    if (found == index_.end()) return std::nullopt;
    // The span points into rows_ and stays valid as long as the table does.
    return std::span<const float>(rows_[found->second].values);
}

std::span<const float> EmbeddingTable::fallback_vector(std::uint64_t) const {
    // Every strategy other than ZeroVector, ParentCell included, returns the global mean; the id
    // is ignored.
    if (metadata_.fallback.strategy == FallbackStrategy::ZeroVector) return zero_vector_;
    return global_mean_;
}

std::span<const float> EmbeddingTable::lookup(std::uint64_t id) const {
    if (const auto row = get(id)) return *row;
    return fallback_vector(id);
}

}  // namespace ferrolinde::neural
