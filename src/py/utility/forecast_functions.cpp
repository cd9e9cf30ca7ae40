// The one-shot forecasting utilities: a classical model chosen by name over one plain series
// (utility_series_forecast), the one-call intermittent-demand forecast, and the two Kalman filters
// with smoother and forecast distribution returned as JSON text. Arguments are converted and
// settings built with the interpreter lock held; the numerics run without it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/frame.hpp"
#include "core/forecasting/horizon.hpp"
#include "core/forecasting/intermittent/numerics.hpp"
#include "core/forecasting/kalman/local_level.hpp"
#include "core/forecasting/kalman/local_linear_trend.hpp"
#include "core/forecasting/local/arima_forecasters.hpp"
#include "core/forecasting/local/auto_kalman_forecasters.hpp"
#include "core/forecasting/local/ets_forecasters.hpp"
#include "core/forecasting/local/kalman_forecasters.hpp"
#include "core/forecasting/local/naive_forecasters.hpp"
#include "core/forecasting/local/theta_forecasters.hpp"
#include "core/forecasting/timestamp.hpp"
#include "json/json.hpp"
#include "codec/kalman_report_json.hpp"
#include "py/families.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/entries.hpp"
#include "py/kit/gil.hpp"

namespace ferrolinde::py {

namespace {

using kit::Call;
using kit::Owned;

// A step of a one-shot forecast is held natively and then once more as its Python value before the
// call returns: a float object with its list slot, or the text of a report row (well over a
// hundred bytes with its keys). The horizon guard sizes the steps with these bytes, so a horizon
// whose answer no memory can hold is refused before any step is computed.
constexpr std::size_t kPythonFloatBytes = 32;
// One Kalman step is costed whole: the native forecast row, the double of its point forecast, and
// an estimate of its report text. The Kalman entries pass this as the native size with zero Python
// bytes, because their answer is a single string.
constexpr std::size_t kKalmanReportStepBytes = sizeof(core::KalmanForecastRow) + sizeof(double) + 160;

// The step count is turned into a byte total by core::forecast_row_count for one series, and its
// result is discarded: only its check matters. For example, the intermittent entry passes 8 + 32 =
// 40 bytes, so a horizon of 1,000,000 is sized as 40,000,000 bytes. A zero horizon skips the check
// entirely.
void check_answer_fits(std::uint64_t horizon, std::size_t native_step_bytes, std::size_t python_step_bytes) {
    if (horizon > 0) core::forecast_row_count(1, horizon, native_step_bytes + python_step_bytes);
}

// --- Options of utility_series_forecast -----------------------------------------------------------

// The options object: a JSON object's members are looked up by key; any other JSON value leaves
// every option absent. An absent key and a null value both mean "not given".
class SeriesForecastOptions {
public:
    // The parsed value is moved in and kept for the object's life, so every lookup reads the same
    // JSON.
    explicit SeriesForecastOptions(json::Value value) : value_(std::move(value)) {}

    // A missing or null key gives nullopt. A given value that is a string, boolean, array or
    // object throws invalid input. Any of the three JSON number types is widened to a double, so
    // "alpha": 1 reads as 1.0.
    std::optional<double> number(std::string_view key) const {
        const json::Value* found = given(key);
        if (found == nullptr) return std::nullopt;
        if (!is_number(*found)) core::throw_invalid_input(fmt::format("parameter {} must be numeric", key));
        return as_double(*found);
    }

    // The fallback stands in only for a missing or null key; a given value of the wrong type still
    // throws.
    double number(std::string_view key, double fallback) const { return number(key).value_or(fallback); }

    // A JSON number written as a non-negative integer within 64 bits: 3.0, 1e3, negative integers
    // and integers beyond 64 bits (held as floats) are refused.
    std::optional<std::uint64_t> count(std::string_view key) const {
        const json::Value* found = given(key);
        if (found == nullptr) return std::nullopt;
        // Only the parser's Unsigned type passes this check; Signed and Float values are refused
        // here even when integral.
        if (found->type() != json::Value::Type::Unsigned) {
            core::throw_invalid_input(fmt::format("parameter {} must be a nonnegative integer", key));
        }
        return found->as_unsigned();
    }

    // As with number, the fallback covers only a missing or null key.
    std::uint64_t count(std::string_view key, std::uint64_t fallback) const { return count(key).value_or(fallback); }

    // A given list replaces the default whole, the empty list included.
    std::vector<double> numbers(std::string_view key, std::vector<double> fallback) const {
        // A missing or null key returns the fallback unchanged.
        const json::Value* found = given(key);
        if (found == nullptr) return fallback;
        if (found->type() != json::Value::Type::Array) {
            core::throw_invalid_input(fmt::format("parameter {} must be a numeric array", key));
        }
        std::vector<double> out;
        out.reserve(found->as_array().size());
        // The first element that is not a number aborts the whole read. For example [1, 2.5] gives
        // {1.0, 2.5}, while [1, "2"] throws on its second element.
        for (const json::Value& element : found->as_array()) {
            if (!is_number(element)) {
                core::throw_invalid_input(fmt::format("parameter {} must contain only numbers", key));
            }
            out.push_back(as_double(element));
        }
        return out;
    }

private:
    // A null value is folded into "absent" here, so every accessor treats "alpha": null exactly
    // like an omitted key.
    const json::Value* given(std::string_view key) const {
        const json::Value* found = value_.find(key);
        return found == nullptr || found->is_null() ? nullptr : found;
    }

    // Booleans and strings count as non-numeric even though some JSON readers coerce them.
    static bool is_number(const json::Value& value) {
        const json::Value::Type type = value.type();
        return type == json::Value::Type::Unsigned || type == json::Value::Type::Signed ||
               type == json::Value::Type::Float;
    }

    // The default branch is reached only for Float, because every caller checks is_number first.
    // Unsigned and Signed values above 2^53 lose precision in the cast.
    static double as_double(const json::Value& value) {
        switch (value.type()) {
            case json::Value::Type::Unsigned:
                return static_cast<double>(value.as_unsigned());
            case json::Value::Type::Signed:
                return static_cast<double>(value.as_signed());
            default:
                return value.as_float();
        }
    }

    json::Value value_;
};

using ForecasterBox = std::unique_ptr<core::Forecaster>;

// The concrete model is moved onto the heap behind a Forecaster pointer, so every builder in the
// table shares one return type.
template <class Model>
ForecasterBox boxed(Model model) {
    return std::make_unique<Model>(std::move(model));
}

// One model of the table: the names it answers to and how its options become the model. The
// options are read in the order listed, then the model's own constructor checks them.
struct SeriesForecastModel {
    std::initializer_list<std::string_view> names;
    // The builder reads its options and may throw; a model's own create call performs the
    // remaining checks.
    ForecasterBox (*build)(const SeriesForecastOptions& options);
};

// No options are read. As in every builder, keys that are not read are ignored, so an option
// spelled differently simply takes its default.
ForecasterBox naive(const SeriesForecastOptions&) { return boxed(core::NaiveForecaster()); }

ForecasterBox seasonal_naive(const SeriesForecastOptions& options) {
    // Without a season_length the builder passes 1 to SeasonalNaiveForecaster::create; a given one
    // must be a JSON unsigned integer.
    return boxed(core::SeasonalNaiveForecaster::create(options.count("season_length", 1)));
}

ForecasterBox theta(const SeriesForecastOptions& options) {
    // theta is read before alpha, so when both are malformed the error names theta.
    const double theta_value = options.number("theta", 2.0);
    const double alpha = options.number("alpha", 0.5);
    return boxed(core::ThetaForecaster::non_seasonal(theta_value, alpha));
}

ForecasterBox optimized_theta(const SeriesForecastOptions& options) {
    // A given grid replaces the default whole, so "theta_grid": [3] drops both 1.0 and 2.0.
    std::vector<double> theta_grid = options.numbers("theta_grid", {1.0, 2.0});
    std::vector<double> alpha_grid = options.numbers("alpha_grid", {0.2, 0.5, 0.8});
    return boxed(core::OptimizedThetaForecaster::create(std::move(theta_grid), std::move(alpha_grid), std::nullopt));
}

ForecasterBox ets(const SeriesForecastOptions& options) {
    const double alpha = options.number("alpha", 0.5);
    const double beta = options.number("beta", 0.1);
    // gamma and season_length have no defaults here; when they are absent, nullopt goes to
    // ETSForecaster::create, which decides what that means.
    const std::optional<double> gamma = options.number("gamma");
    const std::optional<std::uint64_t> season_length = options.count("season_length");
    return boxed(core::ETSForecaster::create(alpha, beta, gamma, season_length));
}

ForecasterBox arima(const SeriesForecastOptions& options) {
    // The three orders are passed as {p, d, q}; with no options the model is ARIMA(1,0,0).
    const std::uint64_t p = options.count("p", 1);
    const std::uint64_t d = options.count("d", 0);
    const std::uint64_t q = options.count("q", 0);
    return boxed(core::ArimaForecaster::create({p, d, q}));
}

ForecasterBox auto_arima(const SeriesForecastOptions& options) {
    // The defaults are 3, 1 and 2, passed in p, d, q order.
    const std::uint64_t max_p = options.count("max_p", 3);
    const std::uint64_t max_d = options.count("max_d", 1);
    const std::uint64_t max_q = options.count("max_q", 2);
    return boxed(core::AutoARIMAForecaster::create(max_p, max_d, max_q));
}

ForecasterBox kalman(const SeriesForecastOptions& options) {
    // The keys are shared with local_level_kalman, so one params object can configure either
    // model.
    const double level = options.number("level_process_variance", 0.05);
    const double trend = options.number("trend_process_variance", 0.005);
    const double observation = options.number("observation_variance", 1.0);
    return boxed(core::KalmanForecaster::create(level, trend, observation));
}

ForecasterBox local_level_kalman(const SeriesForecastOptions& options) {
    const double level = options.number("level_process_variance", 0.05);
    const double observation = options.number("observation_variance", 1.0);
    return boxed(core::LocalLevelKalmanForecaster::create(level, observation));
}

ForecasterBox auto_kalman(const SeriesForecastOptions& options) {
    using Auto = core::AutoKalmanForecaster;
    // The default grids come from AutoKalmanForecaster, and auto_local_level_kalman reuses that
    // class's level and observation defaults.
    std::vector<double> level = options.numbers("level_process_variance_grid", Auto::default_level_grid());
    std::vector<double> trend = options.numbers("trend_process_variance_grid", Auto::default_trend_grid());
    std::vector<double> observation = options.numbers("observation_variance_grid", Auto::default_observation_grid());
    // The validation window has no default here; AutoKalmanForecaster::create receives nullopt
    // when it is absent.
    const std::optional<std::uint64_t> window = options.count("validation_window");
    return boxed(Auto::create(std::move(level), std::move(trend), std::move(observation), window));
}

ForecasterBox auto_local_level_kalman(const SeriesForecastOptions& options) {
    using Auto = core::AutoKalmanForecaster;
    // The level and observation grids default from AutoKalmanForecaster, not from the local-level
    // class that is built.
    std::vector<double> level = options.numbers("level_process_variance_grid", Auto::default_level_grid());
    std::vector<double> observation = options.numbers("observation_variance_grid", Auto::default_observation_grid());
    const std::optional<std::uint64_t> window = options.count("validation_window");
    return boxed(core::AutoLocalLevelKalmanForecaster::create(std::move(level), std::move(observation), window));
}

// Names are matched byte for byte: no trimming, no case folding, only the spellings listed.
const SeriesForecastModel kSeriesForecastModels[] = {
    {{"naive"}, &naive},
    {{"seasonal_naive", "seasonal-naive"}, &seasonal_naive},
    {{"theta"}, &theta},
    {{"optimized_theta", "optimized-theta"}, &optimized_theta},
    {{"ets"}, &ets},
    {{"arima"}, &arima},
    {{"auto_arima", "auto-arima"}, &auto_arima},
    {{"kalman", "local_linear_trend_kalman", "local-linear-trend-kalman"}, &kalman},
    {{"local_level_kalman", "local-level-kalman"}, &local_level_kalman},
    {{"auto_kalman", "self_tuning_kalman", "self-tuning-kalman"}, &auto_kalman},
    {{"auto_local_level_kalman", "auto-local-level-kalman"}, &auto_local_level_kalman},
};

// The table is scanned in order and the first listed spelling that matches wins. For example,
// "seasonal-naive" matches the second entry, while "Seasonal_Naive" matches none and throws
// invalid input.
const SeriesForecastModel& series_forecast_model(std::string_view name) {
    for (const SeriesForecastModel& model : kSeriesForecastModels) {
        for (std::string_view accepted : model.names) {
            if (accepted == name) return model;
        }
    }
    core::throw_invalid_input(fmt::format("unknown utility series forecast model {}", name));
}

// One row per value, daily from midnight of 1970-01-01, under the single-series id.
core::ForecastFrame single_series_frame(const std::vector<double>& values) {
    // Each value becomes one row whose timestamp is the start advanced by its index in days, so
    // [3, 5] yields two rows one day apart. Every row carries the single-series id and no extra
    // columns, and an empty list is passed on to ForecastFrame::create as zero rows.
    const core::ForecastTimestamp start = core::parse_forecast_timestamp("1970-01-01");
    std::vector<core::ForecastRow> rows;
    rows.reserve(values.size());
    for (std::size_t index = 0; index < values.size(); ++index) {
        rows.push_back(core::ForecastRow::create(
            std::string(core::kSingleSeriesId),
            core::advance_forecast_timestamp(start, core::ForecastFrequency::Daily, index), values[index], {}));
    }
    return core::ForecastFrame::create(std::move(rows), core::ForecastFrequency::Daily, core::ForecastFrameMetadata{});
}

// Without params_json the options are an empty object, so every model takes its defaults. Text
// that fails to parse becomes a Python ValueError carrying the parser's message, and valid JSON
// that is not an object leaves every option absent.
json::Value parse_params(const std::optional<std::string>& params_json) {
    if (!params_json) return json::Value(json::Value::Object{});
    try {
        return json::parse(*params_json);
    } catch (const json::JsonError& error) {
        kit::throw_value_error(fmt::format("params_json must be valid JSON: {}", error.what()));
    }
}

Owned utility_series_forecast(Call& call) {
    // The arguments are converted in this order, and params_json is parsed before the frame is
    // built, so a malformed params_json is reported before a bad value list.
    const std::string model = call.get("model", kit::to_str);
    const std::vector<double> values = call.get("values", kit::to_f64_list);
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    const std::optional<std::string> params_json = call.get("params_json", kit::to_optional_str);
    const SeriesForecastOptions options(parse_params(params_json));
    // The frame comes first, so a bad value is reported before a bad model name.
    const core::ForecastFrame frame = single_series_frame(values);
    // The model is looked up and built with the lock held, so an unknown name or a bad option
    // fails before any fitting.
    const ForecasterBox forecaster = series_forecast_model(model).build(options);
    // The native cost of a step is one prediction plus its copy in the means vector.
    check_answer_fits(horizon, sizeof(core::ForecastPrediction) + sizeof(double), kPythonFloatBytes);
    // The lambda touches only native copies; the forecaster and frame outlive it and are captured
    // by reference.
    const std::vector<double> means = kit::without_gil([&] {
        forecaster->fit(frame);
        const core::ForecastResult result = forecaster->predict(horizon);
        std::vector<double> out;
        out.reserve(result.predictions().size());
        // Only each prediction's mean is kept, so any interval data in the result is discarded.
        for (const core::ForecastPrediction& prediction : result.predictions()) out.push_back(prediction.mean);
        return out;
    });
    return kit::to_py(means);
}

// --- The intermittent-demand forecast ---------------------------------------------------------------

Owned utility_intermittent_demand_forecast(Call& call) {
    const std::vector<double> values = call.get("values", kit::to_f64_list);
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    const std::string method = call.get("method", kit::to_str);
    const double alpha = call.get("alpha", kit::to_f64);
    const double beta = call.get("beta", kit::to_f64);
    // Only the exact lowercase strings "croston", "sba" and "tsb" are accepted, so "Croston"
    // raises ValueError. The method is checked before the size check and before any numerics run.
    core::IntermittentMethod parsed = core::IntermittentMethod::Croston;
    if (method == "sba") {
        parsed = core::IntermittentMethod::Sba;
    } else if (method == "tsb") {
        parsed = core::IntermittentMethod::Tsb;
    } else if (method != "croston") {
        kit::throw_value_error(fmt::format("unsupported intermittent demand method {}", method));
    }
    // Each step is one double natively plus one Python float.
    check_answer_fits(horizon, sizeof(double), kPythonFloatBytes);
    const std::vector<double> forecast = kit::without_gil(
        [&] { return core::intermittent_demand_forecast(values, horizon, parsed, alpha, beta); });
    return kit::to_py(forecast);
}

// --- The Kalman filters -------------------------------------------------------------------------------

// With horizon 0 no forecast is computed and interval_z is not looked at.
Owned utility_kalman_filter(Call& call) {
    const std::vector<double> values = call.get("values", kit::to_f64_list);
    const double level = call.get("level_process_variance", kit::to_f64);
    const double trend = call.get("trend_process_variance", kit::to_f64);
    const double observation = call.get("observation_variance", kit::to_f64);
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    const double interval_z = call.get("interval_z", kit::to_f64);
    // The config is built with the lock held, before the size check, so a rejected variance fails
    // before any work is done.
    const core::LocalLinearTrendKalmanConfig config = core::local_linear_trend_kalman_new(level, trend, observation);
    check_answer_fits(horizon, kKalmanReportStepBytes, 0);
    const std::string text = kit::without_gil([&] {
        // The smoother runs over every value whatever the horizon, so even a zero horizon returns
        // the filtered and smoothed path.
        const core::LocalLinearTrendKalmanOutput output = core::kalman_smooth(values, config);
        std::vector<double> forecast;
        std::vector<core::KalmanForecastRow> distribution;
        // With horizon 0 both forecast vectors stay empty, and the report is still built from
        // them.
        if (horizon > 0) {
            const core::LocalLinearTrendKalmanFinalState& last = output.final_state;
            // The point forecast uses only the final level and trend. The distribution also uses
            // the final covariance and the config, and takes interval_z as its spread factor.
            forecast = core::kalman_point_forecast(horizon, last.level, last.trend);
            distribution = core::kalman_forecast(last.covariance, config, horizon, last.level, last.trend, interval_z);
            // The distribution is checked before encoding, so the report only ever sees rows that
            // passed check_finite_kalman_forecast.
            core::check_finite_kalman_forecast(distribution);
        }
        // The point forecast is moved into the encoder, while the distribution is passed as a
        // named vector.
        return codec::kalman_filter_report_json(output, std::move(forecast), distribution, interval_z);
    });
    return kit::to_py(text);
}

Owned utility_local_level_kalman_filter(Call& call) {
    const std::vector<double> values = call.get("values", kit::to_f64_list);
    const double level = call.get("level_process_variance", kit::to_f64);
    const double observation = call.get("observation_variance", kit::to_f64);
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    const double interval_z = call.get("interval_z", kit::to_f64);
    // As in the trend filter, the config is built with the lock held so that its checks run before
    // the lock is released.
    const core::LocalLevelKalmanConfig config = core::local_level_kalman_config_new(level, observation);
    check_answer_fits(horizon, kKalmanReportStepBytes, 0);
    const std::string text = kit::without_gil([&] {
        // The smoother takes the two variances read back from the config, not the raw arguments.
        const core::LocalLevelKalmanOutput output = core::local_level_kalman_smooth(
            values, config.level_process_variance, config.observation_variance);
        std::vector<double> forecast;
        std::vector<core::KalmanForecastRow> distribution;
        if (horizon > 0) {
            const core::LocalLevelKalmanFinalState& last = output.final_state;
            forecast = core::local_level_kalman_point_forecast(horizon, last.level);
            // Unlike the trend filter, this distribution starts from the final scalar variance,
            // not a covariance.
            distribution = core::local_level_kalman_forecast(horizon, last.level, last.variance,
                                                             config.level_process_variance,
                                                             config.observation_variance, interval_z);
            core::check_finite_kalman_forecast(distribution);
        }
        return codec::local_level_filter_report_json(output, std::move(forecast), distribution, interval_z);
    });
    return kit::to_py(text);
}

}  // namespace

void register_utility_forecasting(kit::ModuleBuilder& module) {
    // The signature strings give the Python-side defaults. The Kalman entries default to horizon
    // 0, so by default they return only the filtered and smoothed path. The series entry has no
    // default horizon.
    module.function<utility_kalman_filter>(
        "utility_kalman_filter",
        "values, level_process_variance=0.05, trend_process_variance=0.005, observation_variance=1.0, horizon=0, "
        "interval_z=1.959963984540054");
    module.function<utility_local_level_kalman_filter>(
        "utility_local_level_kalman_filter",
        "values, level_process_variance=0.05, observation_variance=1.0, horizon=0, interval_z=1.959963984540054");
    module.function<utility_intermittent_demand_forecast>(
        "utility_intermittent_demand_forecast", R"(values, horizon, method="croston", alpha=0.1, beta=0.1)");
    module.function<utility_series_forecast>("utility_series_forecast", "model, values, horizon, params_json=None");
}

}  // namespace ferrolinde::py
