/*
 * Implements the stateless random draws. FNV-1a gives the series seed, and a SplitMix64-finalised
 * key becomes a unit draw in (0, 1). That draw is then mapped through the normal quantile (a
 * rational approximation) or the Laplace quantile. The batch functions repeat the per-index draw
 * over k, check for interruption at each index, and reserve their vectors through a memory guard
 * first. Because each draw is recomputed from the series seed, the uncertainty seed, the stream or
 * step and k, any subrange can be produced independently of the others.
 */
#include "core/forecasting/piecewise/draws.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "base/parallel.hpp"
#include "core/forecasting/horizon.hpp"

namespace ferrolinde::core {

namespace {

// The spacing of 53-bit unit draws; the largest draw allowed is one spacing below 1.
constexpr double kTwoToMinus53 = 1.0 / 9007199254740992.0;
constexpr double kLargestUnitDraw = 1.0 - kTwoToMinus53;

// Three xor-shift and multiply rounds spread every input bit across the output, so neighbouring
// keys give unrelated values.
std::uint64_t splitmix64_finalise(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Acklam's coefficients.
constexpr double kA[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                         1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
constexpr double kB[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                         6.680131188771972e+01,  -1.328068155288572e+01};
constexpr double kC[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                         -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
constexpr double kD[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00, 3.754408661907416e+00};
// Below kLowerBreak and above kUpperBreak the tail form is used, and between them the central
// form; the breaks are symmetric, since 0.97575 = 1 − 0.02425.
constexpr double kLowerBreak = 0.02425;
constexpr double kUpperBreak = 0.97575;

// Takes q = √(−2 ln p) for a tail probability p and returns the lower-tail (negative) quantile;
// the upper tail negates it.
double tail_quantile(double q) noexcept {
    return (((((kC[0] * q + kC[1]) * q + kC[2]) * q + kC[3]) * q + kC[4]) * q + kC[5]) /
           ((((kD[0] * q + kD[1]) * q + kD[2]) * q + kD[3]) * q + 1.0);
}

// No 64-bit process maps more than 2^56 bytes, so more draws than that can never be allocated; they
// are refused before the request reaches an allocator that may abort rather than throw (sanitizers).
constexpr std::uint64_t kMostDrawsAnyMemoryHolds = (std::uint64_t{1} << 56) / sizeof(double);

// Two draw lists of a step (the fitting-scale draws and the prediction-scale ones) are alive at once
// in every series worked on in parallel.
constexpr std::uint64_t kLiveDrawListsPerTask = 2;

// Room for the draws of k = start .. end − 1. The sample count comes from the configuration (or an
// artifact), so a count no memory can hold, alongside the lists of the other tasks of the pool,
// is refused as the configuration's before anything is allocated, not left to abort or to swap.
std::vector<double> reserved_draws(std::uint64_t start, std::uint64_t end) {
    std::vector<double> draws;
    // An empty range returns at once, without consulting memory or reserving.
    if (end <= start) return draws;
    // Each pool thread may hold two lists at once, so one list may use physical memory divided by
    // twice the thread count; a parallelism of 0 counts as 1, which avoids dividing by zero.
    // Example: 16 GiB and 8 threads give 2^34 / 8 / 16 = 2^27 draws per list.
    const std::uint64_t live_lists = kLiveDrawListsPerTask * std::max<std::uint64_t>(base::current_parallelism(), 1);
    const std::uint64_t most_draws = physical_memory_bytes() / sizeof(double) / live_lists;
    try {
        // The limit is raised as a length_error so that this refusal and reserve's own
        // length_error or bad_alloc all end in the same configuration error.
        if (end - start > kMostDrawsAnyMemoryHolds || end - start > most_draws || end - start > draws.max_size()) {
            throw std::length_error("piecewise draws");
        }
        draws.reserve(static_cast<std::size_t>(end - start));
    } catch (const std::bad_alloc&) {
        throw_piecewise_configuration_too_large();
    } catch (const std::length_error&) {
        throw_piecewise_configuration_too_large();
    }
    return draws;
}

// For u < 0.5, ln(2u) is negative; otherwise −ln(2(1 − u)) is non-negative, and u = 0.5 gives 0.
// Unit draws lie strictly inside (0, 1), so both logs stay finite.
double laplace_quantile(double u) noexcept {
    return u < 0.5 ? std::log(2.0 * u) : -std::log(2.0 * (1.0 - u));
}

}  // namespace

std::uint64_t piecewise_series_seed(std::string_view series_id) noexcept {
    std::uint64_t hash = kFnvOffsetBasis;
    for (const char byte : series_id) {
        // Each byte is xored in before the multiply, which is the FNV-1a order. Bytes are cast to
        // unsigned char so ids with high bytes hash the same whether char is signed or not.
        hash = (hash ^ static_cast<unsigned char>(byte)) * kFnvPrime;
    }
    return hash;
}

double piecewise_unit_draw(std::uint64_t x) noexcept {
    // The shift keeps the top 53 bits, which a double holds exactly. Adding 0.5 centres each draw
    // in its bucket, so 0 is never returned: m = 0 gives 2^−54.
    const std::uint64_t m = splitmix64_finalise(x + kGoldenGamma) >> 11;
    const double u = (static_cast<double>(m) + 0.5) * kTwoToMinus53;
    return u < kLargestUnitDraw ? u : kLargestUnitDraw;
}

double inverse_normal_cdf(double u) noexcept {
    // NaN passes through unchanged, and the bounds give the infinities at the ends of the
    // distribution.
    if (std::isnan(u)) return u;
    if (u <= 0.0) return -std::numeric_limits<double>::infinity();
    if (u >= 1.0) return std::numeric_limits<double>::infinity();
    if (u < kLowerBreak) return tail_quantile(std::sqrt(-2.0 * std::log(u)));
    if (u <= kUpperBreak) {
        // The central form is odd in q = u − 0.5 and uses r = q², so results are symmetric about u
        // = 0.5.
        const double q = u - 0.5;
        const double r = q * q;
        return (((((kA[0] * r + kA[1]) * r + kA[2]) * r + kA[3]) * r + kA[4]) * r + kA[5]) * q /
               (((((kB[0] * r + kB[1]) * r + kB[2]) * r + kB[3]) * r + kB[4]) * r + 1.0);
    }
    // Uses 1 − u for the upper tail and negates the result, mirroring the lower tail.
    return -tail_quantile(std::sqrt(-2.0 * std::log(1.0 - u)));
}

// Exponent 0 gives 1. Example with exponent 5 (binary 101): result = base, base becomes base²,
// then base⁴, then result = base⁵. The base is not squared after the last bit, which avoids an
// extra overflow.
double repeated_squaring_power(double base, std::uint64_t exponent) noexcept {
    double result = 1.0;
    while (exponent > 0) {
        if ((exponent & 1U) != 0) result *= base;
        exponent >>= 1;
        if (exponent > 0) base *= base;
    }
    return result;
}

double piecewise_trend_noise(const PiecewiseLinearSeasonalConfig& config, std::uint64_t series_seed,
                             std::uint64_t stream, std::uint64_t k) noexcept {
    // k and stream are spread by different multipliers before being xored with the two seeds, so
    // small indexes and stream numbers do not cancel each other.
    const std::uint64_t x = (k * kDrawIndexMultiplier) ^ series_seed ^ config.uncertainty_seed ^ (stream * kGoldenGamma);
    const double u = piecewise_unit_draw(x);
    return config.trend_uncertainty_policy == PiecewiseLinearTrendUncertaintyPolicy::Laplace ? laplace_quantile(u)
                                                                                             : inverse_normal_cdf(u);
}

std::vector<double> sample_standard_noise(const PiecewiseLinearSeasonalConfig& config, std::uint64_t start,
                                          std::uint64_t end, std::uint64_t series_seed, std::uint64_t stream,
                                          double scale) {
    std::vector<double> draws = reserved_draws(start, end);
    for (std::uint64_t k = start; k < end; ++k) {
        // Interruption is checked once per draw, with the one-based index of the draw.
        check_interrupt_at_step(k + 1);
        draws.push_back(piecewise_trend_noise(config, series_seed, stream, k) * scale);
    }
    return draws;
}

std::vector<double> piecewise_sample_quantiles(const PiecewiseLinearSeasonalConfig& config, std::uint64_t series_seed,
                                               std::uint64_t stream, double first_scale, double second_scale,
                                               std::uint64_t start, std::uint64_t end) {
    std::vector<double> draws = reserved_draws(start, end);
    for (std::uint64_t k = start; k < end; ++k) {
        check_interrupt_at_step(k + 1);
        // The noise is multiplied by first_scale before second_scale; floating-point products are
        // not associative, so this order is part of the result.
        draws.push_back((piecewise_trend_noise(config, series_seed, stream, k) * first_scale) * second_scale);
    }
    return draws;
}

double piecewise_trend_draw_scale(const PiecewiseLinearSeasonalConfig& config, double trend_delta_scale,
                                  double last_elapsed_days, std::uint64_t step, double t) {
    // The comparisons are negated so that NaN scales count as non-positive and give no trend
    // draws.
    if (config.uncertainty_samples == 0 || !(config.trend_uncertainty_scale > 0.0) || !(trend_delta_scale > 0.0) ||
        config.growth == PiecewiseLinearGrowth::Flat) {
        return 0.0;
    }
    // A point at or before the last training day has distance 0 and so no trend draws; the negated
    // test also catches a NaN t.
    const double distance = std::max(t - last_elapsed_days, 0.0);
    if (!(distance > 0.0)) return 0.0;
    // Example: step 4, trend_uncertainty_scale 0.5, trend_delta_scale 0.2 and distance 10 give √4
    // × ((0.5 × 0.2) × 10) = 2.
    const double scale =
        std::sqrt(static_cast<double>(step)) * ((config.trend_uncertainty_scale * trend_delta_scale) * distance);
    // A product that overflows to infinity or underflows to zero is treated the same as no trend
    // draws.
    return std::isfinite(scale) && scale != 0.0 ? scale : 0.0;
}

PiecewiseSampleNoise piecewise_sample_noise(std::uint64_t series_seed, std::uint64_t uncertainty_seed,
                                            std::uint64_t step, std::uint64_t k) noexcept {
    // Both noises of one sample share this key and differ only by their stream constant, so
    // residual and coefficient noise are separate draws; the trend policy plays no part in them.
    const std::uint64_t key = series_seed ^ (step * kGoldenGamma) ^ (k * kDrawIndexMultiplier) ^ uncertainty_seed;
    return PiecewiseSampleNoise{inverse_normal_cdf(piecewise_unit_draw(key ^ kResidualNoiseStream)),
                                inverse_normal_cdf(piecewise_unit_draw(key ^ kCoefficientNoiseStream))};
}

}  // namespace ferrolinde::core
