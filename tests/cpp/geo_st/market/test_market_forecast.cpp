/*
 * Tests the views of a market forecaster (predict, weekly_rollups, nowcast, explorer and
 * relationship_list), mostly against a two-lane model built field by field so that each forecast
 * value can be written out by hand. Each test copies crafted_model, changes one field and checks
 * either the numbers or the exact error text; error_text yields "ok" when the call does not throw.
 * Levels are kept in log space: the primary forecast is exp of the level and the secondary is exp
 * minus 1. A model fitted on the five-lane fixture checks only shapes and the ordering of the
 * bounds.
 */
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geo_st/geo_st_test_helpers.hpp"
#include "geo_st/market/market_json.hpp"
#include "market_fixtures.hpp"

namespace ferrolinde::geo_st {
namespace {

using geo_st_test::error_text;
using geo_st_test::invalid_frame;
using market_test::five_lane_frame;
using market_test::fitted;

// Two lanes, a (observed last at row 1) and b (never observed), with a relationship from a to b,
// one calendar column and no heads: every forecast value has a closed form.
MarketStructureForecaster crafted_model() {
    // Every field is set by hand rather than fitted. graph_strength 0.5 and local_strength 0.25
    // are the factors that appear in the closed forms of ClosedFormRecursion.
    MarketStructureForecaster model = MarketStructureForecaster::create({});
    model.config.graph_strength = 0.5;
    model.config.local_strength = 0.25;
    model.lane_ids = {"a", "b"};
    // Lane b has no origin entry and no coordinates, so the explorer's lane list gives it a null
    // origin and zero coordinates.
    model.origin_ids = {"A"};
    model.destination_ids = {"B", "C"};
    model.coordinates = {{1.0, 2.0, 3.0, 4.0}};
    model.hierarchy_groups = {{}, {"g"}};
    // The first forecast step is timestamp 11. Weekly tables are indexed by timestamp mod 7, so 11
    // uses index 4 and 12 uses index 5.
    model.timestamps = {8, 9, 10};
    model.frequency = "daily";
    // The relationship sits in a's list, so a's signal takes b's deviation from its mean, scaled
    // by the periodic weight 0.5 and the weight 1.0. b's list is empty, so b never gets a signal.
    model.relationships = {{{"a", "b", 1.0, {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}, {MarketRelationshipKind::Expert}}},
                           {}};
    model.target_names = {"p", "s"};
    model.primary_means = {1.0, 2.0};
    model.secondary_means = {0.5, 0.25};
    model.primary_scales = {0.1, 0.2};
    // Radii are scaled by the calibration multiplier 1.5: a's half-width is 0.2 × 1.5 = 0.3 and
    // b's is 0.3 × 1.5 = 0.45, both in log space.
    model.primary_interval_radii = {0.2, 0.3};
    model.interval_calibration_multiplier = 1.5;
    model.secondary_scales = {0.1, 0.1};
    model.weekly_primary.assign(7, {0.0, 0.0});
    model.weekly_primary[4] = {0.1, -0.1};  // timestamp 11
    model.weekly_secondary.assign(7, {0.0, 0.0});
    model.weekly_secondary[5] = {0.05, 0.0};  // timestamp 12
    model.primary_calendar_weights = {0.2};
    model.secondary_calendar_weights = {-0.1};
    // An unobserved cell holds 0.0. Its observed flag, not its value, decides whether it is used,
    // so a starts from its last observed level 1.3 and b, never observed, starts from its mean
    // 2.0.
    model.primary_history = {{1.1, 0.0}, {1.3, 0.0}, {0.0, 0.0}};
    model.primary_observed = {{true, false}, {true, false}, {false, false}};
    // The secondary is observed in every row, so both lanes start from the last row: 0.7 and 0.1.
    model.secondary_history = {{0.4, 0.2}, {0.5, 0.3}, {0.7, 0.1}};
    model.calendar_width = 1;
    model.last_calendar = {1.0};
    model.mix_coefficients = {0.0, 0.0};
    // Each lane's secondary step adds its coupling times that lane's primary deviation from the
    // previous step.
    model.cross_target_couplings = {0.02, -0.01};
    return model;
}

TEST(MarketForecast, ClosedFormRecursion) {
    const MarketStructureForecaster model = crafted_model();
    model.check_state();
    // There are three calendar rows but only two steps; the extra row is never read.
    const Rows calendar{{1.0}, {0.0}, {7.0}};  // the third row is beyond the horizon and ignored
    const auto rows = model.predict(2, &calendar);
    // Rows come step by step with lanes in id order: 2 steps × 2 lanes gives 4.
    ASSERT_EQ(rows.size(), 4U);
    // Step 1 (t = 11, weekday 4): a starts at 1.3, b at its mean 2.0; secondary from the last row.
    double pa = 1.3, pb = 2.0, sa = 0.7, sb = 0.1;
    // Each level is built as mean + local × (previous deviation) + weekly effect + calendar weight
    // × calendar value + graph × signal.
    double pa1 = 1.0 + 0.25 * (pa - 1.0) + 0.1 + 0.2 * 1.0 + 0.5 * ((pb - 2.0) * (0.5 * 1.0));
    double pb1 = 2.0 + 0.25 * (pb - 2.0) - 0.1 + 0.2 * 1.0 + 0.5 * 0.0;
    double sa1 = 0.5 + 0.25 * (sa - 0.5) + 0.0 + -0.1 * 1.0 + 0.5 * ((sb - 0.25) * 0.5) + 0.02 * (pa - 1.0);
    double sb1 = 0.25 + 0.25 * (sb - 0.25) + 0.0 + -0.1 * 1.0 + 0.0 + -0.01 * (pb - 2.0);
    EXPECT_EQ(rows[0].lane_id, "a");
    EXPECT_EQ(rows[0].timestamp, 11);
    EXPECT_EQ(rows[0].horizon, 1U);
    EXPECT_DOUBLE_EQ(rows[0].primary, std::exp(pa1));
    // The bounds are symmetric around the level in log space, so the interval is multiplicative
    // around the forecast.
    EXPECT_DOUBLE_EQ(rows[0].primary_lower, std::exp(pa1 - 0.3));
    EXPECT_DOUBLE_EQ(rows[0].primary_upper, std::exp(pa1 + 0.3));
    EXPECT_DOUBLE_EQ(rows[0].secondary, std::exp(sa1) - 1.0);
    EXPECT_EQ(rows[1].lane_id, "b");
    EXPECT_DOUBLE_EQ(rows[1].primary, std::exp(pb1));
    EXPECT_DOUBLE_EQ(rows[1].primary_upper, std::exp(pb1 + 0.45));
    // The secondary is floored at 0. For a at step 1 the value is positive (sa1 is about 0.42), so
    // the floor does not change it.
    EXPECT_DOUBLE_EQ(rows[1].secondary, std::max(std::exp(sb1) - 1.0, 0.0));
    // Step 2 (t = 12, weekday 5) starts from step 1's levels, with no calendar effect.
    const double pa2 = 1.0 + 0.25 * (pa1 - 1.0) + 0.0 + 0.0 + 0.5 * ((pb1 - 2.0) * 0.5);
    const double sa2 = 0.5 + 0.25 * (sa1 - 0.5) + 0.05 + 0.0 + 0.5 * ((sb1 - 0.25) * 0.5) + 0.02 * (pa1 - 1.0);
    EXPECT_EQ(rows[2].timestamp, 12);
    EXPECT_EQ(rows[2].horizon, 2U);
    EXPECT_DOUBLE_EQ(rows[2].primary, std::exp(pa2));
    EXPECT_DOUBLE_EQ(rows[2].secondary, std::max(std::exp(sa2) - 1.0, 0.0));
}

TEST(MarketForecast, QuantileHeadsWidenTheBounds) {
    MarketStructureForecaster model = crafted_model();
    model.config.quantile_levels = {0.05, 0.1, 0.5, 0.95};
    // Heads over rows of 6 + 1 calendar value: the intercept alone. The 0.05 head is the first
    // level at most 0.1, the 0.95 head the last at least 0.9.
    const auto head = [](double intercept) { return std::vector<double>{intercept, 0, 0, 0, 0, 0, 0}; };
    // The first two heads shift the primary level and the log1p of the secondary. Then come one
    // primary head and one secondary head per quantile level.
    model.joint_heads = JointMarketHeads{head(0.01), head(-0.02),
                                         {head(-1.0), head(-5.0), head(0.0), head(2.0)},
                                         {head(0.0), head(0.0), head(0.0), head(0.0)}};
    model.check_state();
    const Rows calendar{{1.0}};
    const auto base = crafted_model().predict(1, &calendar);
    const auto rows = model.predict(1, &calendar);
    const double level = std::log(base[0].primary) + 0.01;
    EXPECT_DOUBLE_EQ(rows[0].primary, std::exp(level));
    // The 0.05 head gives −1.0, wider than the radius 0.3, so it sets the lower bound. The 0.1
    // head (−5.0) is ignored, because only the first level at most 0.1 is used.
    EXPECT_DOUBLE_EQ(rows[0].primary_lower, std::exp(level - 1.0));
    EXPECT_DOUBLE_EQ(rows[0].primary_upper, std::exp(level + 2.0));
    EXPECT_DOUBLE_EQ(rows[0].secondary, std::exp(std::log1p(base[0].secondary) - 0.02) - 1.0);
    // A quantile head inside the radius leaves the radius bound.
    model.joint_heads->primary_quantiles[0] = head(-0.01);
    EXPECT_DOUBLE_EQ(model.predict(1, &calendar)[0].primary_lower, std::exp(level - 0.3));
    // Without a level at most 0.1 or at least 0.9 both bounds come from the radius.
    model.config.quantile_levels = {0.2, 0.5, 0.6, 0.8};
    const auto plain = model.predict(1, &calendar);
    EXPECT_DOUBLE_EQ(plain[0].primary_lower, std::exp(level - 0.3));
    EXPECT_DOUBLE_EQ(plain[0].primary_upper, std::exp(level + 0.3));
}

// When calendar is nullopt, predict receives nullptr. A message of "ok" means the call must not
// throw.
struct PredictCase {
    std::string name;
    std::uint64_t horizon;
    std::optional<Rows> calendar;
    std::string message;
};

class MarketPredictErrors : public testing::TestWithParam<PredictCase> {};

TEST_P(MarketPredictErrors, RefusedBeforeAnyRow) {
    const MarketStructureForecaster model = crafted_model();
    const auto& request = GetParam();
    EXPECT_EQ(error_text([&] { model.predict(request.horizon, request.calendar ? &*request.calendar : nullptr); }),
              request.message == "ok" ? "ok" : invalid_frame(request.message));
}

// One message covers every malformed future calendar: too few rows, a wrong width or a non-finite
// value.
const std::string kFuture = "future calendar must provide finite features for every forecast step";

// ExtraRowsIgnored shows that rows beyond the horizon are not checked. HorizonBeyondTheBudget
// reports the missing calendar rather than the size, so the calendar check comes before the
// horizon limit while calendar features are fitted.
INSTANTIATE_TEST_SUITE_P(
    Market, MarketPredictErrors,
    testing::Values(PredictCase{"HorizonZero", 0, Rows{{1.0}}, "forecast horizon must be positive"},
                    PredictCase{"CalendarMissing", 2, std::nullopt,
                                "future calendar is required because calendar features were fitted"},
                    PredictCase{"CalendarShort", 3, Rows{{1.0}, {1.0}}, kFuture},
                    PredictCase{"CalendarWide", 2, Rows{{1.0}, {1.0, 2.0}}, kFuture},
                    PredictCase{"CalendarNaN", 2, Rows{{1.0}, {std::nan("")}}, kFuture},
                    PredictCase{"ExtraRowsIgnored", 1, Rows{{1.0}, {std::nan("")}}, "ok"},
                    PredictCase{"HorizonBeyondTheBudget", std::uint64_t{1} << 40, std::nullopt,
                                "future calendar is required because calendar features were fitted"}),
    [](const auto& info) { return info.param.name; });

TEST(MarketForecast, GuardsOfTheModelState) {
    EXPECT_EQ(error_text([] { MarketStructureForecaster::create({}).predict(1, nullptr); }),
              "model must be fit before prediction");
    MarketStructureForecaster model = crafted_model();
    // Removing every calendar feature leaves the model with no calendar columns. Then no calendar
    // is needed, and a given one must have width 0.
    model.calendar_width = 0;
    model.primary_calendar_weights.clear();
    model.secondary_calendar_weights.clear();
    model.last_calendar.clear();
    // Without calendar features a given calendar must consist of empty rows.
    EXPECT_EQ(error_text([&] { model.predict(1, nullptr); }), "ok");
    const Rows empty_rows{{}};
    EXPECT_EQ(error_text([&] { model.predict(1, &empty_rows); }), "ok");
    const Rows wide{{1.0}};
    EXPECT_EQ(error_text([&] { model.predict(1, &wide); }), invalid_frame(kFuture));
    // With no calendar to check, the horizon limit itself is what refuses 2^40.
    EXPECT_EQ(error_text([&] { model.predict(std::uint64_t{1} << 40, nullptr); }),
              invalid_frame("forecast horizon is too large"));
    // Step 1 lands exactly on the int64 maximum and is accepted; step 2 would go past it.
    model.timestamps = {std::numeric_limits<std::int64_t>::max() - 3, std::numeric_limits<std::int64_t>::max() - 2,
                        std::numeric_limits<std::int64_t>::max() - 1};
    EXPECT_EQ(error_text([&] { model.predict(1, nullptr); }), "ok");
    EXPECT_EQ(error_text([&] { model.predict(2, nullptr); }),
              invalid_frame("forecast timestamps exceed the 64-bit time index"));
    // A stored backend this build cannot select.
    MarketStructureForecaster elsewhere = crafted_model();
    elsewhere.config.backend = "cuda";
    const Rows calendar{{1.0}};
    // Only the prefix is compared, because the message can continue with further text after it.
    EXPECT_EQ(error_text([&] { elsewhere.predict(1, &calendar); }).rfind(
                  invalid_frame("invalid market head backend: requested compute backend cuda is not available"), 0),
              0U);
}

TEST(MarketForecast, NonFiniteLevelsFailInsteadOfReportingZero) {
    MarketStructureForecaster model = crafted_model();
    // Timestamp 11 reads weekday 4, so −∞ reaches b's secondary level at step 1, and the error
    // names b.
    model.weekly_secondary[4][1] = -std::numeric_limits<double>::infinity();
    const Rows calendar{{1.0}};
    EXPECT_EQ(error_text([&] { model.predict(1, &calendar); }),
              invalid_frame("market forecast produced a non-finite value for lane 'b'"));
    model = crafted_model();
    // A NaN coefficient makes the head's dot product NaN even against a zero feature, and lane a,
    // forecast first, fails.
    model.joint_heads = JointMarketHeads{{0, 0, 0, 0, 0, 0, 0},
                                         {0, 0, 0, std::numeric_limits<double>::quiet_NaN(), 0, 0, 0},
                                         {{}, {}, {}},
                                         {{}, {}, {}}};
    EXPECT_EQ(error_text([&] { model.predict(1, &calendar); }),
              invalid_frame("market forecast produced a non-finite value for lane 'a'"));
}

// Levels that are finite can still overflow the exponential (a stored model with values out of
// the range a fit gives): every view refuses instead of handing back an infinity.
TEST(MarketForecast, OverflowingLevelsFailInEveryView) {
    const Rows calendar{{1.0}, {1.0}};
    MarketStructureForecaster model = crafted_model();
    // exp(800) exceeds the largest double, although 800 itself is finite.
    model.primary_means[1] = 800.0;
    EXPECT_EQ(error_text([&] { model.predict(1, &calendar); }),
              invalid_frame("market forecast produced a non-finite value for lane 'b'"));
    EXPECT_EQ(error_text([&] { model.weekly_rollups(1, &calendar); }),
              invalid_frame("market forecast produced a non-finite value for lane 'b'"));
    // The nowcast reports overflow with its own wording.
    EXPECT_EQ(error_text([&] { model.nowcast(); }),
              invalid_frame("market nowcast produced a non-finite value for lane 'b'"));
    EXPECT_EQ(error_text([&] { model.explorer(2); }),
              invalid_frame("market forecast produced a non-finite value for lane 'b'"));
    // A quantile head alone can push a bound out of range.
    model = crafted_model();
    const std::vector<double> zeros(7, 0.0);
    model.joint_heads = JointMarketHeads{zeros, zeros, {zeros, zeros, zeros}, {zeros, zeros, zeros}};
    model.joint_heads->primary_quantiles.back()[0] = 1e300;  // the upper bound's intercept
    EXPECT_EQ(error_text([&] { model.predict(1, &calendar); }),
              invalid_frame("market forecast produced a non-finite value for lane 'a'"));
    // Every step checks for an interrupt.
    EXPECT_GE(geo_st_test::InterruptProbe::run([&] { crafted_model().predict(2, &calendar); }), 2u);
}

// The explorer repeats the last calendar row over the horizon: a horizon the forecast would refuse
// is refused before that list is built (one row of one value each would hold gigabytes).
TEST(MarketExplorer, HugeHorizonsAreRefusedBeforeTheCalendarIsBuilt) {
    const MarketStructureForecaster model = crafted_model();
    // These include 10^9 and 2^63; each is refused with the same message before any work.
    for (const std::uint64_t horizon : {std::uint64_t{1} << 30, std::uint64_t{1000000000}, std::uint64_t{1} << 63}) {
        EXPECT_EQ(error_text([&] { model.explorer(horizon); }), invalid_frame("forecast horizon is too large"));
    }
}

TEST(MarketRollups, GroupByLaneAndCalendarWeek) {
    MarketStructureForecaster model = crafted_model();
    // Forecast timestamps run from 4 to 13.
    model.timestamps = {1, 2, 3};
    const Rows calendar(10, std::vector<double>{0.5});
    const auto forecast = model.predict(10, &calendar);
    const auto rollups = model.weekly_rollups(10, &calendar);
    // Timestamps 4 to 13: weeks starting 0 (3 days) and 7 (7 days), per lane in id order.
    ASSERT_EQ(rollups.size(), 4U);
    EXPECT_EQ(rollups[0].lane_id, "a");
    EXPECT_EQ(rollups[0].week_start_timestamp, 0);
    EXPECT_EQ(rollups[0].days, 3U);
    EXPECT_EQ(rollups[1].week_start_timestamp, 7);
    EXPECT_EQ(rollups[1].days, 7U);
    EXPECT_EQ(rollups[2].lane_id, "b");
    double primary = 0.0;
    double secondary = 0.0;
    for (std::size_t step = 0; step < 3; ++step) {
        // Lanes alternate within each step, so a's forecasts sit at the even indices.
        primary += forecast[2 * step].primary;
        secondary += forecast[2 * step].secondary;
    }
    // A rollup averages the primary over its days but sums the secondary.
    EXPECT_DOUBLE_EQ(rollups[0].primary, primary / 3.0);
    EXPECT_DOUBLE_EQ(rollups[0].secondary, secondary);
    // A negative origin: -1 belongs to the week starting at -7.
    model.timestamps = {-4, -3, -2};
    const auto negative = model.weekly_rollups(2, &calendar);
    ASSERT_EQ(negative.size(), 4U);
    EXPECT_EQ(negative[0].week_start_timestamp, -7);
    EXPECT_EQ(negative[0].days, 1U);
    EXPECT_EQ(negative[1].week_start_timestamp, 0);
}

TEST(MarketNowcast, DecompositionOfTheLatestObservation) {
    const MarketStructureForecaster model = crafted_model();
    const auto rows = model.nowcast();
    ASSERT_EQ(rows.size(), 2U);
    // a: observed last at row 1 (timestamp 9, weekday 2), stale; b: never observed.
    EXPECT_EQ(rows[0].timestamp, 9);
    EXPECT_EQ(rows[0].support, MarketSupportKind::Lane);
    ASSERT_TRUE(rows[0].observed_primary.has_value());
    EXPECT_DOUBLE_EQ(*rows[0].observed_primary, std::exp(1.3));
    // b sits at its mean in the last row, so a's graph signal is 0.
    const double calendar = 0.2 * 1.0;
    const double signal = (2.0 - 2.0) * 0.5;
    // The 0.0 is a's weekly effect for weekday 2 (9 mod 7).
    const double expected = 1.0 + 0.0 + calendar + 0.5 * signal;
    EXPECT_DOUBLE_EQ(rows[0].smoothed_primary, std::exp(expected));
    EXPECT_DOUBLE_EQ(rows[0].market_component, std::exp(1.0 + 0.0 + calendar));
    EXPECT_DOUBLE_EQ(rows[0].local_or_mix_component, 1.3 - expected);
    EXPECT_DOUBLE_EQ(rows[0].residual_component, 1.3 - expected);
    EXPECT_DOUBLE_EQ(rows[0].seasonal_component, calendar);
    // The uncertainty is a's primary scale.
    EXPECT_EQ(rows[0].uncertainty, 0.1);
    // Stale: never market or local by the rule.
    EXPECT_EQ(rows[0].shift, ExpertShiftKind::NoShift);
    // A lane's top relationships are its own relationship list, here the single edge from a to b.
    EXPECT_EQ(rows[0].top_relationships, model.relationships[0]);
    EXPECT_EQ(rows[1].support, MarketSupportKind::Hierarchy);
    EXPECT_FALSE(rows[1].observed_primary.has_value());
    EXPECT_EQ(rows[1].timestamp, 10);
    EXPECT_EQ(rows[1].shift, ExpertShiftKind::NoShift);
    EXPECT_FALSE(rows[1].expert_label.has_value());
}

TEST(MarketNowcast, ShiftRuleAndCalibration) {
    MarketStructureForecaster model = crafted_model();
    // a observed in the last two rows with a big move: not stale.
    model.primary_history = {{1.1, 0.0}, {1.0, 0.0}, {1.5, 0.0}};
    model.primary_observed = {{true, false}, {true, false}, {true, false}};
    // Both labels match lane a at timestamp 10, and the first one listed (v1) is the one attached.
    model.expert_labels = {{"a", 10, ExpertShiftKind::Market, "v1"}, {"a", 10, ExpertShiftKind::NoShift, "v2"}};
    auto rows = model.nowcast();
    // resid = 1.5 − (1 + 0 + 0.2) = 0.3: 3 scales, so local_or_mix.
    EXPECT_EQ(rows[0].shift, ExpertShiftKind::LocalOrMix);
    ASSERT_TRUE(rows[0].expert_label.has_value());
    EXPECT_EQ(rows[0].expert_label->version, "v1");
    // A market move: the neighbour far from its mean, the lane where the graph expects it.
    model.primary_history = {{1.1, 0.0}, {1.0, 0.0}, {1.2 + 0.5 * 0.5 * 1.0, 0.0}};
    model.primary_observed = {{true, false}, {true, false}, {true, true}};
    model.primary_history[2][1] = 3.0;
    rows = model.nowcast();
    EXPECT_EQ(rows[0].shift, ExpertShiftKind::Market);
    // Mix active anywhere: no market shift by the rule.
    model.last_mix = std::vector<double>{0.0, 1e-9};
    EXPECT_NE(model.nowcast()[0].shift, ExpertShiftKind::Market);
    model.last_mix.reset();
    // A calibration replaces the rule for every lane, observed or not: the nearest centroid.
    model.expert_shift_calibration = ExpertShiftCalibration{std::nullopt, EvidenceTriple{0.0, 0.0, 0.0},
                                                            EvidenceTriple{100.0, 100.0, 100.0}};
    rows = model.nowcast();
    EXPECT_EQ(rows[0].shift, ExpertShiftKind::LocalOrMix);
    EXPECT_EQ(rows[1].shift, ExpertShiftKind::LocalOrMix);
    // Equal distances: the earlier kind.
    model.expert_shift_calibration = ExpertShiftCalibration{EvidenceTriple{1.0, 1.0, 1.0}, std::nullopt,
                                                            EvidenceTriple{1.0, 1.0, 1.0}};
    EXPECT_EQ(model.nowcast()[1].shift, ExpertShiftKind::Market);
}

TEST(MarketExplorer, DocumentOfLanesForecastsAndExplanations) {
    const MarketStructureForecaster model = crafted_model();
    const std::string text = json::to_text(model.explorer(2));
    // The expected texts show object keys written in alphabetical order, so explanations comes
    // first.
    EXPECT_EQ(text.rfind("{\"explanations\":[{\"expert_label\":null,\"lane_id\":\"a\",\"local_or_mix_component\":", 0), 0U);
    // The forecast used the last calendar row for every step.
    const Rows calendar(2, model.last_calendar);
    EXPECT_EQ(json::to_value(model.predict(2, &calendar)), *model.explorer(2).find("forecasts"));
    const json::Value lanes = *model.explorer(1).find("lanes");
    EXPECT_EQ(json::to_text(lanes),
              "[{\"destination_id\":\"B\",\"destination_x\":3.0,\"destination_y\":4.0,\"lane_id\":\"a\","
              "\"origin_id\":\"A\",\"origin_x\":1.0,\"origin_y\":2.0},"
              "{\"destination_id\":\"C\",\"destination_x\":0.0,\"destination_y\":0.0,\"lane_id\":\"b\","
              "\"origin_id\":null,\"origin_x\":0.0,\"origin_y\":0.0}]");
    EXPECT_EQ(json::to_text(*model.explorer(1).find("kernels")),
              "[{\"kinds\":[\"expert\"],\"periodic_weights\":[0.5,0.5,0.5,0.5,0.5,0.5,0.5],\"source_lane_id\":\"a\","
              "\"target_lane_id\":\"b\",\"weight\":1.0}]");
    EXPECT_EQ(json::to_text(*model.explorer(1).find("target_names")), "[\"p\",\"s\"]");
    // The explorer applies the same horizon check as predict.
    EXPECT_EQ(error_text([&] { model.explorer(0); }), invalid_frame("forecast horizon must be positive"));
    EXPECT_EQ(error_text([] { MarketStructureForecaster::create({}).explorer(1); }),
              "model must be fit before prediction");
}

TEST(MarketViews, UnfittedModelsRefuse) {
    const MarketStructureForecaster model = MarketStructureForecaster::create({});
    for (const auto& view : std::vector<std::function<void()>>{[&] { model.nowcast(); },
                                                               [&] { model.weekly_rollups(1, nullptr); },
                                                               [&] { model.relationship_list(); }}) {
        EXPECT_EQ(error_text(view), "model must be fit before prediction");
    }
    // The count is taken over all lists together: a's single edge and nothing from b.
    EXPECT_EQ(crafted_model().relationship_list().size(), 1U);
}

TEST(MarketForecast, FittedModelForecastsEveryLaneAndStep) {
    const MarketStructureForecaster model = fitted(five_lane_frame());
    const Rows calendar(3, std::vector<double>{0.0});
    const auto rows = model.predict(3, &calendar);
    // 3 steps × 5 lanes.
    ASSERT_EQ(rows.size(), 15U);
    for (std::size_t index = 0; index < rows.size(); ++index) {
        EXPECT_EQ(rows[index].lane_id, model.lane_ids[index % 5]);
        // Step-major order: the lane is index mod 5 and the step is index / 5 + 1.
        EXPECT_EQ(rows[index].horizon, index / 5 + 1);
        EXPECT_LE(rows[index].primary_lower, rows[index].primary);
        EXPECT_GE(rows[index].primary_upper, rows[index].primary);
        // The secondary is floored at zero for every row.
        EXPECT_GE(rows[index].secondary, 0.0);
    }
}

}  // namespace
}  // namespace ferrolinde::geo_st
