// The neural panel forecaster as a whole: what the fit hands the networks, the swap on success,
// forecasts independent of the worker count, the trend evaluator and the checks of a read text.

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/parallel.hpp"
#include "neural/forecasting/panel_fit.hpp"
#include "neural/forecasting/panel_terms.hpp"
#include "panel_fixtures.hpp"

namespace ferrolinde::neural {
namespace {

// Weekly order 1 adds one sine and one cosine term. "price" feeds the covariate net with two lags.
// Both trend and seasonality are glocal, and newer windows weigh more.
NeuralPanelConfig small_config() {
    NeuralPanelConfig config = testing::cpu_config();
    config.n_lags = 4;
    config.n_forecasts = 2;
    config.quantiles = {0.1, 0.9};
    config.weekly_fourier_order = 1;
    config.lagged_regressors = {{"price", 2}};
    config.ar_layers = {3};
    config.epochs = 5;
    config.trend_mode = NeuralPanelGlobalLocalMode::Glocal;
    config.seasonality_global_local = NeuralPanelGlobalLocalMode::Glocal;
    config.newer_sample_weight = true;
    return config;
}

NeuralPanelForecaster fitted(const NeuralPanelConfig& config, const core::ForecastFrame& frame) {
    NeuralPanelForecaster forecaster = NeuralPanelForecaster::create(config);
    forecaster.fit(frame);
    return forecaster;
}

TEST(NetworkTerms, AbsolutePositionsPerSeriesRampAndFeaturePartRemoved) {
    // Series of different lengths: the ramp runs within each series.
    const auto frame = testing::daily_frame(
        {testing::series_rows("a", 20, [](int t) { return 1.0 + 0.3 * t + std::sin(t); },
                              [](int t) { return core::Covariates{{"price", 1.0 + t % 3}}; }),
         testing::series_rows("b", 12, [](int t) { return 4.0 - 0.2 * t; },
                              [](int t) { return core::Covariates{{"price", 2.0}}; })});
    const NeuralPanelForecaster forecaster = fitted(small_config(), frame);
    const NeuralPanelModel& model = forecaster.model();
    const PanelFeatureSet features = build_panel_features(frame, model.config);
    const PanelNetworkTerms terms = network_terms(model, features);
    // A window spans 4 lags and 2 steps: 20 rows give 20 - 6 + 1 = 15 windows and 12 rows give 7.
    ASSERT_EQ(features.windows.size(), 15u + 7u);
    const auto scaled = [&](double y) { return (y - model.scaler->mean) / model.scaler->scale; };
    for (std::size_t index = 0; index < features.windows.size(); ++index) {
        const PanelWindow& window = features.windows[index];
        const std::string& id = features.series_of(window).series_id;
        // Each lag is detrended at its absolute position window.start + lag, counted from the
        // start of its own series.
        for (std::uint64_t lag = 0; lag < 4; ++lag) {
            EXPECT_EQ(terms.ar_inputs[index][lag],
                      scaled(features.lag_target(window, lag)) - forecaster.trend_value(id, window.start + lag));
        }
        const std::vector<double> weights = effective_feature_weights(model, id);
        for (std::uint64_t step = 0; step < 2; ++step) {
            const double level = forecaster.trend_value(id, window.start + 4 + step);
            // Future feature rows sit after the 4 lags. The feature part adds the additive sum and
            // the multiplicative sum scaled by the trend level.
            const FeatureSums sums = feature_sums(model.future_feature_specs, features.feature_row(window, 4 + step), weights);
            EXPECT_EQ(terms.step_targets[index][step],
                      (scaled(features.future_target(window, step)) - level) - (sums.additive + sums.multiplicative * level));
        }
    }
    EXPECT_EQ(terms.weights.front(), 0.0);
    EXPECT_EQ(terms.weights[14], 1.0);  // the newest window of "a"
    EXPECT_EQ(terms.weights[15], 0.0);
    EXPECT_EQ(terms.weights.back(), 1.0);  // the newest window of "b"
    // Weights rise linearly within each series, from 0 at the oldest window to 1 at the newest.
    // "b" holds indices 15 to 21, so index 18 gets (18 - 15) / (21 - 15) = 0.5.
    EXPECT_NEAR(terms.weights[18], 0.5, 1e-15);
}

TEST(Fit, FeatureWeightsAreUnivariateLeastSquares) {
    // Each feature's weight is XY / (XX + 1e-6) over every window step, on the detrended targets,
    // whatever the other features: the features are not fitted jointly.
    NeuralPanelConfig config = testing::cpu_config();
    config.n_lags = 0;
    config.n_forecasts = 2;
    config.weekly_fourier_order = 1;
    config.events = {{"promo", {0}}};
    const auto frame = testing::daily_frame({testing::series_rows(
        "a", 30, [](int t) { return 3.0 + std::sin(2.0 * M_PI * t / 7.0) + (t % 9 == 0 ? 2.0 : 0.0); },
        [](int t) { return core::Covariates{{"event:promo:0", t % 9 == 0 ? 1.0 : 0.0}}; })});
    const NeuralPanelForecaster forecaster = fitted(config, frame);
    const NeuralPanelModel& model = forecaster.model();
    const PanelFeatureSet features = build_panel_features(frame, model.config);
    // Three future terms: the weekly sine and cosine and the promo event.
    std::vector<double> xy(3, 0.0);
    std::vector<double> xx(3, 0.0);
    for (const PanelWindow& window : features.windows) {
        for (std::uint64_t step = 0; step < 2; ++step) {
            const double level = forecaster.trend_value("a", window.start + step);
            const double target = (features.future_target(window, step) - model.scaler->mean) / model.scaler->scale - level;
            // With no lags the feature row of a step is indexed by the step itself.
            const auto values = features.feature_row(window, step);
            for (std::size_t spec = 0; spec < 3; ++spec) {
                xy[spec] += target * values[spec];
                xx[spec] += values[spec] * values[spec];
            }
        }
    }
    for (std::size_t spec = 0; spec < 3; ++spec) {
        // The 1e-6 keeps the division defined: a feature that is zero on every step gets 0 / 1e-6
        // = 0. Equality is exact, so sums run over windows and then steps, as here.
        EXPECT_EQ(model.feature_weight_values[spec], xy[spec] / (xx[spec] + 1e-6));
        EXPECT_EQ(model.feature_weights.at(model.feature_schema[spec]), model.feature_weight_values[spec]);
    }
}

TEST(Fit, AFailedFitLeavesThePreviousModel) {
    NeuralPanelForecaster forecaster = NeuralPanelForecaster::create(small_config());
    const std::string unfitted = forecaster.to_json();
    const auto short_frame = testing::two_series_frame(5);
    // Four lags and two steps need 6 rows, and 5 are refused before anything is replaced.
    EXPECT_EQ(testing::error_of([&] { forecaster.fit(short_frame); }),
              "invalid input: invalid argument: series 'a' needs at least 6 rows for n_lags=4 and n_forecasts=2");
    EXPECT_EQ(forecaster.to_json(), unfitted);
    forecaster.fit(testing::two_series_frame());
    const std::string first = forecaster.to_json();
    // Fails late, after the features: the frame lacks the lagged covariate in one window row.
    auto rows = testing::two_series_frame().rows();
    // Clearing one row's covariates breaks the fit only after the features are built, so the
    // previous fit must still be restored.
    rows[30].covariates.clear();
    const auto broken = core::ForecastFrame::from_rows(rows, core::ForecastFrequency::Daily);
    EXPECT_NE(testing::error_of([&] { forecaster.fit(broken); }).find("missing required covariate 'price'"),
              std::string::npos);
    EXPECT_EQ(forecaster.to_json(), first);
    forecaster.fit(testing::two_series_frame());
    EXPECT_EQ(forecaster.to_json(), first);  // the fit is a pure function of configuration and frame
}

TEST(Fit, ALateFailureLeavesThePreviousModelToo) {
    // The trend and the feature weights are fitted before the networks; when training then fails
    // on the accelerator, none of them may replace the previous fit's.
    NeuralPanelForecaster forecaster = fitted(small_config(), testing::two_series_frame());
    json::Value state = json::parse(forecaster.to_json());
    auto& config = state.as_object().at("config").as_object();
    config.at("ar_layers") = json::Value::Array{4096};  // 4 x 4096 weights: the accelerator's size
    config.at("backend") = json::Value::Object{{"requested", "metal"}, {"selected", "metal"},
                                               {"available", json::Value::Array{"cpu", "metal"}}};
    NeuralPanelForecaster edited = NeuralPanelForecaster::from_json(json::to_text(state));
    const std::string before = edited.to_json();
    const auto longer = testing::two_series_frame(60);
    // rfind with position 0 tests that the message starts with the wrapped invalid-argument
    // prefix.
    EXPECT_EQ(testing::error_of([&] { edited.fit(longer); }).rfind("invalid input: invalid argument: ", 0), 0u);
    EXPECT_EQ(edited.to_json(), before);
}

TEST(Forecast, TheSameForEveryWorkerCountAndAfterReading) {
    NeuralPanelConfig config = small_config();
    // Two hidden layers of 64 and 40 series of 12 rows give enough network rows to be split across
    // workers.
    config.ar_layers = {64, 64};
    config.lagged_regressors.clear();
    config.epochs = 2;
    // Enough series for the network rows to be cut into several chunks.
    std::vector<std::vector<core::ForecastRow>> series;
    for (int index = 0; index < 40; ++index) {
        series.push_back(testing::series_rows("s" + std::to_string(100 + index), 12,
                                              [index](int t) { return std::sin(0.3 * t + index) + 0.1 * index; }));
    }
    const NeuralPanelForecaster forecaster = fitted(config, testing::daily_frame(std::move(series)));
    std::vector<std::string> results;
    for (const std::size_t threads : {1, 8}) {
        base::WorkerPool pool(threads);
        pool.run([&] { results.push_back(forecaster.quantiles_json(9)); });
    }
    EXPECT_EQ(results[0], results[1]);
    // Reading the text back must give an equal model and the same forecasts and quantile text.
    const NeuralPanelForecaster read = NeuralPanelForecaster::from_json(forecaster.to_json());
    EXPECT_EQ(read.model(), forecaster.model());
    EXPECT_EQ(read.quantiles_json(9), results[0]);
    EXPECT_EQ(read.predict(9), forecaster.predict(9));
}

TEST(Forecast, RefusalsBeforeTheFit) {
    const NeuralPanelForecaster forecaster = NeuralPanelForecaster::create(small_config());
    EXPECT_EQ(testing::error_of([&] { forecaster.predict(0); }), "invalid input: forecast horizon must be positive");
    EXPECT_EQ(testing::error_of([&] { forecaster.predict(1); }),
              "invalid input: NeuralPanelForecaster must be fit before predict");
    // Unlike predict, quantiles_json reports the missing fit before the zero horizon, while
    // components_json checks the horizon first.
    EXPECT_EQ(testing::error_of([&] { forecaster.quantiles_json(0); }),
              "invalid input: NeuralPanelForecaster must be fit before predict");
    EXPECT_EQ(testing::error_of([&] { forecaster.components_json(0); }), "invalid input: forecast horizon must be positive");
    EXPECT_EQ(testing::error_of([&] { forecaster.history_components(); }),
              "invalid input: NeuralPanelForecaster must be fit before predict");
    const NeuralPanelForecaster fit = fitted(small_config(), testing::two_series_frame());
    // A fitted model with horizon 0 gives empty series lists, and the levels include the added
    // median.
    EXPECT_EQ(fit.quantiles_json(0), "{\n  \"quantile_levels\": [\n    0.1,\n    0.5,\n    0.9\n  ],\n  \"series\": {\n"
                                     "    \"a\": [],\n    \"b\": []\n  }\n}");
    // Both 2^31 and 2^30 are refused as too large.
    EXPECT_EQ(testing::error_of([&] { fit.predict(std::uint64_t{1} << 31); }),
              "invalid input: forecast horizon is too large");
    EXPECT_EQ(testing::error_of([&] { fit.predict(std::uint64_t{1} << 30); }),
              "invalid input: forecast horizon is too large");
}

TEST(Trend, Evaluation) {
    NeuralPanelModel model;
    // A default model evaluates to 0. With the trend off and no coefficients, only global_level
    // counts.
    EXPECT_EQ(trend_value(model, "a", 5), 0.0);
    model.config.trend = NeuralPanelTrend::Off;
    model.global_level = 2.5;
    EXPECT_EQ(trend_value(model, "a", 5), 2.5);
    model.global_trend_coefficients = {1.0, 4.0, -2.0};
    model.config.trend_mode = NeuralPanelGlobalLocalMode::Glocal;
    model.local_trend_coefficients = {{"a", {0.5}}};
    // Once coefficients exist, the level is the first global coefficient plus the series' first
    // local one: 1 + 0.5. "b" has no local entry and gets 1.
    EXPECT_EQ(trend_value(model, "a", 5), 1.5);
    EXPECT_EQ(trend_value(model, "b", 5), 1.0);
    model.config.trend = NeuralPanelTrend::PiecewiseLinear;
    model.trend_changepoints = {0.5};
    model.series_lengths = {{"a", 5}, {"one", 1}};
    model.local_trend_coefficients = {{"a", {0.0, 0.0, 0.0, 7.0}}};
    // s = 6 / 4 = 1.5: 1 + 4 * 1.5 - 2 * (1.5 - 0.5); the local list's extra term has no basis.
    EXPECT_EQ(trend_value(model, "a", 6), 1.0 + 6.0 - 2.0);
    // A one-row series and an unknown series both get only the global intercept, with no division
    // by length - 1 = 0.
    EXPECT_EQ(trend_value(model, "one", 9), 1.0);
    EXPECT_EQ(trend_value(model, "missing", 9), 1.0);
}

// A fitted text with one edit, and the detail of its refusal.
struct StateCase {
    const char* name;
    std::function<void(json::Value&)> edit;
    const char* detail;
};

class States : public ::testing::TestWithParam<StateCase> {};

TEST_P(States, RefusedAfterReading) {
    // The fitted text is built once and shared by every case. Each case parses a fresh copy before
    // editing it.
    static const std::string text = fitted(small_config(), testing::two_series_frame()).to_json();
    json::Value value = json::parse(text);
    GetParam().edit(value);
    EXPECT_EQ(testing::error_of([&] { NeuralPanelForecaster::from_json(json::to_text(value)); }),
              "serialization error: invalid neural panel state: " + std::string(GetParam().detail));
}

// Walks nested objects key by key; at() throws on a missing key.
json::Value& member(json::Value& value, std::initializer_list<const char*> path) {
    json::Value* current = &value;
    for (const char* key : path) current = &current->as_object().at(key);
    return *current;
}

// Reaches the harmonic of future feature number spec, a seasonality term.
json::Value& harmonic_of(json::Value& value, std::size_t spec) {
    json::Value& specs = member(value, {"future_feature_specs"});
    return specs.as_array()[spec].as_object().at("Seasonality").as_object().at("harmonic");
}

// Four lags feed a hidden layer of 3, which feeds 2 steps x 3 quantiles = 6 outputs. So layer 1 is
// 6 x 3, and three steps would need 9 outputs. Raising n_lags or a price lag breaks the stored
// widths 4 and 2. Even the largest uint64 harmonic is printed in full. An order of 0 leaves the
// empty range 1 to 0. The final lambda names each case.
INSTANTIATE_TEST_SUITE_P(
    Table, States,
    ::testing::Values(
        StateCase{"config_rule",
                  [](json::Value& v) { member(v, {"config", "custom_seasonalities"}) = json::Value::Object{{"m", json::Value::Array{0.0, 1}}}; },
                  "custom seasonality 'm' must have positive period and order"},
        StateCase{"n_forecasts", [](json::Value& v) { member(v, {"config", "n_forecasts"}) = 0; }, "n_forecasts must be positive"},
        StateCase{"quantiles_unsorted",
                  [](json::Value& v) { member(v, {"config", "quantiles"}) = json::Value::Array{0.9, 0.1, 0.5}; },
                  "config quantiles are not normalised"},
        StateCase{"ar_width",
                  [](json::Value& v) { member(v, {"config", "n_lags"}) = 5; },
                  "ar_net input width 4 does not match 5"},
        StateCase{"output_width", [](json::Value& v) { member(v, {"config", "n_forecasts"}) = 3; },
                  "ar_net output width 6 does not match 9"},
        StateCase{"layer_chain",
                  [](json::Value& v) { member(v, {"ar_net", "layers"}).as_array()[1].as_object().at("weights").as_array()[0].as_array().pop_back(); },
                  "ar_net layer 1 is not a 6 x 3 layer"},
        StateCase{"layer_count",
                  [](json::Value& v) { member(v, {"ar_net", "hidden_layers"}) = json::Value::Array{}; },
                  "ar_net has 2 layers for 0 hidden sizes"},
        StateCase{"covariate_width", [](json::Value& v) { member(v, {"config", "lagged_regressors", "price"}) = 3; },
                  "covar_net input width 2 does not match 3"},
        StateCase{"stranger_series",
                  [](json::Value& v) { member(v, {"target_tails"}).as_object().emplace("zz", json::Value::Array{}); },
                  "target_tails holds series 'zz', which is not a fitted series"},
        StateCase{"missing_last_row", [](json::Value& v) { member(v, {"last_rows"}).as_object().erase("b"); },
                  "series 'b' has no last row"},
        StateCase{"duplicate_series",
                  [](json::Value& v) { member(v, {"series_ids"}).as_array().emplace_back("a"); },
                  "series 'a' is listed twice"},
        StateCase{"scale_zero", [](json::Value& v) { member(v, {"scaler", "scale"}) = 0.0; },
                  "scaler must have a finite mean and a finite positive scale"},
        StateCase{"scale_null", [](json::Value& v) { member(v, {"scaler", "scale"}) = nullptr; },
                  "scaler must have a finite mean and a finite positive scale"},
        StateCase{"half_fitted", [](json::Value& v) { member(v, {"frequency"}) = nullptr; },
                  "scaler and frequency must be present together"},
        StateCase{"schema", [](json::Value& v) { member(v, {"feature_schema"}).as_array().pop_back(); },
                  "feature_schema does not name the future feature terms"},
        StateCase{"local_values",
                  [](json::Value& v) { member(v, {"local_feature_weight_values", "a"}).as_array().pop_back(); },
                  "local_feature_weight_values of series 'a' holds 1 values for 2 features"},
        // The weekly Fourier order is 1: the stored terms are its sine and cosine of harmonic 1.
        StateCase{"harmonic_zero", [](json::Value& v) { harmonic_of(v, 0) = 0; },
                  "future feature 'seasonality:weekly:sin:1' has harmonic 0, outside 1 to 1 (its configured Fourier "
                  "order)"},
        StateCase{"harmonic_past_the_order", [](json::Value& v) { harmonic_of(v, 1) = 2; },
                  "future feature 'seasonality:weekly:cos:1' has harmonic 2, outside 1 to 1 (its configured Fourier "
                  "order)"},
        StateCase{"harmonic_largest",
                  [](json::Value& v) { harmonic_of(v, 0) = std::numeric_limits<std::uint64_t>::max(); },
                  "future feature 'seasonality:weekly:sin:1' has harmonic 18446744073709551615, outside 1 to 1 "
                  "(its configured Fourier order)"},
        StateCase{"order_lowered", [](json::Value& v) { member(v, {"config", "weekly_fourier_order"}) = 0; },
                  "future feature 'seasonality:weekly:sin:1' has harmonic 1, outside 1 to 0 (its configured Fourier "
                  "order)"},
        StateCase{"output_order",
                  [](json::Value& v) { member(v, {"quantile_output_order"}) = json::Value::Array{0.1, 0.5, 0.9}; },
                  "quantile_output_order does not match the quantiles"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ferrolinde::neural
