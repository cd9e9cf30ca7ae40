#include "prob/validation.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "core/booster/quantile_set.hpp"
#include "prob/prob_error.hpp"

namespace ferrolinde::prob {

void ensure_finite_values(std::span<const double> values, std::string_view name) {
    for (const double value : values) {
        if (!std::isfinite(value)) throw_invalid_input(fmt::format("{} must contain only finite values", name));
    }
}

void validate_paired_values(std::span<const double> first, std::span<const double> second,
                            std::string_view first_name, std::string_view second_name) {
    carrying_lower_errors([&] { core::validate_value_pair(first, second, first_name, second_name); });
}

void validate_alpha(double alpha) {
    if (!(std::isfinite(alpha) && alpha > 0.0 && alpha < 1.0)) throw_invalid_input("alpha must be finite and in (0, 1)");
}

double validate_sample_weight(std::span<const double> first, std::string_view first_name,
                              std::span<const double> weights) {
    validate_paired_values(first, weights, first_name, "sample_weight");
    for (const double weight : weights) {
        if (weight < 0.0) throw_invalid_input("sample_weight must be nonnegative");
    }
    double total = -0.0;
    for (const double weight : weights) total += weight;
    if (!(total > 0.0)) throw_invalid_input("sample_weight must contain at least one positive value");
    return total;
}

void validate_quantile_forecasts(std::span<const double> actual, std::span<const double> quantiles,
                                 ValueRows predictions) {
    if (actual.empty()) throw_invalid_input("actual must contain at least one value");
    if (predictions.size() != actual.size()) throw_invalid_input("actual and predictions must have the same row count");
    for (const double level : quantiles) validate_alpha(level);
    for (const std::vector<double>& row : predictions) {
        if (row.size() != quantiles.size()) throw_invalid_input("each prediction row must match quantiles length");
        ensure_finite_values(row, "prediction row");
    }
    ensure_finite_values(actual, "actual");
}

accelerator::BackendSelection resolve_score_backend(const std::optional<std::string>& backend,
                                                    accelerator::AcceleratorOperation operation) {
    const std::string_view name = backend ? std::string_view(*backend) : std::string_view("cpu");
    return carrying_lower_errors([&] { return accelerator::select_backend_for_operation(name, operation); });
}

bool takes_accelerated_path(const accelerator::BackendSelection& selection, std::uint64_t workload) {
    const accelerator::WorkloadDecision decision = accelerator::workload_decision(
        selection, accelerator::AcceleratorOperation::Affine, workload, kMinimumAcceleratedSize);
    return decision.executed != "cpu";
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
    return product;
}

std::vector<double> accelerated_differences(const accelerator::BackendSelection& selection,
                                            std::span<const std::pair<double, double>> pairs) {
    std::vector<std::vector<double>> rows;
    rows.reserve(pairs.size());
    for (const auto& [a, b] : pairs) rows.push_back({a, b});
    static constexpr double kMeans[] = {0.0, 0.0};
    static constexpr double kWeights[] = {1.0, -1.0};
    const std::vector<double> intercepts(pairs.size(), 0.0);
    return carrying_lower_errors(
        [&] { return accelerator::dispatch_affine_scores(selection, rows, kMeans, kWeights, intercepts); });
}

}  // namespace ferrolinde::prob
