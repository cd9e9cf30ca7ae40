#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/tree/model.hpp"
#include "neural/artifact/artifact_names.hpp"
#include "neural/graphsage/graphsage_forward.hpp"
#include "neural/standalone/feature_rows.hpp"
#include "neural/standalone/standalone_booster.hpp"

// The boosted stage of the four graph regressors: what a fit trains on the node embeddings, the
// checks a fit makes before any encoder work, and those a prediction makes before it encodes.
namespace ferrolinde::neural {

// A fitted graph regressor's boosted model with the row layout it was trained on.
struct GraphBooster {
    core::Model model;
    EmbeddingRegressionMode mode = EmbeddingRegressionMode::Node;
    std::uint64_t dense_width = 0;

    bool operator==(const GraphBooster&) const = default;
};

// Refuses, in this order: an empty target ("target must not be empty"), a NaN or infinite value
// ("target values must be finite"), then row_nodes and row_targets of another length than the
// target ("row_nodes length {} does not match target length {}", "row_targets length {} does not
// match target length {}").
void check_graph_regression_targets(std::span<const double> target, const GraphRegressionRows& rows);

// Builds the rows from the node embeddings and trains the booster on the target; pair mode exactly
// when the rows carry row targets.
GraphBooster fit_graph_booster(const StandaloneBoosterConfig& settings, const FloatRowList& embeddings,
                               const GraphRegressionRows& rows, std::span<const double> target);

// The refusals of a prediction before its embeddings are computed: no fitted booster ("model is not
// fitted"), a request of the other mode ("model was fitted for pair regression but row_targets
// were not provided", "model was fitted for node regression but pair targets were provided"),
// ragged dense rows, a dense width other than the fitted one ("dense feature width does not match
// fitted model"). Returns the fitted booster.
const GraphBooster& check_graph_prediction(const std::optional<GraphBooster>& booster, const GraphRegressionRows& rows);

// The predictions of the rows built from the node embeddings, in row order.
std::vector<double> predict_graph_booster(const GraphBooster& booster, const FloatRowList& embeddings,
                                          const GraphRegressionRows& rows);

// "invalid standalone regressor state: {}": what keeps a rebuilt regressor from being used.
[[noreturn]] void throw_invalid_regressor_state(const std::string& detail);

// The checks of a rebuilt regressor's boosted stage: the settings' own rules, the model's
// (feature indices, finite values) and a feature count equal to what rows of this layout hold.
void check_loaded_booster(const StandaloneBoosterConfig& settings, const core::Model& model,
                          std::uint64_t feature_count);
void check_loaded_graph_booster(const StandaloneBoosterConfig& settings, const GraphBooster& booster,
                                std::uint64_t embedding_width);

// The model checked as every written file must be to read back (trees no deeper than the readers
// take); a refusal is Json.
void ensure_model_writable(const core::Model& model);

}  // namespace ferrolinde::neural
