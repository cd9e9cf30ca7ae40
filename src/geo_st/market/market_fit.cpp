// The fit driver: the lane statistics, the interval calibration, the two relationship passes with
// the neural kernel between them, the joint heads and the expert shift calibration, into a fresh
// state that replaces the forecaster's only when everything succeeded.

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

#include "geo_st/geo_st_error.hpp"
#include "geo_st/market/expert_shift_calibration.hpp"
#include "geo_st/market/joint_market_heads.hpp"
#include "geo_st/market/market_forecaster.hpp"
#include "geo_st/market/market_graph_kernel.hpp"
#include "geo_st/market/market_lane_statistics.hpp"

namespace ferrolinde::geo_st {

namespace {

// An empty span passes, so an empty vector never fails the check.
bool all_finite(std::span<const double> values) {
    return std::all_of(values.begin(), values.end(), [](double value) { return std::isfinite(value); });
}

// Every value the fit learned (the frame's own values were checked when it was built) must be
// finite before the model is handed over.
void require_finite_fit(const MarketStructureForecaster& model) {
    // Every test folds into one flag, and the model throws once at the end; because `&&`
    // short-circuits, the remaining all_finite calls are skipped after the first non-finite value.
    bool finite = std::isfinite(model.interval_calibration_multiplier);
    // The list holds pointers, so one loop covers all nine vectors without copying them.
    for (const std::vector<double>* values :
         {&model.primary_means, &model.secondary_means, &model.primary_scales, &model.primary_interval_radii,
          &model.secondary_scales, &model.primary_calendar_weights, &model.secondary_calendar_weights,
          &model.mix_coefficients, &model.cross_target_couplings}) {
        finite = finite && all_finite(*values);
    }
    for (const Rows* rows : {&model.weekly_primary, &model.weekly_secondary}) {
        for (const auto& row : *rows) finite = finite && all_finite(row);
    }
    for (const auto& list : model.relationships) {
        for (const auto& relationship : list) {
            // Each relationship contributes its scalar weight and its whole periodic weight
            // vector.
            finite = finite && std::isfinite(relationship.weight) && all_finite(relationship.periodic_weights);
        }
    }
    for (const auto& row : model.neural_embeddings) {
        // Embeddings are float rows, which cannot bind to the double span all_finite takes, so
        // they get their own float lambda.
        finite = finite && std::all_of(row.begin(), row.end(), [](float value) { return std::isfinite(value); });
    }
    // A model without joint heads has nothing to check here.
    if (model.joint_heads.has_value()) {
        const JointMarketHeads& heads = *model.joint_heads;
        finite = finite && all_finite(heads.primary_huber) && all_finite(heads.secondary_huber);
        // Each of these is a list of weight vectors, one per quantile level, so every vector is
        // checked.
        for (const auto* levels : {&heads.primary_quantiles, &heads.secondary_quantiles}) {
            for (const auto& weights : *levels) finite = finite && all_finite(weights);
        }
    }
    if (model.expert_shift_calibration.has_value()) {
        const ExpertShiftCalibration& calibration = *model.expert_shift_calibration;
        // Each centroid is optional; only the ones the calibration produced are checked.
        for (const auto* centroid : {&calibration.market, &calibration.local_or_mix, &calibration.no_shift}) {
            if (centroid->has_value()) finite = finite && all_finite(**centroid);
        }
    }
    if (!finite) throw_invalid_frame("fit produced non-finite coefficients");
}

}  // namespace

// Validation runs before backend selection, so a configuration with broken rules fails on those
// rules first. The returned forecaster is unfitted because its lane_ids stay empty.
MarketStructureForecaster MarketStructureForecaster::create(MarketStructureConfig config) {
    config.validate();
    // The accelerator's chosen name replaces the request, so backend() reports the concrete
    // backend; for example, "auto" is stored as whatever it resolved to.
    config.backend = select_market_dense_backend(config.backend, "invalid market accelerator backend: {}");
    MarketStructureForecaster forecaster;
    forecaster.config = std::move(config);
    return forecaster;
}

// Everything is built in the local `fitted`, and this object is only read. Because of that, fit()
// can assign the result and a throw anywhere here leaves the old model untouched.
MarketStructureForecaster MarketStructureForecaster::trained(const MarketPanelFrame& frame) const {
    frame.validate();
    // config is a public field, so it is checked again here instead of being trusted from create.
    config.validate();
    MarketWorkingArrays arrays = market_working_arrays(frame);
    LaneStatistics stats = market_lane_statistics(frame, arrays);

    MarketStructureForecaster fitted;
    fitted.config = config;
    // When calibration is off, the multiplier is the neutral 1.0, which leaves the stored interval
    // radii unscaled.
    fitted.interval_calibration_multiplier = config.calibrate_intervals ? calibrate_intervals(frame, config) : 1.0;

    // The first pass runs without embeddings (nullptr). Its relationships serve only as the edge
    // set of the neural kernel.
    const RelationshipLists first_pass = build_market_relationships(
        frame, stats.residuals, arrays.observed, config.correlation_floor, config.top_k, nullptr);
    // With neural_epochs 0, the embeddings stay empty, and the second pass below receives nullptr
    // just as the first did.
    if (config.neural_epochs > 0) {
        fitted.neural_embeddings =
            fit_market_graph_kernel(frame, stats.primary_means, stats.secondary_means, first_pass,
                                    config.neural_hidden_dim, config.neural_epochs, config.backend);
    }
    // These second-pass lists are the ones the heads, the shift calibration and the stored model
    // use. That is why both fits below must come after this line.
    fitted.relationships =
        build_market_relationships(frame, stats.residuals, arrays.observed, config.correlation_floor, config.top_k,
                                   fitted.neural_embeddings.empty() ? nullptr : &fitted.neural_embeddings);

    fitted.joint_heads = fit_joint_market_heads(JointHeadTraining{
        frame, arrays.primary, arrays.observed, arrays.secondary, stats.primary_means, stats.secondary_means,
        stats.weekly_primary, stats.weekly_secondary, stats.primary_calendar_weights, stats.secondary_calendar_weights,
        stats.cross_target_couplings, fitted.relationships, fitted.neural_embeddings, config});
    fitted.expert_shift_calibration = fit_expert_shift_calibration(ShiftCalibrationInputs{
        config.graph_strength, frame, arrays.primary, arrays.observed, stats.primary_means, stats.primary_scales,
        stats.weekly_primary, stats.primary_calendar_weights, stats.mix_coefficients, fitted.relationships});
    // predict and the views index relationships by lane, so one list per lane (possibly empty) is
    // required.
    if (fitted.relationships.size() != frame.lane_ids.size()) {
        throw_invalid_frame("failed to learn a relationship set for every lane");
    }

    fitted.lane_ids = frame.lane_ids;
    fitted.origin_ids = frame.origin_ids;
    fitted.destination_ids = frame.destination_ids;
    fitted.coordinates = frame.coordinates;
    fitted.hierarchy_groups = frame.hierarchy_groups;
    fitted.timestamps = frame.timestamps;
    fitted.frequency = frame.frequency;
    fitted.target_names = frame.target_names;
    fitted.expert_labels = frame.expert_labels;
    // The stats and arrays are moved only from here on, after the last fitting call that reads
    // them. Moving them earlier would hand the fits empty vectors.
    fitted.primary_means = std::move(stats.primary_means);
    fitted.secondary_means = std::move(stats.secondary_means);
    fitted.primary_scales = std::move(stats.primary_scales);
    fitted.primary_interval_radii = std::move(stats.primary_interval_radii);
    fitted.secondary_scales = std::move(stats.secondary_scales);
    fitted.weekly_primary = std::move(stats.weekly_primary);
    fitted.weekly_secondary = std::move(stats.weekly_secondary);
    fitted.primary_calendar_weights = std::move(stats.primary_calendar_weights);
    fitted.secondary_calendar_weights = std::move(stats.secondary_calendar_weights);
    fitted.mix_coefficients = std::move(stats.mix_coefficients);
    fitted.cross_target_couplings = std::move(stats.cross_target_couplings);
    fitted.primary_history = std::move(arrays.primary);
    fitted.primary_observed = std::move(arrays.observed);
    fitted.secondary_history = std::move(arrays.secondary);
    fitted.calendar_width = frame.calendar_width();
    // The calendar row of the frame's last row is kept.
    fitted.last_calendar = frame.calendar.back();
    if (frame.mix.has_value()) {
        std::vector<double> last_mix;
        last_mix.reserve(frame.lane_ids.size());
        // Only the first component of each lane's entry in the last mix row is kept, giving one
        // value per lane.
        for (const auto& entry : frame.mix->back()) last_mix.push_back(entry.front());
        fitted.last_mix = std::move(last_mix);
    }
    // The finiteness check runs on the fully assembled model, so a diverged fit throws instead of
    // being returned.
    require_finite_fit(fitted);
    return fitted;
}

}  // namespace ferrolinde::geo_st
