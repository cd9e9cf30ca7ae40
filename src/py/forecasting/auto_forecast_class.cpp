// AutoForecastModel: the automatic forecaster, bound to the thread that created it. Its settings
// come from the full lag option set (with the automatic forecaster's defaults) and the selection
// options; fit and predict run the core with the interpreter lock released. Backtests use copies
// of its settings (RollingOriginBacktester.run_auto_forecast).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/auto/auto_forecast_model.hpp"
#include "core/forecasting/forecast_objective.hpp"
#include "core/forecasting/texts.hpp"
#include "py/families.hpp"
#include "py/forecasting/lag_options.hpp"
#include "py/forecasting/statistical_classes.hpp"
#include "py/kit/classes.hpp"

namespace ferrolinde::py::forecasting {

namespace {

using Auto = core::AutoForecastModel;

// The accepted spellings matched exactly; a refusal quotes the given text.
core::ForecastObjective auto_forecast_objective(std::string_view text) {
    if (text == "rmse" || text == "wape" || text == "rmse_wape" || text == "rmse+wape" || text == "rmse-wape") {
        return core::parse_forecast_objective(text);
    }
    core::throw_invalid_input(fmt::format("unknown forecast objective {}; expected 'rmse', 'wape', or 'rmse_wape'",
                                          core::quoted_text(text)));
}

Auto make_auto(kit::Call& call) {
    FullLagOptions options = full_lag_options(call);
    core::AutoForecastConfig config;
    config.season_length = call.get("season_length", kit::to_u64);
    config.validation_window = call.get("validation_window", kit::optional(kit::to_u64));
    config.validation_origin_count = call.get("validation_origin_count", kit::to_u64);
    const std::string objective = call.get("objective", kit::to_str);
    config.baseline_displacement_gain = call.get("baseline_displacement_gain", kit::to_f64);
    config.hard_winner_relative_gain = call.get("hard_winner_relative_gain", kit::to_f64);
    config.min_blend_weight = call.get("min_blend_weight", kit::to_f64);
    config.max_blend_weight = call.get("max_blend_weight", kit::to_f64);
    config.max_direct_horizon = call.get("max_direct_horizon", kit::to_u64);
    config.max_candidate_count = call.get("max_candidate_count", kit::optional(kit::to_u64));
    const bool recursive = call.get("recursive", kit::to_bool);
    const BoosterOverrides overrides = booster_overrides(call, true);
    options.trend_features = call.get("trend_features", kit::to_bool);
    const std::string target_mode = call.get("target_mode", kit::to_str);
    config.backend = call.get("backend", kit::to_str);

    if (!recursive) kit::throw_value_error("AutoForecastModel currently supports recursive=true only");
    config.lag_features = full_lag_feature_config(options, LagDefaults{{1, 2, 3, 7, 14, 28}, {7, 14, 28}});
    config.booster = full_booster_config(overrides);
    config.target_mode = parse_lag_target_mode(target_mode);
    config.objective = auto_forecast_objective(objective);
    return Auto::create(std::move(config));
}

}  // namespace

}  // namespace ferrolinde::py::forecasting

namespace ferrolinde::py {

void register_auto_forecasting(kit::ModuleBuilder& module) {
    using namespace forecasting;
    module.add_class(kit::ClassBuilder<Auto>("AutoForecastModel")
                         .constructor<make_auto>()
                         .method<fit_model<Auto>>("fit", "frame")
                         .method<predict_model<Auto>>("predict", "horizon")
                         .method<model_metadata_json<Auto>>("metadata_json")
                         .thread_bound("_native::NativeAutoForecastModel"));
}

}  // namespace ferrolinde::py
