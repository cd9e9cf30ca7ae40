/*
 * Checks spatial_shift_graph_division, which splits the phases of one period into contiguous
 * environment runs and returns each phase's environment index. The tests cover the refusal when
 * there is less than one full period, how the environment count follows min(period, experts), and
 * the helpers rank_nodes_by_mean, kendall_tau and phase_node_means. A brute-force search scores
 * every cut placement with a pairwise Kendall tau, and the library result must match it. The last
 * test runs the division under one and under eight workers and expects the same output.
 */
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/parallel.hpp"
#include "geo_st/lsttn/division.hpp"
#include "geo_st/geo_st_test_helpers.hpp"

namespace {

using namespace ferrolinde::geo_st::lsttn;
using ferrolinde::geo_st::Rows;
namespace detail = division_detail;

// Builds a panel of steps rows by nodes columns drawn from a standard normal with a fixed seed, so
// the same seed gives the same rows on every run.
Rows random_rows(std::size_t steps, std::size_t nodes, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Rows rows(steps, std::vector<double>(nodes));
    for (auto& row : rows) {
        for (double& value : row) value = std::normal_distribution<double>(0.0, 1.0)(rng);
    }
    return rows;
}

// Four rows with period 5 must be refused. With exactly five rows there is one entry per phase,
// and two experts split the phases into environment 0 first and environment 1 last.
TEST(LsttnDivision, NeedsOneCompletePeriod) {
    EXPECT_EQ(geo_st_test::error_text([] { spatial_shift_graph_division(random_rows(4, 3, 1), 5, 2); }),
              geo_st_test::invalid_frame(
                  "spatial-shift graph division requires at least one complete period (5 observations)"));
    const auto division = spatial_shift_graph_division(random_rows(5, 3, 1), 5, 2);
    EXPECT_EQ(division.size(), 5u);
    EXPECT_EQ(division.front(), 0u);
    EXPECT_EQ(division.back(), 1u);
}

TEST(LsttnDivision, EnvironmentCountFollowsExperts) {
    const Rows rows = random_rows(12, 4, 3);
    // With period 4 and nine experts there are min(4, 9) = 4 environments, so each phase is its
    // own environment. With one expert every phase shares environment 0.
    EXPECT_EQ(spatial_shift_graph_division(rows, 4, 9), (std::vector<std::uint64_t>{0, 1, 2, 3}));
    EXPECT_EQ(spatial_shift_graph_division(rows, 4, 1), (std::vector<std::uint64_t>{0, 0, 0, 0}));
    // One node: every score is 0, so the earliest cuts win and the last environment is the longest.
    EXPECT_EQ(spatial_shift_graph_division(random_rows(10, 1, 4), 5, 3), (std::vector<std::uint64_t>{0, 1, 2, 2, 2}));
}

TEST(LsttnDivision, RanksFollowTheTotalOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The expected ranks show a total order in which signs matter: -nan gets rank 0, then -inf
    // gets 1, -0.0 gets 2, 0.0 gets 3, inf gets 4 and nan gets 5.
    EXPECT_EQ(detail::rank_nodes_by_mean({0.0, -0.0, nan, inf, -inf, -nan}),
              (std::vector<std::uint64_t>{3, 2, 5, 4, 1, 0}));
    // Ties break by node index: the two 1.0 values at nodes 1 and 3 take ranks 0 and 1, and the
    // two 2.0 values at nodes 0 and 2 take ranks 2 and 3.
    EXPECT_EQ(detail::rank_nodes_by_mean({2.0, 1.0, 2.0, 1.0}), (std::vector<std::uint64_t>{2, 0, 3, 1}));
    // Reversed rankings give -1 and identical ones give +1. A single node has no pairs, and the
    // expected result is 0.
    EXPECT_EQ(detail::kendall_tau({0, 1, 2, 3}, {3, 2, 1, 0}), -1.0);
    EXPECT_EQ(detail::kendall_tau({2, 0, 1, 3}, {2, 0, 1, 3}), 1.0);
    EXPECT_EQ(detail::kendall_tau({0}, {0}), 0.0);
    // Phase means of a single row per phase are the rows themselves; -0.0 sums stay -0.0.
    const auto means = detail::phase_node_means(Rows{{-0.0, 1.0}, {2.0, 3.0}}, 2);
    // signbit is used because -0.0 == 0.0 compares equal, so only the sign bit shows the
    // single-row mean kept its negative zero.
    EXPECT_TRUE(std::signbit(means[0][0]));
    EXPECT_EQ(means[1], (std::vector<double>{2.0, 3.0}));
}

// The pairwise definition of Kendall's tau, as a reference for the merge-sort count.
double pairwise_tau(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
    const std::size_t n = a.size();
    long long concordant = 0;
    long long discordant = 0;
    for (std::size_t m = 0; m < n; ++m) {
        for (std::size_t q = m + 1; q < n; ++q) {
            // A pair is concordant when both rankings order q against m the same way. The inputs
            // are rank permutations, so no two entries are equal.
            const bool same = (a[q] > a[m]) == (b[q] > b[m]);
            (same ? concordant : discordant) += 1;
        }
    }
    // The denominator is the number of pairs, n(n-1)/2; for the 6 nodes used below that is 15.
    return static_cast<double>(concordant - discordant) / static_cast<double>(n * (n - 1) / 2);
}

// Every way of cutting a period of at most 7 phases into K runs, scored in the same order.
class LsttnDivisionBruteForce : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(LsttnDivisionBruteForce, DynamicProgrammeFindsTheBestCut) {
    const std::uint64_t seed = GetParam();
    // Seeds 1 to 20 give periods 3 to 7 and experts 2 to 4. For example, seed 7 gives period 3 + 2
    // = 5 and experts 2 + 1 = 3, so three environments.
    const std::size_t period = 3 + seed % 5;
    const std::size_t experts = 2 + seed % 3;
    const std::size_t environments = std::min(period, experts);
    // 2·period + 1 rows cover two full periods plus one extra row.
    const Rows rows = random_rows(2 * period + 1, 6, seed);
    const auto means = detail::phase_node_means(rows, period);
    std::vector<std::vector<std::uint64_t>> ranks;
    for (const auto& phase : means) ranks.push_back(detail::rank_nodes_by_mean(phase));
    // A run [start, end) scores the mean tau over every pair of phases inside it. A run of one
    // phase scores 0, which matches the one-node case above.
    const auto range_score = [&](std::size_t start, std::size_t end) {
        if (end - start < 2) return 0.0;
        double sum = 0.0;
        for (std::size_t i = start; i < end; ++i) {
            for (std::size_t k = i + 1; k < end; ++k) sum += pairwise_tau(ranks[i], ranks[k]);
        }
        const double pairs = static_cast<double>((end - start) * (end - start - 1) / 2);
        return sum / pairs;
    };
    double best = -std::numeric_limits<double>::infinity();
    std::vector<std::uint64_t> best_division;
    // Cut positions as a bit mask over the period's inner boundaries.
    for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << (period - 1)); ++mask) {
        // Only masks with exactly environments − 1 set bits are kept. For example, period 5 has 4
        // inner boundaries, and 3 environments need 2 cuts, giving C(4,2) = 6 candidates.
        if (static_cast<std::size_t>(__builtin_popcountll(mask)) != environments - 1) continue;
        std::vector<std::size_t> cuts{0};
        for (std::size_t bit = 0; bit + 1 < period; ++bit) {
            if ((mask >> bit) & 1) cuts.push_back(bit + 1);
        }
        cuts.push_back(period);
        double total = 0.0;
        std::vector<std::uint64_t> division(period);
        for (std::size_t run = 0; run + 1 < cuts.size(); ++run) {
            total += range_score(cuts[run], cuts[run + 1]);
            for (std::size_t phase = cuts[run]; phase < cuts[run + 1]; ++phase) division[phase] = run;
        }
        // The strict > keeps the first mask that reaches the best total. Masks rise in value, so
        // ties go to the earliest cuts, the same tie rule the one-node test expects.
        if (total > best) {
            best = total;
            best_division = division;
        }
    }
    // The library must return exactly the brute-force division, including which of several tied
    // cuts it picks.
    EXPECT_EQ(spatial_shift_graph_division(rows, period, experts), best_division);
}

// Range(1, 21) runs seeds 1 through 20.
INSTANTIATE_TEST_SUITE_P(Seeds, LsttnDivisionBruteForce, ::testing::Range<std::uint64_t>(1, 21));

// The same call made under a pool of one worker and a pool of eight must give identical divisions.
TEST(LsttnDivision, SameResultOnOneAndEightWorkers) {
    const Rows rows = random_rows(60, 9, 17);
    std::vector<std::uint64_t> one;
    std::vector<std::uint64_t> eight;
    ferrolinde::base::WorkerPool(1).run([&] { one = spatial_shift_graph_division(rows, 12, 4); });
    ferrolinde::base::WorkerPool(8).run([&] { eight = spatial_shift_graph_division(rows, 12, 4); });
    EXPECT_EQ(one, eight);
}

}  // namespace
