/*
 * Checks how LagFeatureConfig is validated, turned into named columns, sized for history and
 * written as JSON. Each test starts from empty_config and switches on only the groups it needs, so
 * default features never leak into the expected names. The refusal table runs each edit through
 * LagFeatureLayout::build and expects its message. The layout tests fix the column order, and the
 * last tests cover required_history, covariate value texts and the JSON shape.
 */
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_test_helpers.hpp"
#include "core/forecasting/lag_features/config.hpp"

namespace ferrolinde::core {
namespace {

using Kind = CalendarFeature::Kind;

// Lags are cleared because the default config carries lag 1 (DefaultAndCalendarOnly expects
// target_lag_1), which would otherwise add a column to every layout and a history need of 1.
LagFeatureConfig empty_config() {
    LagFeatureConfig config;
    config.lags.clear();
    return config;
}

// One refusal case: name becomes the test suffix, edit breaks a rule on an empty config, and
// message is the text the build must report.
struct Refusal {
    std::string name;
    std::function<void(LagFeatureConfig&)> edit;
    std::string message;
};

class LayoutRefusal : public ::testing::TestWithParam<Refusal> {};

// An untouched empty config would itself be refused with the at-least-one-feature message, so each
// edit also supplies the feature whose rule it breaks.
TEST_P(LayoutRefusal, FirstBrokenRuleIsReported) {
    LagFeatureConfig config = empty_config();
    GetParam().edit(config);
    testing::expect_invalid_input([&] { LagFeatureLayout::build(config); }, GetParam().message);
}

// InteractionsAlone shows the interaction flag is not a feature by itself. EWM percents are
// refused at both 0 and 101. PhaseOneAfterSeven sets two phases yet gets the period error, not the
// count error. NearlyRepeatedIndicator shows that 1.0 and 1.0000000000001 count as one value.
INSTANTIATE_TEST_SUITE_P(
    Rules, LayoutRefusal,
    ::testing::Values(
        Refusal{"InteractionsAlone", [](auto& c) { c.covariate_calendar_interactions = true; },
                "lag feature config must contain at least one feature"},
        Refusal{"ZeroLag", [](auto& c) { c.lags = {1, 0}; }, "target lags must be positive"},
        Refusal{"ZeroRollingMean", [](auto& c) { c.rolling_mean_windows = {0}; }, "rolling mean windows must be positive"},
        Refusal{"ZeroPartial", [](auto& c) { c.partial_rolling_mean_windows = {0}; },
                "partial rolling mean windows must be positive"},
        Refusal{"ZeroStd", [](auto& c) { c.rolling_std_windows = {0}; },
                "rolling standard deviation windows must be positive"},
        Refusal{"ZeroMin", [](auto& c) { c.rolling_min_windows = {0}; }, "rolling minimum windows must be positive"},
        Refusal{"ZeroMax", [](auto& c) { c.rolling_max_windows = {0}; }, "rolling maximum windows must be positive"},
        Refusal{"EwmZero", [](auto& c) { c.ewm_alpha_percents = {0}; }, "EWM alpha percents must be in 1..=100"},
        Refusal{"Ewm101", [](auto& c) { c.ewm_alpha_percents = {101}; }, "EWM alpha percents must be in 1..=100"},
        Refusal{"ZeroDifference", [](auto& c) { c.difference_lags = {0}; }, "difference lags must be positive"},
        Refusal{"TrendOne", [](auto& c) { c.rolling_trend_windows = {1}; }, "rolling trend windows must be at least 2"},
        Refusal{"PhaseOneAfterSeven",
                [](auto& c) { c.calendar_features = {CalendarFeature::elapsed_phase(7), CalendarFeature::elapsed_phase(1)}; },
                "elapsed calendar phase periods must be at least 2"},
        Refusal{"TwoPhases",
                [](auto& c) { c.calendar_features = {CalendarFeature::elapsed_phase(7), CalendarFeature::elapsed_phase(12)}; },
                "at most one elapsed calendar phase period is supported"},
        Refusal{"EmptyCovariate", [](auto& c) { c.covariate_features = {"price", ""}; },
                "covariate feature names must not be empty"},
        Refusal{"RepeatedCovariate", [](auto& c) { c.covariate_features = {"price", "promo", "price"}; },
                "covariate feature names must be unique"},
        Refusal{"EmptyIndicatorName", [](auto& c) { c.covariate_indicator_values = {{"", {1.0}}}; },
                "covariate indicator names must not be empty"},
        Refusal{"NoIndicatorValues", [](auto& c) { c.covariate_indicator_values = {{"promo", {}}}; },
                "covariate indicator promo must include at least one value"},
        Refusal{"InfiniteIndicator", [](auto& c) { c.covariate_indicator_values = {{"promo", {1.0, INFINITY}}}; },
                "covariate indicator promo values must be finite"},
        Refusal{"NearlyRepeatedIndicator",
                [](auto& c) { c.covariate_indicator_values = {{"promo", {1.0, 1.0000000000001}}}; },
                "covariate indicator promo values must be unique"}),
    [](const auto& info) { return info.param.name; });

// Groups come in this order: lags, rolling means, EWM, differences, calendar, raw covariates, then
// one product per covariate and calendar pair with the covariate outer. The EWM percent is padded
// to three digits (30 gives 030). Required history is 7: lag 7 and window 7 need 7, and difference
// lag 1 needs only 2.
TEST(LagFeatureLayout, ColumnOrderWithInteractions) {
    LagFeatureConfig config = empty_config();
    config.lags = {1, 7};
    config.rolling_mean_windows = {7};
    config.ewm_alpha_percents = {30};
    config.difference_lags = {1};
    config.calendar_features = {CalendarFeature::of(Kind::DayOfWeek), CalendarFeature::of(Kind::Month)};
    config.covariate_features = {"price"};
    config.covariate_calendar_interactions = true;
    const LagFeatureLayout layout = LagFeatureLayout::build(config);
    EXPECT_EQ(layout.feature_names(),
              (std::vector<std::string>{"target_lag_1", "target_lag_7", "target_roll_mean_7", "target_ewm_alpha_030",
                                        "target_delta_lag_1", "calendar_day_of_week", "calendar_month", "covariate_price",
                                        "covariate_price_x_calendar_day_of_week", "covariate_price_x_calendar_month"}));
    EXPECT_EQ(layout.config().required_history(), 7u);
}

// The full group order, with the duplicate lag 3 kept twice. Indicator groups appear by name
// (event before promo) though promo was listed first, while promo's values keep their given order
// (1, then -2). Required history is 8 from the max window; partial mean 5 and difference lag 2
// need less.
TEST(LagFeatureLayout, EveryGroupInItsPlace) {
    LagFeatureConfig config = empty_config();
    config.lags = {3, 3};
    config.rolling_mean_windows = {2};
    config.partial_rolling_mean_windows = {5};
    config.rolling_std_windows = {4};
    config.rolling_min_windows = {6};
    config.rolling_max_windows = {8};
    config.ewm_alpha_percents = {5, 100};
    config.difference_lags = {2};
    config.rolling_trend_windows = {3};
    config.calendar_features = {CalendarFeature::of(Kind::Day)};
    config.covariate_features = {"price"};
    config.covariate_indicator_values = {{"promo", {1.0, -2.0}}, {"event", {0.25}}};
    config.covariate_calendar_interactions = true;
    const LagFeatureLayout layout = LagFeatureLayout::build(config);
    EXPECT_EQ(layout.feature_names(),
              (std::vector<std::string>{
                  "target_lag_3", "target_lag_3", "target_roll_mean_2", "target_partial_roll_mean_5", "target_roll_std_4",
                  "target_roll_min_6", "target_roll_max_8", "target_ewm_alpha_005", "target_ewm_alpha_100",
                  "target_delta_lag_2", "target_roll_trend_3", "calendar_day", "covariate_price",
                  "covariate_event_is_0p250000", "covariate_promo_is_1", "covariate_promo_is_neg2",
                  "covariate_price_x_calendar_day", "covariate_event_is_0p250000_x_calendar_day",
                  "covariate_promo_is_1_x_calendar_day", "covariate_promo_is_neg2_x_calendar_day"}));
    EXPECT_EQ(layout.config().required_history(), 8u);
}

// With no calendar feature there is nothing to multiply, so the interaction flag adds no columns
// and the raw covariate is the only feature.
TEST(LagFeatureLayout, InteractionsNeedCalendarColumns) {
    LagFeatureConfig config = empty_config();
    config.covariate_features = {"price"};
    config.covariate_calendar_interactions = true;
    EXPECT_EQ(LagFeatureLayout::build(config).feature_names(), std::vector<std::string>{"covariate_price"});
}

// A calendar-only layout needs zero prior observations, unlike the default's single lag.
TEST(LagFeatureLayout, DefaultAndCalendarOnly) {
    const LagFeatureLayout defaults = LagFeatureLayout::build(LagFeatureConfig::default_config());
    EXPECT_EQ(defaults.feature_names(), std::vector<std::string>{"target_lag_1"});
    EXPECT_EQ(defaults.config().required_history(), 1u);

    LagFeatureConfig config = empty_config();
    config.calendar_features = {CalendarFeature::of(Kind::DayOfWeek)};
    const LagFeatureLayout calendar = LagFeatureLayout::build(config);
    EXPECT_EQ(calendar.feature_names(), std::vector<std::string>{"calendar_day_of_week"});
    EXPECT_EQ(calendar.config().required_history(), 0u);
}

// Required history is the largest need over all groups: a lag or window w needs w, a difference
// lag d needs d + 1 (30 gives 31 and beats window 28; 7 gives 8 and loses). EWM and partial means
// need 1 whatever their setting, calendar needs 0, and d = UINT64_MAX stays UINT64_MAX instead of
// wrapping to 0.
TEST(LagFeatureConfig, RequiredHistory) {
    struct Case {
        std::function<void(LagFeatureConfig&)> edit;
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        {[](auto& c) { c.lags = {1, 7}; c.rolling_mean_windows = {28}; c.difference_lags = {7}; }, 28},
        {[](auto& c) { c.lags = {1, 7}; c.rolling_mean_windows = {28}; c.difference_lags = {30}; }, 31},
        {[](auto& c) { c.ewm_alpha_percents = {50}; }, 1},
        {[](auto& c) { c.partial_rolling_mean_windows = {9}; }, 1},
        {[](auto& c) { c.calendar_features = {CalendarFeature::of(Kind::Month)}; }, 0},
        {[](auto& c) { c.rolling_trend_windows = {5}; c.rolling_std_windows = {3}; }, 5},
        {[](auto& c) { c.difference_lags = {UINT64_MAX}; }, UINT64_MAX},
    };
    for (const Case& one : cases) {
        LagFeatureConfig config = empty_config();
        one.edit(config);
        EXPECT_EQ(config.required_history(), one.expected);
    }
}

// Whole values print bare, negatives take a neg prefix, and fractions get six decimals with p for
// the point (-1.5 gives neg1p500000). 1.0000000000005 is close enough to 1 to print as 1.
TEST(LagFeatureConfig, IndicatorValueTexts) {
    const std::vector<std::pair<double, std::string>> cases = {
        {1.0, "1"},        {-2.0, "neg2"},          {0.25, "0p250000"}, {-1.5, "neg1p500000"},
        {3.0, "3"},        {0.5, "0p500000"},       {-0.25, "neg0p250000"}, {1.0000000000005, "1"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(covariate_value_text(value), text) << value;
    EXPECT_EQ(push_covariate_indicator_column_names({{"promo", {3.0, 0.5, -0.25}}}),
              (std::vector<std::string>{"covariate_promo_is_3", "covariate_promo_is_0p500000",
                                        "covariate_promo_is_neg0p250000"}));
    EXPECT_TRUE(push_covariate_indicator_column_names({}).empty());
}

// Every field becomes a key, empty lists and the interaction flag included, in sorted order. Plain
// calendar kinds are strings, while an elapsed phase is an object holding its period. The config
// starts from the default, so lags holds 1.
TEST(LagFeatureConfig, JsonKeysSortedAndPhaseAsObject) {
    LagFeatureConfig config;
    config.calendar_features = {CalendarFeature::of(Kind::DayOfWeek), CalendarFeature::elapsed_phase(7)};
    config.covariate_indicator_values = {{"promo", {1.0}}};
    config.ewm_alpha_percents = {30};
    const json::Value value = config.to_json();
    std::vector<std::string> keys;
    for (const auto& [key, member] : value.as_object()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"calendar_features", "covariate_calendar_interactions",
                                              "covariate_features", "covariate_indicator_values", "difference_lags",
                                              "ewm_alpha_percents", "lags", "partial_rolling_mean_windows",
                                              "rolling_max_windows", "rolling_mean_windows", "rolling_min_windows",
                                              "rolling_std_windows", "rolling_trend_windows"}));
    const auto& calendar = value.find("calendar_features")->as_array();
    EXPECT_EQ(calendar[0].as_string(), "DayOfWeek");
    EXPECT_EQ(calendar[1].find("ElapsedPhase")->as_unsigned(), 7u);
    EXPECT_EQ(value.find("ewm_alpha_percents")->as_array()[0].as_unsigned(), 30u);
    EXPECT_EQ(value.find("lags")->as_array()[0].as_unsigned(), 1u);
}

}  // namespace
}  // namespace ferrolinde::core
