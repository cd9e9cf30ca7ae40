/*
 * Checks how build_market_relationships turns a panel frame of lanes and a row-by-lane residual
 * matrix into one relationship list per source lane, in the frame's lane order. graph_frame fills
 * only the lane ids, endpoint ids, coordinates and day-count timestamps that the graph reads.
 * residual_columns transposes lane-major test columns into the row-major values and observed flags
 * that the builder takes. The tests pin down endpoint and geographic scoring, tie order by id,
 * expert priors, the top_k cut with renormalised weights, the residual-correlation floor, weekday
 * weights, the neighbour signal and identical output across worker counts.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/parallel.hpp"
#include "geo_st/geo_st_test_helpers.hpp"
#include "geo_st/market/market_relationships.hpp"

namespace ferrolinde::geo_st {
namespace {

using geo_st_test::error_text;
using geo_st_test::invalid_frame;
using Kind = MarketRelationshipKind;
using Kinds = std::vector<MarketRelationshipKind>;

// One lane as the tests write it. graph_frame copies each field into parallel frame vectors in
// list order, so spec i is index i of every result list.
struct LaneSpec {
    std::string id;
    std::string origin;
    std::string destination;
    // Two points, one per lane end, as the distance test reads them: {0, 0, 0, 0} against {2, 0,
    // 2, 0} moves both ends by (2, 0).
    geo_core::LaneCoordinateRow coordinates;
};

// A frame holding only what the graph reads, with `rows` daily timestamps from 0.
MarketPanelFrame graph_frame(const std::vector<LaneSpec>& lanes, std::size_t rows = 10) {
    MarketPanelFrame frame;
    for (const auto& lane : lanes) {
        frame.lane_ids.push_back(lane.id);
        frame.origin_ids.push_back(lane.origin);
        frame.destination_ids.push_back(lane.destination);
        frame.coordinates.push_back(lane.coordinates);
    }
    // Timestamps 0, 1, 2, … are day counts. market_weekday maps day 0 to weekday 0, so row r falls
    // on weekday r mod 7.
    for (std::size_t row = 0; row < rows; ++row) frame.timestamps.push_back(static_cast<std::int64_t>(row));
    return frame;
}

// Residual columns as given, every entry observed.
struct Residuals {
    Rows values;
    ObservedRows observed;
};

// Each inner vector is one lane's column over time. There must be at least one column and all must
// have the same length, since the row count is taken from the first.
Residuals residual_columns(const std::vector<std::vector<double>>& columns) {
    Residuals out;
    const std::size_t rows = columns.front().size();
    out.values.assign(rows, std::vector<double>(columns.size()));
    out.observed.assign(rows, std::vector<bool>(columns.size(), true));
    for (std::size_t lane = 0; lane < columns.size(); ++lane) {
        // Transpose: columns[lane][row] becomes values[row][lane], the layout that the builder and
        // lane_residual_correlation index into.
        for (std::size_t row = 0; row < rows; ++row) out.values[row][lane] = columns[lane][row];
    }
    return out;
}

// All-zero residuals have no variance, so no residual-correlation kind is added and, as the first
// test checks, every weekday weight comes out 0.5.
Residuals zero_residuals(std::size_t lanes, std::size_t rows = 10) {
    return residual_columns(std::vector<std::vector<double>>(lanes, std::vector<double>(rows, 0.0)));
}

// Coordinate rows far enough apart that no pair gains the geographic kind: kFar0 against kFar1
// moves both ends by (30, 40), a distance of sqrt(0.5 · (2500 + 2500)) = 50.
constexpr geo_core::LaneCoordinateRow kFar0{0.0, 0.0, 100.0, 0.0};
constexpr geo_core::LaneCoordinateRow kFar1{30.0, 40.0, 130.0, 40.0};
constexpr geo_core::LaneCoordinateRow kFar2{-60.0, 80.0, 40.0, 80.0};
constexpr geo_core::LaneCoordinateRow kFar3{200.0, 200.0, 300.0, 200.0};

TEST(MarketRelationships, EndpointKindsAndScores) {
    // a: A→B; same endpoints; reverse; shared origin only; shared destination only; unrelated.
    const MarketPanelFrame frame = graph_frame({{"a", "A", "B", kFar0},
                                                {"same", "A", "B", kFar1},
                                                {"rev", "B", "A", kFar2},
                                                {"orig", "A", "C", kFar3},
                                                {"dest", "D", "B", {500, 0, 600, 0}},
                                                {"none", "E", "F", {0.0, 0.0, 100.0, 0.0}}});
    const Residuals r = zero_residuals(6);
    // 0.10 is the correlation floor and 8 the list cap, the two settings the later tests vary;
    // nullptr passes no embeddings.
    const auto lists = build_market_relationships(frame, r.values, r.observed, 0.10, 8, nullptr);
    ASSERT_EQ(lists.size(), 6U);
    const auto& a = lists[0];
    // Four neighbours, because "none" shares no endpoint with "a" and is left out.
    ASSERT_EQ(a.size(), 4U);
    // Scores 0.7, 0.45, 0.35, 0.35; the two 0.35 ties ordered by id ("dest" < "orig").
    EXPECT_EQ(a[0].target_lane_id, "same");
    EXPECT_EQ(a[0].kinds, (Kinds{Kind::SharedOrigin, Kind::SharedDestination}));
    EXPECT_EQ(a[1].target_lane_id, "rev");
    EXPECT_EQ(a[1].kinds, (Kinds{Kind::ReverseLane}));
    EXPECT_EQ(a[2].target_lane_id, "dest");
    EXPECT_EQ(a[3].target_lane_id, "orig");
    // Weights are the scores divided by their sum: 0.7 / 1.85 ≈ 0.378 for "same" and 0.45 / 1.85 ≈
    // 0.243 for "rev".
    const double total = 0.7 + 0.45 + 0.35 + 0.35;
    EXPECT_DOUBLE_EQ(a[0].weight, 0.7 / total);
    EXPECT_DOUBLE_EQ(a[1].weight, 0.45 / total);
    for (const auto& relationship : a) {
        EXPECT_EQ(relationship.source_lane_id, "a");
        // No shared observed variation: every weekday weight is 0.5 + 0.5 · 0.
        EXPECT_EQ(relationship.periodic_weights, std::vector<double>(7, 0.5));
    }
    // Identical coordinates would add the geographic 0.2, but "none" shares no endpoint: no relation.
    EXPECT_TRUE(lists[5].empty());
}

TEST(MarketRelationships, GeographicDistanceIsTheRootMeanSquareDisplacement) {
    // Displacements (0, 0) and (2, 0) at both ends: d = sqrt(0.5 · (4 + 4)) = 2, not geographic;
    // a displacement of 1 at one end: d = sqrt(0.5) and the contribution 0.2 / (d + 1).
    const MarketPanelFrame frame = graph_frame({{"a", "A", "B", {0, 0, 0, 0}},
                                                {"two", "A", "Q", {2, 0, 2, 0}},
                                                {"near", "A", "R", {1, 0, 0, 0}},
                                                {"same", "A", "S", {0, 0, 0, 0}}});
    const Residuals r = zero_residuals(4);
    const auto a = build_market_relationships(frame, r.values, r.observed, 0.10, 8, nullptr)[0];
    ASSERT_EQ(a.size(), 3U);
    EXPECT_EQ(a[0].target_lane_id, "same");
    EXPECT_EQ(a[0].kinds, (Kinds{Kind::SharedOrigin, Kind::Geographic}));
    EXPECT_EQ(a[1].target_lane_id, "near");
    EXPECT_EQ(a[2].target_lane_id, "two");
    EXPECT_EQ(a[2].kinds, (Kinds{Kind::SharedOrigin}));
    // near scores 0.35 + 0.2 / 1.707 ≈ 0.467. That lies between same's 0.35 + 0.2 = 0.55 and two's
    // bare 0.35, which fixes the order checked above; near's weight is 0.467 / 1.367 ≈ 0.342.
    const double near = 0.35 + 0.2 / (std::sqrt(0.5) + 1.0);
    const double total = (0.35 + 0.2) + near + 0.35;
    EXPECT_DOUBLE_EQ(a[1].weight, near / total);
}

TEST(MarketRelationships, ExpertPriorsForbidOrAddRelationships) {
    const MarketPanelFrame base = graph_frame(
        {{"a", "A", "B", kFar0}, {"b", "A", "C", kFar1}, {"c", "Q", "R", kFar2}, {"d", "S", "T", kFar3}});
    // A mutable copy, so each block below can swap in its own expert priors over the same lanes.
    MarketPanelFrame frame = base;
    // a forbids b although they share an origin; a allows c with weight 0 (score 0.01); a later
    // prior for the same pair replaces the earlier one.
    frame.expert_priors = {{"v", "a", "b", false, 1.0}, {"v", "a", "c", true, 5.0}, {"v", "a", "c", true, 0.0}};
    const Residuals r = zero_residuals(4);
    const auto lists = build_market_relationships(frame, r.values, r.observed, 0.10, 8, nullptr);
    ASSERT_EQ(lists[0].size(), 1U);
    EXPECT_EQ(lists[0][0].target_lane_id, "c");
    EXPECT_EQ(lists[0][0].kinds, (Kinds{Kind::Expert}));
    // The lone survivor takes the whole normalised weight: 0.01 / 0.01 = 1.
    EXPECT_EQ(lists[0][0].weight, 1.0);
    // Priors are directed: b still relates to a.
    ASSERT_EQ(lists[1].size(), 1U);
    EXPECT_EQ(lists[1][0].target_lane_id, "a");
    // "c" shares no endpoint with any lane, and the a→c prior adds only to a's list.
    EXPECT_TRUE(lists[2].empty());

    // The error names which end of the prior is unknown. Each case keeps the other end a valid
    // lane id, so only one rule can fail.
    frame.expert_priors = {{"v", "zz", "a", true, 1.0}};
    EXPECT_EQ(error_text([&] { build_market_relationships(frame, r.values, r.observed, 0.1, 8, nullptr); }),
              invalid_frame("unknown expert source"));
    frame.expert_priors = {{"v", "a", "zz", true, 1.0}};
    EXPECT_EQ(error_text([&] { build_market_relationships(frame, r.values, r.observed, 0.1, 8, nullptr); }),
              invalid_frame("unknown expert target"));
}

TEST(MarketRelationships, TopKKeepsTheBestAndRenormalises) {
    // Four lanes share a's origin (0.35 each); with top_k 2 the greater ids drop out.
    const MarketPanelFrame frame = graph_frame({{"a", "A", "B", kFar0},
                                                {"e", "A", "C", kFar1},
                                                {"d", "A", "D", kFar2},
                                                {"c", "A", "E", kFar3},
                                                {"b", "A", "F", {-500, 0, -400, 0}}});
    const Residuals r = zero_residuals(5);
    const auto a = build_market_relationships(frame, r.values, r.observed, 0.10, 2, nullptr)[0];
    ASSERT_EQ(a.size(), 2U);
    EXPECT_EQ(a[0].target_lane_id, "b");
    EXPECT_EQ(a[1].target_lane_id, "c");
    // The kept scores are renormalised among themselves: 0.35 / (0.35 + 0.35) = 0.5.
    EXPECT_EQ(a[0].weight, 0.5);
}

TEST(MarketRelationships, ResidualCorrelationKindAndFloor) {
    const std::vector<double> x{0.1, -0.2, 0.3, 0.0, -0.1, 0.2, -0.3, 0.15, 0.05, -0.05};
    std::vector<double> y(x.size());
    // A doubled series plus noise of at most 0.01 keeps the correlation near 1, as checked below.
    for (std::size_t row = 0; row < x.size(); ++row) y[row] = 2.0 * x[row] + 0.01 * std::sin(7.0 * row);
    const MarketPanelFrame frame = graph_frame({{"a", "A", "B", kFar0}, {"b", "A", "C", kFar1}});
    const Residuals r = residual_columns({x, y});
    const double rho = lane_residual_correlation(r.values, r.observed, 0, 1);
    EXPECT_GT(rho, 0.99);
    const auto a = build_market_relationships(frame, r.values, r.observed, 0.10, 8, nullptr)[0];
    ASSERT_EQ(a.size(), 1U);
    EXPECT_EQ(a[0].kinds, (Kinds{Kind::SharedOrigin, Kind::ResidualCorrelation}));
    // Above the floor no correlation kind; at most two jointly observed rows give 0, found only
    // with a floor of 0 or below (and adding nothing).
    EXPECT_EQ(build_market_relationships(frame, r.values, r.observed, 1.5, 8, nullptr)[0][0].kinds,
              (Kinds{Kind::SharedOrigin}));
    Residuals sparse = r;
    // Lane 1 keeps only rows 0 and 1 observed, leaving two jointly observed pairs.
    for (std::size_t row = 2; row < sparse.observed.size(); ++row) sparse.observed[row][1] = false;
    EXPECT_EQ(lane_residual_correlation(sparse.values, sparse.observed, 0, 1), 0.0);
    EXPECT_EQ(build_market_relationships(frame, sparse.values, sparse.observed, 0.0, 8, nullptr)[0][0].kinds,
              (Kinds{Kind::SharedOrigin, Kind::ResidualCorrelation}));
    // A constant column has no variance: 0.
    const Residuals flat = residual_columns({x, std::vector<double>(x.size(), 0.4)});
    EXPECT_EQ(lane_residual_correlation(flat.values, flat.observed, 0, 1), 0.0);
}

TEST(MarketRelationships, PeriodicWeightsBlendWeekdayAndOverallCorrelation) {
    // 21 days: each weekday has three rows. On weekday 0 the two lanes move together exactly, on
    // the others against each other.
    std::vector<double> x(21);
    std::vector<double> y(21);
    for (std::size_t row = 0; row < 21; ++row) {
        x[row] = std::sin(1.3 * row) + 0.1 * row;
        y[row] = row % 7 == 0 ? x[row] : -x[row];
    }
    const Residuals r = residual_columns({x, y});
    const std::vector<std::int64_t> days = [] {
        std::vector<std::int64_t> out(21);
        for (std::size_t row = 0; row < 21; ++row) out[row] = static_cast<std::int64_t>(row);
        return out;
    }();
    // 0.4 is the overall correlation handed in by the caller, not one measured from these rows;
    // the weekday term gets 0.3 and the overall 0.7. Weekday 0 correlates at exactly 1, giving 0.5
    // + 0.5 · (0.3 + 0.28) = 0.79.
    const auto weights = relationship_periodic_weights(r.values, r.observed, days, 0, 1, 0.4);
    ASSERT_EQ(weights.size(), 7U);
    EXPECT_DOUBLE_EQ(weights[0], 0.5 + 0.5 * (0.3 * 1.0 + 0.7 * 0.4));
    // On the other weekdays the lanes move exactly against each other. The expected 0.5 + 0.5 ·
    // 0.28 = 0.64 shows that the negative weekday correlation adds nothing.
    for (std::size_t weekday = 1; weekday < 7; ++weekday) EXPECT_DOUBLE_EQ(weights[weekday], 0.5 + 0.5 * 0.7 * 0.4);
    // Fewer than three pairs on a weekday: the overall correlation alone.
    const auto short_weights = relationship_periodic_weights(r.values, r.observed,
                                                             std::span(days).first(14), 0, 1, 0.4);
    ASSERT_EQ(short_weights.size(), 7U);
    for (const double weight : short_weights) EXPECT_DOUBLE_EQ(weight, 0.5 + 0.5 * 0.4);
}

TEST(MarketRelationships, SignalSumsWeightedNeighbourDeviations) {
    const std::vector<std::string> ids{"a", "b", "c"};
    RelationshipLists lists(3);
    // Each entry holds source, target, weight, per-weekday factors and kinds. A factor list
    // shorter than seven leaves the missing weekdays at 1.0, as the weekday 1 case shows.
    lists[0] = {{"a", "b", 0.75, {1.0, 0.5, 1.0, 1.0, 1.0, 1.0, 1.0}, {Kind::SharedOrigin}},
                {"a", "c", 0.25, {0.9}, {Kind::SharedOrigin}},
                {"a", "zz", 1.0, {1.0}, {Kind::Expert}}};
    const std::vector<double> values{1.0, 3.0, 5.0};
    // Neighbour deviations are value minus mean: b gives 3 − 1 = 2 and c gives 5 − 1 = 4. The
    // source's own value is not used.
    const std::vector<double> means{0.0, 1.0, 1.0};
    // Weekday 1 (timestamp -6): b at 0.5 · 0.75; c's list has no weekday 1, so 1.0 · 0.25; the
    // unknown target adds nothing.
    EXPECT_DOUBLE_EQ(market_relationship_signal(0, values, means, lists, ids, -6), 2.0 * 0.375 + 4.0 * 0.25);
    // At timestamp 0 (weekday 0), b's factor is 1.0 and c's is 0.9: 1.5 + 0.9 = 2.4.
    EXPECT_DOUBLE_EQ(market_relationship_signal(0, values, means, lists, ids, 0), 2.0 * 0.75 + 4.0 * 0.9 * 0.25);
    // Lane 1 has an empty list and index 7 is past the three lists; both give 0.
    EXPECT_EQ(market_relationship_signal(1, values, means, lists, ids, 0), 0.0);
    EXPECT_EQ(market_relationship_signal(7, values, means, lists, ids, 0), 0.0);
    // With flags, an unobserved neighbour sits at its mean.
    const RelationshipSignal signal(lists, ids);
    const std::vector<bool> observed{true, false, true};
    // The unobserved b counts as deviation 0, leaving c's 4 · 0.9 · 0.25 = 0.9.
    EXPECT_DOUBLE_EQ(signal(0, values, means, 0, &observed), 4.0 * 0.9 * 0.25);
    // Weekdays wrap for negative days as a floor modulo: −1 is weekday 6 and −7 is weekday 0.
    EXPECT_EQ(market_weekday(-1), 6U);
    EXPECT_EQ(market_weekday(-7), 0U);
}

TEST(MarketRelationships, SameListsOnOneAndEightWorkers) {
    std::vector<LaneSpec> lanes;
    for (std::size_t lane = 0; lane < 40; ++lane) {
        const double l = static_cast<double>(lane);
        // 40 lanes spread over 5 origins and 7 destinations. Lane 0 shares its origin with lanes
        // 5, 10, …, 35 and its destination with lanes 7, 14, …, 35, which gives eleven candidates,
        // more than the cap of 8 checked at the end.
        lanes.push_back({"l" + std::to_string(lane), "o" + std::to_string(lane % 5), "d" + std::to_string(lane % 7),
                         {l * 0.1, 0.0, l * 0.1 + 1.0, 0.5}});
    }
    const MarketPanelFrame frame = graph_frame(lanes, 30);
    std::vector<std::vector<double>> columns(40, std::vector<double>(30));
    for (std::size_t lane = 0; lane < 40; ++lane) {
        for (std::size_t row = 0; row < 30; ++row) columns[lane][row] = std::sin(0.3 * row * (1 + lane % 4) + lane);
    }
    Residuals r = residual_columns(columns);
    // Row 3 of lane 5 is unobserved, so correlations involving lane 5 use 29 jointly observed
    // rows.
    r.observed[3][5] = false;
    const EmbeddingRows embeddings = [] {
        EmbeddingRows rows(40);
        for (std::size_t lane = 0; lane < 40; ++lane) {
            rows[lane] = {static_cast<float>(std::cos(lane)), static_cast<float>(std::sin(lane)), 0.5F};
        }
        return rows;
    }();
    RelationshipLists one;
    RelationshipLists eight;
    // The same call inside pools of one and of eight workers must give equal lists, so the result
    // must not depend on how the work is split.
    base::WorkerPool(1).run([&] { one = build_market_relationships(frame, r.values, r.observed, 0.0, 8, &embeddings); });
    base::WorkerPool(8).run([&] { eight = build_market_relationships(frame, r.values, r.observed, 0.0, 8, &embeddings); });
    EXPECT_EQ(one, eight);
    EXPECT_EQ(one[0].size(), 8U);
}

}  // namespace
}  // namespace ferrolinde::geo_st
