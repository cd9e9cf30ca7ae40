// Feature construction: the order and names of the future feature terms, seasonal positions, conditional
// seasonalities, training windows and the failures with their prefixes.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "neural/forecasting/panel_features.hpp"
#include "panel_fixtures.hpp"

namespace ferrolinde::neural {
namespace {

// Collects the spec names in the order build_future_feature_specs emits them, so one comparison
// checks the whole term order.
std::vector<std::string> names_of(const NeuralPanelConfig& config) {
    std::vector<std::string> names;
    for (const FutureFeatureSpec& spec : build_future_feature_specs(config)) names.push_back(spec.name());
    return names;
}

TEST(FutureFeatureTerms, NamesInTheirFixedOrder) {
    NeuralPanelConfig config = testing::cpu_config();
    // Each Fourier order k yields a sine and a cosine for every harmonic 1..k, interleaved by
    // harmonic, as the expectation for order 2 shows.
    config.daily_fourier_order = 2;
    EXPECT_EQ(names_of(config), (std::vector<std::string>{"seasonality:daily:sin:1", "seasonality:daily:cos:1",
                                                          "seasonality:daily:sin:2", "seasonality:daily:cos:2"}));
    // Order 0 switches daily off; the expected list runs weekly, yearly, custom seasonalities,
    // events, then future regressors.
    config.daily_fourier_order = 0;
    config.weekly_fourier_order = 1;
    config.yearly_fourier_order = 1;
    config.custom_seasonalities = {{"month", {720.0, 1}}};
    // One event term per offset, in the given order -1, 0, 1.
    config.events = {{"promo", {-1, 0, 1}}};
    // Regressors come out by name, b before price, not in the order listed here.
    config.future_regressors = {{"price", NeuralPanelComponentMode::Multiplicative}, {"b", NeuralPanelComponentMode::Additive}};
    EXPECT_EQ(names_of(config),
              (std::vector<std::string>{"seasonality:weekly:sin:1", "seasonality:weekly:cos:1", "seasonality:yearly:sin:1",
                                        "seasonality:yearly:cos:1", "seasonality:month:sin:1", "seasonality:month:cos:1",
                                        "event:promo:-1", "event:promo:0", "event:promo:1", "b", "price"}));
    // The last spec is price, and it keeps the Multiplicative mode it was configured with.
    const auto specs = build_future_feature_specs(config);
    EXPECT_EQ(specs.back().component_mode(), NeuralPanelComponentMode::Multiplicative);
    // A regressor spec serialises as a tagged object carrying its name, component mode and a
    // Global global_local_mode.
    EXPECT_EQ(json::to_text(specs.back()),
              R"({"Regressor":{"name":"price","component_mode":"Multiplicative","global_local_mode":"Global"}})");
    // specs[4] is the first month term: the custom basis keeps its 720-hour period, and
    // condition_name is null because no condition is configured.
    EXPECT_EQ(json::to_text(specs[4]),
              R"({"Seasonality":{"name":"seasonality:month:sin:1","basis":{"Custom":{"period":720.0}},"harmonic":1,)"
              R"("is_cosine":false,"component_mode":"Additive","global_local_mode":"Global","condition_name":null}})");
}

// seasonal_position returns (hours into the cycle, cycle length in hours): 168 for weekly, counted
// from Monday 00:00, and 8766 for yearly, counted from 1 January.
TEST(SeasonalPosition, HoursWithinTheCycle) {
    const auto at = [](int y, unsigned m, unsigned d, unsigned h, unsigned mi) {
        return core::ForecastTimestamp::at(y, m, d, h, mi);
    };
    const SeasonalityBasis weekly{SeasonalityBasis::Weekly{}};
    EXPECT_EQ(seasonal_position(weekly, at(2024, 1, 1, 0, 0)), (std::pair<double, double>{0.0, 168.0}));   // a Monday
    // Sunday 12:30 is six full days plus 12.5 hours: 6 * 24 + 12.5 = 156.5.
    EXPECT_EQ(seasonal_position(weekly, at(2024, 1, 7, 12, 30)), (std::pair<double, double>{156.5, 168.0}));  // Sunday
    // A custom period counts from 1970-01-01 00:00, so one day later is 24 hours into a 48-hour
    // cycle.
    EXPECT_EQ(seasonal_position(SeasonalityBasis{SeasonalityBasis::Custom{48.0}}, at(1970, 1, 2, 0, 0)),
              (std::pair<double, double>{24.0, 48.0}));
    EXPECT_EQ(seasonal_position(SeasonalityBasis{SeasonalityBasis::Daily{}}, at(2024, 5, 5, 6, 45)).first, 6.75);
    // 2 January 01:00 is 24 + 1 = 25 hours into the year.
    EXPECT_EQ(seasonal_position(SeasonalityBasis{SeasonalityBasis::Yearly{}}, at(2024, 1, 2, 1, 0)),
              (std::pair<double, double>{25.0, 8766.0}));
    // Fractions of a second do not move the phase.
    EXPECT_EQ(seasonal_position(weekly, core::ForecastTimestamp::at(2024, 1, 1, 0, 0, 1, 900'000'000)).first,
              1.0 / 3600.0);
}

TEST(FeatureValues, RowsAndFutureTimestamps) {
    NeuralPanelConfig config = testing::cpu_config();
    config.weekly_fourier_order = 1;
    config.events = {{"promo", {0}}};
    config.future_regressors = {{"price", NeuralPanelComponentMode::Additive}};
    // The weekly terms are tied to the is_open covariate, so each weekly value is scaled by that
    // row's is_open.
    config.custom_seasonality_conditions = {{"weekly", std::string("is_open")}};
    // With these settings specs[0] and specs[1] are the weekly sine and cosine, specs[2] is
    // event:promo:0 and specs[3] is price.
    const auto specs = build_future_feature_specs(config);
    const core::ForecastRow row = core::ForecastRow::create("a", core::ForecastTimestamp::at(2024, 1, 2), 1.0,
                                                            {{"is_open", 2.0}, {"price", 3.5}});
    // Tuesday 00:00: sin(2 pi 24 / 168), multiplied by the row's is_open.
    EXPECT_DOUBLE_EQ(future_feature_value_for_row(specs[0], row, config).value, 2.0 * std::sin(2.0 * M_PI * 24.0 / 168.0));
    EXPECT_EQ(future_feature_value_for_row(specs[2], row, config).value, 0.0);  // no event:promo:0 column
    EXPECT_EQ(future_feature_value_for_row(specs[3], row, config).value, 3.5);
    const core::ForecastRow bare = core::ForecastRow::create("a", core::ForecastTimestamp::at(2024, 1, 5, 13), 1.0);
    // A missing regressor is an error naming the series and the timestamp, unlike a missing event
    // column, which reads as 0.
    EXPECT_EQ(*future_feature_value_for_row(specs[3], bare, config).error,
              "invalid argument: missing required covariate 'price' for series a at 2024-01-05 13:00:00");
    // Without is_open the conditional seasonality fails too, with a message that has no
    // invalid-argument prefix.
    EXPECT_EQ(*future_feature_value_for_row(specs[0], bare, config).error,
              "conditional seasonality 'seasonality:weekly:sin:1' requires known covariate 'is_open'");
    const core::Covariates statics{{"price", 9.0}, {"is_open", 1.0}};
    // With no row covariates (the first null pointer), the static covariates supply price, 9.0.
    EXPECT_EQ(future_feature_value_at(specs[3], bare.timestamp, nullptr, &statics, config.custom_seasonality_conditions).value,
              9.0);
    // With neither map a regressor cannot be valued, while the event term below still falls back
    // to 0.
    EXPECT_EQ(*future_feature_value_at(specs[3], bare.timestamp, nullptr, nullptr, config.custom_seasonality_conditions).error,
              "future regressor 'price' requires known future covariates for prediction");
    EXPECT_EQ(future_feature_value_at(specs[2], bare.timestamp, nullptr, nullptr, config.custom_seasonality_conditions).value,
              0.0);
}

// two_series_frame(5) holds series a then b with five rows each, so b occupies rows 5 to 9 of the
// frame.
TEST(Windows, OneWindowPerStartAndTheTails) {
    NeuralPanelConfig config = testing::cpu_config();
    config.n_lags = 3;
    config.n_forecasts = 2;
    config.lagged_regressors = {{"price", 2}};
    const auto frame = testing::two_series_frame(5);
    const PanelFeatureSet set = build_panel_features(frame, config);
    ASSERT_EQ(set.windows.size(), 2u);  // exactly n_lags + n_forecasts rows: one window per series
    // Each series keeps its last n_lags = 3 targets as its tail.
    EXPECT_EQ(set.target_tails.at("a").size(), 3u);
    // The price lag count is 2, so the window's lagged input holds two values.
    EXPECT_EQ(set.lagged_covariate_input(set.windows[0]), (std::vector<double>{1.0, 2.0}));
    // Window 1 belongs to b and starts at row 5; after three lag rows its forecast steps 0 and 1
    // are rows 8 and 9, so step 1 is the frame's last row.
    EXPECT_EQ(set.future_target(set.windows[1], 1), frame.rows()[9].target);

    config.n_lags = 0;
    config.lagged_regressors.clear();
    // Without lags each series gives 5 - 2 + 1 = 4 windows, 8 in all, and the tail still keeps one
    // target, the last.
    const PanelFeatureSet no_lags = build_panel_features(frame, config);
    EXPECT_EQ(no_lags.target_tails.at("b"), (std::vector<double>{frame.rows().back().target}));
    EXPECT_EQ(no_lags.windows.size(), 8u);
    // windows[5] is b's second window: start and index_in_series count from the start of that
    // series, not of the frame.
    EXPECT_EQ(no_lags.windows[5].start, 1u);
    EXPECT_EQ(no_lags.windows[5].index_in_series, 1u);
}

TEST(Windows, FailuresAndTheirPrefixes) {
    NeuralPanelConfig config = testing::cpu_config();
    config.n_lags = 3;
    config.n_forecasts = 2;
    // Four rows are one short of n_lags + n_forecasts = 5.
    EXPECT_EQ(testing::error_of([&] { build_panel_features(testing::two_series_frame(4), config); }),
              "invalid argument: series 'a' needs at least 5 rows for n_lags=3 and n_forecasts=2");
    // Series a starts on 2024-01-01 and lacks price only at t = 3, which is 2024-01-04.
    const auto frame = testing::daily_frame({testing::series_rows("a", 6, [](int t) { return t; }, [](int t) {
        return t == 3 ? core::Covariates{} : core::Covariates{{"price", 1.0}};
    })});
    config.future_regressors = {{"price", NeuralPanelComponentMode::Additive}};
    // A missing future regressor comes back wrapped a second time, with "invalid argument: invalid
    // input: " before the row error; a missing lagged regressor below is reported unwrapped.
    EXPECT_EQ(testing::error_of([&] { build_panel_features(frame, config); }),
              "invalid argument: invalid input: invalid argument: missing required covariate 'price' for series a at "
              "2024-01-04 00:00:00");
    config.future_regressors.clear();
    config.lagged_regressors = {{"price", 3}};
    EXPECT_EQ(testing::error_of([&] { build_panel_features(frame, config); }),
              "invalid argument: missing required covariate 'price' for series a at 2024-01-04 00:00:00");
    // Feature building repeats the lag-count check that validate makes, with the same message.
    config.lagged_regressors = {{"price", 4}};
    EXPECT_EQ(testing::error_of([&] { build_panel_features(frame, config); }),
              "invalid argument: lagged regressor 'price' lag count 4 exceeds n_lags 3");
    config.lagged_regressors.clear();
    config.weekly_fourier_order = 1;
    // Conditional seasonality failures also get the "invalid input" wrapper, around a message that
    // has no inner prefix.
    config.custom_seasonality_conditions = {{"weekly", std::string("is_open")}};
    EXPECT_EQ(testing::error_of([&] { build_panel_features(frame, config); }),
              "invalid argument: invalid input: conditional seasonality 'seasonality:weekly:sin:1' requires known "
              "covariate 'is_open'");
    // Absurd Fourier orders must be refused with a memory-budget error instead of being built;
    // only that phrase is checked.
    config.weekly_fourier_order = 1u << 30;
    config.yearly_fourier_order = std::uint64_t{1} << 62;
    EXPECT_NE(testing::error_of([&] { build_panel_features(frame, config); }).find("exceed the memory budget"),
              std::string::npos);
}

// For each configured lagged regressor, in order, the last lag-count values of its history are
// taken: a gives 2 and 3; b has only 4.0 for a count of 3, and that one value is all it gives; c
// is not configured and is ignored.
TEST(Windows, LaggedCovariatesGatherTheirLastValues) {
    NeuralPanelConfig config = testing::cpu_config();
    config.lagged_regressors = {{"a", 2}, {"b", 3}};
    const NameMap<std::vector<double>> histories{{"a", {1.0, 2.0, 3.0}}, {"b", {4.0}}, {"c", {9.0}}};
    EXPECT_EQ(gather_lagged_covariate_window(config, histories), (std::vector<double>{2.0, 3.0, 4.0}));
    // No histories give an empty window, not an error.
    EXPECT_TRUE(gather_lagged_covariate_window(config, {}).empty());
}

}  // namespace
}  // namespace ferrolinde::neural
