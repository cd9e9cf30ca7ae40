#pragma once

// The reproducible random draws of the piecewise-linear seasonal model. Nothing keeps generator
// state: every draw is a pure function of the series id (through its 64-bit FNV-1a hash), the
// configured `uncertainty_seed`, the horizon step and the draw index, mixed and finalised by
// SplitMix64, so any draw can be made alone and results never depend on threads or call order.
//
// The trend draws of a point grow with the distance past the last training day: their scale is
// K = √step × ((trend_uncertainty_scale × trend_delta_scale) × max(t − last_elapsed_days, 0)).

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/forecasting/piecewise/config.hpp"

namespace ferrolinde::core {

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
inline constexpr std::uint64_t kGoldenGamma = 0x9e3779b97f4a7c15ULL;
inline constexpr std::uint64_t kDrawIndexMultiplier = 0xbf58476d1ce4e5b9ULL;
// The stream constants of a posterior sample's residual and coefficient noise.
inline constexpr std::uint64_t kResidualNoiseStream = 0x8f6b3c2d19e0a457ULL;
inline constexpr std::uint64_t kCoefficientNoiseStream = 0x4d312f9ab875c913ULL;

// 64-bit FNV-1a of the id's bytes; the empty id gives the offset basis.
std::uint64_t piecewise_series_seed(std::string_view series_id) noexcept;

// The SplitMix64 finaliser of x + the golden gamma, its top 53 bits m turned into
// u = (m + 0.5) × 2^−53. The largest m would round u up to exactly 1 (an infinite quantile), so u
// is held at 1 − 2^−53: every draw lies strictly inside (0, 1).
double piecewise_unit_draw(std::uint64_t x) noexcept;

// The standard normal quantile by Acklam's rational approximation (published coefficients, no
// refinement step; relative error below 1.15e-9): −∞ for u ≤ 0, +∞ for u ≥ 1, NaN for NaN.
double inverse_normal_cdf(double u) noexcept;

// base^exponent by repeated squaring, so every caller rounds the same way (residual shocks, the
// per-step shrinkage of spatial corrections).
double repeated_squaring_power(double base, std::uint64_t exponent) noexcept;

// The unit noise of draw index k: standard normal or standard Laplace by the configured policy.
double piecewise_trend_noise(const PiecewiseLinearSeasonalConfig& config, std::uint64_t series_seed,
                             std::uint64_t stream, std::uint64_t k) noexcept;

// noise(k) × scale for k = start .. end − 1 (empty when end ≤ start). A range no memory can hold
// is refused with "piecewise seasonal configuration is too large".
std::vector<double> sample_standard_noise(const PiecewiseLinearSeasonalConfig& config, std::uint64_t start,
                                          std::uint64_t end, std::uint64_t series_seed, std::uint64_t stream,
                                          double scale);

// (noise(k) × first_scale) × second_scale for k = start .. end − 1.
std::vector<double> piecewise_sample_quantiles(const PiecewiseLinearSeasonalConfig& config, std::uint64_t series_seed,
                                               std::uint64_t stream, double first_scale, double second_scale,
                                               std::uint64_t start, std::uint64_t end);

// The trend-draw scale K of a point at `step` and elapsed days `t`, or 0 when the point has no trend
// draws: no samples, a non-positive trend_uncertainty_scale or trend_delta_scale, flat growth, a
// point not past the last training day, or a K that is not finite and non-zero.
double piecewise_trend_draw_scale(const PiecewiseLinearSeasonalConfig& config, double trend_delta_scale,
                                  double last_elapsed_days, std::uint64_t step, double t);

// The normal noises (residual, coefficient) of posterior sample k at `step`; independent of the
// trend policy.
struct PiecewiseSampleNoise {
    double residual = 0.0;
    double coefficient = 0.0;
};
PiecewiseSampleNoise piecewise_sample_noise(std::uint64_t series_seed, std::uint64_t uncertainty_seed,
                                            std::uint64_t step, std::uint64_t k) noexcept;

}  // namespace ferrolinde::core
