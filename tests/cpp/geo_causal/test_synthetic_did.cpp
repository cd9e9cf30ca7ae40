/*
 * Checks the synthetic difference-in-differences estimate and its placebo runs: a hand-worked
 * estimate on the three-unit helper panel, control weighting, the order of input errors, text
 * comparison of time labels, warning merging, explicit treated lists, the SyntheticDIDEstimator's
 * fit state, placebos that leave the treated units out and are seeded per index, placebo unit
 * drawing by hashed keys, and the indented JSON form. The estimate helper builds a panel and runs
 * on cpu with seed 0 and treated units taken from the rows' flags.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "accelerator/backend.hpp"
#include "base/parallel.hpp"
#include "geo_causal/estimate_core.hpp"
#include "geo_causal/geo_causal_test_helpers.hpp"
#include "geo_causal/placebo_draw.hpp"
#include "geo_causal/spillover.hpp"
#include "geo_causal/synthetic_did.hpp"
#include "interrupt_probe.hpp"

namespace ferrolinde::geo_causal {
namespace {

using testing::error_of;
using testing::row;
using testing::small_panel_rows;

// Pins the backend to cpu for the affine operation.
accelerator::BackendSelection cpu() {
    return accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::Affine);
}

SyntheticDIDSummary estimate(const std::vector<GeoCausalRow>& rows, std::string intervention,
                             std::vector<GeoCausalWeight> weights = {}) {
    // Seed 0, treated units from the rows' flags and no extra warnings.
    return estimate_synthetic_did(GeoCausalPanel(rows, std::move(weights)), {std::move(intervention), 0}, std::nullopt,
                                  {}, cpu());
}

TEST(SyntheticDid, MatchesTheHandComputedEstimate) {
    const SyntheticDIDSummary summary = estimate(small_panel_rows(), "3");
    // A's pre values are 0 and 1 away from T's and B's 20 and 19 away, so the gaps are 0.5 and
    // 19.5; each raw weight is 1 / (gap + 1e-6), then normalised to sum to 1.
    const double raw_a = 1.0 / (0.5 + 1e-6);
    const double raw_b = 1.0 / (19.5 + 1e-6);
    const double weight_a = raw_a / (raw_a + raw_b);
    const double weight_b = raw_b / (raw_a + raw_b);
    // T's pre and post means are (10 + 11) / 2 and (20 + 21) / 2; A's are 11 and 14, B's 30 and
    // 31.
    EXPECT_DOUBLE_EQ(summary.pre_treated_mean, 10.5);
    EXPECT_DOUBLE_EQ(summary.treated_post_mean, 20.5);
    EXPECT_NEAR(summary.pre_synthetic_mean, weight_a * 11.0 + weight_b * 30.0, 1e-12);
    EXPECT_NEAR(summary.synthetic_post_mean, weight_a * 14.0 + weight_b * 31.0, 1e-12);
    // The effect is T's change of 10 minus the weighted change of the synthetic control.
    EXPECT_NEAR(summary.effect, (20.5 - 10.5) - (summary.synthetic_post_mean - summary.pre_synthetic_mean), 1e-12);
    ASSERT_EQ(summary.unit_weights.size(), 2u);
    EXPECT_NEAR(summary.unit_weights.at("A"), weight_a, 1e-15);
    EXPECT_NEAR(summary.unit_weights.at("B"), weight_b, 1e-15);
    // The two pre periods share equal time weight.
    EXPECT_EQ(summary.time_weights, (std::map<std::string, double>{{"1", 0.5}, {"2", 0.5}}));
    EXPECT_TRUE(summary.placebo_estimates.empty());
    EXPECT_TRUE(summary.warnings.empty());
    ASSERT_EQ(summary.assumptions.size(), 4u);
    EXPECT_EQ(summary.assumptions[3], "reported effects are causal panel estimates, not forecasts or prediction accuracy claims");
}

TEST(SyntheticDid, OneControlGetsTheWholeWeightAndAnExactMatchDominates) {
    const SyntheticDIDSummary two = estimate({row("T", "1", 4.0, true), row("T", "2", 9.0), row("C", "1", 1.0), row("C", "1", 2.0),
                                              row("C", "2", 5.0)},
                                             "2");
    // With one control, C gets weight 1 whatever its gap.
    EXPECT_EQ(two.unit_weights, (std::map<std::string, double>{{"C", 1.0}}));
    EXPECT_DOUBLE_EQ(two.pre_synthetic_mean, 1.5);  // duplicate rows are averaged together
    // T changes by 9 - 4 = 5 and C by 5 - 1.5 = 3.5, so the effect is 1.5.
    EXPECT_DOUBLE_EQ(two.effect, (9.0 - 4.0) - (5.0 - 1.5));

    const SyntheticDIDSummary exact = estimate({row("T", "1", 4.0, true), row("T", "2", 9.0), row("C", "1", 4.0),
                                                row("C", "2", 5.0), row("D", "1", 5.0), row("D", "2", 5.0)},
                                               "2");
    // C matches T's pre value exactly, so its raw weight 1 / 1e-6 dwarfs D's 1 / (1 + 1e-6),
    // giving C about 0.999999.
    EXPECT_GT(exact.unit_weights.at("C"), 0.999998);
}

// A row set, an intervention label and the first error it must raise.
struct EstimateErrorCase {
    const char* name;
    std::vector<GeoCausalRow> rows;
    const char* intervention;
    const char* message;
};

std::vector<EstimateErrorCase> estimate_error_cases() {
    const auto base = small_panel_rows();
    std::vector<GeoCausalRow> untreated = base;
    for (auto& r : untreated) r.treated = false;
    std::vector<GeoCausalRow> all_treated = base;
    for (auto& r : all_treated) r.treated = true;
    std::vector<GeoCausalRow> late_control = base;
    late_control.push_back(row("Z", "4", 1.0));
    std::vector<GeoCausalRow> late_treated = {row("T", "3", 1.0, true), row("A", "1", 1.0), row("A", "3", 1.0)};
    // The order shown: the empty label first; untreated rows with "9" fail on treated units
    // although "9" also sorts after every label; then controls; then an empty pre ("1") or post
    // ("5") side; then units lacking pre rows, Z as a control and T as a treated unit seen only at
    // time 3.
    return {
        {"empty_intervention", untreated, "", "intervention_time must be provided"},
        {"no_treated_before_periods", untreated, "9", "at least one treated unit is required"},
        {"no_control", all_treated, "3", "at least one control unit is required"},
        {"intervention_at_first_label", base, "1", "synthetic DID requires non-empty pre and post periods"},
        {"intervention_after_every_label", base, "5", "synthetic DID requires non-empty pre and post periods"},
        {"control_without_pre_rows", late_control, "3", "panel is missing required unit/time observations"},
        {"treated_without_pre_rows", late_treated, "3", "panel is missing required unit/time observations"},
    };
}

class SyntheticDidErrors : public ::testing::TestWithParam<EstimateErrorCase> {};

TEST_P(SyntheticDidErrors, StopAtTheFirstFailingStep) {
    const auto& c = GetParam();
    // Each case runs through the cpu helper with seed 0.
    EXPECT_EQ(error_of([&] { estimate(c.rows, c.intervention); }), c.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, SyntheticDidErrors, ::testing::ValuesIn(estimate_error_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SyntheticDid, TimeLabelsCompareAsTextsAndUnevenLengthsAreWarned) {
    const std::vector<GeoCausalRow> rows = {row("T", "2024-09-30", 1.0, true), row("T", "2024-9-30", 5.0),
                                            row("C", "2024-09-30", 2.0), row("C", "2024-9-30", 2.0)};
    const SyntheticDIDSummary summary = estimate(rows, "2024-10-01");
    // As text "2024-09-30" sorts before "2024-10-01" and "2024-9-30" after it, so only the former
    // is pre-period.
    EXPECT_EQ(summary.time_weights, (std::map<std::string, double>{{"2024-09-30", 1.0}}));
    EXPECT_DOUBLE_EQ(summary.treated_post_mean, 5.0);  // 2024-9-30 is post-period
    // The labels have 10 and 9 characters, which raises the length warning.
    EXPECT_EQ(summary.warnings, (std::vector<std::string>{std::string(kTimeLabelLengthWarning)}));
}

TEST(SyntheticDid, AdjacencyWarningIsListedOnce) {
    // The zero-weight link A -> T joins a control to the treated unit and adds the adjacency
    // warning.
    const GeoCausalPanel panel(small_panel_rows(), {{"A", "T", 0.0}});
    const std::vector<std::string> extra{"zeta", std::string(kAdjacencyWarning), "alpha"};
    const SyntheticDIDSummary summary = estimate_synthetic_did(panel, {"3", 0}, std::nullopt, extra, cpu());
    // The extra warnings and the adjacency warning are merged into one sorted list with the repeat
    // dropped.
    EXPECT_EQ(summary.warnings, (std::vector<std::string>{"alpha", std::string(kAdjacencyWarning), "zeta"}));
}

TEST(SyntheticDid, AGivenTreatedListOverridesTheFlags) {
    const GeoCausalPanel panel(small_panel_rows(), {});
    const SyntheticDIDSummary summary =
        estimate_synthetic_did(panel, {"3", 0}, std::vector<std::string>{"A", "A", "nowhere"}, {}, cpu());
    // A becomes the only treated unit, its repeat and the unknown "nowhere" ignored, and T's flags
    // no longer count, so T and B are the controls.
    EXPECT_EQ(summary.unit_weights.size(), 2u);
    EXPECT_TRUE(summary.unit_weights.contains("T"));
    // A's pre mean is (10 + 12) / 2 = 11.
    EXPECT_DOUBLE_EQ(summary.pre_treated_mean, 11.0);
}

TEST(SyntheticDid, WeightedOutcomeMeanRunsTheAffineSum) {
    const std::vector<double> values{1.0, 2.0, 4.0};
    const std::vector<double> weights{0.5, 0.25, 0.25};
    // (0.5 * 1 + 0.25 * 2 + 0.25 * 4) / 2 = 1.0: the weighted sum is divided by the third
    // argument.
    EXPECT_DOUBLE_EQ(weighted_outcome_mean(values, weights, 2.0, cpu()), (0.5 + 0.5 + 1.0) / 2.0);
}

TEST(SyntheticDidEstimator, RefusesUseBeforeFitAndKeepsStateOnFailure) {
    // An unset backend resolves to cpu at construction.
    SyntheticDIDEstimator estimator({"3", 7}, std::nullopt);
    EXPECT_EQ(estimator.backend().requested, "cpu");
    EXPECT_EQ(estimator.backend().selected, "cpu");
    // Every read before a successful fit throws the same message.
    EXPECT_EQ(error_of([&] { estimator.summary(); }), "SyntheticDIDEstimator must be fit first");
    EXPECT_EQ(error_of([&] { estimator.summary_json(); }), "SyntheticDIDEstimator must be fit first");
    EXPECT_EQ(error_of([&] { estimator.placebo_estimates(1); }), "SyntheticDIDEstimator must be fit first");
    estimator.fit(GeoCausalPanel(small_panel_rows(), {}));
    const double effect = estimator.summary().effect;
    std::vector<GeoCausalRow> untreated = small_panel_rows();
    for (auto& r : untreated) r.treated = false;
    // A failed refit throws and leaves the earlier summary in place.
    EXPECT_EQ(error_of([&] { estimator.fit(GeoCausalPanel(untreated, {})); }), "at least one treated unit is required");
    EXPECT_EQ(estimator.summary().effect, effect);
}

TEST(SyntheticDidEstimator, UnknownBackendIsTheAcceleratorsMessage) {
    // The backend name is checked in the constructor, before any fit.
    EXPECT_EQ(error_of([] { SyntheticDIDEstimator({"3", 0}, "quantum"); }),
              "unknown compute backend quantum; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu");
}

TEST(SyntheticDidEstimator, PlaceboCheckHoldsForEveryCount) {
    SyntheticDIDEstimator estimator({"2", 0}, "cpu");
    estimator.fit(GeoCausalPanel({row("T", "1", 1.0, true), row("T", "2", 2.0), row("C", "1", 1.0), row("C", "2", 3.0)}, {}));
    // One control cannot outnumber one treated unit, so even a count of 0 is refused.
    EXPECT_EQ(error_of([&] { estimator.placebo_estimates(0); }),
              "placebo tests require treated units and more control units than treated units");
}

// Twelve units over eight periods; units 0 and 1 are treated with a large effect from period 4.
std::vector<GeoCausalRow> placebo_panel_rows(std::size_t units = 12, std::size_t periods = 8) {
    // A fixed seed makes the noise, and so every placebo value, repeatable; ids "u100" on and
    // labels "p10" on keep one length, so text order matches numeric order, and with 8 periods the
    // treated rows start at p14.
    std::mt19937_64 engine(42);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<GeoCausalRow> rows;
    for (std::size_t period = 0; period < periods; ++period) {
        for (std::size_t unit = 0; unit < units; ++unit) {
            const bool treated = unit < 2 && period >= periods / 2;
            const double level = 10.0 + static_cast<double>(unit);
            rows.push_back(row("u" + std::to_string(100 + unit), "p" + std::to_string(10 + period),
                               level + noise(engine) + (treated ? 50.0 : 0.0), treated));
        }
    }
    return rows;
}

TEST(SyntheticDidPlacebos, LeaveTheTreatedUnitsOutOfEveryPlacebo) {
    const std::vector<GeoCausalRow> rows = placebo_panel_rows();
    // Seed 5 with intervention p14, where u100 and u101 carry +50.
    SyntheticDIDEstimator estimator({"p14", 5}, "cpu");
    estimator.fit(GeoCausalPanel(rows, {}));
    const std::vector<double> placebos = estimator.placebo_estimates(3);
    // placebo_estimates also stores its result in the summary.
    EXPECT_EQ(estimator.summary().placebo_estimates, placebos);

    // The same placebo by hand: the panel without the treated units, the drawn group treated.
    std::vector<GeoCausalRow> controls_only;
    std::vector<std::string> pool;
    for (const auto& r : rows) {
        if (r.unit_id == "u100" || r.unit_id == "u101") continue;
        controls_only.push_back(r);
        controls_only.back().treated = false;
    }
    // The pool is the sorted ids of the ten remaining units.
    pool = GeoCausalPanel(controls_only, {}).unit_ids();
    for (std::uint64_t index = 0; index < 3; ++index) {
        // Placebo index i draws as many units as there are treated units, here 2, with seed 5 + i.
        const auto drawn = draw_placebo_units(pool, 2, 5 + index);
        const SyntheticDIDSummary direct =
            estimate_synthetic_did(GeoCausalPanel(controls_only, {}), {"p14", 0}, drawn, {}, cpu());
        EXPECT_EQ(placebos[index], direct.effect) << index;
        // Without the true effect leaking in, placebo effects stay small.
        EXPECT_LT(std::fabs(placebos[index]), 5.0);
    }
}

TEST(SyntheticDidPlacebos, SeedsShiftByIndexAndWrap) {
    const GeoCausalPanel panel(placebo_panel_rows(), {});
    const auto run = [&](std::uint64_t seed, std::uint64_t n) { return spatial_placebos({"p14", seed}, panel, n, "cpu"); };
    const auto from_9 = run(9, 3);
    // Placebo i uses seed + i, so seed 10's first run equals seed 9's second.
    EXPECT_EQ(run(10, 1).front(), from_9[1]);
    EXPECT_EQ(run(9, 3), from_9);
    const std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    const auto wrapped = run(last, 2);
    // The seed sum wraps modulo 2^64: index 1 from the largest seed uses seed 0.
    EXPECT_EQ(wrapped[0], run(last, 1)[0]);
    EXPECT_EQ(wrapped[1], run(0, 1)[0]);
}

TEST(SyntheticDidPlacebos, DoNotDependOnTheThreadCount) {
    // 40 units over 30 periods with 64 placebos, run once inside a one-thread pool and once inside
    // a four-thread pool; the two lists must match element by element.
    const GeoCausalPanel panel(placebo_panel_rows(40, 30), {});
    std::vector<double> one;
    std::vector<double> four;
    base::WorkerPool single(1);
    single.run([&] { one = spatial_placebos({"p25", 3}, panel, 64, std::nullopt); });
    base::WorkerPool several(4);
    several.run([&] { four = spatial_placebos({"p25", 3}, panel, 64, std::nullopt); });
    ASSERT_EQ(one.size(), 64u);
    EXPECT_EQ(one, four);
}

TEST(PlaceboDraw, KeysTheBytesAndKeepsInputOrderOnTies) {
    // Fixed keys pin placebo_key down, so any change to the key function shows up here.
    EXPECT_EQ(placebo_key("abc", 0), 0x9093C952BD200189ULL);
    // The empty id keys the finalised start word: with seed 0 that is SplitMix64's first output
    // from state 0.
    EXPECT_EQ(placebo_key("", 0), 0xE220A8397B1DCDAFULL);
    const std::vector<std::string> units{"x", "y", "x", "z"};
    std::vector<std::pair<std::uint64_t, std::string>> keyed;
    for (const auto& u : units) keyed.emplace_back(placebo_key(u, 3), u);
    // The draw must equal a stable sort of the units by key, taking the first n; the two "x"
    // entries tie and keep input order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto drawn = draw_placebo_units(units, 3, 3);
    ASSERT_EQ(drawn.size(), 3u);
    for (std::size_t index = 0; index < 3; ++index) EXPECT_EQ(drawn[index], keyed[index].second);
    // Asking for more units than the list holds returns all four, both "x" entries included.
    EXPECT_EQ(draw_placebo_units(units, 10, 3).size(), 4u);
}

// Over 200 seeds, drawing 2 of 12 ids of one length must reach nearly every one of the 45 pairs, as
// independent uniform draws would (about 44.5 distinct pairs are expected); a key that the seed only
// shifts gives 2.
TEST(PlaceboDraw, DifferentSeedsGiveIndependentDraws) {
    std::vector<std::string> units;
    for (int unit = 0; unit < 12; ++unit) units.push_back("store-" + std::to_string(unit));
    std::set<std::vector<std::string>> groups;
    for (std::uint64_t seed = 0; seed < 200; ++seed) {
        std::vector<std::string> drawn = draw_placebo_units(units, 2, seed);
        std::sort(drawn.begin(), drawn.end());
        groups.insert(drawn);
    }
    // The bound of 40 leaves room below the expected 44.5 distinct pairs.
    EXPECT_GE(groups.size(), 40u);
    // Each unit is drawn about 200 * 2 / 12 = 33 times; a fixed rotation would favour a few.
    std::map<std::string, int> drawn_count;
    for (std::uint64_t seed = 0; seed < 1200; ++seed) {
        for (const auto& unit : draw_placebo_units(units, 2, seed)) ++drawn_count[unit];
    }
    // Over 1200 seeds each unit is expected 1200 * 2 / 12 = 200 times; every unit must appear and
    // stay between 140 and 260.
    ASSERT_EQ(drawn_count.size(), units.size());
    for (const auto& [unit, count] : drawn_count) {
        EXPECT_GT(count, 140) << unit;
        EXPECT_LT(count, 260) << unit;
    }
}

TEST(SyntheticDidPlacebos, RefuseACountNoListCouldHold) {
    const GeoCausalPanel panel(placebo_panel_rows(), {});
    for (const std::uint64_t n : {std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}) {
        // spatial_placebos itself refuses 2^63 and the largest uint64, with the count in the
        // message.
        EXPECT_EQ(error_of([&] { spatial_placebos({"p14", 1}, panel, n, "cpu"); }),
                  fmt::format("placebo count {} is too large", n));
    }
}

// Each placebo looks for a stop request first, in parallel and one after another alike; a stopped
// run leaves the estimator's stored placebos as they were.
TEST(SyntheticDidPlacebos, StopAtARequestAndKeepTheStoredList) {
    for (const char* backend : {"cpu", "auto"}) {
        // The check runs for both cpu and auto.
        SyntheticDIDEstimator estimator({"p14", 5}, backend);
        estimator.fit(GeoCausalPanel(placebo_panel_rows(), {}));
        std::vector<double> before;
        {
            // Checks are polled on the calling thread only, which runs a share of the placebos.
            const ferrolinde::testing::InterruptProbe probe(0);
            // This run is not stopped; its 50 placebos become the stored list the stopped run must
            // leave alone.
            before = estimator.placebo_estimates(50);
            EXPECT_GE(probe.polls(), 1u) << backend;
        }
        const ferrolinde::testing::InterruptProbe probe(3);
        // Two million placebos give ample chances to meet the probe's request, so the call throws
        // base::Interrupted.
        EXPECT_THROW(estimator.placebo_estimates(2'000'000), base::Interrupted) << backend;
        EXPECT_TRUE(probe.interrupted());
        // The stopped run leaves the 50 stored placebos unchanged.
        EXPECT_EQ(estimator.summary().placebo_estimates, before) << backend;
    }
}

TEST(SyntheticDidJson, IndentedWithTheReportsKeyOrder) {
    // A default summary with a few fields set: NaN must print as null and untouched numbers as
    // 0.0.
    SyntheticDIDSummary summary;
    summary.effect = 1.5;
    summary.treated_post_mean = std::numeric_limits<double>::quiet_NaN();
    summary.unit_weights = {{"b", 0.25}, {"a", 0.75}};
    summary.assumptions = {"x"};
    // Two-space indent, fixed key order, unit weights in key order, an empty map as {} and an
    // empty list as [].
    EXPECT_EQ(synthetic_did_summary_json(summary),
              "{\n"
              "  \"effect\": 1.5,\n"
              "  \"treated_post_mean\": null,\n"
              "  \"synthetic_post_mean\": 0.0,\n"
              "  \"pre_treated_mean\": 0.0,\n"
              "  \"pre_synthetic_mean\": 0.0,\n"
              "  \"unit_weights\": {\n"
              "    \"a\": 0.75,\n"
              "    \"b\": 0.25\n"
              "  },\n"
              "  \"time_weights\": {},\n"
              "  \"placebo_estimates\": [],\n"
              "  \"assumptions\": [\n"
              "    \"x\"\n"
              "  ],\n"
              "  \"warnings\": []\n"
              "}");
}

}  // namespace
}  // namespace ferrolinde::geo_causal
