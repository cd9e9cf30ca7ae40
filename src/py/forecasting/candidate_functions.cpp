// Candidate choice, the guards that veto a candidate, the candidate vocabulary, validation
// cutoffs, ensemble weights and the closed-form candidate generators. Three small rules live here
// rather than in the library: whether the automatic forecaster adds its statistical bank, whether
// a profile needs the lag model as its spine, and whether a raw native candidate is trusted.

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/forecasting/candidate_choice.hpp"
#include "core/forecasting/candidate_guards.hpp"
#include "core/forecasting/candidates.hpp"
#include "core/forecasting/ensemble_weights.hpp"
#include "core/forecasting/local/naive_forecasters.hpp"
#include "core/forecasting/validation_cutoffs.hpp"
#include "core/metrics/competition.hpp"
#include "py/forecasting/evaluation_family.hpp"
#include "py/forecasting/selection_family.hpp"
#include "py/kit/call.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/gil.hpp"
#include "py/utility/tuple_arguments.hpp"

namespace ferrolinde::py::forecasting {

namespace {

using kit::Call;
using kit::Owned;

// The settings every module-level candidate choice uses.
constexpr double kRobustRelativeTolerance = 0.05;
constexpr double kMinRelativeGain = 0.03;

std::map<std::string, double> to_named_floats(kit::Borrowed object) { return kit::dict_of(kit::to_str, kit::to_f64)(object); }

std::optional<std::uint64_t> to_optional_u64(kit::Borrowed object) { return kit::optional(kit::to_u64)(object); }

std::uint32_t to_u32(kit::Borrowed object) { return kit::to_integer<std::uint32_t>(object); }

// The automatic forecaster adds its statistical bank under the full competition and hierarchical
// profiles, and under the plain competition profile only for short horizons of the common seasons.
bool include_autostats_candidate(std::string_view source, std::uint64_t season_length, std::uint64_t horizon) {
    if (source == "classical_competition") {
        return (season_length == 1 || season_length == 4 || season_length == 12) && horizon < 25;
    }
    return source == "classical_competition_full" || source == "hierarchical_reconciliation";
}

// Low-frequency competitions keep the lag model as their spine for monthly seasons and for
// non-seasonal series forecast a week or more ahead.
bool requires_lag_spine(std::string_view source, std::uint64_t season_length, std::uint64_t horizon) {
    return source == "low_frequency_competition" && (season_length == 12 || (season_length == 1 && horizon >= 7));
}

bool native_raw_candidate_is_confident(const std::optional<std::string>& selected, std::optional<double> gain) {
    return selected == "ferrolinde_raw" && gain && std::isfinite(*gain) && *gain >= 0.5;
}

Owned forecast_candidate_choice_value(Call& call) {
    auto source = call.get("source", kit::to_str);
    const auto scores = call.get("candidate_scores", to_named_floats);
    const auto inner_origin_count = call.get("inner_origin_count", to_optional_u64);
    const std::string chosen = kit::without_gil([&] {
        const auto config = core::CandidateChoiceConfig::create(std::move(source), inner_origin_count,
                                                                kRobustRelativeTolerance, kMinRelativeGain);
        return core::choose_candidate(config, scores);
    });
    return kit::to_py(chosen);
}

Owned forecast_stable_magnitude_candidate_choice_value(Call& call) {
    const auto selected = call.get("selected_candidate", kit::to_str);
    const auto scores = call.get("candidate_scores", to_named_floats);
    const auto magnitudes = call.get("candidate_forecast_max_abs", to_named_floats);
    const double training_max_abs = call.get("training_max_abs", kit::to_f64);
    const auto inner_origin_count = call.get("inner_origin_count", to_optional_u64);
    const std::string chosen = kit::without_gil([&] {
        return core::stable_magnitude_candidate_choice(selected, scores, magnitudes, training_max_abs,
                                                       inner_origin_count);
    });
    return kit::to_py(chosen);
}

Owned forecast_validation_unavailable_candidate_choice_value(Call& call) {
    const auto model = call.get("model", kit::to_str);
    const auto profile = call.get("validation_profile", kit::to_str);
    const auto candidates = call.get("available_candidates", kit::to_str_list);
    const std::string chosen =
        kit::without_gil([&] { return core::validation_unavailable_candidate_choice(model, profile, candidates); });
    return kit::to_py(chosen);
}

Owned forecast_native_auto_raw_candidate_is_confident_value(Call& call) {
    const auto selected = call.get("selected_candidate", kit::to_optional_str);
    const auto gain = call.get("inner_raw_relative_rmse_gain", kit::optional(kit::to_f64));
    const bool confident = kit::without_gil([&] { return native_raw_candidate_is_confident(selected, gain); });
    return kit::to_py(confident);
}

Owned forecast_relative_loss_displacement_allowed_value(Call& call) {
    const double baseline = call.get("baseline_loss", kit::to_f64);
    const double candidate = call.get("candidate_loss", kit::to_f64);
    const double gain = call.get("min_relative_gain", kit::to_f64);
    const bool allowed =
        kit::without_gil([&] { return core::relative_loss_displacement_allowed(baseline, candidate, gain); });
    return kit::to_py(allowed);
}

Owned forecast_magnitude_guard_allows_value(Call& call) {
    const double forecast = call.get("forecast_max_abs", kit::to_f64);
    const double training = call.get("training_max_abs", kit::to_f64);
    const bool allowed = kit::without_gil([&] { return core::magnitude_guard_allows(forecast, training); });
    return kit::to_py(allowed);
}

Owned forecast_lag_origin_consistency_guard_value(Call& call) {
    const auto candidate = call.get("candidate", kit::to_str);
    const auto source = call.get("source", kit::to_str);
    const auto lag_scores = call.get("lag_scores", kit::to_f64_list);
    const auto candidate_scores = call.get("candidate_scores", kit::to_f64_list);
    const std::optional<std::string> report = kit::without_gil([&]() -> std::optional<std::string> {
        const auto guard = core::lag_origin_consistency_guard(candidate, source, lag_scores, candidate_scores);
        if (!guard) return std::nullopt;
        return forecast_json_text(*guard);
    });
    return kit::to_py(report);
}

Owned forecast_requires_lag_spine_value(Call& call) {
    const auto source = call.get("source", kit::to_str);
    const auto season_length = call.get("season_length", kit::to_u64);
    const auto horizon = call.get("horizon", kit::to_u64);
    const bool required = kit::without_gil([&] { return requires_lag_spine(source, season_length, horizon); });
    return kit::to_py(required);
}

Owned forecast_include_autostats_candidate_value(Call& call) {
    const auto source = call.get("source", kit::to_str);
    const auto season_length = call.get("season_length", kit::to_u64);
    const auto horizon = call.get("horizon", kit::to_u64);
    const bool included = kit::without_gil([&] { return include_autostats_candidate(source, season_length, horizon); });
    return kit::to_py(included);
}

Owned forecast_selectable_candidate_names_value(Call& call) {
    const auto model = call.get("model", kit::to_str);
    const auto source = call.get("source", kit::to_str);
    const auto names = kit::without_gil([&] { return core::selectable_candidate_names(model, source); });
    return kit::to_py(names);
}

Owned forecast_shared_candidate_names_value() {
    const auto names = kit::without_gil([] { return core::shared_candidate_names(); });
    return kit::to_py(names);
}

Owned forecast_candidate_complexity_rank_value(Call& call) {
    const auto candidate = call.get("candidate", kit::to_str);
    const std::uint64_t rank = kit::without_gil([&] { return core::candidate_complexity_rank(candidate); });
    return kit::to_py(rank);
}

Owned forecast_candidate_validation_cutoff_indices_value(Call& call) {
    const auto count = call.get("timestamp_count", kit::to_u64);
    const auto horizon = call.get("horizon", kit::to_u64);
    const auto profile = call.get("validation_profile", kit::to_optional_str);
    const auto cutoffs = kit::without_gil([&] {
        std::optional<std::string_view> view;
        if (profile) view = *profile;
        return core::candidate_validation_cutoffs(count, horizon, view);
    });
    return kit::to_py(cutoffs);
}

Owned forecast_validation_ensemble_weights_value(Call& call) {
    const auto scores = call.get("candidate_scores", to_named_floats);
    const auto weights = kit::without_gil([&] { return core::validation_ensemble_weights(scores); });
    return to_py_dict(weights);
}

Owned forecast_trend_candidate_value(Call& call) {
    const auto values = call.get("values", kit::to_f64_list);
    const auto step = call.get("step", kit::to_u64);
    const auto season_length = call.get("season_length", kit::to_u64);
    const auto mode = call.get("mode", kit::to_str);
    const double forecast =
        kit::without_gil([&] { return core::trend_candidate_forecast(values, step, season_length, mode); });
    return kit::to_py(forecast);
}

Owned forecast_seasonal_naive_candidate_value(Call& call) {
    const auto values = call.get("values", kit::to_f64_list);
    const auto season_length = call.get("season_length", kit::to_u64);
    const double forecast = kit::without_gil([&] { return core::seasonal_naive_candidate_forecast(values, season_length); });
    return kit::to_py(forecast);
}

Owned forecast_weighted_blend_candidate_value(Call& call) {
    const auto primary = call.get("primary_forecast", kit::to_f64_list);
    const auto secondary = call.get("secondary_forecast", kit::to_f64_list);
    const double weight = call.get("primary_weight", kit::to_f64);
    const auto blended =
        kit::without_gil([&] { return core::weighted_blend_candidate_forecast(primary, secondary, weight); });
    return kit::to_py(blended);
}

Owned forecast_calendar_profile_candidate_value(Call& call) {
    const auto values = call.get("values", kit::to_f64_list);
    const auto days = call.get("day_of_months", kit::list_of(to_u32));
    const auto target_day = call.get("target_day_of_month", to_u32);
    const auto mode = call.get("mode", kit::to_str);
    const auto period = call.get("elapsed_phase_period", to_optional_u64);
    const double forecast = kit::without_gil(
        [&] { return core::calendar_profile_candidate_forecast(values, days, target_day, mode, period); });
    return kit::to_py(forecast);
}

Owned ordered_nonnegative_weights_value(Call& call) {
    const auto ids = call.get("ids", kit::to_str_list);
    const auto pairs = call.get("raw_weights", kit::list_of(rows::strict_tuple_of(kit::to_str, kit::to_f64)));
    const std::map<std::string, double> weights = kit::without_gil([&] {
        std::vector<std::pair<std::string, double>> raw;
        raw.reserve(pairs.size());
        for (const auto& [id, weight] : pairs) raw.emplace_back(id, weight);
        std::map<std::string, double> by_id;
        for (core::OrderedWeight& weight : core::ordered_nonnegative_weights(ids, raw)) {
            by_id.insert_or_assign(std::move(weight.id), weight.weight);
        }
        return by_id;
    });
    return to_py_dict(weights);
}

}  // namespace

void register_candidate_functions(kit::ModuleBuilder& module) {
    module.function<forecast_candidate_choice_value>("forecast_candidate_choice_value",
                                                     "source, candidate_scores, inner_origin_count=None");
    module.function<forecast_stable_magnitude_candidate_choice_value>(
        "forecast_stable_magnitude_candidate_choice_value",
        "selected_candidate, candidate_scores, candidate_forecast_max_abs, training_max_abs, inner_origin_count=None");
    module.function<forecast_validation_unavailable_candidate_choice_value>(
        "forecast_validation_unavailable_candidate_choice_value", "model, validation_profile, available_candidates");
    module.function<forecast_native_auto_raw_candidate_is_confident_value>(
        "forecast_native_auto_raw_candidate_is_confident_value",
        "selected_candidate=None, inner_raw_relative_rmse_gain=None");
    module.function<forecast_relative_loss_displacement_allowed_value>(
        "forecast_relative_loss_displacement_allowed_value", "baseline_loss, candidate_loss, min_relative_gain");
    module.function<forecast_magnitude_guard_allows_value>("forecast_magnitude_guard_allows_value",
                                                           "forecast_max_abs, training_max_abs");
    module.function<forecast_lag_origin_consistency_guard_value>("forecast_lag_origin_consistency_guard_value",
                                                                 "candidate, source, lag_scores, candidate_scores");
    module.function<forecast_requires_lag_spine_value>("forecast_requires_lag_spine_value",
                                                       "source, season_length, horizon");
    module.function<forecast_include_autostats_candidate_value>("forecast_include_autostats_candidate_value",
                                                                "source, season_length, horizon");
    module.function<forecast_selectable_candidate_names_value>("forecast_selectable_candidate_names_value",
                                                               "model, source");
    module.function<forecast_shared_candidate_names_value>("forecast_shared_candidate_names_value");
    module.function<forecast_candidate_complexity_rank_value>("forecast_candidate_complexity_rank_value", "candidate");
    module.function<forecast_candidate_validation_cutoff_indices_value>(
        "forecast_candidate_validation_cutoff_indices_value", "timestamp_count, horizon, validation_profile=None");
    module.function<forecast_validation_ensemble_weights_value>("forecast_validation_ensemble_weights_value",
                                                                "candidate_scores");
    module.function<forecast_trend_candidate_value>("forecast_trend_candidate_value",
                                                    "values, step, season_length, mode");
    module.function<forecast_seasonal_naive_candidate_value>("forecast_seasonal_naive_candidate_value",
                                                             "values, season_length");
    module.function<forecast_weighted_blend_candidate_value>("forecast_weighted_blend_candidate_value",
                                                             "primary_forecast, secondary_forecast, primary_weight");
    module.function<forecast_calendar_profile_candidate_value>(
        "forecast_calendar_profile_candidate_value",
        "values, day_of_months, target_day_of_month, mode, elapsed_phase_period=None");
    module.function<ordered_nonnegative_weights_value>("ordered_nonnegative_weights_value", "ids, raw_weights");
}

}  // namespace ferrolinde::py::forecasting
