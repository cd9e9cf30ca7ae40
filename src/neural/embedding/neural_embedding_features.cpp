/*
 * Trains, applies and persists the id-to-vector table of a NeuralEmbeddingFeatures model. fit and
 * fit_transform run the trainer with the stored settings and keep its table. transform and
 * to_artifact read that table and refuse to run without one. from_artifact_file builds a model
 * around a table loaded from disk. Lookups fan out across threads, each position filling its own
 * slice of one flat buffer.
 */
#include "neural/embedding/neural_embedding_features.hpp"

#include <algorithm>
#include <utility>

#include "base/error.hpp"
#include "base/parallel.hpp"

namespace ferrolinde::neural {

namespace {

constexpr std::size_t kLookupGrain = 4096;

EmbeddingBlock lookup_block(const EmbeddingTable& table, std::span<const std::uint64_t> ids) {
    const auto dim = static_cast<std::size_t>(table.dim());
    std::vector<float> values(ids.size() * dim);
    // Position i owns values[i*dim, (i+1)*dim), so tasks write to separate ranges without locking;
    // with dim 3, position 5 fills slots 15 to 17.
    base::parallel_for(ids.size(), kLookupGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t position = begin; position < end; ++position) {
            const std::span<const float> row = table.lookup(ids[position]);
            std::copy(row.begin(), row.end(), values.begin() + static_cast<std::ptrdiff_t>(position * dim));
        }
    });
    // When dim is positive, an empty id list yields an empty block rather than an error.
    return embedding_block_from_values("neural_embedding", table.dim(), std::move(values));
}

std::optional<std::uint64_t> seed_of(const std::optional<std::int64_t>& random_state) {
    if (!random_state) return std::nullopt;
    // The conversion wraps modulo 2^64, so a random state of -1 becomes the seed 2^64 - 1.
    return static_cast<std::uint64_t>(*random_state);
}

}  // namespace

void NeuralEmbeddingFeatures::fit(std::span<const std::uint64_t> ids, std::span<const float> target) {
    table_ = train(settings_.dim, ids, target, settings_.support_prior_strength, settings_.fallback,
                   seed_of(settings_.random_state), settings_.backend);
}

EmbeddingBlock NeuralEmbeddingFeatures::transform(std::span<const std::uint64_t> ids) const {
    FL_ENSURE(table_.has_value(), "transform needs a fitted or loaded table");
    return lookup_block(*table_, ids);
}

EmbeddingBlock NeuralEmbeddingFeatures::fit_transform(std::span<const std::uint64_t> ids,
                                                      std::span<const float> target) {
    EmbeddingTable table = train(settings_.dim, ids, target, settings_.support_prior_strength, settings_.fallback,
                                 seed_of(settings_.random_state), settings_.backend);
    // The table is stored only after the lookup succeeds, so an exception from either step leaves
    // the previous table in place.
    EmbeddingBlock block = lookup_block(table, ids);
    table_ = std::move(table);
    return block;
}

EmbeddingTableArtifact NeuralEmbeddingFeatures::to_artifact() const {
    FL_ENSURE(table_.has_value(), "export needs a fitted or loaded table");
    return EmbeddingTable::to_artifact(settings_.dim, table_->rows(), table_->fallback());
}

void NeuralEmbeddingFeatures::export_artifact(const std::string& path) const {
    EmbeddingTable::save_artifact_file(path, to_artifact());
}

NeuralEmbeddingFeatures NeuralEmbeddingFeatures::from_artifact_file(const std::string& path) {
    EmbeddingTable table = EmbeddingTable::load_artifact_file(path);
    NeuralEmbeddingSettings settings;
    settings.dim = table.dim();
    settings.fallback = table.fallback();
    // For other strategies parent_resolution stays empty, as default-constructed.
    if (table.fallback().strategy == FallbackStrategy::ParentCell) {
        settings.parent_resolution = table.fallback().parent_resolution;
    }
    NeuralEmbeddingFeatures features(std::move(settings));
    features.table_ = std::move(table);
    return features;
}

}  // namespace ferrolinde::neural
