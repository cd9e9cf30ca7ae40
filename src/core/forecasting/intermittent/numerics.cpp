/*
 * Implements the intermittent-demand estimators croston, sba, tsb and adida over one series of
 * non-negative values. Each produces one number, repeated over the horizon through flat_forecast
 * and the horizon guard. The per-method functions validate the series, take an all-zero shortcut
 * where they have one, and then call the shared estimators. intermittent_method_forecast
 * dispatches by method using a config. intermittent_demand_forecast is a one-call variant with its
 * own checks and messages.
 */
#include "core/forecasting/intermittent/numerics.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/error.hpp"
#include "core/core_error.hpp"
#include "core/forecasting/horizon.hpp"

namespace ferrolinde::core {

namespace {

// `horizon` copies of `value`, the room reserved through the horizon guard so that a horizon no
// vector could hold is refused as too large instead of exhausting memory.
std::vector<double> flat_forecast(std::uint64_t horizon, double value) {
    // The guard runs before assign, so a huge horizon throws the input error instead of bad_alloc.
    std::vector<double> out;
    reserve_forecast_rows(out, 1, horizon);
    out.assign(static_cast<std::size_t>(horizon), value);
    return out;
}

bool all_zero(std::span<const double> values) {
    for (double value : values) {
        if (value != 0.0) return false;
    }
    return true;
}

std::optional<std::size_t> first_demand(std::span<const double> values) {
    for (std::size_t index = 0; index < values.size(); ++index) {
        // Only strictly positive values count as demand, so zeros are skipped; every caller has
        // already rejected negatives.
        if (values[index] > 0.0) return index;
    }
    return std::nullopt;
}

// z / p, or nothing when the interval estimate is unusable (not finite or not positive).
std::optional<double> croston_ratio(std::span<const double> values, std::size_t first, double alpha) {
    double size = values[first];
    // The first interval counts the leading zeros plus the demand period itself. For example, a
    // first demand at index 2 gives an interval of 3.
    double interval = static_cast<double>(first + 1);
    double periods = 0.0;  // periods since the last demand, the current one included
    for (std::size_t index = first + 1; index < values.size(); ++index) {
        periods += 1.0;
        const double value = values[index];
        if (value > 0.0) {
            // Size and interval are smoothed only at demand periods. For example, with values
            // [0,3,0,0,6] and alpha 0.5, size starts at 3 and interval at 2. At index 4, periods
            // is 3, so size becomes 4.5, interval 2.5, and the ratio 1.8.
            size += alpha * (value - size);
            interval += alpha * (periods - interval);
            periods = 0.0;
        }
    }
    // The negated comparison also rejects NaN.
    if (!std::isfinite(interval) || !(interval > 0.0)) return std::nullopt;
    return size / interval;
}

// The TSB level × probability; the probability walks every value from the first, so leading zeros
// keep it at 0 and the first demand raises it by beta.
double tsb_value(std::span<const double> values, std::size_t first, double alpha, double beta) {
    double level = values[first];
    double probability = 0.0;
    // The loop starts at index 0 again, so at the first demand the level moves by alpha × 0 and
    // stays at values[first].
    for (double value : values) {
        const bool demand = value > 0.0;
        if (demand) level += alpha * (value - level);
        // For example, with [0,4,0] and beta 0.5, the probability goes 0, 0.5, 0.25 while the
        // level stays 4, so the result is 1.0.
        probability += beta * ((demand ? 1.0 : 0.0) - probability);
    }
    return level * probability;
}

// This is 1 − alpha/2, for example 0.9 for alpha 0.2.
double sba_factor(double alpha) { return alpha * -0.5 + 1.0; }

}  // namespace

std::string_view intermittent_method_name(IntermittentMethod method) noexcept {
    switch (method) {
        case IntermittentMethod::Zero:
            return "zero";
        case IntermittentMethod::Croston:
            return "croston";
        case IntermittentMethod::Sba:
            return "sba";
        case IntermittentMethod::Tsb:
            return "tsb";
        case IntermittentMethod::Adida:
            return "adida";
    }
    // Reached only for a value outside the listed enumerators, which then reads as zero.
    return "zero";
}

void check_unit_interval(double value, std::string_view name) {
    // The negated comparisons make 0 and values above 1 fail; isfinite already rejects NaN and
    // infinities.
    if (!std::isfinite(value) || !(value > 0.0) || !(value <= 1.0)) {
        throw_invalid_input(fmt::format("{} must be in (0, 1]", name));
    }
}

void validate_intermittent_series(std::span<const double> values, std::uint64_t horizon, double alpha,
                                  std::optional<double> beta) {
    // The order of checks decides which message an input with several faults gets: horizon, alpha,
    // beta, emptiness, then each value in index order.
    if (horizon == 0) throw_invalid_input("intermittent forecast horizon must be positive");
    check_unit_interval(alpha, "alpha");
    if (beta) check_unit_interval(*beta, "beta");
    if (values.empty()) throw_invalid_input("intermittent forecast requires at least one observation");
    for (std::size_t index = 0; index < values.size(); ++index) {
        if (!std::isfinite(values[index])) {
            throw_invalid_input(fmt::format("intermittent observation at index {} must be finite", index));
        }
        if (values[index] < 0.0) {
            throw_invalid_input(fmt::format("intermittent observation at index {} must be non-negative", index));
        }
    }
}

double croston_estimate(std::span<const double> values, double alpha) {
    const std::optional<std::size_t> first = first_demand(values);
    if (!first) throw_invalid_input("intermittent forecast requires at least one non-zero observation");
    const std::optional<double> ratio = croston_ratio(values, *first, alpha);
    if (!ratio) throw_invalid_input("intermittent interval estimate is invalid");
    return *ratio;
}

std::vector<double> croston_forecast(std::span<const double> values, std::uint64_t horizon, double alpha) {
    validate_intermittent_series(values, horizon, alpha, std::nullopt);
    // An all-zero series returns zeros before croston_estimate runs, so its no-demand error is
    // never raised here.
    if (all_zero(values)) return flat_forecast(horizon, 0.0);
    return flat_forecast(horizon, croston_estimate(values, alpha));
}

std::vector<double> sba_forecast(std::span<const double> values, std::uint64_t horizon, double alpha) {
    validate_intermittent_series(values, horizon, alpha, std::nullopt);
    if (all_zero(values)) return flat_forecast(horizon, 0.0);
    return flat_forecast(horizon, croston_estimate(values, alpha) * sba_factor(alpha));
}

std::vector<double> tsb_forecast(std::span<const double> values, std::uint64_t horizon, double alpha, double beta) {
    validate_intermittent_series(values, horizon, alpha, beta);
    const std::optional<std::size_t> first = first_demand(values);
    // A series with no demand gives flat zeros here, whereas intermittent_demand_forecast refuses
    // it for tsb.
    if (!first) return flat_forecast(horizon, 0.0);
    return flat_forecast(horizon, tsb_value(values, *first, alpha, beta));
}

std::vector<double> adida_forecast(std::span<const double> values, std::uint64_t horizon, std::uint64_t bucket_size,
                                   double alpha) {
    validate_intermittent_series(values, horizon, alpha, std::nullopt);
    if (bucket_size == 0) throw_invalid_input("ADIDA bucket_size must be positive");
    const std::size_t count = values.size();
    // Fewer values than one bucket leave nothing to sum. For example, 5 values with a bucket of 7
    // fail.
    if (count < bucket_size) {
        throw_invalid_input(fmt::format("ADIDA requires at least one complete bucket of {} observations; got {}",
                                        bucket_size, count));
    }
    // The buckets end at the newest observation: the oldest n mod b values are dropped.
    const std::size_t dropped = count % bucket_size;
    std::vector<double> sums;
    sums.reserve(count / bucket_size);
    for (std::size_t start = dropped; start < count; start += bucket_size) {
        double sum = 0.0;
        for (std::size_t index = start; index < start + bucket_size; ++index) sum += values[index];
        sums.push_back(sum);
    }
    if (all_zero(sums)) return flat_forecast(horizon, 0.0);
    // Croston on the bucket sums estimates demand per bucket, so dividing by bucket_size spreads
    // it back over single periods.
    return flat_forecast(horizon, croston_estimate(sums, alpha) / static_cast<double>(bucket_size));
}

std::vector<double> intermittent_method_forecast(IntermittentMethod method, std::span<const double> values,
                                                 std::uint64_t horizon, const IntermittentDemandConfig& config) {
    switch (method) {
        case IntermittentMethod::Zero:
            // Zero skips validation entirely and returns zeros for any values.
            return flat_forecast(horizon, 0.0);
        case IntermittentMethod::Croston:
            return croston_forecast(values, horizon, config.alpha);
        case IntermittentMethod::Sba:
            return sba_forecast(values, horizon, config.alpha);
        case IntermittentMethod::Tsb:
            return tsb_forecast(values, horizon, config.alpha, config.beta);
        case IntermittentMethod::Adida:
            return adida_forecast(values, horizon, config.bucket_size, config.alpha);
    }
    // Reached only when method holds none of the named enumerators.
    FL_ENSURE(false, "intermittent method out of range");
    return {};
}

std::vector<double> intermittent_demand_forecast(std::span<const double> values, std::uint64_t horizon,
                                                 IntermittentMethod method, double alpha, double beta) {
    FL_ENSURE(method == IntermittentMethod::Croston || method == IntermittentMethod::Sba ||
                  method == IntermittentMethod::Tsb,
              "the one-call intermittent forecast takes croston, sba or tsb");
    // The checks follow the same order as validate_intermittent_series, but with their own message
    // texts, and alpha and beta are both checked for every method.
    if (horizon == 0) throw_invalid_input("intermittent demand forecast horizon must be positive");
    check_unit_interval(alpha, "alpha");
    check_unit_interval(beta, "beta");
    if (values.empty()) throw_invalid_input("intermittent demand forecast requires at least one observation");
    // Two full passes: a value that is not finite anywhere is reported before any negative value.
    for (std::size_t index = 0; index < values.size(); ++index) {
        if (!std::isfinite(values[index])) {
            throw_invalid_input(fmt::format("intermittent demand observation at index {} must be finite", index));
        }
    }
    for (std::size_t index = 0; index < values.size(); ++index) {
        if (values[index] < 0.0) {
            throw_invalid_input(fmt::format("intermittent demand observation at index {} must be non-negative", index));
        }
    }
    const std::optional<std::size_t> first = first_demand(values);
    if (method == IntermittentMethod::Tsb) {
        if (!first) throw_invalid_input("TSB forecast requires at least one non-zero observation");
        return flat_forecast(horizon, tsb_value(values, *first, alpha, beta));
    }
    if (!first) throw_invalid_input("intermittent demand forecast requires at least one non-zero observation");
    const std::optional<double> ratio = croston_ratio(values, *first, alpha);
    if (!ratio) throw_invalid_input("intermittent demand interval estimate is invalid");
    // Sba scales the Croston ratio by sba_factor; croston uses the ratio as it is.
    const double value = method == IntermittentMethod::Sba ? *ratio * sba_factor(alpha) : *ratio;
    return flat_forecast(horizon, value);
}

}  // namespace ferrolinde::core
