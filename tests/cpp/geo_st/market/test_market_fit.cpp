#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/interrupt.hpp"

#include "base/parallel.hpp"
#include "geo_st/geo_st_test_helpers.hpp"
#include "geo_st/market/expert_shift_calibration.hpp"
#include "geo_st/market/joint_market_heads.hpp"
#include "geo_st/market/market_graph_kernel.hpp"
#include "geo_st/market/market_lane_statistics.hpp"
#include "market_fixtures.hpp"

namespace ferrolinde::geo_st {
namespace {

using geo_st_test::error_text;
using geo_st_test::invalid_frame;
using market_test::five_lane_frame;
using market_test::fitted;
using market_test::kNaN;
using market_test::quick_config;

// Lanes with the given log primaries (NaN: not observed) over daily rows from 0, each lane its own
// endpoints far from the others, secondary 1 everywhere, no calendar columns.
MarketPanelFrame log_panel(const std::vector<std::vector<double>>& log_columns,
                           std::vector<std::vector<std::string>> groups) {
    MarketPanelFrame frame;
    const std::size_t lanes = log_columns.size();
    const std::size_t rows = log_columns.front().size();
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        const std::string id = "l" + std::to_string(lane);
        frame.lane_ids.push_back(id);
        frame.origin_ids.push_back("o" + id);
        frame.destination_ids.push_back("d" + id);
        const double x = 100.0 * static_cast<double>(lane);
        frame.coordinates.push_back({x, 0.0, x + 1.0, 0.0});
    }
    for (std::size_t row = 0; row < rows; ++row) {
        frame.timestamps.push_back(static_cast<std::int64_t>(row));
        std::vector<double> primary(lanes);
        for (std::size_t lane = 0; lane < lanes; ++lane) primary[lane] = std::exp(log_columns[lane][row]);
        frame.primary.push_back(primary);
        frame.secondary.push_back(std::vector<double>(lanes, 1.0));
        frame.calendar.push_back({});
    }
    frame.target_names = {"p", "s"};
    frame.hierarchy_groups = std::move(groups);
    frame.horizon = 1;
    frame.frequency = "daily";
    return frame;
}

TEST(MarketLaneStatistics, HierarchyPoolingLevelsScalesAndRadii) {
    // Group g collects, row by row in lane order: 1, 2 | 2 | 3, 2 | 4 | 5, 2 | 6 (mean 3). Lane 2
    // is never observed; its first group h has no observations, so g serves.
    const MarketPanelFrame frame = log_panel({{1, 2, 3, 4, 5, 6}, {2, kNaN, 2, kNaN, 2, kNaN},
                                              {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}},
                                             {{"g"}, {"g"}, {"h", "g"}});
    frame.validate();
    const MarketWorkingArrays arrays = market_working_arrays(frame);
    const LaneStatistics stats = market_lane_statistics(frame, arrays);
    EXPECT_DOUBLE_EQ(stats.primary_means[0], (8.0 * 3.0 + 21.0) / 14.0);
    EXPECT_DOUBLE_EQ(stats.primary_means[1], (8.0 * 3.0 + 6.0) / 11.0);
    EXPECT_DOUBLE_EQ(stats.primary_means[2], 3.0);
    // The unobserved lane: the group's population spread, and 1.28155 times it as the radius.
    EXPECT_DOUBLE_EQ(stats.primary_scales[2], std::sqrt(22.0 / 9.0));
    EXPECT_DOUBLE_EQ(stats.primary_interval_radii[2], 1.28155 * std::sqrt(22.0 / 9.0));
    double squares = 0.0;
    for (double value = 1.0; value <= 6.0; value += 1.0) squares += std::pow(value - 45.0 / 14.0, 2);
    EXPECT_NEAR(stats.primary_scales[0], std::sqrt(squares / 6.0), 1e-12);
    // Six observations: the largest absolute residual.
    EXPECT_NEAR(stats.primary_interval_radii[0], 6.0 - 45.0 / 14.0, 1e-12);
    // Timestamps 0 to 5 never fall on weekday 6.
    EXPECT_EQ(stats.weekly_primary[6], std::vector<double>(3, 0.0));
    EXPECT_EQ(stats.weekly_secondary[6], std::vector<double>(3, 0.0));
    // Secondary constant: deviations 0, scales at the floor, couplings 0.
    EXPECT_EQ(stats.secondary_scales, std::vector<double>(3, 1e-6));
    EXPECT_EQ(stats.cross_target_couplings, std::vector<double>(3, 0.0));
    EXPECT_TRUE(stats.primary_calendar_weights.empty());
    EXPECT_EQ(stats.mix_coefficients, std::vector<double>(3, 0.0));
}

TEST(MarketLaneStatistics, LanesWithoutPoolingSupportFail) {
    MarketPanelFrame frame = log_panel({{1, 2, 3}, {kNaN, kNaN, kNaN}}, {{}, {"nowhere"}});
    frame.validate();
    EXPECT_EQ(error_text([&] { market_lane_statistics(frame, market_working_arrays(frame)); }),
              invalid_frame("lane 'l1' has no observed primary values in any supplied hierarchy group"));
}

struct RadiusCase {
    std::vector<double> logs;
    double radius;
};

class MarketIntervalRadius : public testing::TestWithParam<RadiusCase> {};

TEST_P(MarketIntervalRadius, TakesTheFourFifthsOrderStatistic) {
    const MarketPanelFrame frame = log_panel({GetParam().logs}, {{}});
    const LaneStatistics stats = market_lane_statistics(frame, market_working_arrays(frame));
    EXPECT_NEAR(stats.primary_interval_radii[0], GetParam().radius, 1e-12);
}

std::vector<double> counting(std::size_t count) {
    std::vector<double> values(count);
    for (std::size_t index = 0; index < count; ++index) values[index] = static_cast<double>(index);
    return values;
}

INSTANTIATE_TEST_SUITE_P(Market, MarketIntervalRadius,
                         testing::Values(
                             // 5 values: the largest (|0 - 2| = 2).
                             RadiusCase{counting(5), 2.0},
                             // 9 values, mean 1: eight residuals of 1 and one of 8; the 8th smallest.
                             RadiusCase{{0, 0, 0, 0, 0, 0, 0, 0, 9}, 1.0},
                             // 20 values 0..19, mean 9.5: the 17th smallest of 0.5, 0.5, 1.5, ...
                             RadiusCase{counting(20), 8.5},
                             // All equal: the floor.
                             RadiusCase{{2, 2, 2, 2}, 1e-6}));

TEST(MarketLaneStatistics, CalendarMixAndCouplingEdges) {
    MarketPanelFrame frame = five_lane_frame(14);
    for (auto& row : frame.calendar) row = {1.0, row[0]};  // a constant column, then the weekend flag
    frame.mix = MarketMix(14, std::vector<std::vector<double>>(5, std::vector<double>{0.3, 9.0}));
    for (auto& row : *frame.mix) row[4][0] = 0.0;  // X-Y's first mix feature is always 0
    // B-A's secondary moves exactly with its log primary: coupling at the bound.
    for (std::size_t row = 0; row < 14; ++row) frame.secondary[row][1] = std::exp(2.0 * std::log(frame.primary[row][1]) - 5.0) - 1.0;
    frame.validate();
    const LaneStatistics stats = market_lane_statistics(frame, market_working_arrays(frame));
    ASSERT_EQ(stats.primary_calendar_weights.size(), 2U);
    EXPECT_EQ(stats.primary_calendar_weights[0], 0.0);
    EXPECT_EQ(stats.secondary_calendar_weights[0], 0.0);
    EXPECT_EQ(stats.mix_coefficients[4], 0.0);
    EXPECT_NE(stats.mix_coefficients[0], 0.0);
    EXPECT_NEAR(stats.cross_target_couplings[1], 0.02, 1e-15);
    for (const double coupling : stats.cross_target_couplings) EXPECT_LE(std::abs(coupling), 0.02);

    // Only one row with any observed lane: every primary calendar weight is 0.
    MarketPanelFrame single = log_panel({{1, kNaN, kNaN}}, {{"g"}});
    single.calendar = {{0.0}, {1.0}, {5.0}};
    const LaneStatistics sparse = market_lane_statistics(single, market_working_arrays(single));
    EXPECT_EQ(sparse.primary_calendar_weights, std::vector<double>{0.0});
}

TEST(MarketJointHeads, OneSampleOneEpochFromZeroWeights) {
    // T = 2, one lane observed at both rows: exactly one sample per epoch.
    MarketPanelFrame frame = log_panel({{1.0, 2.0}}, {{}});
    frame.secondary = {{0.0}, {1.0}};
    MarketStructureConfig config = quick_config();
    config.neural_epochs = 0;
    config.head_epochs = 1;
    const MarketStructureForecaster model = fitted(frame, config);
    ASSERT_TRUE(model.joint_heads.has_value());
    const double mean = model.primary_means[0];
    const double secondary_mean = model.secondary_means[0];
    EXPECT_DOUBLE_EQ(mean, 1.5);
    const std::vector<double> x{1.0, 1.0 - mean, 0.0, 0.0 - secondary_mean, 0.0, 0.0};
    const double local = config.local_strength;
    const double target = 2.0 - (config.graph_strength * 0.0 + local * (1.0 - mean) + model.weekly_primary[1][0] +
                                 mean + 0.0);
    const double rate = config.head_learning_rate;
    const double huber_gradient = std::clamp(0.0 - target, -config.huber_delta, config.huber_delta);
    ASSERT_EQ(model.joint_heads->primary_huber.size(), 6U);
    for (std::size_t position = 0; position < 6; ++position) {
        EXPECT_DOUBLE_EQ(model.joint_heads->primary_huber[position],
                         0.0 - rate * (huber_gradient * x[position] + 1e-5 * 1.0));
        for (std::size_t level = 0; level < 3; ++level) {
            const double q = config.quantile_levels[level];
            const double gradient = target < 0.0 ? 1.0 - q : -q;
            EXPECT_DOUBLE_EQ(model.joint_heads->primary_quantiles[level][position],
                             0.0 - rate * (gradient * x[position] + 1e-5));
        }
    }
    EXPECT_EQ(model.joint_heads->primary_quantiles.size(), 3U);
    EXPECT_EQ(model.joint_heads->secondary_quantiles.size(), 3U);
}

// A neighbour whose primary was not observed sits at its mean: its history holds 0.0 there, which
// would otherwise count as a deviation of minus its mean.
TEST(MarketUnobservedNeighbours, ContributeNothingToThePrimarySignal) {
    const std::vector<std::string> ids{"a", "b"};
    const RelationshipLists lists{{{"a", "b", 1.0, {}, {MarketRelationshipKind::SharedOrigin}}}, {}};
    const RelationshipSignal signal(lists, ids);
    const std::vector<double> primary{1.5, 0.0};  // b not observed
    const std::vector<double> secondary{0.4, 0.9};
    const std::vector<double> primary_means{1.0, 2.0};
    const std::vector<double> secondary_means{0.5, 0.5};
    const std::vector<bool> observed{true, false};
    const HeadFeatureInputs inputs{primary, secondary, primary_means, secondary_means, signal, &observed};
    const std::vector<double> calendar{0.25};
    const std::vector<double> mix{0.7, 0.8};
    const std::vector<double> row = joint_head_feature_row(inputs, 0, 3, calendar, mix, EmbeddingRows{{2.0F}, {3.0F}});
    // The secondary target is never missing: b's secondary deviation counts.
    EXPECT_EQ(row, (std::vector<double>{1.0, 1.5 - 1.0, 0.0, 0.4 - 0.5, (0.9 - 0.5) * (1.0 * 1.0), 0.7, 0.25, 2.0}));

    MarketPanelFrame frame = log_panel({{1.5, 1.5}, {2.0, kNaN}}, {{}, {"g"}});
    frame.lane_ids = ids;
    const MarketWorkingArrays arrays = market_working_arrays(frame);
    const std::vector<double> scales{0.5, 0.5};
    const Rows weekly(7, std::vector<double>{0.0, 0.0});
    const std::vector<double> no_weights;
    const std::vector<double> mix_coefficients{0.0, 0.0};
    const ShiftCalibrationInputs calibration{0.5, frame, arrays.primary, arrays.observed, primary_means, scales,
                                             weekly, no_weights, mix_coefficients, lists};
    // Row 1: b unobserved, so the signal is 0 and the residual 1.5 − 1.0.
    const EvidenceTriple evidence = shift_evidence(calibration, signal, 0, 1);
    EXPECT_EQ(evidence, (EvidenceTriple{0.0, 1.0, 0.0}));
    // Row 0: b observed at 2.0, its mean.
    EXPECT_EQ(shift_evidence(calibration, signal, 0, 0), (EvidenceTriple{0.0, 1.0, 0.0}));
}

TEST(MarketJointHeads, NeedAnObservedOneStepTarget) {
    const MarketPanelFrame frame =
        log_panel({{1, kNaN, 1, kNaN, 1, kNaN}, {kNaN, 2, kNaN, 2, kNaN, 2}}, {{}, {}});
    EXPECT_EQ(error_text([&] { fitted(frame); }),
              invalid_frame("market joint heads require at least one observed one-step training target"));
}

TEST(MarketFit, FittedStateShapes) {
    MarketPanelFrame frame = five_lane_frame();
    frame.mix = MarketMix(28, std::vector<std::vector<double>>(5, std::vector<double>{0.25}));
    const MarketStructureForecaster model = fitted(frame);
    EXPECT_EQ(model.lane_ids, frame.lane_ids);
    EXPECT_EQ(model.relationships.size(), 5U);
    EXPECT_EQ(model.calendar_width, 1U);
    EXPECT_EQ(model.last_calendar, frame.calendar.back());
    ASSERT_TRUE(model.last_mix.has_value());
    EXPECT_EQ(*model.last_mix, std::vector<double>(5, 0.25));
    ASSERT_EQ(model.neural_embeddings.size(), 5U);
    EXPECT_EQ(model.neural_embeddings[0].size(), 4U);  // the encoder's width
    EXPECT_EQ(model.joint_heads->primary_huber.size(), 6U + 1U + 4U);
    EXPECT_EQ(model.weekly_primary.size(), 7U);
    EXPECT_EQ(model.interval_calibration_multiplier, 1.0);
    EXPECT_FALSE(model.expert_shift_calibration.has_value());
    EXPECT_NO_THROW(model.check_state());
}

TEST(MarketFit, NeuralKernelOffOrWithoutEdges) {
    MarketStructureConfig off = quick_config();
    off.neural_epochs = 0;
    const MarketStructureForecaster model = fitted(five_lane_frame(), off);
    EXPECT_TRUE(model.neural_embeddings.empty());
    for (const auto& list : model.relationships) {
        for (const auto& relationship : list) {
            EXPECT_EQ(std::count(relationship.kinds.begin(), relationship.kinds.end(), MarketRelationshipKind::NeuralKernel), 0);
        }
    }
    // One lane: no edge, so the standardised features (all 0) are the embedding.
    const MarketStructureForecaster single = fitted(log_panel({{1, 2, 1.5, 1.2, 1.8}}, {{}}));
    ASSERT_EQ(single.neural_embeddings.size(), 1U);
    EXPECT_EQ(single.neural_embeddings[0], std::vector<float>(6, 0.0F));
    EXPECT_EQ(single.joint_heads->primary_huber.size(), 12U);
}

TEST(MarketFit, LaneFeaturesAreStandardisedPerColumn) {
    const MarketPanelFrame frame = five_lane_frame();
    const std::vector<double> primary{1.0, 2.0, 3.0, 4.0, 5.0};
    const std::vector<double> secondary(5, 7.0);
    const EmbeddingRows rows = market_lane_features(frame, primary, secondary);
    ASSERT_EQ(rows.size(), 5U);
    for (std::size_t column = 0; column < 6; ++column) {
        double sum = 0.0;
        double squares = 0.0;
        for (const auto& row : rows) {
            sum += row[column];
            squares += static_cast<double>(row[column]) * row[column];
        }
        EXPECT_NEAR(sum, 0.0, 1e-5);
        // A column equal for every lane (the secondary means) becomes all zeros.
        EXPECT_NEAR(squares / 5.0, column == 5 ? 0.0 : 1.0, 1e-5);
    }
}

struct LabelCase {
    std::string name;
    std::vector<ExpertEventLabel> labels;
    bool market;
    bool local_or_mix;
    bool no_shift;
};

class MarketShiftCalibration : public testing::TestWithParam<LabelCase> {};

TEST_P(MarketShiftCalibration, KindsNeedTwoLabelsAndTheCalibrationTwoKinds) {
    MarketPanelFrame frame = five_lane_frame();
    frame.expert_labels = GetParam().labels;
    const MarketStructureForecaster model = fitted(frame);
    const auto& calibration = model.expert_shift_calibration;
    const bool present = GetParam().market || GetParam().local_or_mix || GetParam().no_shift;
    ASSERT_EQ(calibration.has_value(), present);
    if (!present) return;
    EXPECT_EQ(calibration->market.has_value(), GetParam().market);
    EXPECT_EQ(calibration->local_or_mix.has_value(), GetParam().local_or_mix);
    EXPECT_EQ(calibration->no_shift.has_value(), GetParam().no_shift);
    for (const auto* entry : {&calibration->market, &calibration->local_or_mix, &calibration->no_shift}) {
        if (entry->has_value()) {
            EXPECT_EQ((**entry)[2], 0.0);  // no mix
        }
    }
}

constexpr auto kMarket = ExpertShiftKind::Market;
constexpr auto kLocal = ExpertShiftKind::LocalOrMix;
constexpr auto kNone = ExpertShiftKind::NoShift;

INSTANTIATE_TEST_SUITE_P(
    Market, MarketShiftCalibration,
    testing::Values(LabelCase{"NoLabels", {}, false, false, false},
                    LabelCase{"OneKindWithTwo",
                              {{"A-B", 5, kMarket, "v"}, {"B-A", 6, kMarket, "v"}, {"A-B", 7, kNone, "v"}},
                              false, false, false},
                    LabelCase{"TwoKinds",
                              {{"A-B", 5, kMarket, "v"},
                               {"B-A", 6, kMarket, "v"},
                               {"A-B", 7, kLocal, "v"},
                               {"A-B", 7, kLocal, "v"}},
                              true, true, false},
                    // A-C is not observed at rows 3 and 8: those labels are skipped.
                    LabelCase{"UnobservedPointSkipped",
                              {{"A-B", 5, kMarket, "v"},
                               {"A-C", 3, kMarket, "v"},
                               {"A-B", 7, kLocal, "v"},
                               {"D-B", 9, kLocal, "v"},
                               {"A-C", 8, kNone, "v"},
                               {"B-A", 1, kNone, "v"},
                               {"B-A", 2, kNone, "v"}},
                              false, true, true}),
    [](const auto& info) { return info.param.name; });

TEST(MarketIntervalCalibration, ShortPanelsKeepOne) {
    // n = 3: w = 1 and 2w + 1 = 3, so no refit at all.
    MarketPanelFrame tiny = log_panel({{1, 2, 3}}, {{}});
    EXPECT_EQ(MarketStructureForecaster::calibrate_intervals(tiny, quick_config()), 1.0);
    // One lane, n = 10, horizon 2: cutoffs 4, 6 and 8 give at most 6 scores, below 8.
    MarketPanelFrame one = log_panel({{1, 2, 3, 2, 1, 2, 3, 2, 1, 2}}, {{}});
    one.horizon = 2;
    EXPECT_EQ(MarketStructureForecaster::calibrate_intervals(one, quick_config()), 1.0);
    // Enough scores: never below 1.
    MarketStructureConfig config = quick_config();
    config.neural_epochs = 0;
    EXPECT_GE(MarketStructureForecaster::calibrate_intervals(five_lane_frame(40, 0, 3), config), 1.0);
}

TEST(MarketFit, FailedRefitLeavesThePreviousModel) {
    MarketStructureConfig config = quick_config();
    config.calibrate_intervals = true;
    MarketStructureForecaster model = fitted(five_lane_frame(), config);
    const MarketStructureForecaster before = model;
    // X-Y is observed only in the rows the calibration holds out and has no group: the refit on
    // the shortened panel fails validation, and the whole fit with it.
    MarketPanelFrame frame = five_lane_frame();
    for (std::size_t row = 0; row < 27; ++row) frame.primary[row][4] = kNaN;
    EXPECT_EQ(error_text([&] { model.fit(frame); }),
              invalid_frame("lane 'X-Y' has no observed primary values and no hierarchy group for partial pooling"));
    EXPECT_EQ(model, before);
}

// The joint heads check for an interrupt every epoch, the relationships every lane, and the
// calibration refits through their own fits; a stopped fit leaves the model as it was.
TEST(MarketFit, InterruptedFitsLeaveThePreviousModel) {
    MarketStructureConfig config = quick_config();
    config.neural_epochs = 0;
    config.head_epochs = 40;
    config.calibrate_intervals = true;
    const MarketPanelFrame frame = five_lane_frame(35, 3, 3);
    MarketStructureForecaster counted = MarketStructureForecaster::create(config);
    const std::size_t checks = geo_st_test::InterruptProbe::run([&] { counted.fit(frame); });
    // 40 epochs of the heads in the fit and in each calibration refit.
    EXPECT_GE(checks, 4u * 40u);
    MarketStructureForecaster model = fitted(five_lane_frame(), config);
    const MarketStructureForecaster before = model;
    for (const std::size_t stop : {std::size_t{1}, checks / 2, checks}) {
        EXPECT_THROW(geo_st_test::InterruptProbe::run([&] { model.fit(frame); }, stop), base::Interrupted);
        EXPECT_EQ(model, before);
    }
}

// A learning rate so large that the heads diverge gives a fit that could never forecast: it fails
// instead of reporting success, and the model keeps its previous fit.
TEST(MarketFit, NonFiniteHeadsFailTheFit) {
    MarketStructureForecaster model = fitted(five_lane_frame());
    const MarketStructureForecaster before = model;
    model.config.head_learning_rate = 1e308;
    EXPECT_EQ(error_text([&] { model.fit(five_lane_frame(30)); }),
              invalid_frame("fit produced non-finite coefficients"));
    model.config.head_learning_rate = before.config.head_learning_rate;
    EXPECT_EQ(model, before);
}

TEST(MarketFit, SameModelOnOneAndEightWorkers) {
    MarketStructureConfig config = quick_config();
    config.calibrate_intervals = true;
    const MarketPanelFrame frame = five_lane_frame(35, 3, 3);
    MarketStructureForecaster one;
    MarketStructureForecaster eight;
    base::WorkerPool(1).run([&] { one = fitted(frame, config); });
    base::WorkerPool(8).run([&] { eight = fitted(frame, config); });
    EXPECT_EQ(one.to_json(), eight.to_json());
}

}  // namespace
}  // namespace ferrolinde::geo_st
