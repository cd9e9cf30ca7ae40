#pragma once

// `LaneNeuralPanelForecaster`: a neural panel forecaster over directed origin-destination lanes.
// Around one inner `NeuralPanelForecaster` it adds, per fit:
//  - generated covariates for every training row: hashed embeddings of the lane's origin, its
//    destination and the whole lane id, and four hashed lane features, all constant within a lane
//    and trained as additive future regressors of the inner forecaster;
//  - a small bias per lane, the shrunken deviation of its mean target from the panel mean;
//  - fallback keys, so that a lane never fitted is forecast as the average of related fitted lanes
//    (same pair, same origin, same destination, then all lanes) plus an averaged bias.
// The lane layer trains nothing itself. A fit builds every table and a new inner forecaster and
// replaces the previous ones only when the whole fit succeeded: a failed fit leaves the previous
// model whole.
//
// Errors: construction fails with NeuralError::InvalidArgument, everything else with CoreError.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/forecasting/frame.hpp"
#include "core/forecasting/result.hpp"
#include "json/value.hpp"
#include "neural/forecasting/neural_panel.hpp"

namespace ferrolinde::neural {

inline constexpr std::string_view kLaneModelKey = "lane_neural_panel";

// Everything a lane fit learns besides the inner forecaster. Maps are ordered by key bytes.
struct LaneTables {
    std::vector<std::string> generated_lane_feature_names;
    NameMap<std::vector<std::string>> fallback_index;  // fitted id -> its fallback keys
    NameMap<std::vector<double>> origin_embeddings;
    NameMap<std::vector<double>> destination_embeddings;
    NameMap<std::vector<double>> lane_embeddings;
    NameMap<double> lane_biases;
    NameMap<NameMap<double>> graph_directional_features;
    // Derived look-ups: fallback key -> fitted ids holding it (index order); origin and destination
    // -> biases of the fitted lanes naming them (key order).
    NameMap<std::vector<std::string>> fallback_sources;
    NameMap<std::vector<double>> origin_biases;
    NameMap<std::vector<double>> destination_biases;
};

// Fitted lane id -> steps -> one value per configured quantile level.
using LaneForecastRows = NameMap<std::vector<std::vector<double>>>;

class LaneNeuralPanelForecaster {
public:
    // "embedding_dim must be positive", then the configuration's own checks.
    static LaneNeuralPanelForecaster create(NeuralPanelConfig config, std::uint64_t embedding_dim);

    void fit(const core::ForecastFrame& frame);

    // Every fitted lane, steps 1..horizon, model "lane_neural_panel", lane bias added.
    core::ForecastResult predict(std::uint64_t horizon) const;
    // Every requested lane, fitted or not, from its fallback sources; an id given twice is refused
    // by the result's duplicate check.
    core::ForecastResult predict_for_lanes(std::uint64_t horizon, const std::vector<std::string>& series_ids) const;
    // {"quantile_levels", "series": {requested id: steps}}, indented, biases added.
    std::string quantiles_json_for_lanes(std::uint64_t horizon, const std::vector<std::string>& series_ids) const;
    // The inner metadata with "lane_config" (the tables, keys sorted).
    json::Value metadata_json() const;

    // Forwarders to the inner forecaster: fitted lanes only, no lane bias.
    std::string quantiles_json(std::uint64_t horizon) const { return inner_.quantiles_json(horizon); }
    json::Value components_json(std::uint64_t horizon) const { return inner_.components_json(horizon); }
    json::Value components_json_with_frame(std::uint64_t horizon, const KnownFutureCovariates* known) const {
        return inner_.components_json_with_frame(horizon, known);
    }
    std::string history_components_json() const { return inner_.history_components_json(); }
    core::ForecastResult predict_with_known_future(std::uint64_t horizon, const KnownFutureCovariates& known) const;

    // The bias of any lane id: its own, else the mean over fitted lanes sharing its origin and
    // then its destination, else the mean of all biases (0.0 with none).
    double lane_bias(std::string_view lane_id) const;
    // The fitted lanes that serve a lane: the holders of its first fallback key that any fitted
    // lane holds.
    const std::vector<std::string>& lane_fallback_forecast(std::string_view lane_id) const;
    // Per requested id (once each), the average of its sources' quantile rows plus its bias.
    LaneForecastRows expand_lane_forecasts(std::uint64_t horizon, const std::vector<std::string>& series_ids) const;

    const NeuralPanelForecaster& inner() const noexcept { return inner_; }
    const NeuralPanelConfig& config() const noexcept { return config_; }
    std::uint64_t embedding_dim() const noexcept { return embedding_dim_; }
    const LaneTables& tables() const noexcept { return tables_; }

private:
    LaneNeuralPanelForecaster(NeuralPanelForecaster inner, NeuralPanelConfig config, std::uint64_t embedding_dim)
        : inner_(std::move(inner)), config_(std::move(config)), embedding_dim_(embedding_dim) {}

    NeuralPanelForecaster inner_;
    NeuralPanelConfig config_;
    std::uint64_t embedding_dim_;
    LaneTables tables_;
};

// The 3 x embedding_dim + 4 generated covariate names, in generation order.
std::vector<std::string> generated_lane_feature_names(std::uint64_t embedding_dim);

}  // namespace ferrolinde::neural
