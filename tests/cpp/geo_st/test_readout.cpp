/*
 * Tests the read-out numerics and their guards. NormalEquations must solve exactly like a dense
 * system built from the full Gram sums. ridge_penalty floors small or invalid penalties, and
 * run_ordered_tasks reports the lowest failing index under a worker pool. fit_step_readouts must
 * match one plain normal-equation sum per step for every pool and block size. Target scaling
 * ignores non-finite cells, and the memory budget checks saturate instead of wrapping.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/parallel.hpp"
#include "geo_st/graph_numerics.hpp"
#include "geo_st/memory_budget.hpp"
#include "geo_st/readout.hpp"
#include "geo_st/target_scaling.hpp"
#include "geo_st_test_helpers.hpp"
#include "graph_forecaster_fixtures.hpp"

namespace ferrolinde::geo_st {
namespace {

using geo_st_test::error_text;
using geo_st_test::invalid_frame;

// Quiet NaN used as a non-finite input for the ridge floor and for target scaling.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// EXPECT_EQ compares bit for bit, so the mirrored upper triangle must reach the same sums as the
// full double loop below, which adds every product in row order.
TEST(NormalEquations, MirroredUpperTriangleEqualsTheFullSum) {
    std::uint64_t state = 11;
    const Rows samples = seeded_uniform_rows(40, 5, state, 3.0);
    NormalEquations equations(5);
    Rows gram(5, std::vector<double>(5, 0.0));
    std::vector<double> moment(5, 0.0);
    for (std::size_t row = 0; row < samples.size(); ++row) {
        // Targets cycle through -3..3, so rows 0, 7, 14 give -3 and row 10 gives 0.
        const double y = static_cast<double>(row % 7) - 3.0;
        equations.add(samples[row].data(), y);
        for (std::size_t k = 0; k < 5; ++k) {
            moment[k] += samples[row][k] * y;
            for (std::size_t l = 0; l < 5; ++l) gram[k][l] += samples[row][k] * samples[row][l];
        }
    }
    Rows every = gram;
    // Penalising every diagonal entry by 0.25 is what solve(0.25) without a list must match.
    for (std::size_t k = 0; k < 5; ++k) every[k][k] += 0.25;
    EXPECT_EQ(equations.solve(0.25), solve_dense_system(every, moment));
    // Penalising listed entries only.
    const std::size_t listed[] = {1, 2, 4};
    // This edits gram itself, since every was copied earlier; entries 0 and 3 stay unpenalised.
    for (const std::size_t k : listed) gram[k][k] += 0.25;
    EXPECT_EQ(equations.solve(0.25, listed), solve_dense_system(gram, moment));
}

// A penalty at or above the floor is kept (1e-4 over 1e-8); zero, negatives and NaN all fall to
// the floor.
TEST(RidgePenalty, FloorsSmallNegativeAndNotANumber) {
    EXPECT_EQ(ridge_penalty(1e-4, 1e-8), 1e-4);
    EXPECT_EQ(ridge_penalty(0.0, 1e-8), 1e-8);
    EXPECT_EQ(ridge_penalty(-3.0, 1e-12), 1e-12);
    EXPECT_EQ(ridge_penalty(kNaN, 1e-8), 1e-8);
}

// Tasks 3, 8 and 13 throw. With 8 workers any of them may fail first, yet the reported error must
// always be task 3. Twenty repeats give different schedules a chance to show.
TEST(RunOrderedTasks, TheLowestFailureWhateverThePool) {
    for (int repeat = 0; repeat < 20; ++repeat) {
        const std::string text = error_text([] {
            base::WorkerPool(8).run([] {
                run_ordered_tasks(16, [](std::size_t index) {
                    if (index % 5 == 3) throw_invalid_frame("task " + std::to_string(index));
                });
            });
        });
        EXPECT_EQ(text, invalid_frame("task 3"));
    }
}

// Per-step features from each origin, accumulated in blocks: the same read-outs as one task per
// step summing every origin in order, whatever the pool and however small the blocks.
TEST(FitStepReadouts, EqualsAPlainSumPerStep) {
    // Each origin holds steps rows of nodes*width values; node k's features start at k*width
    // within a row.
    constexpr std::size_t origins = 9, steps = 3, nodes = 4, width = 3;
    std::uint64_t state = 5;
    const Rows draws = seeded_uniform_rows(origins * steps, nodes * width, state, 2.0);
    // Origins + steps rows keep targets[origin + step] in range: at most 8 + 2 = 10 of 12.
    const Rows targets = seeded_uniform_rows(origins + steps, nodes, state, 1.0);
    const auto features = [&](std::size_t origin) {
        return Rows(draws.begin() + static_cast<std::ptrdiff_t>(origin * steps),
                    draws.begin() + static_cast<std::ptrdiff_t>((origin + 1) * steps));
    };
    // The target of an origin at a step is the row step places after it, so neighbouring origins
    // share target rows.
    const auto target = [&](std::size_t origin, std::size_t step) -> const std::vector<double>& {
        return targets[origin + step];
    };
    Rows expected;
    for (std::size_t step = 0; step < steps; ++step) {
        NormalEquations equations(width);
        for (std::size_t origin = 0; origin < origins; ++origin) {
            for (std::size_t node = 0; node < nodes; ++node) {
                // The reference gives each node of each origin its own sample, in origin order,
                // matching the sequential sum the blocked fit must reproduce.
                equations.add(draws[origin * steps + step].data() + node * width, targets[origin + step][node]);
            }
        }
        expected.push_back(equations.solve(0.5));
    }
    geo_st_test::expect_same_in_pools_of_1_and_8<Rows>(
        [&] { return fit_step_readouts(origins, steps, nodes, width, 0.5, features, target); });
    EXPECT_EQ(fit_step_readouts(origins, steps, nodes, width, 0.5, features, target), expected);
    // One origin carries 3 steps × 4 nodes × width 3 = 36 values, hence one origin per block at 40
    // values and two at 100.
    for (const std::size_t block_values : {1u, 40u, 100u}) {  // blocks of 1, 1 and 2 origins
        EXPECT_EQ(fit_step_readouts(origins, steps, nodes, width, 0.5, features, target, block_values), expected);
    }
    // One shared list serves every step.
    const Rows shared = fit_step_readouts(origins, steps, nodes, width, 0.5,
                                          [&](std::size_t origin) { return Rows{draws[origin * steps]}; }, target);
    // With a one-row list every step reads the origin's first row, so step 2 pairs draws[origin *
    // steps] with the target two rows later.
    NormalEquations first(width);
    for (std::size_t origin = 0; origin < origins; ++origin) {
        for (std::size_t node = 0; node < nodes; ++node) {
            first.add(draws[origin * steps].data() + node * width, targets[origin + 2][node]);
        }
    }
    EXPECT_EQ(shared[2], first.solve(0.5));
}

// The finite cells are 1, 3, 5 and 7: mean 4, population variance (9 + 1 + 1 + 9) / 4 = 5, scale
// √5.
TEST(TargetScaling, FiniteCellsOnly) {
    const Rows target{{1.0, kNaN}, {3.0, std::numeric_limits<double>::infinity()}, {5.0, 7.0}};
    const TargetScaling scaling = target_scaling(target);
    EXPECT_EQ(scaling.mean, 4.0);
    EXPECT_EQ(scaling.scale, std::sqrt(5.0));
    const Rows z = standardized_history(target, scaling);
    // Non-finite cells standardise to 0 rather than spreading NaN or infinity.
    EXPECT_EQ(z[0][1], 0.0);
    EXPECT_EQ(z[1][1], 0.0);
    // The finite 7 becomes (7 − 4) / √5.
    EXPECT_EQ(z[2][1], 3.0 / std::sqrt(5.0));
    // A constant target: the floor; no finite cell: mean 0 and scale 1.
    EXPECT_EQ(target_scaling(Rows{{2.0, 2.0}}).scale, 1e-6);
    const TargetScaling empty = target_scaling(Rows{{kNaN}});
    EXPECT_EQ(empty.mean, 0.0);
    EXPECT_EQ(empty.scale, 1.0);
}

// A zero factor wins even beside the maximum, while 2^40 × 2^40 = 2^80 overflows and saturates to
// the maximum.
TEST(MemoryBudget, SaturatingEstimates) {
    EXPECT_EQ(saturating_product({3, 0, std::numeric_limits<std::uint64_t>::max()}), 0u);
    EXPECT_EQ(saturating_product({std::uint64_t{1} << 40, std::uint64_t{1} << 40}), std::numeric_limits<std::uint64_t>::max());
    // The limit is inclusive: exactly kMaxModelValues passes, one more is refused with the given
    // name in the message.
    EXPECT_EQ(error_text([] { check_value_budget(kMaxModelValues, "x"); }), "ok");
    EXPECT_EQ(error_text([] { check_value_budget(kMaxModelValues + 1, "x"); }), invalid_frame("x is too large"));
    // A saturated estimate must still be refused, not wrap to a small count.
    EXPECT_EQ(error_text([] { check_prediction_budget(std::numeric_limits<std::uint64_t>::max(), 10, 1); }),
              invalid_frame("prediction horizon is too large"));
    // Every row costs its overhead too: a long forecast of one node is counted by its rows. 2^27
    // steps of one node hold 2^28 values but (2^28 + 10) rows of six.
    EXPECT_EQ(row_list_values(4, 1), 24u);
    EXPECT_EQ(error_text([] { check_prediction_budget(std::uint64_t{1} << 27, 10, 1); }),
              invalid_frame("prediction horizon is too large"));
    // 2^20 steps stay within the budget that 2^27 exceeds.
    EXPECT_EQ(error_text([] { check_prediction_budget(std::uint64_t{1} << 20, 10, 1); }), "ok");
}

}  // namespace
}  // namespace ferrolinde::geo_st
