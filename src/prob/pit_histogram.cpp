/*
 * Builds a probability-integral-transform histogram of observations against predicted value rows.
 * For each row, reached_level finds the last level of the leading run of values the observation
 * reaches, and bin_of maps that level's probability to a bin. Small workloads compare the values
 * directly. Large ones get actual − value differences from the accelerator and count bins per
 * chunk, merging the chunks in order, so both paths give the same counts. The edges are added
 * last.
 */
#include "prob/pit_histogram.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/parallel.hpp"
#include "json/json.hpp"
#include "prob/prob_error.hpp"

namespace ferrolinde::json {

// counts is written as a list of unsigned 64-bit integers.
template <>
struct Codec<prob::PitHistogram> {
    using H = prob::PitHistogram;
    static constexpr auto record =
        json::record<H>("PitHistogram", field("edges", &H::edges), field<List<U64>>("counts", &H::counts));
};

}  // namespace ferrolinde::json

namespace ferrolinde::prob {

namespace {

// Requires bins ≥ 1, because bins − 1 is the top bin. For example, pit 0.95 with 10 bins gives
// floor(9.5) = 9, and pit 1.0 gives 10, which is capped to bin 9.
std::uint64_t bin_of(double pit, std::uint64_t bins) {
    const double position = std::floor(pit * static_cast<double>(bins));
    // Saturating conversion: negative and NaN to 0.
    std::uint64_t bin = 0;
    // 2^64 and above cannot be converted to uint64_t, so those values saturate before the cap.
    if (position >= 18446744073709551616.0) {
        bin = std::numeric_limits<std::uint64_t>::max();
    } else if (position > 0.0) {
        bin = static_cast<std::uint64_t>(position);
    }
    return std::min(bins - 1, bin);
}

// The level index reached by the observation, or nothing when it is below the first value. The
// row is read through `reaches(j)`: whether the observation is at or above value j.
template <class Reaches>
std::optional<std::size_t> reached_level(std::size_t levels, Reaches&& reaches) {
    // Stops at the first value not reached: actual 5 against [1, 3, 7, 4] gives level 1, even
    // though 4 is reached.
    if (levels == 0 || !reaches(0)) return std::nullopt;
    std::size_t level = 0;
    while (level + 1 < levels && reaches(level + 1)) ++level;
    return level;
}

}  // namespace

void PitHistogram::serialize(std::string& out) const { json::append_text(out, *this); }

PitHistogram pit_bins(std::span<const double> actual, std::span<const double> quantiles, ValueRows predictions,
                      std::uint64_t bins, const std::optional<std::string>& backend) {
    validate_quantile_forecasts(actual, quantiles, predictions);
    if (bins == 0) throw_invalid_input("bins must be positive");
    // The histogram holds a counter and an edge per bin.
    check_result_size(saturating_product(2, bins), "bins");
    const std::size_t n = actual.size();
    const std::size_t m = quantiles.size();
    const auto selection = resolve_score_backend(backend, accelerator::AcceleratorOperation::Affine);
    // A row that reaches no level has PIT 0 and goes to bin 0.
    const auto bin_of_level = [&](std::optional<std::size_t> level) {
        return bin_of(level ? quantiles[*level] : 0.0, bins);
    };

    PitHistogram histogram;
    histogram.counts.assign(bins, 0);
    // The workload counts both values of each of the n · m pairs.
    if (!takes_accelerated_path(selection, saturating_product(2, saturating_product(n, m)))) {
        for (std::size_t row = 0; row < n; ++row) {
            const std::span<const double> values = predictions[row];
            const auto level = reached_level(m, [&](std::size_t j) { return actual[row] >= values[j]; });
            ++histogram.counts[bin_of_level(level)];
        }
    } else {
        std::vector<std::pair<double, double>> pairs;
        // The pairs are laid out row by row, so row r's differences start at r · m.
        pairs.reserve(n * m);
        for (std::size_t row = 0; row < n; ++row) {
            for (std::size_t level = 0; level < m; ++level) pairs.emplace_back(actual[row], predictions[row][level]);
        }
        const std::vector<double> differences = accelerated_differences(selection, pairs);
        using Counts = std::vector<std::uint64_t>;
        // About kReductionGrain values per chunk; the +1 keeps a chunk to at least one row when m
        // exceeds the grain.
        histogram.counts = base::parallel_reduce_ordered<Counts>(
            n, kReductionGrain / std::max<std::size_t>(m, 1) + 1, Counts(bins, 0),
            [&](std::size_t begin, std::size_t end) {
                Counts part(bins, 0);
                for (std::size_t row = begin; row < end; ++row) {
                    const double* chunk = differences.data() + row * m;
                    // A difference actual − value ≥ 0 is the same test as actual ≥ value on the
                    // direct path.
                    const auto level = reached_level(m, [&](std::size_t j) { return chunk[j] >= 0.0; });
                    ++part[bin_of_level(level)];
                }
                return part;
            },
            [](Counts total, const Counts& part) {
                for (std::size_t bin = 0; bin < total.size(); ++bin) total[bin] += part[bin];
                return total;
            });
    }
    histogram.edges.reserve(bins + 1);
    // For example, 4 bins give the edges 0, 0.25, 0.5, 0.75 and 1.
    for (std::uint64_t edge = 0; edge <= bins; ++edge) {
        histogram.edges.push_back(static_cast<double>(edge) / static_cast<double>(bins));
    }
    return histogram;
}

}  // namespace ferrolinde::prob
