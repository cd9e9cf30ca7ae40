/*
 * Fits the automatic forecaster: it scores candidate forecasters on rolling holdouts, turns the
 * scores into blend weights and refits the weighted members on the whole frame. plan_fit derives
 * the window, the back-to-back holdout origins, the frame facts and the shared candidate config
 * from the frame alone. fit builds global, per-horizon and, for panels, per-series weights from
 * one gating configuration, then fits every candidate named in any of those weight maps. predict
 * sums each member's forecast times the weight picked for each row, and check_forecast_horizon
 * reruns the same plan to find eligible candidates that would refuse a long horizon.
 */
#include "core/forecasting/auto/auto_forecast_model.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "base/interrupt.hpp"
#include "core/core_error.hpp"
#include "core/forecasting/auto/auto_candidates.hpp"
#include "core/forecasting/auto/auto_frame_facts.hpp"
#include "core/forecasting/auto/auto_validation.hpp"
#include "core/forecasting/forecast_objective.hpp"
#include "core/forecasting/gating.hpp"
#include "core/forecasting/local/fitted_state.hpp"
#include "core/forecasting/ordered_failure_map.hpp"
#include "core/forecasting/predict_dispatch.hpp"
#include "core/forecasting/transforms/target_transform_forecasters.hpp"

namespace ferrolinde::core {

namespace {

// Every origin keeps this many training rows of the shortest series.
constexpr std::uint64_t kRetainedTrainingRows = 4;
// Per-series weights are computed only when each series supplies at least this many validation
// points, meaning window times origin count. Window 2 with two origins gives 4 and qualifies;
// window 1 with three origins gives 3 and does not.
constexpr std::uint64_t kSeriesWeightMinValidationPoints = 4;
// Gating treats this key as its baseline only when it actually received a validation score.
constexpr std::string_view kBaseline = "ferrolinde_lag";

// isfinite rejects NaN and infinities before the range test, so a NaN setting cannot pass on
// comparisons that are all false.
bool unit_interval(double value) { return std::isfinite(value) && value >= 0.0 && value <= 1.0; }

// Cuts count back-to-back holdouts of window rows from the end of every series; origin o trains on
// every row before length - window * (count - o). With 30 rows, window 8 and count 2, origin 0
// trains on 14 rows and holds out rows 14..21. Origin 1 trains on 22 rows and holds out rows
// 22..29.
std::vector<AutoValidationOrigin> cut_origins(const ForecastFrame& frame, const std::vector<SeriesRows>& series,
                                              std::uint64_t window, std::uint64_t count) {
    std::vector<AutoValidationOrigin> origins;
    origins.reserve(count);
    for (std::uint64_t origin = 0; origin < count; ++origin) {
        std::vector<ForecastRow> training;
        std::vector<ForecastRow> held_out;
        for (const SeriesRows& one : series) {
            // Each series needs at least window * count rows. plan_fit guarantees four more than
            // that, so cut never underflows.
            const std::size_t cut = one.rows.size() - static_cast<std::size_t>(window * (count - origin));
            training.insert(training.end(), one.rows.begin(), one.rows.begin() + static_cast<std::ptrdiff_t>(cut));
            held_out.insert(held_out.end(), one.rows.begin() + static_cast<std::ptrdiff_t>(cut),
                            one.rows.begin() + static_cast<std::ptrdiff_t>(cut + window));
        }
        // Training rows of all series are concatenated, in series order, into one frame that keeps
        // the original frequency and metadata; held-out rows stay a flat list.
        origins.push_back(AutoValidationOrigin{
            ForecastFrame::create(std::move(training), frame.frequency(), frame.metadata()), std::move(held_out)});
    }
    return origins;
}

json::Value weight_object(const WeightMap& weights) {
    json::Value::Object object;
    for (const auto& [name, weight] : weights) object.insert_or_assign(name, finite_or_null(weight));
    return json::Value(std::move(object));
}

double member_weight(const WeightMap& weights, const std::string& name) {
    const auto found = weights.find(name);
    // A member missing from the chosen map weighs 0, so it adds nothing to that row's blend.
    return found == weights.end() ? 0.0 : found->second;
}

// Everything a fit decides from the frame alone, before fitting anything: the checks of the frame,
// the window, the origins, the facts the eligibility rules read and the shared configuration. The
// backtest's check of a fold asks the same plan, so it and the fit cannot disagree.
struct FitPlan {
    std::vector<SeriesRows> series;
    std::uint64_t window = 0;
    std::vector<AutoValidationOrigin> origins;
    AutoFrameFacts facts;
    AutoForecastConfig shared;
};

FitPlan plan_fit(const AutoForecastConfig& config, const ForecastFrame& frame) {
    // Both fit and check_forecast_horizon start here, so the frame check names the auto model in
    // either case.
    check_regular_observed_frame(frame, AutoForecastModel::kModel);
    FitPlan plan;
    plan.series = frame.series();
    if (plan.series.empty()) throw_invalid_input("auto forecast requires at least one series for validation");
    // The window and origin limits come from the shortest series, so every series can supply every
    // holdout.
    std::uint64_t shortest = plan.series.front().rows.size();
    for (const SeriesRows& one : plan.series) shortest = std::min<std::uint64_t>(shortest, one.rows.size());
    // Five rows is the least accepted: largest_window is then 1, which allows one origin with a
    // one-row window.
    if (shortest <= kRetainedTrainingRows) {
        throw_invalid_input(fmt::format("auto forecast requires more than {} rows per series for a real holdout; "
                                        "minimum history is {}",
                                        kRetainedTrainingRows, shortest));
    }
    const std::uint64_t largest_window = shortest - kRetainedTrainingRows;
    std::uint64_t window = 0;
    if (!config.validation_window) {
        // The default window is a fifth of the shortest series, capped by largest_window and by 8.
        // Shortest 30 gives 6, and shortest 5 gives 1. Because shortest > 4, the window is at
        // least 1, so the division below never divides by zero.
        window = std::min<std::uint64_t>({shortest / 5, largest_window, 8});
    } else if (*config.validation_window > largest_window) {
        throw_invalid_input(fmt::format("auto forecast validation_window must be <= {} to retain {} training rows per "
                                        "series; got {}",
                                        largest_window, kRetainedTrainingRows, *config.validation_window));
    } else {
        window = *config.validation_window;
    }
    const std::uint64_t origin_count = config.validation_origin_count;
    // Counts how many whole windows fit after the retained rows: shortest 30 with window 6 gives
    // 26 / 6 = 4 possible origins.
    const std::uint64_t possible = largest_window / window;
    if (possible < origin_count) {
        throw_invalid_input(fmt::format("auto forecast validation_origin_count must be <= {} for validation_window={} "
                                        "while retaining {} training rows per series; got {}",
                                        possible, window, kRetainedTrainingRows, origin_count));
    }
    plan.window = window;
    plan.origins = cut_origins(frame, plan.series, window, origin_count);
    plan.facts = AutoFrameFacts::gather(frame, plan.origins, config.season_length, window);
    // The shared config uses the first origin's shortest training series. The first origin has the
    // earliest cut and so the least history, which makes its lag caps fit every later origin.
    plan.shared = shared_candidate_config(config, plan.facts.origins.front().shortest_training, window);
    return plan;
}

}  // namespace

AutoForecastModel AutoForecastModel::create(AutoForecastConfig config) {
    // Rejects zero for the season, the window, the origin count and the direct horizon. plan_fit
    // divides by the window and cut_origins reserves count windows, and both rely on these checks.
    if (config.season_length == 0) throw_invalid_input("auto forecast season_length must be positive");
    if (config.validation_window && *config.validation_window == 0) {
        throw_invalid_input("auto forecast validation_window must be positive");
    }
    if (config.validation_origin_count == 0) throw_invalid_input("auto forecast validation_origin_count must be positive");
    if (config.max_direct_horizon == 0) throw_invalid_input("auto forecast max_direct_horizon must be positive");
    if (!unit_interval(config.baseline_displacement_gain)) {
        throw_invalid_input("auto forecast baseline_displacement_gain must be between 0 and 1");
    }
    if (!unit_interval(config.hard_winner_relative_gain)) {
        throw_invalid_input("auto forecast hard_winner_relative_gain must be between 0 and 1");
    }
    // Both blend bounds must lie in [0, 1] and be ordered: min 0.15 with max 0.85 passes, while
    // min 0.9 with max 0.5 fails.
    if (!unit_interval(config.min_blend_weight) || !unit_interval(config.max_blend_weight) ||
        config.min_blend_weight > config.max_blend_weight) {
        throw_invalid_input("auto forecast blend weights must satisfy 0 <= min <= max <= 1");
    }
    if (config.max_candidate_count && *config.max_candidate_count == 0) {
        throw_invalid_input("auto forecast max_candidate_count must be positive");
    }
    return AutoForecastModel(std::move(config));
}

void AutoForecastModel::fit(const ForecastFrame& frame) {
    // The plan is computed before any state changes. fitted_ is replaced only at the end of fit,
    // so a throw anywhere in fit leaves the previous fit in place.
    const FitPlan plan = plan_fit(config_, frame);
    const std::vector<SeriesRows>& series = plan.series;
    const std::vector<AutoValidationOrigin>& origins = plan.origins;
    const AutoFrameFacts& facts = plan.facts;
    const AutoForecastConfig& shared = plan.shared;
    const std::uint64_t window = plan.window;
    const std::uint64_t origin_count = config_.validation_origin_count;
    // Targets are observed (NaN refused by the plan), so no negative target means every target is >= 0.
    const bool nonnegative = !facts.any_negative;

    std::vector<ValidationScore> scores = validate_auto_candidates(facts, shared, origins, nonnegative);
    if (scores.empty()) throw_invalid_input("no auto forecast model candidate could be validated");
    // Gating is given a baseline and its displacement gain only when ferrolinde_lag has a score;
    // otherwise both stay unset.
    const bool has_baseline =
        std::any_of(scores.begin(), scores.end(), [](const ValidationScore& score) { return score.expert == kBaseline; });

    GatingOptions options;
    options.top_k = 2;
    options.hard_winner_relative_gain = config_.hard_winner_relative_gain;
    options.weight_bounds = std::pair{config_.min_blend_weight, config_.max_blend_weight};
    if (has_baseline) {
        options.baseline = std::string(kBaseline);
        options.baseline_displacement_gain = config_.baseline_displacement_gain;
    }
    options.error_floor = 1e-9;
    // One gating configuration, named after the objective, serves every weight map below.
    const GatingConfig gating =
        GatingConfig::create(std::string(forecast_objective_name(config_.objective)), scores, options);

    auto state = std::make_shared<Fitted>();
    state->weights = compute_gating_weights(gating, std::nullopt, std::nullopt);
    // Per-horizon weights exist only for horizons 1..window, the steps a holdout of window rows
    // covers. predict uses the global weights beyond that range.
    for (std::uint64_t horizon = 1; horizon <= window; ++horizon) {
        state->horizon_weights.emplace(horizon, compute_gating_weights(gating, std::nullopt, horizon));
    }
    // A frame counts as a panel when any series carries an id other than kSingleSeriesId.
    const bool panel = std::any_of(series.begin(), series.end(),
                                   [](const SeriesRows& one) { return one.series_id != kSingleSeriesId; });
    // Series weights are skipped for a single series and when there are too few validation points.
    // Each pass checks for an interrupt because gating runs once per series.
    if (panel && window * origin_count >= kSeriesWeightMinValidationPoints) {
        for (const SeriesRows& one : series) {
            base::check_interrupt();
            state->series_weights.emplace(std::string(one.series_id),
                                          compute_gating_weights(gating, std::string(one.series_id), std::nullopt));
        }
    }

    // Members are the union of names across all three weight maps, so a candidate weighted for
    // only one horizon or one series is still fitted. std::set also sorts the names, which fixes
    // member order for fitting and for blending.
    std::set<std::string> names;
    for (const auto& [name, weight] : state->weights) names.insert(name);
    for (const auto& [horizon, weights] : state->horizon_weights) {
        for (const auto& [name, weight] : weights) names.insert(name);
    }
    for (const auto& [series_id, weights] : state->series_weights) {
        for (const auto& [name, weight] : weights) names.insert(name);
    }
    const std::vector<std::string> member_names(names.begin(), names.end());
    std::vector<Member> members = ordered_failure_map<Member>(member_names.size(), [&](std::size_t index) {
        const std::string& name = member_names[index];
        // Each member's config is prepared against the shortest series of the full frame, not of
        // an origin, because the member is now fitted on the whole frame.
        const AutoForecastConfig config = prepare_candidate_config(name, shared, facts.shortest);
        // Every member gets max_direct_horizon as its fit horizon, the same bound
        // check_forecast_horizon tests against.
        std::unique_ptr<Forecaster> model = parse_auto_candidate(name, config, config_.max_direct_horizon);
        model->fit(frame);
        return Member{name, std::shared_ptr<const Forecaster>(std::move(model))};
    });
    // Member metadata is captured once at fit, so metadata() reads the stored copies.
    for (const Member& member : members) state->member_metadata.emplace(member.name, member.model->metadata());
    state->members = std::move(members);
    // Stores the shared lag config, before any per-candidate narrowing, as the effective lag
    // config.
    state->effective_lag_config = shared.lag_features;
    state->validation_scores = std::move(scores);
    state->validation_window = window;
    state->validation_origin_count = origin_count;
    state->nonnegative_output = nonnegative;
    fitted_ = std::move(state);
}

ForecastResult AutoForecastModel::predict(std::uint64_t horizon) const {
    // Refuses an unfitted model before fitted_ is dereferenced.
    check_predict_request(horizon, fitted_ != nullptr, "auto forecast model must be fitted");
    const Fitted& state = *fitted_;
    std::vector<ForecastPrediction> blended;
    for (std::size_t index = 0; index < state.members.size(); ++index) {
        base::check_interrupt();
        const Member& member = state.members[index];
        const ForecastResult result = member.model->predict(horizon);
        const std::vector<ForecastPrediction>& rows = result.predictions();
        // The first member's rows fix the forecast index. Their means are reset to 0 and their
        // model is renamed, so the loop below adds every member, the first included, by its
        // weight.
        if (index == 0) {
            blended = rows;
            for (ForecastPrediction& row : blended) {
                row.model = std::string(kModel);
                row.mean = 0.0;
            }
        } else if (rows.size() != blended.size() ||
                   !std::equal(rows.begin(), rows.end(), blended.begin(), [](const auto& a, const auto& b) {
                       return a.series_id == b.series_id && a.timestamp == b.timestamp && a.horizon == b.horizon;
                   })) {
            // Later members must return the same series, timestamp and horizon in the same order,
            // because rows are blended by position.
            throw_invalid_input(
                fmt::format("auto forecast member '{}' produced a mismatched forecast index", member.name));
        }
        for (std::size_t row = 0; row < rows.size(); ++row) {
            const ForecastPrediction& one = rows[row];
            // Weights are picked per row in this order: series weights, then horizon weights, then
            // global weights. With window 6, a horizon-10 row of a single series uses the global
            // weights. A series that has series weights never uses horizon weights.
            const WeightMap* weights = &state.weights;
            if (const auto found = state.series_weights.find(one.series_id); found != state.series_weights.end()) {
                weights = &found->second;
            } else if (const auto by_horizon = state.horizon_weights.find(one.horizon);
                       by_horizon != state.horizon_weights.end()) {
                weights = &by_horizon->second;
            }
            blended[row].mean += member_weight(*weights, member.name) * one.mean;
        }
    }
    // When no training target was negative, the blend is clamped at 0. fmax also turns a NaN mean
    // into 0.
    if (state.nonnegative_output) {
        for (ForecastPrediction& row : blended) row.mean = std::fmax(row.mean, 0.0);
    }
    return ForecastResult::from_predictions(std::move(blended));
}

void AutoForecastModel::check_forecast_horizon(const ForecastFrame& training, std::uint64_t horizon) const {
    // Every candidate serves max_direct_horizon steps: nothing to judge, and nothing to prepare.
    if (horizon <= config_.max_direct_horizon) return;
    // Only horizons beyond max_direct_horizon need the plan, which rebuilds the same window, facts
    // and shared config that fit would derive from this training frame.
    const FitPlan plan = plan_fit(config_, training);
    // List order puts the direct candidate first, as name order puts it first among the members
    // whose predict would fail.
    for (const std::string_view key : configured_auto_candidates(plan.shared)) {
        // Only candidates eligible under these facts are checked, so an ineligible direct
        // candidate cannot block a long horizon.
        if (auto_candidate_eligible(key, plan.facts, plan.shared)) check_auto_candidate_horizon(key, plan.shared, horizon);
    }
}

json::Value AutoForecastModel::metadata() const {
    // An unfitted model reports its config values and null for everything a fit decides.
    const Fitted* state = fitted_.get();
    json::Value::Object object;
    object.insert_or_assign("model", json::Value(kModel));
    object.insert_or_assign("objective", json::Value(forecast_objective_name(config_.objective)));
    object.insert_or_assign("season_length", json::Value(config_.season_length));
    object.insert_or_assign("validation_window", state ? json::Value(state->validation_window) : json::Value(nullptr));
    object.insert_or_assign("validation_origin_count",
                            state ? json::Value(state->validation_origin_count) : json::Value(nullptr));
    object.insert_or_assign("series_weight_min_validation_points", json::Value(kSeriesWeightMinValidationPoints));
    object.insert_or_assign("baseline", json::Value(kBaseline));
    object.insert_or_assign("baseline_displacement_gain", finite_or_null(config_.baseline_displacement_gain));
    object.insert_or_assign("hard_winner_relative_gain", finite_or_null(config_.hard_winner_relative_gain));
    object.insert_or_assign("max_direct_horizon", json::Value(config_.max_direct_horizon));
    object.insert_or_assign("nonnegative_output",
                            state ? json::Value(state->nonnegative_output) : json::Value(nullptr));
    object.insert_or_assign("effective_lag_config",
                            state ? state->effective_lag_config.to_json() : json::Value(nullptr));
    json::Value::Object bounds;
    bounds.insert_or_assign("min", finite_or_null(config_.min_blend_weight));
    bounds.insert_or_assign("max", finite_or_null(config_.max_blend_weight));
    object.insert_or_assign("blend_bounds", json::Value(std::move(bounds)));
    if (state) {
        object.insert_or_assign("weights", weight_object(state->weights));
        json::Value::Object horizons;
        for (const auto& [horizon, weights] : state->horizon_weights) {
            // Horizon keys are converted to strings because JSON object keys are strings.
            horizons.insert_or_assign(std::to_string(horizon), weight_object(weights));
        }
        object.insert_or_assign("horizon_weights", json::Value(std::move(horizons)));
        json::Value::Object by_series;
        for (const auto& [series_id, weights] : state->series_weights) {
            by_series.insert_or_assign(series_id, weight_object(weights));
        }
        object.insert_or_assign("series_weights", json::Value(std::move(by_series)));
        json::Value::Array scores;
        for (const ValidationScore& score : state->validation_scores) scores.push_back(validation_score_json(score));
        object.insert_or_assign("validation_scores", json::Value(std::move(scores)));
        json::Value::Object members;
        for (const auto& [name, metadata] : state->member_metadata) members.insert_or_assign(name, metadata);
        object.insert_or_assign("members", json::Value(std::move(members)));
    } else {
        // An unfitted model still lists these five keys, each as null, so the key set does not
        // depend on whether the model is fitted.
        for (const char* key : {"weights", "horizon_weights", "series_weights", "validation_scores", "members"}) {
            object.insert_or_assign(key, json::Value(nullptr));
        }
    }
    return json::Value(std::move(object));
}

}  // namespace ferrolinde::core
