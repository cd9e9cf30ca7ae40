#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "geo_core/lane_coordinates.hpp"
#include "geo_st/graph_temporal_frame.hpp"
#include "geo_st/market/market_config.hpp"
#include "geo_st/market/market_panel_frame.hpp"
#include "geo_st/market/market_records.hpp"
#include "geo_st/market/market_relationships.hpp"
#include "geo_st/market/market_rows.hpp"
#include "json/value.hpp"

namespace ferrolinde::geo_st {

// The market structure forecaster: its configuration and everything a fit learns from a market
// panel. Primary levels are natural logarithms, secondary levels ln(1 + value). The fields and
// their order are those of the model's JSON form; a forecaster is fitted exactly when `lane_ids`
// is not empty, and every operation that needs a fit refuses otherwise with NotFit.
struct MarketStructureForecaster {
    MarketStructureConfig config;
    std::vector<std::string> lane_ids;
    std::vector<std::string> origin_ids;
    std::vector<std::string> destination_ids;
    std::vector<geo_core::LaneCoordinateRow> coordinates;
    std::vector<std::vector<std::string>> hierarchy_groups;
    std::vector<std::int64_t> timestamps;  // the last one is the forecast origin
    std::string frequency;
    RelationshipLists relationships;
    std::vector<std::string> target_names;
    std::vector<double> primary_means;           // pooled lane levels
    std::vector<double> secondary_means;
    std::vector<double> primary_scales;          // ≥ 1e-6
    std::vector<double> primary_interval_radii;  // ≥ 1e-6, before calibration
    double interval_calibration_multiplier = 1.0;
    std::vector<double> secondary_scales;        // ≥ 1e-6
    Rows weekly_primary;                         // 7 rows of L
    Rows weekly_secondary;                       // 7 rows of L
    std::vector<double> primary_calendar_weights;    // C, each in [-0.25, 0.25]
    std::vector<double> secondary_calendar_weights;  // C, each in [-0.25, 0.25]
    Rows primary_history;                        // T rows of L, 0.0 where not observed
    ObservedRows primary_observed;               // T rows of L
    Rows secondary_history;                      // T rows of L
    std::uint64_t calendar_width = 0;
    std::vector<double> last_calendar;
    std::vector<double> mix_coefficients;
    std::vector<double> cross_target_couplings;  // each in [-0.02, 0.02]
    std::optional<std::vector<double>> last_mix;
    EmbeddingRows neural_embeddings;
    std::optional<JointMarketHeads> joint_heads;
    std::optional<ExpertShiftCalibration> expert_shift_calibration;
    std::vector<ExpertEventLabel> expert_labels;

    // Validates the configuration and stores the selected backend's name in it.
    static MarketStructureForecaster create(MarketStructureConfig config);

    bool is_fitted() const noexcept { return !lane_ids.empty(); }
    const std::string& backend() const noexcept { return config.backend; }

    // The model this configuration fits on the frame; this one is left as it is. A fit whose
    // learned values are not all finite (a learning rate so large that the heads diverge) fails
    // with "fit produced non-finite coefficients" instead of returning a model that cannot forecast.
    MarketStructureForecaster trained(const MarketPanelFrame& frame) const;
    // Fits on the frame. The fit builds a fresh state and replaces this one only on success, so a
    // failed fit leaves the previous model whole.
    void fit(const MarketPanelFrame& frame) { *this = trained(frame); }

    // The interval multiplier from refits on up to three shortened copies of the frame (≥ 1.0).
    static double calibrate_intervals(const MarketPanelFrame& frame, const MarketStructureConfig& config);

    // `horizon` steps for every lane, step-major; `future_calendar` (absent or one row per step)
    // must cover every step when calendar features were fitted.
    std::vector<MarketForecastRow> predict(std::uint64_t horizon, const Rows* future_calendar) const;
    std::vector<MarketNowcastRow> nowcast() const;
    std::vector<MarketWeeklyRollupRow> weekly_rollups(std::uint64_t horizon, const Rows* future_calendar) const;
    json::Value explorer(std::uint64_t horizon) const;
    // Every lane's relationships, the lists concatenated in lane order.
    std::vector<MarketRelationship> relationship_list() const;

    // The checks a state read from JSON passes before it can be used: the configuration's rules
    // and, for a fitted state, every length, bound and scale the views rely on. InvalidFrame
    // "invalid market structure forecaster state: {detail}".
    void check_state() const;

    // The compact JSON text (32 keys, no white space); from_json reads it and checks the state
    // (Serialization on either failure).
    std::string to_json() const;
    static MarketStructureForecaster from_json(std::string_view text);
    // The to_json text written atomically over `path` / the whole file read back (Io, Serialization).
    void save_file(const std::string& path) const;
    static MarketStructureForecaster load_file(const std::string& path);

    bool operator==(const MarketStructureForecaster&) const = default;
};

}  // namespace ferrolinde::geo_st
