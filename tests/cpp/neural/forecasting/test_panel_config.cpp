// Validation of the neural panel configuration: the rules in their order, with their messages,
// and the quantile normalisation.

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "panel_fixtures.hpp"

namespace ferrolinde::neural {
namespace {

// One row of the rule table: a name that becomes the test's suffix, an edit applied to a fresh
// default CPU config, and the expected outcome.
struct RuleCase {
    const char* name;
    // Takes the config by reference so a case can break one field, or two at once to show which
    // rule is checked first.
    std::function<void(NeuralPanelConfig&)> change;
    const char* expected;  // the message after "invalid argument: ", or "ok"
};

class Rules : public ::testing::TestWithParam<RuleCase> {};

// Each case edits the defaults, validates, and compares the captured message. The untouched
// defaults expect "ok", so that is the text testing::error_of gives when nothing is thrown. Only
// the first failing rule's message can appear, so cases that break two fields pin the order of the
// checks.
TEST_P(Rules, FirstFailingRuleWins) {
    NeuralPanelConfig config = testing::cpu_config();
    GetParam().change(config);
    // validate is static and works on the config itself; the quantile tests below show it rewrites
    // quantiles in place when it succeeds.
    const std::string error = testing::error_of([&] { NeuralPanelConfig::validate(config); });
    // Success cases carry no prefix; every failure is expected as an invalid-argument error whose
    // text follows "invalid argument: ".
    if (std::string(GetParam().expected) == "ok") {
        EXPECT_EQ(error, "ok");
    } else {
        EXPECT_EQ(error, "invalid argument: " + std::string(GetParam().expected));
    }
}

// NaN is expected to fail the range, weight-decay, seasonality-period and quantile rules with the
// same message as an ordinary out-of-range value.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The name generator returns each case's name verbatim, so names must stay unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Rules,
    ::testing::Values(
        RuleCase{"defaults", [](NeuralPanelConfig&) {}, "ok"},
        RuleCase{"n_forecasts_before_epochs",
                 [](NeuralPanelConfig& c) {
                     // Both fields are broken and the n_forecasts message is expected, so
                     // n_forecasts is checked before epochs; likewise a custom seasonality with an
                     // empty name and zero period reports the name first.
                     c.n_forecasts = 0;
                     c.epochs = 0;
                 },
                 "n_forecasts must be positive"},
        RuleCase{"range_one", [](NeuralPanelConfig& c) { c.changepoints_range = 1.0; }, "ok"},
        RuleCase{"range_zero", [](NeuralPanelConfig& c) { c.changepoints_range = 0.0; },
                 "changepoints_range must be in (0, 1]"},
        RuleCase{"range_above", [](NeuralPanelConfig& c) { c.changepoints_range = 1.5; },
                 "changepoints_range must be in (0, 1]"},
        RuleCase{"range_nan", [](NeuralPanelConfig& c) { c.changepoints_range = kNaN; },
                 "changepoints_range must be in (0, 1]"},
        RuleCase{"l2_negative_zero", [](NeuralPanelConfig& c) { c.local_l2 = -0.0; }, "ok"},
        RuleCase{"l2_negative", [](NeuralPanelConfig& c) { c.local_l2 = -1e-12; },
                 "local_l2 must be finite and non-negative"},
        RuleCase{"epochs", [](NeuralPanelConfig& c) { c.epochs = 0; }, "epochs must be positive"},
        RuleCase{"learning_rate_zero", [](NeuralPanelConfig& c) { c.learning_rate = 0.0; },
                 "learning_rate must be finite and positive"},
        RuleCase{"learning_rate_infinite",
                 [](NeuralPanelConfig& c) { c.learning_rate = std::numeric_limits<double>::infinity(); },
                 "learning_rate must be finite and positive"},
        RuleCase{"weight_decay_nan", [](NeuralPanelConfig& c) { c.weight_decay = kNaN; },
                 "weight_decay must be finite and non-negative"},
        RuleCase{"lagged_layer_zero", [](NeuralPanelConfig& c) { c.lagged_reg_layers = {4, 0}; },
                 "network layer sizes must be positive"},
        RuleCase{"seasonality_order_zero", [](NeuralPanelConfig& c) { c.custom_seasonalities = {{"month", {24.0, 0}}}; },
                 "custom seasonality 'month' must have positive period and order"},
        RuleCase{"seasonality_period_nan", [](NeuralPanelConfig& c) { c.custom_seasonalities = {{"month", {kNaN, 2}}}; },
                 "custom seasonality 'month' must have positive period and order"},
        RuleCase{"seasonality_empty_name_first",
                 [](NeuralPanelConfig& c) { c.custom_seasonalities = {{"", {0.0, 0}}}; },
                 "custom seasonality names must not be empty"},
        RuleCase{"condition_absent", [](NeuralPanelConfig& c) { c.custom_seasonality_conditions = {{"m", std::nullopt}}; },
                 "ok"},
        RuleCase{"condition_empty",
                 [](NeuralPanelConfig& c) { c.custom_seasonality_conditions = {{"m", std::string()}}; },
                 "custom seasonality 'm' condition name must not be empty"},
        RuleCase{"condition_key_empty",
                 [](NeuralPanelConfig& c) { c.custom_seasonality_conditions = {{"", std::string("x")}}; },
                 "custom seasonality condition names must not be empty"},
        RuleCase{"lag_zero", [](NeuralPanelConfig& c) { c.lagged_regressors = {{"price", 0}}; },
                 "lagged regressors require non-empty names and positive lags"},
        RuleCase{"lag_name_empty", [](NeuralPanelConfig& c) { c.lagged_regressors = {{"", 2}}; },
                 "lagged regressors require non-empty names and positive lags"},
        // A lag count above n_lags would reach before the first row of a series' first windows.
        RuleCase{"lag_beyond_window", [](NeuralPanelConfig& c) { c.lagged_regressors = {{"price", 9}}; },
                 "lagged regressor 'price' lag count 9 exceeds n_lags 8"},
        RuleCase{"lag_equal_to_window", [](NeuralPanelConfig& c) { c.lagged_regressors = {{"price", 8}}; }, "ok"},
        RuleCase{"quantile_one", [](NeuralPanelConfig& c) { c.quantiles = {0.1, 1.0}; },
                 "quantiles must be finite values in (0, 1)"},
        RuleCase{"quantile_nan", [](NeuralPanelConfig& c) { c.quantiles = {kNaN}; },
                 "quantiles must be finite values in (0, 1)"},
        // Rounded to twelve decimals these become 1.0 and 0.0, outside the open interval.
        RuleCase{"quantile_rounds_to_one", [](NeuralPanelConfig& c) { c.quantiles = {0.9999999999996}; },
                 "quantiles must be finite values in (0, 1)"},
        RuleCase{"quantile_rounds_to_zero", [](NeuralPanelConfig& c) { c.quantiles = {4e-13}; },
                 "quantiles must be finite values in (0, 1)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Input list and the exact list normalize_quantiles must return; the comparison is ==, so rounding
// must land on the same doubles.
struct QuantileCase {
    std::vector<double> given;
    std::vector<double> normalised;
};

class Quantiles : public ::testing::TestWithParam<QuantileCase> {};

// As the table shows, normalisation sorts ascending, drops duplicates, always includes 0.5 and
// rounds to twelve decimals.
TEST_P(Quantiles, Normalise) { EXPECT_EQ(normalize_quantiles(GetParam().given), GetParam().normalised); }

// Traces: {0.9, 0.1} is sorted and gains 0.5; {0.5, 0.5} collapses to one; an empty list becomes
// {0.5}; 0.1000000000001 rounds onto 0.1 and merges with it; 0.9999999999994 rounds down to
// 0.999999999999, still below 1; 1/3 becomes 0.333333333333.
INSTANTIATE_TEST_SUITE_P(Table, Quantiles,
                         ::testing::Values(QuantileCase{{0.9, 0.1}, {0.1, 0.5, 0.9}}, QuantileCase{{0.5, 0.5}, {0.5}},
                                           QuantileCase{{}, {0.5}}, QuantileCase{{0.1, 0.1000000000001}, {0.1, 0.5}},
                                           QuantileCase{{0.9999999999994}, {0.5, 0.999999999999}},
                                           QuantileCase{{1.0 / 3.0}, {0.333333333333, 0.5}}));

// Normalisation happens only when validation passes: a failing validate must leave the caller's
// list exactly as given.
TEST(Quantiles, FailedValidationKeepsTheGivenList) {
    NeuralPanelConfig config = testing::cpu_config();
    config.quantiles = {0.9, 0.1};
    // epochs = 0 makes validate throw NeuralError; the unsorted list without 0.5 must survive the
    // throw.
    config.epochs = 0;
    EXPECT_THROW(NeuralPanelConfig::validate(config), NeuralError);
    EXPECT_EQ(config.quantiles, (std::vector<double>{0.9, 0.1}));
    config.epochs = 1;
    // Now valid, so the same call replaces the list in place with its normalised form.
    NeuralPanelConfig::validate(config);
    EXPECT_EQ(config.quantiles, (std::vector<double>{0.1, 0.5, 0.9}));
    config.quantiles = {0.8};
    // create normalises too, and the forecaster's stored config reflects it: {0.8} becomes {0.5,
    // 0.8}.
    EXPECT_EQ(NeuralPanelForecaster::create(config).config().quantiles, (std::vector<double>{0.5, 0.8}));
}

// parse_quantile_texts only converts text to doubles: "-1.5e2" and "inf" parse without complaint,
// leaving range checks to validate, while trailing characters and empty text fail with their own
// invalid-argument messages.
TEST(Quantiles, TextsParseByTheDecimalRules) {
    EXPECT_EQ(parse_quantile_texts({"0.250000000000", "-1.5e2"}), (std::vector<double>{0.25, -150.0}));
    EXPECT_TRUE(std::isinf(parse_quantile_texts({"inf"})[0]));
    EXPECT_EQ(testing::error_of([] { parse_quantile_texts({"0.2x"}); }), "invalid argument: invalid float literal");
    EXPECT_EQ(testing::error_of([] { parse_quantile_texts({""}); }),
              "invalid argument: cannot parse float from empty string");
}

}  // namespace
}  // namespace ferrolinde::neural
