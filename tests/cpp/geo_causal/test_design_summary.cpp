/*
 * Checks design_summary, which ranks candidate test geos by how far each unit's pre-period mean
 * sits from the overall pre mean, breaks ties first by lighter total link weight and then by name,
 * and runs synthetic-DID placebos on the units left over to turn their spread into a detectable
 * lift. The abc_rows and design helpers build a small panel and call it with the default backend.
 * The tests cover the ranking, the balance score, which units placebos may use, the order of input
 * errors, refusal of oversized placebo counts and stopping on an interrupt request.
 */
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "geo_causal/design_summary.hpp"
#include "geo_causal/geo_causal_test_helpers.hpp"
#include "geo_causal/spillover.hpp"
#include "interrupt_probe.hpp"

namespace ferrolinde::geo_causal {
namespace {

using testing::error_of;
using testing::row;

// A, B, C with pre means 10, 12, 11 (overall 11) and one post period.
std::vector<GeoCausalRow> abc_rows() {
    // Imbalances against the overall pre mean 11 are A 1, B 1 and C 0, so C ranks first and A and
    // B tie; every unit's one post row is at time 3, the default intervention.
    return {row("A", "1", 9.0), row("A", "2", 11.0), row("B", "1", 12.0), row("B", "2", 12.0),
            row("C", "1", 11.0), row("C", "2", 11.0), row("A", "3", 10.0), row("B", "3", 12.0), row("C", "3", 12.0)};
}

// Builds the panel from the rows and optional links and asks for candidates test geos and placebos
// placebo runs, leaving the backend unset.
GeoCausalDesignSummary design(const std::vector<GeoCausalRow>& rows, std::uint64_t candidates, std::uint64_t placebos,
                              std::vector<GeoCausalWeight> weights = {}, std::string intervention = "3") {
    return design_summary({std::move(intervention), 11}, GeoCausalPanel(rows, std::move(weights)), candidates, placebos,
                          std::nullopt);
}

// One slot goes to C with imbalance 0; a second goes to A, which wins its tie with B on name.
TEST(DesignSummary, RanksByImbalanceThenName) {
    EXPECT_EQ(design(abc_rows(), 1, 0).candidate_test_geos, (std::vector<std::string>{"C"}));
    EXPECT_EQ(design(abc_rows(), 2, 0).candidate_test_geos, (std::vector<std::string>{"C", "A"}));
}

TEST(DesignSummary, LessLinkWeightBreaksATieInImbalance) {
    // B carries a self-link (counted once) and a link to C, A only a lighter link to C.
    const auto summary = design(abc_rows(), 2, 0, {{"B", "B", 0.5}, {"A", "C", 0.75}, {"B", "C", 0.5}});
    // Link totals are B 0.5 + 0.5 = 1.0 against A 0.75, so the lighter A takes the second slot.
    EXPECT_EQ(summary.candidate_test_geos, (std::vector<std::string>{"C", "A"}));
    // Here A carries 1.5 against B's 0.5, so B wins; the link A -> C then joins control A to
    // proposed C, which brings the adjacency warning.
    const auto reversed = design(abc_rows(), 2, 0, {{"A", "C", 1.5}, {"B", "C", 0.5}});
    EXPECT_EQ(reversed.candidate_test_geos, (std::vector<std::string>{"C", "B"}));
    EXPECT_EQ(reversed.warnings, (std::vector<std::string>{std::string(kAdjacencyWarning)}));
}

TEST(DesignSummary, ReportsBalancePlaceboSpreadAndMetadata) {
    const auto summary = design(abc_rows(), 1, 5);
    ASSERT_EQ(summary.placebo_estimates.size(), 5u);
    // The balance score is the pre-period gap between C and its synthetic control from a direct
    // estimate on the same panel.
    const SyntheticDIDSummary estimate = estimate_synthetic_did(
        GeoCausalPanel(abc_rows(), {}), {"3", 0}, std::vector<std::string>{"C"}, {},
        accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::Affine));
    EXPECT_EQ(summary.balance_score, std::fabs(estimate.pre_treated_mean - estimate.pre_synthetic_mean));
    // The lift is 1.96 times the population standard deviation of the five placebos (the squares
    // are divided by 5, not 4), then divided by 11.
    double mean = 0.0;
    for (const double x : summary.placebo_estimates) mean += x / 5.0;
    double squares = 0.0;
    for (const double x : summary.placebo_estimates) squares += (x - mean) * (x - mean);
    EXPECT_NEAR(summary.estimated_detectable_lift, 1.96 * std::sqrt(squares / 5.0) / 11.0, 1e-12);
    // With no backend requested, the metadata names cpu as both requested and selected and affine
    // as the accelerated operation.
    EXPECT_EQ(summary.metadata, (std::map<std::string, std::string>{
                                    {"accelerated_operation", "affine"}, {"backend_requested", "cpu"}, {"backend_selected", "cpu"}}));
    EXPECT_EQ(summary.assumptions.size(), 4u);
}

TEST(DesignSummary, PlacebosLeaveTheProposedUnitsOut) {
    // With C proposed the pool is {A, B}; each placebo treats one of them against the other alone.
    const auto summary = design(abc_rows(), 1, 4);
    const auto cpu = accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::Affine);
    std::vector<GeoCausalRow> without_c;
    for (const auto& r : abc_rows()) {
        if (r.unit_id != "C") without_c.push_back(r);
    }
    // The direct estimates use a panel without C, so C can be neither treated nor control in them.
    const GeoCausalPanel rest(without_c, {});
    const double a_treated = estimate_synthetic_did(rest, {"3", 0}, std::vector<std::string>{"A"}, {}, cpu).effect;
    const double b_treated = estimate_synthetic_did(rest, {"3", 0}, std::vector<std::string>{"B"}, {}, cpu).effect;
    // Each placebo must equal one of the two possible direct effects, whichever unit its seed
    // draws.
    for (const double x : summary.placebo_estimates) EXPECT_TRUE(x == a_treated || x == b_treated) << x;
}

TEST(DesignSummary, TwoUnitsLeaveNoPlaceboAndNoLift) {
    // A and B tie at imbalance 1, so A is proposed; the lone pool unit B cannot be both a placebo
    // treated unit and a control, so no placebo runs and the lift stays 0.
    const auto summary = design({row("A", "1", 1.0), row("A", "2", 2.0), row("B", "1", 3.0), row("B", "2", 3.0)}, 1, 5, {}, "2");
    EXPECT_TRUE(summary.placebo_estimates.empty());
    EXPECT_EQ(summary.estimated_detectable_lift, 0.0);
}

TEST(DesignSummary, Errors) {
    const GeoCausalPanel panel(abc_rows(), {});
    // The backend name is checked before candidate_count, which would fail here too with 0.
    EXPECT_EQ(error_of([&] { design_summary({"3", 0}, panel, 0, 0, "quantum"); }),
              "unknown compute backend quantum; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu");
    EXPECT_EQ(error_of([&] { design_summary({"3", 0}, panel, 0, 0, std::nullopt); }), "candidate_count must be positive");
    // No time label sorts before "0" or before the empty text, so both leave the pre period empty.
    EXPECT_EQ(error_of([&] { design_summary({"0", 0}, panel, 1, 0, std::nullopt); }),
              "design requires pre-period rows before intervention_time");
    EXPECT_EQ(error_of([&] { design_summary({"", 0}, panel, 1, 0, std::nullopt); }),
              "design requires pre-period rows before intervention_time");
    // Three candidates out of three units leave no control.
    EXPECT_EQ(error_of([&] { design_summary({"3", 0}, panel, 3, 0, std::nullopt); }), "at least one control unit is required");
    // A unit with only post rows ranks by |overall pre mean| and, as a control, lacks pre rows.
    auto late = abc_rows();
    late.push_back(row("D", "3", 11.0));
    // D's imbalance, 11, is the largest, so C alone is proposed and D stays a control without pre
    // rows.
    EXPECT_EQ(error_of([&] { design_summary({"3", 0}, GeoCausalPanel(late, {}), 1, 0, std::nullopt); }),
              "panel is missing required unit/time observations");
}

// Twelve units, all untreated, over six periods; the levels differ by 5 from unit to unit.
std::vector<GeoCausalRow> level_rows() {
    // Levels are 5 per unit index plus a jitter of 0 to 1 in steps of 0.25 from (7 * period + 3 *
    // unit) mod 5, so units never cross; labels t0 to t5 sort as text in period order.
    std::vector<GeoCausalRow> rows;
    for (int period = 0; period < 6; ++period) {
        for (int unit = 0; unit < 12; ++unit) {
            rows.push_back(row("store-" + std::to_string(unit), "t" + std::to_string(period),
                               5.0 * unit + 0.25 * ((period * 7 + unit * 3) % 5)));
        }
    }
    return rows;
}

TEST(DesignSummary, RefusesAPlaceboCountNoListCouldHold) {
    // 2^63 and the largest uint64 are both refused, with the count in the message.
    for (const std::uint64_t n : {std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}) {
        EXPECT_EQ(error_of([&] { design(level_rows(), 2, n, {}, "t3"); }),
                  fmt::format("placebo count {} is too large", n));
    }
    // A huge count with too small a pool draws nothing and is not refused.
    EXPECT_TRUE(design(abc_rows(), 2, std::uint64_t{1} << 63).placebo_estimates.empty());
}

TEST(DesignSummary, PlacebosStopAtARequest) {
    // Two million placebos give the run ample checks, so the probe's stop request is met and
    // base::Interrupted leaves design_summary.
    const ferrolinde::testing::InterruptProbe probe(3);
    EXPECT_THROW(design(level_rows(), 2, 2'000'000, {}, "t3"), base::Interrupted);
    EXPECT_TRUE(probe.interrupted());
}

}  // namespace
}  // namespace ferrolinde::geo_causal
