/*
 * Implements the checks shared by the scores and the backend steps around them. Finiteness is
 * tested on raw exponent bits, in parallel chunks above 65536 values, and each failed check throws
 * through throw_invalid_input with the argument names the caller passed in. Each validator runs
 * its checks in a fixed order, so the first failure decides the message. An absent backend option
 * resolves to cpu, takes_accelerated_path compares the workload decision against the cpu label,
 * and accelerated_differences turns value pairs into two-feature affine rows whose kernel output
 * is their differences. The saturating helpers keep size products from wrapping before
 * check_result_size sees them.
 */
#include "prob/validation.hpp"

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "base/parallel.hpp"
#include "prob/prob_error.hpp"

namespace ferrolinde::prob {

namespace {

// Whether no value is NaN or infinite. The exponent bits are tested as integers, which the compiler
// vectorises; the messages do not say where, so large inputs are scanned in parallel chunks.
bool all_finite(std::span<const double> values) {
    // An IEEE 754 double whose exponent field is all ones is NaN or an infinity, whatever its
    // mantissa, so one mask and compare covers both.
    constexpr std::uint64_t kExponent = 0x7ff0000000000000ull;
    constexpr std::size_t kGrain = 1 << 16;
    const auto chunk_finite = [&](std::size_t begin, std::size_t end) {
        std::uint64_t bad = 0;
        for (std::size_t index = begin; index < end; ++index) {
            // The compare result is OR-ed in instead of returning early, so the loop body has no
            // branch.
            bad |= static_cast<std::uint64_t>((std::bit_cast<std::uint64_t>(values[index]) & kExponent) == kExponent);
        }
        return bad == 0;
    };
    // Inputs of at most 65536 values are scanned in one pass on the calling thread.
    if (values.size() <= kGrain) return chunk_finite(0, values.size());
    std::atomic<bool> finite{true};
    base::parallel_for(values.size(), kGrain, [&](std::size_t begin, std::size_t end) {
        // Chunks only ever store false, so the order in which they finish cannot change the
        // outcome and relaxed ordering is enough.
        if (!chunk_finite(begin, end)) finite.store(false, std::memory_order_relaxed);
    });
    return finite.load();
}

}  // namespace

void check_result_size(std::uint64_t values, std::string_view name) {
    if (values > kMaxResultValues) throw_invalid_input(fmt::format("{} is too large", name));
}

void ensure_finite_values(std::span<const double> values, std::string_view name) {
    if (!all_finite(values)) throw_invalid_input(fmt::format("{} must contain only finite values", name));
}

// The same checks, order and messages as the core library's pair check, with the finiteness scans
// run in parallel: the scores read tens of millions of values.
void validate_paired_values(std::span<const double> first, std::span<const double> second,
                            std::string_view first_name, std::string_view second_name) {
    // The first input's finiteness is decided before the second's and before the lengths, so first
    // = {NaN} with second = {1, 2} reports the non-finite first, not the length mismatch.
    ensure_finite_values(first, first_name);
    ensure_finite_values(second, second_name);
    if (first.size() != second.size()) {
        throw_invalid_input(fmt::format("{} and {} must have the same length", first_name, second_name));
    }
    // The lengths are equal here, so one empty span means both are empty.
    if (first.empty()) {
        throw_invalid_input(fmt::format("{} and {} must contain at least one value", first_name, second_name));
    }
}

void validate_alpha(double alpha) {
    // Both ends are excluded: 0.0 and 1.0 are refused along with NaN and the infinities.
    if (!(std::isfinite(alpha) && alpha > 0.0 && alpha < 1.0)) throw_invalid_input("alpha must be finite and in (0, 1)");
}

void refuse_non_finite(std::string_view what) {
    throw_invalid_input(fmt::format("{} produced non-finite values", what));
}

double require_finite_result(double value, std::string_view what) {
    if (!std::isfinite(value)) refuse_non_finite(what);
    return value;
}

double validate_sample_weight(std::span<const double> first, std::string_view first_name,
                              std::span<const double> weights) {
    // The weights must first pass as a finite pair of the same length as `first`, so a length
    // mismatch is reported before any negative weight.
    validate_paired_values(first, weights, first_name, "sample_weight");
    for (const double weight : weights) {
        if (weight < 0.0) throw_invalid_input("sample_weight must be nonnegative");
    }
    double total = -0.0;
    for (const double weight : weights) total += weight;
    // Negatives were refused above, so this fails only when every weight is zero, e.g. {0, 0, 0}
    // gives a total of 0.
    if (!(total > 0.0)) throw_invalid_input("sample_weight must contain at least one positive value");
    // Finite weights can still sum past the largest double: {1e308, 1e308} gives an infinite
    // total, which passes the positivity test and is refused here.
    return require_finite_result(total, "sample_weight total");
}

void validate_quantile_forecasts(std::span<const double> actual, std::span<const double> quantiles,
                                 ValueRows predictions) {
    // Order: empty actual, row count, each level, then each row's length and finiteness, and
    // actual's finiteness last, so a bad prediction row is reported before a non-finite
    // observation.
    if (actual.empty()) throw_invalid_input("actual must contain at least one value");
    if (predictions.size() != actual.size()) throw_invalid_input("actual and predictions must have the same row count");
    // Levels go through validate_alpha, so an invalid level is reported with the alpha message.
    for (const double level : quantiles) validate_alpha(level);
    for (std::size_t row = 0; row < predictions.size(); ++row) {
        const std::span<const double> values = predictions[row];
        if (values.size() != quantiles.size()) throw_invalid_input("each prediction row must match quantiles length");
        ensure_finite_values(values, "prediction row");
    }
    ensure_finite_values(actual, "actual");
}

accelerator::BackendSelection resolve_score_backend(const std::optional<std::string>& backend,
                                                    accelerator::AcceleratorOperation operation) {
    // Unlike the accelerator's own entries, an absent option becomes "cpu" here, so a score leaves
    // the CPU only when a backend is named.
    const std::string_view name = backend ? std::string_view(*backend) : std::string_view("cpu");
    return carrying_lower_errors([&] { return accelerator::select_backend_for_operation(name, operation); });
}

bool takes_accelerated_path(const accelerator::BackendSelection& selection, std::uint64_t workload) {
    const accelerator::WorkloadDecision decision = accelerator::workload_decision(
        selection, accelerator::AcceleratorOperation::Affine, workload, kMinimumAcceleratedSize);
    // Any executed label other than "cpu" counts as accelerated; the workload is judged against
    // kMinimumAcceleratedSize as the threshold.
    return decision.executed != "cpu";
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    // Saturating instead of wrapping keeps an absurd count too large: 2^40 × 2^40 would wrap to 0
    // and pass check_result_size, but the largest value fails it.
    if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
    return product;
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
    return sum;
}

std::vector<double> accelerated_differences(const accelerator::BackendSelection& selection,
                                            std::span<const std::pair<double, double>> pairs) {
    std::vector<std::vector<double>> rows;
    rows.reserve(pairs.size());
    // Each pair becomes a two-value row (a, b), so with zero means, weights 1 and −1 and zero
    // intercepts the affine score is a − b; e.g. (3.5, 1.25) gives 2.25.
    for (const auto& [a, b] : pairs) rows.push_back({a, b});
    static constexpr double kMeans[] = {0.0, 0.0};
    static constexpr double kWeights[] = {1.0, -1.0};
    // One zero intercept per row, so the kernel returns exactly one value per pair, in pair order.
    const std::vector<double> intercepts(pairs.size(), 0.0);
    return carrying_lower_errors(
        [&] { return accelerator::dispatch_affine_scores(selection, rows, kMeans, kWeights, intercepts); });
}

}  // namespace ferrolinde::prob
