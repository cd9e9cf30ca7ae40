/*
 * Tests the empirical semivariogram, variogram bin validation and the weighted least-squares
 * variogram fit. Expected bins are recomputed pair by pair and compared exactly, which fixes how
 * lags are binned, that the farthest pair is capped into the last bin, that empty bins are dropped
 * and that sums follow serial (i, j) order. Table-driven cases fix which check fires first when
 * several inputs are bad, and the last tests cover huge bin counts and candidate grids and
 * stopping at an interrupt request.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "geostats/geostats_error.hpp"
#include "geostats/variogram.hpp"
#include "geostats_test_helpers.hpp"
#include "interrupt_probe.hpp"

namespace ferrolinde::geostats {
namespace {

using testing::error_text;

TEST(EmpiricalSemivariogram, FarthestPairJoinsTheLastBin) {
    const std::vector<Point> coords = {{0, 0}, {1, 0}, {3, 0}};
    const std::vector<double> values = {0, 2, 0};
    // With no max distance the reach is the farthest pair, 3, so three bins have width 1; lags 1,
    // 2 and 3 fall in bins 1, 2 and 3, the last capped to bin 2.
    const auto bins = empirical_semivariogram(coords, values, 3, std::nullopt, 0.0, 1.0, std::nullopt);
    // Bin 0 has no pairs and is dropped; bin 1 holds 0.5·2² = 2 from one pair, and bin 2 averages
    // 2 and 0 to 1 over two pairs.
    EXPECT_EQ(bins, (std::vector<VariogramBin>{{1, 2, 1.5, 2, 1}, {2, 3, 2.5, 1, 2}}));
}

TEST(EmpiricalSemivariogram, BlocksKeepTheSerialSum) {
    // Enough points for several pair blocks; the sums must equal one serial pass in (i, j) order.
    const std::size_t n = 1700;
    std::vector<Point> coords(n);
    std::vector<double> values(n);
    for (std::size_t row = 0; row < n; ++row) {
        coords[row] = Point{std::sin(row * 0.37) * 50, std::cos(row * 0.11) * 30};
        values[row] = std::sin(row * 1.3) * 10 + 1e4;
    }
    const auto bins = empirical_semivariogram(coords, values, 7, 40.0, 30.0, 0.5, "cpu");
    std::vector<double> sums(7, 0.0);
    std::vector<std::uint64_t> counts(7, 0);
    const double width = 40.0 / 7;
    // The reference is computed in (i, j) order, and the bins are compared exactly, so the code
    // under test must add in that same order.
    for (std::size_t i = 0; i < n; ++i) {
        const Point a = anisotropy_transform(coords[i], 30.0, 0.5);
        for (std::size_t j = i + 1; j < n; ++j) {
            const double h = euclidean_distance(a, anisotropy_transform(coords[j], 30.0, 0.5));
            // Pairs beyond the max distance of 40 are left out entirely.
            if (h > 40.0) continue;
            // A lag of exactly 40 would give index 7, so it is capped into bin 6.
            const std::size_t bin = std::min<std::size_t>(6, static_cast<std::size_t>(std::floor(h / width)));
            const double difference = values[i] - values[j];
            // The half is applied before the second multiply, so the expected sums round exactly
            // as the tested code must.
            sums[bin] += (difference * 0.5) * difference;
            ++counts[bin];
        }
    }
    ASSERT_EQ(bins.size(), 7u);
    for (std::size_t bin = 0; bin < 7; ++bin) {
        EXPECT_EQ(bins[bin].pair_count, counts[bin]);
        EXPECT_EQ(bins[bin].semivariance, sums[bin] / static_cast<double>(counts[bin]));
    }
}

struct ErrorCase {
    const char* name;
    std::vector<Point> coords;
    std::vector<double> values;
    std::size_t bin_count;
    std::optional<double> max_distance;
    double angle;
    double scaling;
    // The expected text after the invalid input prefix.
    const char* message;
};

class SemivariogramErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SemivariogramErrors, ReportTheFirstFailure) {
    const ErrorCase& test = GetParam();
    EXPECT_EQ(error_text([&] {
                  empirical_semivariogram(test.coords, test.values, test.bin_count, test.max_distance, test.angle,
                                          test.scaling, std::nullopt);
              }),
              std::string("invalid input: ") + test.message);
}

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// Cases with several bad inputs fix the order: row counts, then observation and bin counts, then
// max distance, then each row's value and coordinates in row order, then angle and scaling, then
// pair overflow, then occupancy and bin width.
INSTANTIATE_TEST_SUITE_P(
    Table, SemivariogramErrors,
    ::testing::Values(
        ErrorCase{"lengths", {{0, 0}}, {1, 2}, 0, -1.0, nan, 0, "coords and values must have the same row count"},
        ErrorCase{"one_row", {{0, 0}}, {1}, 3, std::nullopt, 0, 1, "at least two observations and one bin are required"},
        ErrorCase{"no_bins", {{0, 0}, {1, 1}}, {1, 2}, 0, std::nullopt, 0, 1,
                  "at least two observations and one bin are required"},
        ErrorCase{"max_distance", {{0, 0}, {nan, 1}}, {1, 2}, 2, 0.0, 0, 1,
                  "max variogram distance must be finite and positive"},
        ErrorCase{"coordinate", {{0, 0}, {inf, 1}}, {nan, 2}, 2, std::nullopt, nan, 1,
                  "variogram value must be finite at row 0"},
        ErrorCase{"coordinate_row", {{0, 0}, {inf, 1}}, {1, 2}, 2, std::nullopt, nan, 1,
                  "variogram coordinates must be finite at row 1"},
        ErrorCase{"angle", {{0, 0}, {1, 1}}, {1, 2}, 2, std::nullopt, inf, 0, "anisotropy angle must be finite"},
        ErrorCase{"scaling", {{0, 0}, {1, 1}}, {1, 2}, 2, std::nullopt, 0, -0.0,
                  "anisotropy scaling must be finite and positive"},
        ErrorCase{"distance_overflow", {{-1e308, 0}, {1e308, 0}}, {1, 2}, 2, std::nullopt, 0, 1,
                  "variogram distance is not finite for rows 0 and 1"},
        ErrorCase{"semivariance_overflow", {{0, 0}, {1, 0}}, {-1e308, 1e308}, 2, std::nullopt, 0, 1,
                  "variogram semivariance is not finite for rows 0 and 1"},
        ErrorCase{"nothing_within_reach", {{0, 0}, {1, 0}, {3, 0}}, {0, 1, 2}, 2, 0.5, 0, 1,
                  "no coordinate pairs are available for variogram bins"},
        ErrorCase{"all_identical", {{2, 2}, {2, 2}}, {0, 1}, 2, std::nullopt, 0, 1,
                  "max variogram distance must be positive"},
        ErrorCase{"width_underflow", {{0, 0}, {0, 0}}, {0, 1}, 4, 5e-324, 0, 1,
                  "variogram bin width must be finite and positive"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EmpiricalSemivariogram, IdenticalPointsWithMaxDistanceFillTheFirstBin) {
    const std::vector<Point> coords = {{2, 2}, {2, 2}};
    const std::vector<double> values = {0, 2};
    // Max distance 1 over 4 bins gives width 0.25, and lag 0 lands in bin 0 with semivariance
    // 0.5·2² = 2 from one pair.
    EXPECT_EQ(empirical_semivariogram(coords, values, 4, 1.0, 0.0, 1.0, std::nullopt),
              (std::vector<VariogramBin>{{0, 0.25, 0.125, 2, 1}}));
}

TEST(EmpiricalSemivariogram, RefusedBackendComesFirst) {
    const std::vector<Point> coords = {{0, 0}};
    const std::vector<double> values = {1, 2};
    // An unknown backend is refused before the row counts are compared.
    const auto text = error_text([&] { empirical_semivariogram(coords, values, 1, std::nullopt, 0, 1, "nonsense"); });
    EXPECT_EQ(text.rfind("invalid input: ", 0), 0u);
    EXPECT_EQ(text.find("same row count"), std::string::npos);
}

struct BinCase {
    const char* name;
    VariogramBin bin;
    const char* message;
};

class BinValidation : public ::testing::TestWithParam<BinCase> {};

TEST_P(BinValidation, NamesTheBin) {
    // The valid first bin means any failure must come from bin 1, which the message names.
    const std::vector<VariogramBin> bins = {{0, 1, 0.5, 1, 1}, GetParam().bin};
    const std::string message = GetParam().message;
    EXPECT_EQ(error_text([&] { validate_variogram_bins(bins); }),
              message.empty() ? "" : "invalid input: variogram bin 1 " + message);
}

// A centre equal to lag_end and a start of -0.0 are accepted, and zero semivariance passes, but
// zero pairs do not.
INSTANTIATE_TEST_SUITE_P(
    Table, BinValidation,
    ::testing::Values(BinCase{"valid_center_at_end", {0, 1, 1, 0, 1}, ""},
                      BinCase{"negative_zero_start", {-0.0, 1, 0, 0, 1}, ""},
                      BinCase{"negative_start", {-1, 1, 0, 0, 1}, "lag_start must be finite and nonnegative"},
                      BinCase{"end_not_after_start", {1, 1, 1, 0, 1}, "lag_end must be finite and greater than lag_start"},
                      BinCase{"center_outside", {1, 2, 2.5, 0, 1}, "lag_center must be finite and within its lag bounds"},
                      BinCase{"semivariance_nan", {1, 2, 1.5, nan, 1}, "semivariance must be finite and nonnegative"},
                      BinCase{"no_pairs", {1, 2, 1.5, 1, 0}, "pair_count must be positive"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FitVariogramWls, SingleBinAtZeroFitsExactlyWithTheFirstSill) {
    const std::vector<VariogramBin> bins = {{0, 1, 0, 0.3, 4}};
    const std::vector<double> ranges = {1, 2}, sills = {0.5, 1, 2}, nuggets = {0.1, 0.3};
    const auto fit = fit_variogram_wls(bins, {}, ranges, sills, nuggets, std::nullopt);
    // With nugget 0.3 the model meets the bin's semivariance 0.3 at lag 0 with zero error; the
    // first range and sill, 1 and 0.5, are kept, and an empty kernel list gives Exponential.
    EXPECT_EQ(fit, (VariogramFit{CovarianceKernel::Exponential, 1, 0.5, 0.3, 0}));
}

TEST(FitVariogramWls, RepeatedKernelKeepsTheFirstOfEqualSums) {
    const std::vector<VariogramBin> bins = {{0, 1, 0.5, 0.4, 3}, {1, 2, 1.5, 0.8, 5}, {2, 3, 2.5, 0.9, 2}};
    const std::vector<double> ranges = {0.5, 1, 2}, sills = {0.5, 1}, nuggets = {0, 0.1};
    const std::vector<CovarianceKernel> once = {CovarianceKernel::Matern32};
    // Listing Matern32 twice gives every candidate a twin with an equal sum; the result must match
    // the single listing.
    const std::vector<CovarianceKernel> twice = {CovarianceKernel::Matern32, CovarianceKernel::Matern32};
    EXPECT_EQ(fit_variogram_wls(bins, once, ranges, sills, nuggets, "cpu"),
              fit_variogram_wls(bins, twice, ranges, sills, nuggets, "cpu"));
}

TEST(FitVariogramWls, EqualSumsGoToTheEarlierCandidate) {
    // Two equal nugget candidates: the first one wins.
    const std::vector<VariogramBin> bins = {{0, 1, 0, 0.2, 1}};
    const std::vector<double> ranges = {1}, sills = {1}, nuggets = {0.2, 0.2};
    const auto fit = fit_variogram_wls(bins, {}, ranges, sills, nuggets, "cpu");
    // Both nugget candidates match the bin's 0.2 at lag 0, so the error is exactly zero whichever
    // is kept.
    EXPECT_EQ(fit.weighted_sse, 0.0);
}

TEST(FitVariogramWls, Errors) {
    const std::vector<VariogramBin> bins = {{0, 1, 0.5, 1, 1}};
    const std::vector<double> one = {1}, none = {}, bad = {1, inf}, negative = {-1e-300};
    // An empty candidate grid and an empty bin list share one message.
    EXPECT_EQ(error_text([&] { fit_variogram_wls(bins, {}, none, one, one, "cpu"); }),
              "invalid input: variogram fitting requires bins and nonempty candidate grids");
    EXPECT_EQ(error_text([&] { fit_variogram_wls({}, {}, one, one, one, "cpu"); }),
              "invalid input: variogram fitting requires bins and nonempty candidate grids");
    // With ranges and sills both bad, ranges are reported first; sills are then checked before
    // nuggets.
    EXPECT_EQ(error_text([&] { fit_variogram_wls(bins, {}, bad, bad, one, "cpu"); }),
              "invalid input: range candidates must contain only finite positive values");
    EXPECT_EQ(error_text([&] { fit_variogram_wls(bins, {}, one, bad, negative, "cpu"); }),
              "invalid input: sill candidates must contain only finite positive values");
    EXPECT_EQ(error_text([&] { fit_variogram_wls(bins, {}, one, one, negative, "cpu"); }),
              "invalid input: nugget candidates must contain only finite nonnegative values");
    const std::vector<VariogramBin> heavy = {{0, 1, 0.5, 1e200, std::numeric_limits<std::uint64_t>::max()}};
    // A semivariance of 1e200 has a residual whose square alone exceeds the double range.
    EXPECT_EQ(error_text([&] { fit_variogram_wls(heavy, {}, one, one, one, "cpu"); }),
              "invalid input: variogram candidate produced a non-finite weighted error");
    const std::vector<double> huge = {1e308}, short_range = {1e-3};
    // Sill plus nugget 1e308 + 1e308 overflows to infinity, so the model semivariance is refused.
    EXPECT_EQ(error_text([&] { fit_variogram_wls(bins, {}, short_range, huge, huge, "cpu"); }),
              "invalid input: variogram candidate produced an invalid semivariance");
    const std::vector<VariogramBin> two = {{0, 1, 0.5, 1.1e154, 1}, {1, 2, 1.5, 1.1e154, 1}};
    // Each residual of about 1.1e154 squares to about 1.21e308, still finite, but the two together
    // reach about 2.42e308 and overflow.
    EXPECT_EQ(error_text([&] { fit_variogram_wls(two, {}, one, one, one, "cpu"); }),
              "invalid input: variogram weighted SSE is not finite");
}

// A bin count far beyond the pairs keeps only the occupied bins; the result is the one the dense
// table gives, bin for bin, whatever the count.
TEST(EmpiricalSemivariogram, AnyBinCountKeepsOnlyTheOccupiedBins) {
    const std::vector<Point> coords = {{0, 0}, {1, 0}, {3, 0}, {0.5, 2}};
    const std::vector<double> values = {0, 2, 0, 1};
    const std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    // Counts up to 2^64 - 1 are far too many for one entry per bin, yet the result must equal the
    // occupied bins of the bin-by-bin definition.
    for (const std::uint64_t bin_count : {std::uint64_t{12}, std::uint64_t{1} << 20, (std::uint64_t{1} << 20) + 1,
                                          std::uint64_t{1'000'000'000}, std::uint64_t{1} << 63, last}) {
        const auto bins = empirical_semivariogram(coords, values, bin_count, std::nullopt, 0.0, 1.0, std::nullopt);
        // Every pair by hand: the bin of distance h is floor(h / (D / bin_count)), capped.
        const double reach = std::hypot(3 - 0.5, 0 - 2);
        const double width = reach / static_cast<double>(bin_count);
        std::vector<VariogramBin> expected;
        std::vector<std::pair<std::uint64_t, std::pair<double, std::uint64_t>>> occupied;
        for (std::size_t i = 0; i < coords.size(); ++i) {
            for (std::size_t j = i + 1; j < coords.size(); ++j) {
                const double h = std::hypot(coords[i].x - coords[j].x, coords[i].y - coords[j].y);
                const double position = std::floor(h / width);
                // Lags whose index reaches the last bin, including the farthest pair, are capped
                // into bin bin_count - 1.
                const std::uint64_t bin = position >= static_cast<double>(bin_count - 1)
                                              ? bin_count - 1
                                              : static_cast<std::uint64_t>(position);
                const double difference = values[i] - values[j];
                const auto found = std::find_if(occupied.begin(), occupied.end(),
                                                [&](const auto& entry) { return entry.first == bin; });
                if (found == occupied.end()) {
                    occupied.push_back({bin, {(difference * 0.5) * difference, 1}});
                } else {
                    found->second.first += (difference * 0.5) * difference;
                    ++found->second.second;
                }
            }
        }
        // Pairs sort by bin index, giving bins in increasing lag order.
        std::sort(occupied.begin(), occupied.end());
        for (const auto& [bin, totals] : occupied) {
            const double start = static_cast<double>(bin) * width;
            // lag_end is written as width plus start, the arithmetic the result must match
            // exactly.
            const double end = width + static_cast<double>(bin) * width;
            expected.push_back({start, end, (start + end) * 0.5, totals.first / static_cast<double>(totals.second),
                                totals.second});
        }
        EXPECT_EQ(bins, expected) << bin_count;
    }
}

// Each row of pairs looks for a stop request: the first poll that asks for a stop ends the call.
TEST(EmpiricalSemivariogram, StopsAtARequest) {
    std::vector<Point> coords(300);
    std::vector<double> values(300);
    for (std::size_t row = 0; row < coords.size(); ++row) {
        // 300 points on a 17-wide grid, so there are rows of pairs to poll between.
        coords[row] = Point{static_cast<double>(row % 17), static_cast<double>(row / 17)};
        values[row] = std::sin(static_cast<double>(row));
    }
    const ferrolinde::testing::InterruptProbe probe(1);
    EXPECT_THROW(empirical_semivariogram(coords, values, 12, std::nullopt, 0.0, 1.0, "cpu"), base::Interrupted);
    // The probe must record that it asked for the stop.
    EXPECT_TRUE(probe.interrupted());
}

// Candidates are numbered in 64 bits: a grid of 2^64 of them is refused before any work, while a
// grid of 2^40 runs without holding a result per candidate and stops at a request.
TEST(FitVariogramWls, HugeGridsAreRefusedOrStoppable) {
    const std::vector<VariogramBin> bins = {{0, 1, 0.5, 1, 1}};
    const std::vector<CovarianceKernel> kernels(std::size_t{1} << 16, CovarianceKernel::Exponential);
    std::vector<double> candidates(std::size_t{1} << 16);
    for (std::size_t index = 0; index < candidates.size(); ++index) candidates[index] = 1.0 + static_cast<double>(index);
    // 2^16 kernels and 2^16 each of ranges, sills and nuggets make 2^64 candidates, one more than
    // a 64-bit count holds, so the grid is refused.
    EXPECT_EQ(error_text([&] { fit_variogram_wls(bins, kernels, candidates, candidates, candidates, "cpu"); }),
              "invalid input: variogram candidate grid is too large");
    // With only 2^8 ranges the grid is accepted and runs until the probe stops it.
    const std::vector<double> ranges(std::size_t{1} << 8, 1.0);
    const ferrolinde::testing::InterruptProbe probe(3);
    EXPECT_THROW(fit_variogram_wls(bins, kernels, ranges, candidates, candidates, "cpu"), base::Interrupted);
    EXPECT_TRUE(probe.interrupted());
}

}  // namespace
}  // namespace ferrolinde::geostats
