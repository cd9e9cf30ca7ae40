/*
 * Fits the conditional flow head. It first validates the hidden features, residuals, quantile
 * levels and sample count. It then fits an intercept-first location map to the residuals, and a
 * second map to log1p of each residual's absolute deviation from that location. Both maps are
 * ridge least-squares fits solved by Gauss-Jordan elimination. The normal equations are summed on
 * the CPU in f64, or by the dense kernel in f32 when the problem is large enough and a non-CPU
 * backend is selected. The residual scale, quantiles, sample count, metadata and selection
 * complete the head, which is returned as artifact text.
 */
#include "prob/flow_fit.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "json/json.hpp"
#include "prob/flow_head.hpp"
#include "prob/prob_error.hpp"
#include "prob/validation.hpp"

namespace ferrolinde::prob {

namespace {

using accelerator::AcceleratorOperation;

// Added only to the non-intercept diagonal entries, so constant or collinear features still get a
// diagonal of at least 1e-6 while the intercept stays unpenalised.
constexpr double kRidge = 1e-6;

// The normal equations A = Σ s sᵀ and b = Σ s y of the augmented rows s = (1, x), in f32 by the
// dense kernel: inputs are the o components over the samples, weights the samples' (s, y).
void accelerated_normal_equations(std::span<const std::vector<double>> rows, std::span<const double> targets,
                                  std::size_t n, std::size_t order, const accelerator::BackendSelection& selection,
                                  std::vector<std::vector<double>>& a, std::vector<double>& b) {
    // Components is order × n: row 0 is all ones and row f holds feature f - 1 of every sample.
    // Augmented is n × (order + 1), row-major, holding (1, x, y) per sample. Output entry [c][u]
    // is therefore Σ s_c · s_u, which gives A for u below order and b at u = order. For example,
    // width 1 gives order 2, a 2 × n input and 3 outputs per row.
    std::vector<std::vector<float>> components(order, std::vector<float>(n));
    std::vector<float> augmented(n * (order + 1));
    for (std::size_t sample = 0; sample < n; ++sample) {
        components[0][sample] = 1.0f;
        augmented[sample * (order + 1)] = 1.0f;
        for (std::size_t feature = 1; feature < order; ++feature) {
            const float value = static_cast<float>(rows[sample][feature - 1]);
            components[feature][sample] = value;
            augmented[sample * (order + 1) + feature] = value;
        }
        augmented[sample * (order + 1) + order] = static_cast<float>(targets[sample]);
    }
    // Zero biases keep the outputs as the raw sums.
    const std::vector<float> biases(order + 1, 0.0f);
    const auto out = carrying_lower_errors(
        [&] { return accelerator::dispatch_dense_layer(selection, components, augmented, biases); });
    // Only the order × order block and the last column are read back, each already rounded to f32.
    for (std::size_t c = 0; c < order; ++c) {
        for (std::size_t u = 0; u < order; ++u) a[c][u] = static_cast<double>(out[c][u]);
        b[c] = static_cast<double>(out[c][order]);
    }
}

bool all_finite_values(std::span<const double> values) {
    return std::all_of(values.begin(), values.end(), [](double value) { return std::isfinite(value); });
}

}  // namespace

// The size comes from rhs, so the matrix needs at least that many rows and columns. The solution
// is returned in place of rhs.
std::vector<double> gauss_jordan_solve(std::vector<std::vector<double>> matrix, std::vector<double> rhs) {
    const std::size_t size = rhs.size();
    for (std::size_t column = 0; column < size; ++column) {
        std::size_t pivot = column;
        for (std::size_t row = column + 1; row < size; ++row) {
            // The strict comparison keeps the earliest row on ties.
            if (std::fabs(matrix[row][column]) > std::fabs(matrix[pivot][column])) pivot = row;
        }
        if (pivot != column) {
            std::swap(matrix[pivot], matrix[column]);
            std::swap(rhs[pivot], rhs[column]);
        }
        const double diagonal = matrix[column][column];
        // A near-zero pivot column is skipped: its row is neither normalised nor used to
        // eliminate, and its rhs entry is returned as it stands after the other columns'
        // eliminations.
        if (std::fabs(diagonal) < 1e-12) continue;
        for (std::size_t j = column; j < size; ++j) matrix[column][j] /= diagonal;
        rhs[column] /= diagonal;
        // Eliminating above as well as below the pivot leaves reduced form, so rhs becomes the
        // solution without back substitution. For example, [[2,1],[4,3]] with rhs [3,7] pivots on
        // 4 first and ends as the identity with rhs [1,1].
        for (std::size_t row = 0; row < size; ++row) {
            if (row == column) continue;
            const double factor = matrix[row][column];
            for (std::size_t j = column; j < size; ++j) matrix[row][j] -= factor * matrix[column][j];
            rhs[row] -= factor * rhs[column];
        }
    }
    return rhs;
}

std::vector<double> fit_ridge_weights(std::span<const std::vector<double>> rows, std::span<const double> targets,
                                      const accelerator::BackendSelection& selection) {
    // The width comes from the first row, and n is the shorter input's length. With no rows, order
    // is 1, A and b are zero, the pivot is skipped and the result is [0].
    const std::size_t width = rows.empty() ? 0 : rows[0].size();
    const std::size_t order = width + 1;
    const std::size_t n = std::min(rows.size(), targets.size());
    std::vector<std::vector<double>> a(order, std::vector<double>(order, 0.0));
    std::vector<double> b(order, 0.0);
    const bool accelerated = selection.selected != "cpu" &&
                             saturating_product(saturating_product(n, order), order) >= kMinimumAcceleratedSize;
    if (accelerated) {
        accelerated_normal_equations(rows, targets, n, order, selection, a, b);
    } else {
        std::vector<double> augmented(order);
        for (std::size_t sample = 0; sample < n; ++sample) {
            augmented[0] = 1.0;
            // Each row must have exactly width entries to fill augmented after its leading 1.
            std::copy(rows[sample].begin(), rows[sample].end(), augmented.begin() + 1);
            const double target = targets[sample];
            for (std::size_t i = 0; i < order; ++i) {
                // Both triangles of A are accumulated, giving the full symmetric matrix that the
                // solver works on.
                b[i] += augmented[i] * target;
                for (std::size_t j = 0; j < order; ++j) a[i][j] += augmented[i] * augmented[j];
            }
        }
    }
    for (std::size_t k = 1; k < order; ++k) a[k][k] += kRidge;
    return gauss_jordan_solve(std::move(a), std::move(b));
}

std::string conditional_flow_fit(std::span<const std::vector<double>> hidden, std::span<const double> residuals,
                                 std::span<const double> quantiles, std::uint64_t sample_count,
                                 const std::optional<std::string>& backend) {
    static constexpr AcceleratorOperation kOperations[] = {AcceleratorOperation::Dense, AcceleratorOperation::Affine};
    const auto name = backend ? std::optional<std::string_view>(*backend) : std::nullopt;
    // Backend selection runs before the input checks, so an unusable backend name is reported
    // before any input error.
    const accelerator::BackendSelection selection =
        carrying_lower_errors([&] { return accelerator::select_backend_for_operations(name, kOperations); });
    if (hidden.empty() || residuals.empty()) throw_invalid_input("hidden and residuals must contain at least one row");
    if (hidden.size() != residuals.size()) throw_invalid_input("hidden and residuals must have the same row count");
    const std::size_t width = hidden[0].size();
    for (const std::vector<double>& row : hidden) {
        if (width == 0 || row.size() != width) throw_invalid_input("hidden must have a fixed positive width");
    }
    for (const std::vector<double>& row : hidden) ensure_finite_values(row, "hidden");
    ensure_finite_values(residuals, "residuals");
    if (quantiles.empty()) throw_invalid_input("quantiles must contain at least one value");
    for (std::size_t level = 0; level + 1 < quantiles.size(); ++level) {
        if (!(quantiles[level] < quantiles[level + 1])) throw_invalid_input("quantiles must be strictly increasing");
    }
    for (const double level : quantiles) validate_alpha(level);
    if (sample_count == 0) throw_invalid_input("sample_count must be positive");
    // A prediction holds every sample twice (per row and per path): a count that even one row
    // cannot hold would make a head no prediction can use.
    check_result_size(saturating_product(2, sample_count), "sample_count");

    ConditionalFlowDistributionHead head;
    head.location_weights = fit_ridge_weights(hidden, residuals, selection);
    // The location scores apply the just-fitted weights to the same rows, and the same selection
    // decides between CPU and accelerator.
    const std::vector<double> location = linear_scores(hidden, head.location_weights, selection);
    std::vector<double> scale_targets(residuals.size());
    for (std::size_t row = 0; row < residuals.size(); ++row) {
        // The target is 0 for an exact location and grows slowly; a deviation of about 1.718 (e -
        // 1) gives 1.
        scale_targets[row] = std::log1p(std::fabs(residuals[row] - location[row]));
    }
    head.scale_weights = fit_ridge_weights(hidden, scale_targets, selection);
    double squares = 0.0;
    for (const double residual : residuals) squares += residual * residual;
    // This is the root mean square of the raw residuals, not of their deviations from the
    // location. For example, residuals [3, 4] give sqrt(12.5) ≈ 3.54, and the result is floored at
    // kMinResidualScale.
    head.residual_scale = std::max(std::sqrt(squares / static_cast<double>(residuals.size())), kMinResidualScale);
    // Huge residuals or hidden values can overflow the normal equations or the mean square; the
    // artifact would hold null where a number is needed and could never be read back.
    if (!std::isfinite(head.residual_scale) || !all_finite_values(head.location_weights) ||
        !all_finite_values(head.scale_weights)) {
        throw_invalid_input("conditional flow fit produced non-finite weights");
    }
    head.quantiles.assign(quantiles.begin(), quantiles.end());
    head.sample_count = sample_count;
    // The quantiles are stored in the metadata as JSON text as well as in the head's own list.
    head.metadata = {
        {"architecture", "conditional_residual_sampler"},
        {"invertible_flow", "false"},
        {"sample_count", fmt::format("{}", sample_count)},
        {"quantiles", json::to_text(head.quantiles)},
        {"backend_requested", selection.requested},
        {"backend_selected", selection.selected},
    };
    // The whole selection is kept, so the artifact records the requested, selected and available
    // backends.
    head.backend = selection;
    return write_flow_head_artifact(head);
}

}  // namespace ferrolinde::prob
