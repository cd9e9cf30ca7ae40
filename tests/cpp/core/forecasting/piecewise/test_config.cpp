/*
 * Checks the rules of PiecewiseLinearSeasonalConfig with a table of cases. Each case edits a
 * default configuration and gives either no message, meaning it is accepted, or the exact text of
 * the first rule it breaks. Every case runs through both validate() and
 * PiecewiseLinearSeasonalForecaster::create, so the two must agree on acceptance and on the text.
 * The table also pins the order of checks when one edit breaks two rules, and the size limits that
 * stop a configuration before anything is allocated. A second test checks that prediction
 * overrides are rejected whole, before any stored field changes, and that the fields they set
 * replace rather than merge.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/forecasting/piecewise/config.hpp"
#include "core/forecasting/piecewise/forecaster.hpp"
#include "core/forecasting/piecewise/piecewise_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;
using testing::ts;

// Quiet NaN and positive infinity are the two non-finite inputs the cases use for the "finite"
// part of each rule.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One row of the rule table: a name that becomes the test suffix, an edit, and the expected error
// text.
struct ValidationCase {
    std::string name;
    // Mutates a default-constructed configuration in place. Cases that break two rules set both
    // fields in one lambda, which is how the order of checks is pinned.
    std::function<void(PiecewiseLinearSeasonalConfig&)> edit;
    std::string message;  // empty: accepted
};

// Lets gtest print a failing parameter as its case name instead of a byte dump of the struct.
std::ostream& operator<<(std::ostream& out, const ValidationCase& c) { return out << c.name; }

class ValidationTest : public ::testing::TestWithParam<ValidationCase> {};

// Both entry points are held to the same message, so a forecaster built from a bad configuration
// fails with the text validate() gives, and a good one builds without throwing.
TEST_P(ValidationTest, FirstBrokenRuleIsReported) {
    // Each run starts from defaults, so the edit alone decides the outcome; the defaults case
    // shows that the untouched configuration passes.
    PiecewiseLinearSeasonalConfig config;
    GetParam().edit(config);
    if (GetParam().message.empty()) {
        EXPECT_NO_THROW(config.validate());
        EXPECT_NO_THROW(PiecewiseLinearSeasonalForecaster::create(config));
    } else {
        // The calls are wrapped in lambdas so the helper can run them and check the text; capture
        // by reference lets both calls see the edited configuration.
        expect_invalid_input([&] { config.validate(); }, GetParam().message);
        expect_invalid_input([&] { PiecewiseLinearSeasonalForecaster::create(config); }, GetParam().message);
    }
}

// Puts the event on a fixed date so cases vary only the name and the day window; the event_window
// case shows that lower must not exceed upper.
PiecewiseLinearEvent event(std::string name, int lower, int upper) {
    return PiecewiseLinearEvent{std::move(name), ts(2024, 3, 1), lower, upper};
}

// Sets only the name, the period in days and the Fourier order, leaving the three optional fields
// empty so a case trips just the rule it targets.
PiecewiseLinearSeasonality seasonality(std::string name, double period, std::uint64_t order) {
    return PiecewiseLinearSeasonality{std::move(name), period, order, std::nullopt, std::nullopt, std::nullopt};
}

using C = PiecewiseLinearSeasonalConfig;
// The cases record order and edge behaviour. range_before_huber and seasonality_empty_name_first
// show that the earlier rule wins. -0.0 counts as nonnegative. Events may share a name, while
// seasonalities and regressors may not. Future regressor names need not match extra regressors.
// Interval levels 1e-13 apart are duplicates, but levels 1e-11 apart are not. A NaN cap passes
// under linear growth, while a NaN floor never does. Logistic growth accepts cap_regressor alone.
// 2000 same-named events with million-day windows pass, because repeated names merge their window
// columns.
const ValidationCase kCases[] = {
    {"defaults", [](C&) {}, ""},
    {"range_one_passes", [](C& c) { c.changepoint_range = 1.0; }, ""},
    {"range_zero", [](C& c) { c.changepoint_range = 0.0; }, "changepoint_range must be finite and in (0, 1]"},
    {"range_negative", [](C& c) { c.changepoint_range = -0.5; }, "changepoint_range must be finite and in (0, 1]"},
    {"range_nan", [](C& c) { c.changepoint_range = kNaN; }, "changepoint_range must be finite and in (0, 1]"},
    {"range_above_one", [](C& c) { c.changepoint_range = 1.0000001; }, "changepoint_range must be finite and in (0, 1]"},
    {"range_before_huber", [](C& c) { c.changepoint_range = 2.0; c.huber_delta = 0.0; },
     "changepoint_range must be finite and in (0, 1]"},
    {"l2_negative_zero_passes", [](C& c) { c.changepoint_l2_regularization = -0.0; }, ""},
    {"l2_negative", [](C& c) { c.changepoint_l2_regularization = -1.0; },
     "changepoint_l2_regularization must be a finite nonnegative value"},
    {"l1_nan", [](C& c) { c.changepoint_l1_regularization = kNaN; },
     "changepoint_l1_regularization must be a finite nonnegative value"},
    {"huber_zero_even_squared", [](C& c) { c.huber_delta = 0.0; }, "huber_delta must be a finite positive value"},
    {"seasonality_l2_inf", [](C& c) { c.seasonality_l2_regularization = kInf; },
     "seasonality_l2_regularization must be a finite nonnegative value"},
    {"weekly_l2_negative", [](C& c) { c.weekly_l2_regularization = -1.0; },
     "weekly_l2_regularization must be a finite nonnegative value"},
    {"event_l2", [](C& c) { c.event_l2_regularization = -1.0; }, "event_l2_regularization must be a finite nonnegative value"},
    {"regressor_l2", [](C& c) { c.regressor_l2_regularization = kNaN; },
     "regressor_l2_regularization must be a finite nonnegative value"},
    {"trend_scale", [](C& c) { c.trend_uncertainty_scale = -1.0; },
     "trend_uncertainty_scale must be a finite nonnegative value"},
    {"coefficient_scale", [](C& c) { c.coefficient_uncertainty_scale = kInf; },
     "coefficient_uncertainty_scale must be a finite nonnegative value"},
    {"changepoints_repeat", [](C& c) { c.changepoint_timestamps = {ts(2024, 2, 1), ts(2024, 1, 1), ts(2024, 2, 1)}; },
     "changepoint_timestamps must be unique"},
    {"seasonality_empty_name_first",
     [](C& c) { c.custom_seasonalities = {seasonality("", 30.0, 0)}; }, "custom seasonality names must not be empty"},
    {"seasonality_twice",
     [](C& c) { c.custom_seasonalities = {seasonality("m", 30.0, 1), seasonality("m", 10.0, 1)}; },
     "custom seasonality names must be unique"},
    {"seasonality_period", [](C& c) { c.custom_seasonalities = {seasonality("m", 0.0, 1)}; },
     "custom seasonality m period_days must be a positive finite value"},
    {"seasonality_order", [](C& c) { c.custom_seasonalities = {seasonality("m", 30.0, 0)}; },
     "custom seasonality m fourier_order must be positive"},
    {"seasonality_condition",
     [](C& c) { c.custom_seasonalities = {seasonality("m", 30.0, 1)}; c.custom_seasonalities[0].condition_name = ""; },
     "custom seasonality m condition_name must not be empty"},
    {"seasonality_l2",
     [](C& c) { c.custom_seasonalities = {seasonality("m", 30.0, 1)}; c.custom_seasonalities[0].l2_regularization = -1.0; },
     "custom seasonality m l2_regularization must be a finite nonnegative value"},
    {"events_share_a_name", [](C& c) { c.events = {event("x", -1, 1), event("x", 0, 2)}; }, ""},
    {"event_empty_name", [](C& c) { c.events = {event("", 0, 0)}; }, "piecewise seasonal event names must not be empty"},
    {"event_window", [](C& c) { c.events = {event("x", 1, -1)}; },
     "piecewise seasonal event x lower_window must be <= upper_window"},
    {"regressor_empty", [](C& c) { c.extra_regressors = {"price", ""}; }, "extra regressor names must not be empty"},
    {"regressor_twice", [](C& c) { c.extra_regressors = {"price", "price"}; }, "extra regressor names must be unique"},
    {"mode_unknown", [](C& c) { c.regressor_modes = {{"other", PiecewiseLinearComponentMode::Additive}}; },
     "regressor mode other does not match an extra regressor"},
    {"mode_empty", [](C& c) { c.regressor_modes = {{"", PiecewiseLinearComponentMode::Additive}}; },
     "regressor mode names must not be empty"},
    {"constraint_two",
     [](C& c) { c.extra_regressors = {"price"}; c.extra_regressor_monotonic_constraints = {{"price", 2}}; },
     "extra regressor monotonic constraints must be -1, 0, or 1"},
    {"constraint_unknown", [](C& c) { c.extra_regressor_monotonic_constraints = {{"price", 1}}; },
     "extra regressor monotonic constraint price does not match an extra regressor"},
    {"future_names_free", [](C& c) { c.future_regressors = {{"not_a_regressor", {1.0}}}; }, ""},
    {"future_nan", [](C& c) { c.future_regressors = {{"x", {1.0, kNaN}}}; }, "future regressor x values must be finite"},
    {"future_by_series_id", [](C& c) { c.future_regressors_by_series = {{"", {}}}; },
     "future regressor series ids must not be empty"},
    {"future_by_series_value", [](C& c) { c.future_regressors_by_series = {{"s", {{"x", {kInf}}}}}; },
     "per-series future regressor x for series s values must be finite"},
    {"trend_step_zero", [](C& c) { c.trend_adjustments = {{0, 1.0}}; }, "trend_adjustments horizon keys must be positive"},
    {"trend_zero_multiplier", [](C& c) { c.trend_adjustments = {{1, 0.0}}; },
     "trend_adjustments multipliers must be positive finite values"},
    {"trend_by_series", [](C& c) { c.trend_adjustments_by_series = {{"s", {{2, 0.0}}}}; },
     "trend_adjustments_by_series[s] multipliers must be positive finite values"},
    {"trend_series_empty", [](C& c) { c.trend_adjustments_by_series = {{"", {}}}; },
     "trend adjustment series ids must not be empty"},
    {"shock_scale", [](C& c) { c.residual_shock_scale = -1.0; }, "residual_shock_scale must be a finite nonnegative value"},
    {"decay_zero", [](C& c) { c.residual_shock_decay = 0.0; }, ""},
    {"decay_above_one", [](C& c) { c.residual_shock_decay = 1.5; }, "residual_shock_decay must be finite and in [0, 1]"},
    {"event_l2_unknown", [](C& c) { c.event_l2_regularization_by_name = {{"x", 1.0}}; },
     "event l2 regularization x does not match a configured event"},
    {"event_l2_negative",
     [](C& c) { c.events = {event("x", 0, 0)}; c.event_l2_regularization_by_name = {{"x", -1.0}}; },
     "event l2 regularization x must be a finite nonnegative value"},
    {"regressor_l2_unknown", [](C& c) { c.regressor_l2_regularization_by_name = {{"x", 1.0}}; },
     "regressor l2 regularization x does not match an extra regressor"},
    {"levels_close", [](C& c) { c.interval_levels = {0.5, 0.5 + 1e-13}; }, "prediction interval levels must be unique"},
    {"levels_apart", [](C& c) { c.interval_levels = {0.5, 0.5 + 1e-11}; }, ""},
    {"level_one", [](C& c) { c.interval_levels = {1.0}; }, "prediction interval levels must be finite and in (0, 1)"},
    {"quantile_twice", [](C& c) { c.quantile_levels = {0.1, 0.1}; }, "quantile levels must be unique"},
    {"floor_nan_linear", [](C& c) { c.floor = kNaN; }, "piecewise seasonal floor must be finite"},
    {"cap_regressor_empty", [](C& c) { c.cap_regressor = ""; }, "cap_regressor must not be empty"},
    {"floor_regressor_empty", [](C& c) { c.floor_regressor = ""; }, "floor_regressor must not be empty"},
    {"logistic_regressor_cap", [](C& c) { c.growth = PiecewiseLinearGrowth::Logistic; c.cap_regressor = "cap"; }, ""},
    {"logistic_without_cap", [](C& c) { c.growth = PiecewiseLinearGrowth::Logistic; },
     "logistic piecewise seasonal growth requires cap or cap_regressor"},
    {"logistic_cap_at_floor", [](C& c) { c.growth = PiecewiseLinearGrowth::Logistic; c.cap = 0.0; },
     "logistic piecewise seasonal cap must be finite and greater than floor"},
    {"linear_nan_cap", [](C& c) { c.cap = kNaN; }, ""},
    // Sizes the model would allocate from the settings alone.
    {"fourier_overflow", [](C& c) { c.weekly_fourier_order = std::uint64_t{1} << 62; c.daily_fourier_order = std::uint64_t{1} << 62; },
     "piecewise seasonal configuration is too large"},
    {"fourier_too_wide", [](C& c) { c.yearly_fourier_order = std::uint64_t{1} << 40; },
     "piecewise seasonal configuration is too large"},
    {"window_too_wide", [](C& c) { c.events = {event("x", std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())}; },
     "piecewise seasonal configuration is too large"},
    {"samples_too_many", [](C& c) { c.uncertainty_samples = std::numeric_limits<std::uint64_t>::max(); },
     "piecewise seasonal configuration is too large"},
    {"repeated_wide_windows_pass",
     [](C& c) { c.events.assign(2000, event("x", -500000, 500000)); }, ""},
};

// Each instance is named after its case, so case names must stay unique and use only letters,
// digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Rules, ValidationTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

TEST(PredictionOverrides, ReplaceWholeFieldsOrLeaveTheConfigurationUnchanged) {
    // Two shared future regressors and one interval level let the later checks tell a replaced
    // field from a merged or reset one.
    PiecewiseLinearSeasonalForecaster model = PiecewiseLinearSeasonalForecaster::create([] {
        PiecewiseLinearSeasonalConfig config;
        config.future_regressors = {{"a", {1.0}}, {"b", {2.0}}};
        config.interval_levels = {0.8};
        return config;
    }());
    // A copy, not a reference, so the check after the failed call compares against the earlier
    // state.
    const PiecewiseLinearSeasonalConfig before = model.config();
    PiecewisePredictionOverrides bad;
    // A valid future_regressors field paired with an invalid horizon key 0 shows that rejection
    // comes before the valid field is written.
    bad.future_regressors = PiecewiseFutureRegressors{{"a", {3.0}}};
    bad.trend_adjustments = PiecewiseStepMultipliers{{0, 1.0}};
    expect_invalid_input([&] { model.apply_prediction_overrides(bad); }, "trend_adjustments horizon keys must be positive");
    // Equality of the whole configuration shows that nothing from the bad overrides was kept.
    EXPECT_EQ(model.config(), before);

    PiecewisePredictionOverrides good;
    good.future_regressors = PiecewiseFutureRegressors{{"a", {3.0}}};
    good.uncertainty_samples = 10;
    // Only the fields the overrides set change: future_regressors becomes the single entry a =
    // {3.0} and b is gone, while interval_levels keeps 0.8 because good leaves it unset.
    model.apply_prediction_overrides(good);
    EXPECT_EQ(model.config().future_regressors, (PiecewiseFutureRegressors{{"a", {3.0}}}));  // replaced, not merged
    EXPECT_EQ(model.config().uncertainty_samples, 10u);
    EXPECT_EQ(model.config().interval_levels, std::vector<double>{0.8});
}

}  // namespace
}  // namespace ferrolinde::core
