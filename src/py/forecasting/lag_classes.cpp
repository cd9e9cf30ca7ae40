// The boosted lag forecaster classes: FerrolindeLagForecaster (the global recursive lag model),
// FerrolindeDirectForecaster and RectifiedRecursiveForecaster (the multi-horizon twins, fitted for
// the fit horizon their native model keeps).

#include <cstdint>
#include <string>
#include <utility>

#include "core/forecasting/direct_forecaster.hpp"
#include "core/forecasting/lag_forecaster.hpp"
#include "core/forecasting/rectified_forecaster.hpp"
#include "py/families.hpp"
#include "py/forecasting/lag_options.hpp"
#include "py/forecasting/statistical_classes.hpp"
#include "py/kit/classes.hpp"

namespace ferrolinde::py::forecasting {

namespace {

using Lag = core::FerrolindeLagForecaster;
using Direct = core::FerrolindeDirectForecaster;
using Rectified = core::RectifiedRecursiveForecaster;

// Converts every argument in signature order before any check runs, so a TypeError on a later
// argument wins over the recursive and interval-level refusals.
Lag make_lag(kit::Call& call) {
    FullLagOptions options = full_lag_options(call);
    const bool recursive = call.get("recursive", kit::to_bool);
    const auto levels = call.get("prediction_interval_levels", to_interval_levels);
    const BoosterOverrides overrides = booster_overrides(call, true);
    // full_lag_options does not read trend_features, so it is set here, and it must be set before
    // full_lag_feature_config derives its defaults.
    options.trend_features = call.get("trend_features", kit::to_bool);
    const std::string target_mode = call.get("target_mode", kit::to_str);
    const std::string backend = call.get("backend", kit::to_str);

    // Only recursive=True is accepted, and it is checked after all conversions.
    if (!recursive) kit::throw_value_error("FerrolindeLagForecaster currently supports recursive=true only");
    check_interval_levels(levels);
    // Example: with no lists given, lags become 1, 7, 14 and the rolling mean, std, min and max
    // windows become 7, 28; with trend_features, difference_lags become 1, 7, 14 and the rolling
    // trend windows become 7, 28.
    core::LagFeatureConfig config = full_lag_feature_config(options, LagDefaults{{1, 7, 14}, {7, 28}});
    core::BoosterConfig booster = full_booster_config(overrides);
    const core::LagTargetMode mode = parse_lag_target_mode(target_mode);
    // Sample weights are always uniform, since no argument selects them.
    return Lag::create(std::move(config), std::move(booster), mode, core::SampleWeightMode::uniform(), backend);
}

// Builds a covariate table keyed by (series, timestamp) from every row of the given frame, then
// predicts with it on the fitted model.
kit::Owned predict_with_known_future(const Lag& model, kit::Call& call) {
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    // The frame is held as a shared object, so it stays alive while its rows are read.
    kit::Shared<core::ForecastFrame> frame = call.get("frame", kit::shared<core::ForecastFrame>);
    // Later rows of the same (series, timestamp) replace earlier ones.
    core::KnownFutureCovariates known;
    for (const core::ForecastRow& row : frame->rows()) known.insert_or_assign({row.series_id, row.timestamp}, row.covariates);
    // The model is const here, so this prediction leaves the fitted state unchanged, and it runs
    // with the Python lock released.
    core::ForecastResult result = kit::without_gil([&] { return model.predict_with_known_future(horizon, known); });
    return kit::wrap(std::move(result));
}

// The twins' constructor: the fit horizon, then the compact option set.
template <class Model>
Model make_multi_horizon(kit::Call& call) {
    // fit_horizon is read first but checked only after lags, rolling_windows, the four overrides
    // and backend have converted.
    const std::uint64_t fit_horizon = call.get("fit_horizon", kit::to_u64);
    const U64List lags = u64_list_argument(call, "lags");
    const U64List rolling_windows = u64_list_argument(call, "rolling_windows");
    const BoosterOverrides overrides = booster_overrides(call, false);
    const std::string backend = call.get("backend", kit::to_str);
    if (fit_horizon == 0) kit::throw_value_error("fit_horizon must be positive");
    // The compact builders are used here, so the Lag class defaults of 1, 7, 14 and 7, 28 do not
    // apply; fit_horizon is passed last to create.
    return Model::create(compact_lag_feature_config(lags, rolling_windows), compact_booster_config(overrides), backend,
                         fit_horizon);
}

// Reads frame before horizon, so a bad frame is named first in a TypeError. Returns None to
// Python.
template <class Model>
kit::Owned refit_horizon(Model& model, kit::Call& call) {
    kit::Shared<core::ForecastFrame> frame = call.get("frame", kit::shared<core::ForecastFrame>);
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    // The refit goes through kit::fit_then_install, and its callback refits the instance it is
    // handed rather than model directly.
    kit::fit_then_install(model, [&](Model& copy) { copy.refit_horizon(*frame, horizon); });
    return kit::Owned::none();
}

// Gives both multi-horizon twins the same five bindings, including refit_horizon, which the Lag
// class lacks.
template <class Model>
kit::ClassBuilder<Model> multi_horizon_class(std::string name) {
    kit::ClassBuilder<Model> builder(std::move(name));
    // The template keyword is required because the builder's type depends on Model.
    builder.template constructor<make_multi_horizon<Model>>()
        .template method<fit_model<Model>>("fit", "frame")
        .template method<refit_horizon<Model>>("refit_horizon", "frame, horizon")
        .template method<predict_model<Model>>("predict", "horizon")
        .template method<model_metadata_json<Model>>("metadata_json");
    return builder;
}

}  // namespace

}  // namespace ferrolinde::py::forecasting

namespace ferrolinde::py {

void register_lag_forecasting(kit::ModuleBuilder& module) {
    using namespace forecasting;
    // Only the Lag class binds predict_with_known_future, and it sits next to the shared fit,
    // predict and metadata templates.
    module.add_class(kit::ClassBuilder<Lag>("FerrolindeLagForecaster")
                         .constructor<make_lag>()
                         .method<fit_model<Lag>>("fit", "frame")
                         .method<predict_model<Lag>>("predict", "horizon")
                         .method<predict_with_known_future>("predict_with_known_future", "horizon, frame")
                         .method<model_metadata_json<Lag>>("metadata_json"));
    module.add_class(multi_horizon_class<Direct>("FerrolindeDirectForecaster"));
    module.add_class(multi_horizon_class<Rectified>("RectifiedRecursiveForecaster"));
}

}  // namespace ferrolinde::py
