#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "neural/artifact/embedding_table_artifact.hpp"

namespace ferrolinde::neural {

// The SHA-256 of a table, as 64 lower-case hexadecimal digits, over: the artifact type's UTF-8
// bytes; the version (4 bytes), the id-type tag 0, dim and the metadata's row count (8 bytes
// each), the fallback tag (0 zero vector, 1 global mean, 2 parent cell followed by its resolution
// byte), all little-endian; then for every row in ascending id order (a stable sort of a copy) its
// id (8 bytes) and the binary32 bits of each value (4 bytes each). A value that is not finite is
// hashed as the quiet NaN 0x7fc00000: files carry such values as null, which reads back as that
// NaN, so a table that holds one still loads with the checksum it was saved with.
std::string embedding_table_checksum(const EmbeddingTableMetadata& metadata, std::span<const EmbeddingRow> rows);

// An immutable map from unsigned 64-bit ids to rows of `dim` single-precision values, answering
// ids it does not hold with its fallback vector. Built only from a checked artifact.
class EmbeddingTable {
public:
    // The artifact of these rows ("ferrolinde.neural.embedding_table", version 1, id type u64, the
    // row count and the checksum), the rows kept in the given order. Never fails.
    static EmbeddingTableArtifact to_artifact(std::uint64_t dim, std::vector<EmbeddingRow> rows,
                                              ArtifactFallbackKind fallback);

    // The table of an artifact, refusing in this order with a NeuralError: another type
    // ("unsupported artifact type {}") or version ("unsupported artifact version {}"), dim 0
    // ("embedding dimension must be greater than zero"), a row count other than the number of rows
    // (InvalidRowCount), then per row in artifact order its width ("row {} has {} values but
    // embedding dimension is {}") and its id (DuplicateId), and last a checksum other than the
    // recomputed one, byte for byte (ChecksumMismatch). The rows are kept in ascending id order.
    static EmbeddingTable from_artifact(EmbeddingTableArtifact artifact);

    // Writes the artifact as indented JSON over the file at `path`, atomically (Io, Json).
    static void save_artifact_file(const std::string& path, const EmbeddingTableArtifact& artifact);
    // Reads the whole file (Io), parses it (Json) and checks it (from_artifact).
    static EmbeddingTable load_artifact_file(const std::string& path);

    // The id's row, when the table holds one.
    std::optional<std::span<const float>> get(std::uint64_t id) const;
    // The vector of an id the table does not hold: zeros for zero_vector; the mean of the rows for
    // global_mean_vector and for parent_cell (the table holds no cell hierarchy to climb).
    std::span<const float> fallback_vector(std::uint64_t id) const;
    // The row, else the fallback vector: always dim values.
    std::span<const float> lookup(std::uint64_t id) const;

    std::uint64_t dim() const noexcept { return metadata_.dim; }
    const EmbeddingTableMetadata& metadata() const noexcept { return metadata_; }
    const std::vector<EmbeddingRow>& rows() const noexcept { return rows_; }
    const ArtifactFallbackKind& fallback() const noexcept { return metadata_.fallback; }
    const std::vector<float>& global_mean() const noexcept { return global_mean_; }

private:
    EmbeddingTable() = default;

    EmbeddingTableMetadata metadata_;
    std::vector<EmbeddingRow> rows_;
    std::unordered_map<std::uint64_t, std::size_t> index_;
    std::vector<float> global_mean_;
    std::vector<float> zero_vector_;
};

}  // namespace ferrolinde::neural
