#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "neural/artifact/embedding_table_artifact.hpp"
#include "neural/embedding/embedding_table.hpp"
#include "neural/embedding_block.hpp"

namespace ferrolinde::neural {

// The settings of a NeuralEmbeddingFeatures model, in the order of its Python constructor.
struct NeuralEmbeddingSettings {
    std::uint64_t dim = 0;
    ArtifactFallbackKind fallback = ArtifactFallbackKind::global_mean_vector();
    std::optional<std::int64_t> random_state;     // its 64 bits seed the anchors; absent: the default
    std::optional<std::uint8_t> parent_resolution;  // kept as given, whatever the fallback
    double support_prior_strength = 1.0;
    std::string backend = "cpu";
};

// Learned feature vectors for integer ids (category codes, cell ids): one row of `dim` values per
// id seen in training, fitted so that ids with similar targets get similar rows, and a fallback
// vector for ids never seen. The rows form an embedding table that is exported and loaded as the
// checksummed embedding-table artifact.
class NeuralEmbeddingFeatures {
public:
    explicit NeuralEmbeddingFeatures(NeuralEmbeddingSettings settings) : settings_(std::move(settings)) {}

    // The trainer: 24 rounds of alternating least squares in which every id's row is pulled from
    // a seeded anchor towards explaining its mean target along one shared readout direction,
    // then the bias and the readout are refitted. Fails with a NeuralError (InvalidArgument), in
    // this order: a backend the accelerator refuses for "dense" (its message), dim 0 ("embedding
    // dimension must be positive"), a prior strength not positive and finite ("prior_strength must
    // be positive and finite"), ids and targets of different lengths ("ids and target must have
    // the same length"), a target that is not finite ("target values must be finite"), work too
    // large for the machine's memory. Every sum runs in ascending id order, so a fit is
    // reproducible to the bit. Returns the table of the rows (each value clamped to [-1, 1]).
    static EmbeddingTable train(std::uint64_t dim, std::span<const std::uint64_t> ids, std::span<const float> target,
                                double support_prior_strength, const ArtifactFallbackKind& fallback,
                                std::optional<std::uint64_t> seed, std::string_view backend);

    // Trains with the settings and replaces the table; a failure changes nothing.
    void fit(std::span<const std::uint64_t> ids, std::span<const float> target);
    // One row of the table's dim values per id, in input order ("neural_embedding" block); ids
    // without a row take the fallback vector. Needs a table.
    EmbeddingBlock transform(std::span<const std::uint64_t> ids) const;
    // fit, then transform of the same ids; nothing changes unless both succeed.
    EmbeddingBlock fit_transform(std::span<const std::uint64_t> ids, std::span<const float> target);

    // The table's artifact with the settings' dim and the table's rows and fallback. Needs a table.
    EmbeddingTableArtifact to_artifact() const;
    // Writes to_artifact() over the file at `path`, atomically (Io, Json).
    void export_artifact(const std::string& path) const;
    // A fitted model of a loaded table: dim and fallback from the table, the parent resolution of a
    // parent_cell fallback, no random state, prior strength 1 and the "cpu" backend.
    static NeuralEmbeddingFeatures from_artifact_file(const std::string& path);

    const NeuralEmbeddingSettings& settings() const noexcept { return settings_; }
    const std::optional<EmbeddingTable>& table() const noexcept { return table_; }
    bool is_fitted() const noexcept { return table_.has_value(); }

private:
    NeuralEmbeddingSettings settings_;
    std::optional<EmbeddingTable> table_;
};

// The default seed of the anchors when no random state is given.
inline constexpr std::uint64_t default_embedding_seed = 0x6a09e667f3bcc909ULL;

// One entity's step of the trainer: the minimiser of n (mean - bias - readout . e)^2 +
// lambda |e - anchor|^2, solved in double precision by the closed form of the rank-one system
// (lambda I + n readout readout^T) e = lambda anchor + n (mean - bias) readout.
std::vector<float> entity_embedding_step(std::span<const float> anchor, double mean, double support, double bias,
                                         std::span<const float> readout, double lambda);

// The anchor row of one id: dim seeded draws, each (u - 0.5) x 0.2 in single precision.
std::vector<float> embedding_anchor(std::uint64_t id, std::uint64_t seed, std::uint64_t dim);

}  // namespace ferrolinde::neural
