// What the four graph forecasters share beyond their read-outs: interrupt checks in every long loop
// (a stopped fit leaves the model as it was), finite forecasts, and scores that refuse non-finite
// actuals and survive squares that overflow.

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/interrupt.hpp"
#include "geo_st/dcrnn.hpp"
#include "geo_st/forecast_checks.hpp"
#include "geo_st/graph_wavenet.hpp"
#include "geo_st/propagation_delay.hpp"
#include "geo_st/staeformer.hpp"
#include "geo_st_test_helpers.hpp"
#include "graph_forecaster_fixtures.hpp"

namespace ferrolinde::geo_st {
namespace {

using geo_st_test::cpu_backend;
using geo_st_test::error_text;
using geo_st_test::expect_interruptible;
using geo_st_test::InterruptProbe;
using geo_st_test::invalid_frame;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A fitted model of each kind, behind one interface for the tables below.
struct Forecaster {
    std::string name;
    std::function<void(const GraphTemporalFrame&)> fit;
    std::function<Rows(std::uint64_t)> predict;
    std::function<double(const Rows&)> score;  // empty for DCRNN, which has none
    std::function<std::string()> state;        // the model's JSON text
};

template <class Model>
Forecaster forecaster_of(std::string name, Model model) {
    auto shared = std::make_shared<Model>(std::move(model));
    Forecaster forecaster{std::move(name), [shared](const GraphTemporalFrame& frame) { shared->fit(frame); },
                          [shared](std::uint64_t steps) { return shared->predict(steps); }, {},
                          [shared] { return shared->to_json(); }};
    if constexpr (requires { shared->score(Rows{}); }) {
        forecaster.score = [shared](const Rows& actual) { return shared->score(actual); };
    }
    return forecaster;
}

Forecaster make(const std::string& name) {
    if (name == "DCRNN") {
        DcrnnConfig config;
        config.backend = cpu_backend();
        return forecaster_of(name, DcrnnForecaster::create(config));
    }
    if (name == "STAEformer") {
        STAEformerConfig config;
        config.backend = cpu_backend();
        return forecaster_of(name, STAEformerForecaster::create(config));
    }
    if (name == "GraphWaveNet") {
        GraphWaveNetConfig config;
        config.backend = cpu_backend();
        return forecaster_of(name, GraphWaveNetForecaster::create(config));
    }
    return forecaster_of(name, DelayAwareGraphTransformer::create(DelayAwareGraphConfig{3, {}, 1e-6, cpu_backend()}));
}

class GraphForecasterChecks : public testing::TestWithParam<std::string> {};

// Every origin (or training step) of a fit and every forecast step checks for an interrupt; a
// fit stopped halfway throws Interrupted and leaves the previously fitted model untouched.
TEST_P(GraphForecasterChecks, FitsAndForecastsStopForAnInterrupt) {
    const GraphTemporalFrame longer = geo_st_test::ring_frame(60, 6, 3);
    Forecaster counted = make(GetParam());
    // 60 rows leave at least 60 - 8 - 3 origins (or training steps) for every model.
    const std::size_t checks = InterruptProbe::run([&] { counted.fit(longer); });
    EXPECT_GE(checks, 49u);

    Forecaster model = make(GetParam());
    model.fit(geo_st_test::ring_frame(30, 5, 3));
    const std::string before = model.state();
    EXPECT_THROW(InterruptProbe::run([&] { model.fit(longer); }, checks / 2), base::Interrupted);
    EXPECT_EQ(model.state(), before);
    expect_interruptible([&] { model.predict(40); }, 40);
    EXPECT_EQ(model.state(), before);
}

TEST_P(GraphForecasterChecks, ScoresRefuseNonFiniteActualsAndKeepLargeErrorsFinite) {
    Forecaster model = make(GetParam());
    if (!model.score) GTEST_SKIP() << "DCRNN has no score";
    model.fit(geo_st_test::ring_frame(30, 5, 3));
    const Rows forecast = model.predict(2);
    Rows actual = forecast;
    EXPECT_EQ(model.score(actual), 0.0);
    for (const double bad : {kNaN, kInf, -kInf}) {
        actual[1][3] = bad;
        EXPECT_EQ(error_text([&] { model.score(actual); }), invalid_frame("actual must contain only finite values"));
    }
    // Every actual 1e300 above its forecast: the squares overflow, the error does not.
    for (std::size_t step = 0; step < 2; ++step) {
        for (std::size_t node = 0; node < 5; ++node) actual[step][node] = forecast[step][node] + 1e300;
    }
    EXPECT_NEAR(model.score(actual) / 1e300, 1.0, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Models, GraphForecasterChecks,
                         testing::Values("DCRNN", "STAEformer", "GraphWaveNet", "PropagationDelay"),
                         [](const auto& info) { return info.param; });

TEST(ForecastRmse, PlainSumsBitForBitAndScaledOnlyOnOverflow) {
    const Rows forecasts{{1.0, 2.0}, {3.0, 4.0}};
    const Rows actual{{1.5, 1.0}, {3.0, 6.0}};
    EXPECT_EQ(forecast_rmse(forecasts, actual, "widths"), std::sqrt((0.25 + 1.0 + 0.0 + 4.0) / 4.0));
    // Fewer actual rows score the first forecast rows only; no values at all give 0.
    EXPECT_EQ(forecast_rmse(forecasts, {{1.0, 2.0}}, "widths"), 0.0);
    EXPECT_EQ(forecast_rmse(Rows{{}}, Rows{{}}, "widths"), 0.0);
    EXPECT_EQ(error_text([&] { forecast_rmse(forecasts, {{1.0}}, "rows differ"); }), invalid_frame("rows differ"));
    // Differences beyond the largest double still give the representable error.
    const double big = std::numeric_limits<double>::max();
    EXPECT_EQ(forecast_rmse({{big, -big}}, {{-big / 2, big / 2}}, "widths"), 1.5 * big);
    EXPECT_EQ(forecast_rmse({{big}}, {{-big}}, "widths"), kInf);
}

TEST(RequireFiniteForecast, NamesTheFirstNodeOutOfRange) {
    EXPECT_NO_THROW(require_finite_forecast(std::vector<double>{1.0, -2.0}, {"a", "b"}));
    EXPECT_EQ(error_text([&] { require_finite_forecast(std::vector<double>{1.0, kInf, kNaN}, {"a", "b", "c"}); }),
              invalid_frame("forecast produced a non-finite value for node 'b'"));
}

// A stored model whose values are finite but so large that the forecast overflows is refused when
// it forecasts, not answered with infinities.
TEST(RequireFiniteForecast, OverflowingStoredModelsRefuseToForecast) {
    GraphWaveNetConfig config;
    config.backend = cpu_backend();
    GraphWaveNetForecaster model = GraphWaveNetForecaster::create(config);
    model.fit(geo_st_test::ring_frame(30, 5, 3));
    model.target_scale = 1e308;
    const std::string text = model.to_json();
    const GraphWaveNetForecaster read = GraphWaveNetForecaster::from_json(text);
    EXPECT_EQ(error_text([&] { read.predict(3); }).rfind(invalid_frame("forecast produced a non-finite value for node"), 0),
              0u);
    EXPECT_EQ(InterruptProbe::run([] {}), 0u);
}

}  // namespace
}  // namespace ferrolinde::geo_st
