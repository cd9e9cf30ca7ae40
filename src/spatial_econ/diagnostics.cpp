#include "spatial_econ/diagnostics.hpp"

#include <cmath>
#include <limits>

#include "accelerator/operations.hpp"
#include "spatial_econ/kernels.hpp"
#include "spatial_econ/spatial_econ_error.hpp"

namespace ferrolinde::spatial_econ {

namespace {

// One entry per feature, in the order of the estimates' coefficients.
struct Effects {
    std::vector<double> direct;
    std::vector<double> indirect;
    std::vector<double> total;
};

// The product SW on the accelerator runs only for a non-CPU selection, work worth the transfer
// (n^3 >= 16384) and a W at least a quarter full; otherwise the two terms come from one pass
// over the stored weights.
bool product_on_accelerator(const accelerator::BackendSelection& selection, const geo_core::SpatialWeights& weights) {
    if (selection.selected == "cpu") return false;
    const std::uint64_t n = weights.n_nodes();
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Example with the 16384 minimum: n = 25 gives 15625 and stays on the single pass, while n =
    // 26 gives 17576 and qualifies.
    const bool cube_large = n > 2642245 || n * n * n >= accelerated_minimum;  // 2642245^3 overflows 64 bits
    return cube_large && prefers_dense(weights) && weights.nnz() <= max / 4;
}

// trSW and sumSW from S (row-major, single precision) and a dense copy of W on the accelerator.
void accelerated_product_terms(const std::vector<float>& s_rows, const geo_core::SpatialWeights& weights,
                               const accelerator::BackendSelection& selection, EffectTerms& terms) {
    // W's CSR entries are written into a zeroed row-major n * n float array. A column repeated
    // within a row keeps its last value rather than a sum.
    const std::size_t n = weights.n_nodes();
    std::vector<float> dense_weights(n * n, 0.0f);
    for (std::size_t row = 0; row < n; ++row) {
        for (std::uint64_t entry = weights.indptr()[row]; entry < weights.indptr()[row + 1]; ++entry) {
            dense_weights[row * n + weights.indices()[entry]] = static_cast<float>(weights.data()[entry]);
        }
    }
    // S is split into per-row vectors for dispatch_dense_layer, which is given all-zero biases.
    std::vector<std::vector<float>> rows(n);
    for (std::size_t row = 0; row < n; ++row) rows[row].assign(s_rows.begin() + row * n, s_rows.begin() + (row + 1) * n);
    const std::vector<float> biases(n, 0.0f);
    const auto product = on_accelerator([&] { return accelerator::dispatch_dense_layer(selection, rows, dense_weights, biases); });
    // These overwrite whatever effect_terms set for the two SW terms, and the float products are
    // summed in double.
    terms.trace_sw = -0.0;
    terms.sum_sw = -0.0;
    for (std::size_t row = 0; row < n; ++row) terms.trace_sw += static_cast<double>(product[row][row]);
    for (const auto& row : product) {
        for (float value : row) terms.sum_sw += static_cast<double>(value);
    }
}

// Per feature, direct = (theta trSW + beta trS) / n and total = (theta sumSW + beta sumS) / n,
// with indirect being the difference. Example: n = 4, beta = 2, theta = 0, trS = 5 and sumS = 8
// give direct 2.5, total 4 and indirect 1.5.
Effects spatial_effects(const Estimates& estimates, double rho, const geo_core::SpatialWeights& weights,
                        const accelerator::BackendSelection& selection, FilterMethod method,
                        const SpatialFilter* filter) {
    const std::size_t p = estimates.coefficients.size();
    const auto& durbin = estimates.durbin_coefficients;
    // An empty Durbin list is allowed and makes every theta zero; any other length must equal the
    // coefficient count.
    if (!durbin.empty() && durbin.size() != p) {
        throw_invalid_argument("Durbin coefficients must match the feature coefficient count");
    }
    const double bound = require_positive_spatial_weight(weights);
    check_admissible_parameter("spatial parameter", rho, bound);
    std::optional<SpatialFilter> own;
    // own outlives every use of filter in this function, so pointing at it is valid. It is built
    // only when the caller passes no filter.
    if (filter == nullptr) filter = &own.emplace(weights, method);
    const bool accelerated = filter->dense() && product_on_accelerator(selection, weights);
    std::vector<float> s_rows;
    // S's rows are requested only when the accelerated product will use them.
    EffectTerms terms = filter->effect_terms(rho, accelerated ? &s_rows : nullptr);
    if (accelerated) accelerated_product_terms(s_rows, weights, selection, terms);
    const double n = static_cast<double>(weights.n_nodes());
    Effects effects;
    for (std::size_t feature = 0; feature < p; ++feature) {
        const double theta = feature < durbin.size() ? durbin[feature] : 0.0;
        const double beta = estimates.coefficients[feature];
        const double direct = (theta * terms.trace_sw + beta * terms.trace_s) / n;
        const double total = (theta * terms.sum_sw + beta * terms.sum_s) / n;
        effects.direct.push_back(direct);
        effects.indirect.push_back(total - direct);
        effects.total.push_back(total);
    }
    // All three lists are checked only once complete, so one non-finite value anywhere rejects the
    // whole result.
    for (const auto* list : {&effects.direct, &effects.indirect, &effects.total}) {
        for (double value : *list) {
            if (!std::isfinite(value)) throw_invalid_argument("spatial effects are not finite");
        }
    }
    return effects;
}

// I = (count / total weight) * e'We / e'e over the centred residuals e. Example: count 4, total
// weight 8, e'We = 3 and e'e = 6 give 3 * 0.5 / 6 = 0.25.
double residual_morans_i(const std::vector<double>& residuals, const geo_core::SpatialWeights& weights,
                         const accelerator::BackendSelection& selection) {
    constexpr const char* zero_variance = "residual Moran's I is undefined because residual variance is zero";
    const std::size_t count = residuals.size();
    // An empty list gets the zero-variance message before the mean would divide by zero.
    if (count == 0) throw_invalid_argument(zero_variance);
    double sum = -0.0;
    for (double value : residuals) sum += value;
    const double mean = sum / static_cast<double>(count);
    std::vector<double> centred(count);
    double squares = -0.0;
    for (std::size_t row = 0; row < count; ++row) {
        centred[row] = residuals[row] - mean;
        squares += centred[row] * centred[row];
    }
    // Constant residuals centre to all zeros and are refused here.
    if (squares == 0.0) throw_invalid_argument(zero_variance);
    const std::vector<double> lagged = spatial_lag(weights, centred, selection);
    double numerator = -0.0;
    const std::size_t shared = std::min(centred.size(), lagged.size());
    for (std::size_t row = 0; row < shared; ++row) numerator += centred[row] * lagged[row];
    double total_weight = -0.0;
    // Only stored entries are summed. A total of zero or below is refused, whether it comes from
    // having no weights or from signed weights cancelling.
    for (double value : weights.data()) total_weight += value;
    if (total_weight <= 0.0) {
        throw_invalid_argument("residual Moran's I is undefined because spatial weights have zero total weight");
    }
    const double value = (numerator * (static_cast<double>(count) / total_weight)) / squares;
    if (!std::isfinite(value)) throw_invalid_argument("residual Moran's I is not finite");
    return value;
}

}  // namespace

SpatialRegressionModel compute_spatial_diagnostics(Estimates estimates, std::vector<double> y,
                                                   const geo_core::SpatialWeights& weights,
                                                   const accelerator::BackendSelection& selection,
                                                   FilterMethod method, const SpatialFilter* filter) {
    // Residuals cover only the shorter of y and the fitted values, but sigma2 and BIC below use
    // y's full length.
    const std::size_t count = std::min(y.size(), estimates.fitted_values.size());
    std::vector<double> residuals(count);
    double ssr = -0.0;
    for (std::size_t row = 0; row < count; ++row) {
        residuals[row] = y[row] - estimates.fitted_values[row];
        ssr += residuals[row] * residuals[row];
    }
    const double n_y = static_cast<double>(y.size());
    SpatialDiagnostics diagnostics;
    if (estimates.log_likelihood) {
        const double log_likelihood = *estimates.log_likelihood;
        if (!std::isfinite(log_likelihood)) throw_invalid_argument("model log likelihood is not finite");
        // k counts the coefficients, the Durbin coefficients, rho and lambda when present, plus 2.
        // Example: 3 coefficients and rho give k = 6, so AIC = 12 - 2 log L.
        const double k = static_cast<double>(estimates.coefficients.size() + estimates.durbin_coefficients.size() +
                                             (estimates.rho ? 1 : 0) + (estimates.lambda ? 1 : 0) + 2);
        diagnostics.log_likelihood = log_likelihood;
        diagnostics.aic = (k + k) - (log_likelihood + log_likelihood);
        diagnostics.bic = std::log(n_y) * k - (log_likelihood + log_likelihood);
    }
    if (estimates.rho) {
        Effects effects = spatial_effects(estimates, *estimates.rho, weights, selection, method, filter);
        diagnostics.direct_effects = std::move(effects.direct);
        diagnostics.indirect_effects = std::move(effects.indirect);
        diagnostics.total_effects = std::move(effects.total);
    }
    diagnostics.residual_morans_i = residual_morans_i(residuals, weights, selection);
    // Divides by the sample count, not by the count minus the parameters.
    diagnostics.sigma2 = ssr / n_y;
    diagnostics.n_samples = y.size();
    diagnostics.n_features = estimates.coefficients.size();
    diagnostics.isolated_rows = weights.isolated_nodes();
    diagnostics.rho = estimates.rho;
    diagnostics.lambda = estimates.lambda;

    SpatialRegressionModel model;
    model.kind = estimates.kind;
    model.intercept = estimates.intercept;
    model.coefficients = std::move(estimates.coefficients);
    model.durbin_coefficients = std::move(estimates.durbin_coefficients);
    model.rho = estimates.rho;
    model.lambda = estimates.lambda;
    model.fitted_values = std::move(estimates.fitted_values);
    model.residuals = std::move(residuals);
    model.diagnostics = std::move(diagnostics);
    model.backend = cpu_backend_selection();
    return model;
}

}  // namespace ferrolinde::spatial_econ
