/*
 * Computes the closed-form candidate forecasts. Each function checks its inputs in a fixed order
 * and throws through throw_invalid_input on the first failure. It then derives one number, or one
 * blended vector, from the history with plain arithmetic. A final finiteness check rejects results
 * that overflowed.
 */
#include "core/forecasting/candidates.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/core_error.hpp"

namespace ferrolinde::core {

namespace {

constexpr std::string_view kCycleDriftPrefix = "seasonal_cycle_drift_";

void require_finite_values(std::span<const double> values, std::string_view what) {
    for (const double value : values) {
        if (!std::isfinite(value)) throw_invalid_input(fmt::format("{} values must be finite", what));
    }
}

// Catches results that overflowed to infinity, such as a huge slope times a large step, even when
// every input was finite.
double require_finite_forecast(double value, std::string_view what) {
    if (!std::isfinite(value)) throw_invalid_input(fmt::format("{} forecast must be finite", what));
    return value;
}

// A decimal floating-point number, the whole text: an optional sign, digits with an optional
// point and exponent, or "inf" / "infinity" / "nan" in any letter case.
std::optional<double> parse_decimal(std::string_view text) {
    // One leading plus is dropped because from_chars takes no plus sign. After that, an empty text
    // or a second plus, as in "++5", is refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    double value = 0.0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (error != std::errc() || stop != end) return std::nullopt;
    // from_chars also reads "nan(...)", which is not a plain decimal text.
    if (text.find('(') != std::string_view::npos) return std::nullopt;
    return value;
}

[[noreturn]] void unsupported_trend_mode(std::string_view mode) {
    throw_invalid_input(fmt::format("unsupported trend candidate mode '{}'", mode));
}

}  // namespace

double trend_candidate_forecast(std::span<const double> values, std::uint64_t step, std::uint64_t season_length,
                                std::string_view mode) {
    // An empty history is reported before a zero step or season, and non-finite history only after
    // both.
    if (values.empty()) throw_invalid_input("trend candidate requires non-empty history");
    if (step == 0) throw_invalid_input("trend candidate step must be positive");
    if (season_length == 0) throw_invalid_input("trend candidate season_length must be positive");
    require_finite_values(values, "trend candidate history");
    const std::size_t n = values.size();
    // A single value gives no slope, so every mode, even an unknown one, returns that value.
    if (n == 1) return values[0];
    const double last = values[n - 1];
    // The slope joins only the first and last values. For {10, 12, 16} it is (16 - 10) / 2 = 3, so
    // "drift" at step 2 gives 22 and "half_drift" gives 16 + 1 × 3 = 19.
    const double slope = (last - values[0]) / static_cast<double>(n - 1);
    const double h = static_cast<double>(step);
    const std::uint64_t s = season_length;
    double forecast = 0.0;
    if (mode == "drift") {
        forecast = last + slope * h;
    } else if (mode == "half_drift") {
        forecast = last + (h * 0.5) * slope;
    } else if (mode == "seasonal_drift") {
        // The base is the value one season back: n = 10 and s = 7 give values[3]. A season of 1,
        // or a history shorter than a season, uses the last value.
        const double base = s != 1 && n >= s ? values[n - s] : last;
        forecast = base + slope * h;
    } else if (mode.starts_with(kCycleDriftPrefix)) {
        // The percentage is read only when two full seasons of history exist.
        if (s == 1 || n / 2 < s) return last;
        const auto percentage = parse_decimal(mode.substr(mode.rfind('_') + 1));
        if (!percentage) unsupported_trend_mode(mode);
        const double a = values[n - s];
        const double b = values[n - 2 * s];
        // The season-over-season change per step, scaled by the percentage and the step. With s =
        // 3, a = 9, b = 6, percentage 50 and h = 2, the forecast is 9 + (0.5 × 2) × 1 = 10.
        forecast = a + ((*percentage / 100.0) * h) * ((a - b) / static_cast<double>(s));
    } else {
        unsupported_trend_mode(mode);
    }
    return require_finite_forecast(forecast, "trend candidate");
}

double calendar_profile_candidate_forecast(std::span<const double> values, std::span<const std::uint32_t> day_of_months,
                                           std::uint32_t target_day_of_month, std::string_view mode,
                                           std::optional<std::uint64_t> elapsed_phase_period) {
    if (values.empty()) throw_invalid_input("calendar profile candidate requires non-empty history");
    if (values.size() != day_of_months.size()) {
        throw_invalid_input("calendar profile candidate history values and day indexes must align");
    }
    require_finite_values(values, "calendar profile candidate history");
    const std::size_t n = values.size();
    // Set before the mode is read, so any mode that selects nothing returns it: the value seven
    // steps back when n >= 7, otherwise the last value.
    const double fallback = n > 6 ? values[n - 7] : values[n - 1];
    double sum = -0.0;
    std::size_t count = 0;
    if (mode == "elapsed_phase") {
        if (!elapsed_phase_period) throw_invalid_input("elapsed phase calendar profile requires a phase period");
        const std::uint64_t period = *elapsed_phase_period;
        if (period < 2) throw_invalid_input("elapsed phase calendar profile period must be at least 2");
        // The phase is that of index n, the first step after the history. For example, n = 10 and
        // period 4 give phase 2, which averages values[2] and values[6].
        const std::uint64_t phase = n % period;
        for (std::size_t index = 0; index < n; ++index) {
            if (index % period == phase) {
                sum += values[index];
                ++count;
            }
        }
    } else if (mode == "day_of_month") {
        for (std::size_t index = 0; index < n; ++index) {
            if (day_of_months[index] == target_day_of_month) {
                sum += values[index];
                ++count;
            }
        }
    } else {
        throw_invalid_input(fmt::format("unsupported calendar profile candidate mode '{}'", mode));
    }
    const double forecast = count == 0 ? fallback : sum / static_cast<double>(count);
    return require_finite_forecast(forecast, "calendar profile candidate");
}

std::vector<double> weighted_blend_candidate_forecast(std::span<const double> primary, std::span<const double> secondary,
                                                      double primary_weight) {
    if (primary.size() != secondary.size()) throw_invalid_input("weighted blend forecast inputs must have equal length");
    // isfinite comes first because every comparison with NaN is false. Both endpoints, 0 and 1,
    // are allowed, and equal-length empty inputs give an empty result.
    if (!std::isfinite(primary_weight) || primary_weight < 0.0 || primary_weight > 1.0) {
        throw_invalid_input("weighted blend forecast weight must be finite and between 0 and 1");
    }
    std::vector<double> blended;
    blended.reserve(primary.size());
    for (std::size_t index = 0; index < primary.size(); ++index) {
        if (!std::isfinite(primary[index]) || !std::isfinite(secondary[index])) {
            throw_invalid_input("weighted blend forecast values must be finite");
        }
        // Weight 0.25 with primary 8 and secondary 4 gives 4 × 0.75 + 8 × 0.25 = 5. A non-finite
        // value at any position aborts the whole blend.
        blended.push_back(secondary[index] * (1.0 - primary_weight) + primary[index] * primary_weight);
    }
    return blended;
}

}  // namespace ferrolinde::core
