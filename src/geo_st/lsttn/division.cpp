/*
 * Splits the phases of a seasonal period into contiguous environments whose node orderings agree.
 * Rows are averaged per phase, each phase's nodes are ranked by mean, and every pair of phases is
 * compared by Kendall tau. A score table holds the mean tau of every run of phases. A dynamic
 * programme over run boundaries then picks the split with the largest summed score. The tables
 * grow with the square of the period, so their total size is bounded before anything is allocated.
 */
#include "geo_st/lsttn/division.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "base/parallel.hpp"
#include "geo_st/geo_st_error.hpp"
#include "geo_st/lsttn/messages.hpp"
#include "geo_st/lsttn/saturating.hpp"

namespace ferrolinde::geo_st::lsttn {

namespace {

// The tables of the division hold about 2·P² values; a period beyond this many values is refused
// before they are allocated.
constexpr std::uint64_t kMaxDivisionValues = std::uint64_t{1} << 28;

// A key whose unsigned order is the IEEE 754 total order of the doubles.
std::uint64_t total_order_key(double value) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    // Negative values have every bit flipped, so larger magnitudes sort lower. Non-negative values
    // get the sign bit set, so they sort above all negatives. As a result, -0.0 sorts just below
    // +0.0.
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// Discordant pairs of two rank permutations: the inversions of b listed in the order of a, counted
// by merge sort. The count is exact, so the tau equals the pairwise definition's.
std::uint64_t discordant_pairs(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
    const std::size_t n = a.size();
    std::vector<std::uint64_t> sequence(n);
    // Placing b's ranks at the positions a gives them turns agreement into sortedness: each
    // inversion left in sequence is one node pair the two rankings order differently. a must be a
    // permutation of 0..n-1.
    for (std::size_t node = 0; node < n; ++node) sequence[a[node]] = b[node];
    std::vector<std::uint64_t> buffer(n);
    std::uint64_t inversions = 0;
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t left = 0; left < n; left += 2 * width) {
            const std::size_t middle = std::min(left + width, n);
            const std::size_t right = std::min(left + 2 * width, n);
            std::size_t i = left;
            std::size_t j = middle;
            std::size_t out = left;
            while (i < middle && j < right) {
                if (sequence[i] <= sequence[j]) {
                    buffer[out++] = sequence[i++];
                } else {
                    // Every one of the middle - i values still in the left half exceeds
                    // sequence[j], so each forms an inversion with it. For example, a left half
                    // [2, 3] and right half [1] add 2.
                    inversions += middle - i;
                    buffer[out++] = sequence[j++];
                }
            }
            while (i < middle) buffer[out++] = sequence[i++];
            while (j < right) buffer[out++] = sequence[j++];
        }
        // The merged run becomes the input of the next, wider pass; that pass overwrites all of
        // buffer.
        std::swap(sequence, buffer);
    }
    return inversions;
}

}  // namespace

namespace division_detail {

std::vector<std::vector<double>> phase_node_means(const Rows& rows, std::uint64_t period) {
    const std::size_t nodes = rows.empty() ? 0 : rows.front().size();
    return base::parallel_map<std::vector<double>>(period, 1, [&](std::size_t phase) {
        // Starting from -0.0 keeps a phase whose values are all -0.0 at -0.0, since -0.0 + -0.0 is
        // -0.0 but 0.0 + -0.0 is +0.0.
        std::vector<double> means(nodes, -0.0);
        std::uint64_t count = 0;
        for (std::size_t row = phase; row < rows.size(); row += period) {
            for (std::size_t node = 0; node < nodes; ++node) means[node] += rows[row][node];
            ++count;
        }
        // When the caller has checked that rows.size() >= period, each phase has at least one row,
        // so count is at least 1.
        for (double& mean : means) mean /= static_cast<double>(count);
        return means;
    });
}

std::vector<std::uint64_t> rank_nodes_by_mean(const std::vector<double>& means) {
    std::vector<std::size_t> order(means.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // stable_sort keeps equal keys in ascending node index, which gives the tie rule.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return total_order_key(means[a]) < total_order_key(means[b]);
    });
    std::vector<std::uint64_t> ranks(means.size());
    for (std::size_t position = 0; position < order.size(); ++position) ranks[order[position]] = position;
    return ranks;
}

double kendall_tau(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
    const std::uint64_t n = a.size();
    if (n < 2) return 0.0;
    // Four nodes give six pairs; with one discordant pair, tau is (5 − 1) / 6 ≈ 0.667.
    const std::uint64_t pairs = n * (n - 1) / 2;
    const std::uint64_t discordant = discordant_pairs(a, b);
    const std::uint64_t concordant = pairs - discordant;
    return (static_cast<double>(concordant) - static_cast<double>(discordant)) / static_cast<double>(pairs);
}

}  // namespace division_detail

std::vector<std::uint64_t> spatial_shift_graph_division(const Rows& rows, std::uint64_t period,
                                                        std::uint64_t experts) {
    if (rows.size() < period) {
        throw_invalid_frame(
            fmt::format("spatial-shift graph division requires at least one complete period ({} observations)", period));
    }
    // Capping at period gives every environment at least one phase, and an experts value of 0
    // still yields one environment.
    const std::uint64_t environments = std::max<std::uint64_t>(std::min(period, experts), 1);
    // Counts the tau, score, best and choice tables in saturating arithmetic, so a huge period
    // exceeds the limit instead of wrapping. Period 24 with 4 experts gives 2·24·25 + 2·5·25 =
    // 1450.
    const Saturating table_values = Saturating{2} * Saturating{period} * Saturating{period + 1} +
                                    Saturating{2} * Saturating{environments + 1} * Saturating{period + 1};
    if (table_values.value > kMaxDivisionValues) {
        throw_invalid_frame("spatial-shift graph division period is too large");
    }

    const auto means = division_detail::phase_node_means(rows, period);
    const auto ranks = base::parallel_map<std::vector<std::uint64_t>>(
        period, 1, [&](std::size_t phase) { return division_detail::rank_nodes_by_mean(means[phase]); });

    const std::size_t p = period;
    // Only the upper triangle a < b is filled, because score reads tau[i][k] only for i < k.
    std::vector<double> tau(p * p, 0.0);
    for (std::size_t a = 0; a < p; ++a) {
        for (std::size_t b = a + 1; b < p; ++b) tau[a * p + b] = division_detail::kendall_tau(ranks[a], ranks[b]);
    }
    // score[s][e]: the mean tau over the phase pairs of [s, e), summed in order of i, then k.
    std::vector<double> score(p * (p + 1), 0.0);
    for (std::size_t start = 0; start < p; ++start) {
        // Runs of a single phase keep a score of 0, since they have no pairs.
        for (std::size_t end = start + 2; end <= p; ++end) {
            double sum = 0.0;
            for (std::size_t i = start; i < end; ++i) {
                for (std::size_t k = i + 1; k < end; ++k) sum += tau[i * p + k];
            }
            const std::uint64_t length = end - start;
            // Averages over length·(length − 1)/2 pairs; a run of three phases averages three
            // taus.
            score[start * (p + 1) + end] = sum / static_cast<double>(length * (length - 1) / 2);
        }
    }

    const std::size_t environment_count = environments;
    const double minus_infinity = -std::numeric_limits<double>::infinity();
    std::vector<double> best((environment_count + 1) * (p + 1), minus_infinity);
    std::vector<std::size_t> choice((environment_count + 1) * (p + 1), 0);
    // best[k][end] is the highest total for cutting phases [0, end) into k runs. Only best[0][0]
    // is reachable with zero runs; the other k = 0 cells stay at −infinity and are never extended.
    best[0] = 0.0;
    for (std::size_t k = 1; k <= environment_count; ++k) {
        for (std::size_t end = k; end <= p; ++end) {
            // start begins at k − 1 so that each of the k − 1 earlier runs holds at least one
            // phase.
            for (std::size_t start = k - 1; start < end; ++start) {
                const double candidate = best[(k - 1) * (p + 1) + start] + score[start * (p + 1) + end];
                // Strictly greater: among equal totals the earliest start (the longest last run) wins.
                if (candidate > best[k * (p + 1) + end]) {
                    best[k * (p + 1) + end] = candidate;
                    choice[k * (p + 1) + end] = start;
                }
            }
        }
    }
    std::vector<std::size_t> boundaries{p};
    std::size_t current = p;
    // Walking choice back from p recovers each run's start, from the last environment to the
    // first. The final start is 0, because only best[0][0] is finite.
    for (std::size_t k = environment_count; k >= 1; --k) {
        current = choice[k * (p + 1) + current];
        boundaries.push_back(current);
    }
    std::reverse(boundaries.begin(), boundaries.end());
    std::vector<std::uint64_t> division(p, 0);
    // Period 4 with boundaries 0, 2, 4 gives the division 0, 0, 1, 1.
    for (std::size_t environment = 0; environment < environment_count; ++environment) {
        for (std::size_t phase = boundaries[environment]; phase < boundaries[environment + 1]; ++phase) {
            division[phase] = environment;
        }
    }
    return division;
}

}  // namespace ferrolinde::geo_st::lsttn
