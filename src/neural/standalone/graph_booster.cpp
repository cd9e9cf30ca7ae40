/*
 * Sits between graph regression rows and the standalone booster. A fit builds rows from the node
 * embeddings, trains, and records the mode and dense width. A prediction must pass
 * check_graph_prediction before predict_graph_booster, since the latter rebuilds rows without
 * comparing them to the fitted layout. The load checks recompute the expected feature count
 * through feature_width and compare it with the rebuilt model. Errors from the settings and the
 * codec are rewrapped as "invalid standalone regressor state" or as Json.
 */
#include "neural/standalone/graph_booster.hpp"

#include <cmath>

#include <fmt/format.h>

#include "codec/model_validation.hpp"

namespace ferrolinde::neural {

namespace {

// Dense columns, then one embedding (node mode) or both embeddings, their distance and their
// product (pair mode); nothing when the count does not fit in 64 bits.
std::optional<std::uint64_t> feature_width(EmbeddingRegressionMode mode, std::uint64_t dense_width,
                                           std::uint64_t embedding_width) {
    std::uint64_t embedding_values = 0;
    std::uint64_t width = 0;
    // Four blocks in pair mode mirror the row layout built in feature_rows: source, target, |s −
    // t| and s × t.
    const std::uint64_t blocks = mode == EmbeddingRegressionMode::Pair ? 4 : 1;
    // For example, pair mode with dense 3 and width 16 gives 3 + 64 = 67; node mode gives 3 + 16 =
    // 19.
    if (__builtin_mul_overflow(embedding_width, blocks, &embedding_values) ||
        __builtin_add_overflow(dense_width, embedding_values, &width)) {
        return std::nullopt;
    }
    return width;
}

}  // namespace

void check_graph_regression_targets(std::span<const double> target, const GraphRegressionRows& rows) {
    // Empty comes first, so an empty target is never accepted just because the row lists are empty
    // too.
    if (target.empty()) throw_invalid_argument("target must not be empty");
    // Every value is scanned before any length is compared.
    for (const double value : target) {
        if (!std::isfinite(value)) throw_invalid_argument("target values must be finite");
    }
    if (rows.row_nodes.size() != target.size()) {
        throw_invalid_argument(fmt::format("row_nodes length {} does not match target length {}",
                                           rows.row_nodes.size(), target.size()));
    }
    if (rows.row_targets && rows.row_targets->size() != target.size()) {
        throw_invalid_argument(fmt::format("row_targets length {} does not match target length {}",
                                           rows.row_targets->size(), target.size()));
    }
}

GraphBooster fit_graph_booster(const StandaloneBoosterConfig& settings, const FloatRowList& embeddings,
                               const GraphRegressionRows& rows, std::span<const double> target) {
    // Building the rows also checks the ids and dense lengths, before any training.
    const FeatureRows features = build_graph_regression_rows(embeddings, rows);
    core::Model model = fit_standalone_booster(settings, features, target);
    // The mode follows only from whether row_targets is present, as check_graph_prediction later
    // expects.
    const EmbeddingRegressionMode mode =
        rows.row_targets ? EmbeddingRegressionMode::Pair : EmbeddingRegressionMode::Node;
    // check_dense_width gives the dense width stored with the model, which later predictions must
    // equal.
    return GraphBooster{std::move(model), mode, check_dense_width(rows.dense)};
}

// The returned reference points into `booster` and stays valid only as long as that optional holds
// its value.
const GraphBooster& check_graph_prediction(const std::optional<GraphBooster>& booster, const GraphRegressionRows& rows) {
    if (!booster) throw_invalid_argument("model is not fitted");
    if (booster->mode == EmbeddingRegressionMode::Pair && !rows.row_targets) {
        throw_invalid_argument("model was fitted for pair regression but row_targets were not provided");
    }
    if (booster->mode == EmbeddingRegressionMode::Node && rows.row_targets) {
        throw_invalid_argument("model was fitted for node regression but pair targets were provided");
    }
    // Both sides come from check_dense_width, so an absent dense block compares like a fit made
    // without one.
    if (check_dense_width(rows.dense) != booster->dense_width) {
        throw_invalid_argument("dense feature width does not match fitted model");
    }
    return *booster;
}

std::vector<double> predict_graph_booster(const GraphBooster& booster, const FloatRowList& embeddings,
                                          const GraphRegressionRows& rows) {
    // Mode and dense width are not rechecked here; callers go through check_graph_prediction
    // first.
    const FeatureRows features = build_graph_regression_rows(embeddings, rows);
    return predict_standalone_booster(booster.model, features);
}

void throw_invalid_regressor_state(const std::string& detail) {
    throw_invalid_argument(fmt::format("invalid standalone regressor state: {}", detail));
}

// The three checks run in this order, and the first failure ends the call.
void check_loaded_booster(const StandaloneBoosterConfig& settings, const core::Model& model,
                          std::uint64_t feature_count) {
    try {
        settings.validate();
    } catch (const NeuralError& error) {
        // Settings errors keep their text behind a "booster_config: " prefix.
        throw_invalid_regressor_state(fmt::format("booster_config: {}", error.text()));
    }
    try {
        codec::validate_model(model);
    } catch (const core::CoreError& error) {
        // Model errors pass on their detail unchanged.
        throw_invalid_regressor_state(error.detail());
    }
    // A layout mismatch caught here stops a booster from reading features at positions the rows do
    // not have.
    if (model.feature_count != feature_count) {
        throw_invalid_regressor_state(fmt::format("the model has {} features but the rows of this regressor hold {}",
                                                  model.feature_count, feature_count));
    }
}

void check_loaded_graph_booster(const StandaloneBoosterConfig& settings, const GraphBooster& booster,
                                std::uint64_t embedding_width) {
    const auto width = feature_width(booster.mode, booster.dense_width, embedding_width);
    // Overflow can only come from corrupt stored widths, since no fitted row could be that wide.
    if (!width) throw_invalid_regressor_state("dense_width and the embedding width exceed 2^64 feature values");
    check_loaded_booster(settings, booster.model, *width);
}

void ensure_model_writable(const core::Model& model) {
    try {
        codec::ensure_readable(model);
    } catch (const core::CoreError& error) {
        // A model that could not be read back is refused as Json before anything is written.
        throw NeuralError::json(error.detail());
    }
}

}  // namespace ferrolinde::neural
