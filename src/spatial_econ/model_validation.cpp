/*
 * Checks a deserialized SpatialRegressionModel for consistency before it is used. validate runs
 * four predicates in a fixed order: finite numbers, matching lengths, parameters that fit the
 * model kind, and diagnostics that agree with the kind and parameters. The first one that fails
 * throws invalid_argument with its own message. The helpers only read the model and share no
 * state.
 */
#include <cmath>
#include <optional>
#include <vector>

#include "spatial_econ/spatial_econ_error.hpp"
#include "spatial_econ/spatial_regression_model.hpp"

namespace ferrolinde::spatial_econ {

namespace {

bool all_finite(const std::vector<double>& values) {
    for (double value : values) {
        if (!std::isfinite(value)) return false;
    }
    return true;
}

// An absent optional passes; only a present value has to be finite.
bool finite_when_present(const std::optional<double>& value) { return !value || std::isfinite(*value); }

bool numeric_state_valid(const SpatialRegressionModel& model) {
    // Durbin coefficients may be empty, but the main coefficients must not be, so a model with no
    // features is refused here.
    return !model.coefficients.empty() && std::isfinite(model.intercept) && all_finite(model.coefficients) &&
           all_finite(model.durbin_coefficients) && all_finite(model.fitted_values) && all_finite(model.residuals) &&
           finite_when_present(model.rho) && finite_when_present(model.lambda);
}

bool dimensions_valid(const SpatialRegressionModel& model) {
    const std::size_t samples = model.fitted_values.size();
    // The length of fitted_values fixes the sample count. Zero samples fails, and the diagnostics
    // must report the same samples and features as the vectors.
    return samples != 0 && model.residuals.size() == samples && model.diagnostics.n_samples == samples &&
           model.diagnostics.n_features == model.coefficients.size() &&
           (model.durbin_coefficients.empty() || model.durbin_coefficients.size() == model.coefficients.size());
}

bool parameters_match_kind(const SpatialRegressionModel& model) {
    const bool no_durbin = model.durbin_coefficients.empty();
    const bool rho = model.rho.has_value();
    const bool lambda = model.lambda.has_value();
    // A kind value outside the listed cases falls through to the false after the switch.
    switch (model.kind) {
        case SpatialRegressionKind::Ols:
            return no_durbin && !rho && !lambda;
        case SpatialRegressionKind::SpatialLag:
        case SpatialRegressionKind::SpatialTwoStageLeastSquares:
            return no_durbin && rho && !lambda;
        case SpatialRegressionKind::SpatialError:
            return no_durbin && !rho && lambda;
        case SpatialRegressionKind::SpatialDurbin:
            // Only the Durbin kind needs Durbin coefficients, one per coefficient; every other
            // kind must have none.
            return model.durbin_coefficients.size() == model.coefficients.size() && rho && !lambda;
    }
    return false;
}

bool effect_list_valid(const std::optional<std::vector<double>>& effects, std::size_t features) {
    // The effects must be present, hold one value per feature, and all be finite.
    return effects && effects->size() == features && all_finite(*effects);
}

bool diagnostics_valid(const SpatialRegressionModel& model) {
    const SpatialDiagnostics& diagnostics = model.diagnostics;
    const bool two_stage = model.kind == SpatialRegressionKind::SpatialTwoStageLeastSquares;
    const std::optional<double>* criteria[] = {&diagnostics.log_likelihood, &diagnostics.aic, &diagnostics.bic};
    for (const auto* criterion : criteria) {
        // Two-stage models must carry none of log-likelihood, AIC or BIC. Every other kind must
        // carry all three, each finite.
        if (two_stage ? criterion->has_value() : !(criterion->has_value() && std::isfinite(**criterion))) return false;
    }
    // A model with rho must carry all three effect lists and echo the same rho exactly. A model
    // without rho must carry neither.
    if (model.rho) {
        const std::size_t features = model.coefficients.size();
        if (!effect_list_valid(diagnostics.direct_effects, features) ||
            !effect_list_valid(diagnostics.indirect_effects, features) ||
            !effect_list_valid(diagnostics.total_effects, features)) {
            return false;
        }
        if (!diagnostics.rho || *diagnostics.rho != *model.rho) return false;
    } else if (diagnostics.rho || diagnostics.direct_effects || diagnostics.indirect_effects || diagnostics.total_effects) {
        return false;
    }
    if (diagnostics.lambda.has_value() != model.lambda.has_value()) return false;
    if (model.lambda && *diagnostics.lambda != *model.lambda) return false;
    // sigma2 may be zero but not negative.
    return std::isfinite(diagnostics.residual_morans_i) && std::isfinite(diagnostics.sigma2) && diagnostics.sigma2 >= 0.0;
}

}  // namespace

void SpatialRegressionModel::validate() const {
    if (!numeric_state_valid(*this)) throw_invalid_argument("serialized spatial regression model contains invalid numeric state");
    if (!dimensions_valid(*this)) throw_invalid_argument("serialized spatial regression model has inconsistent dimensions");
    if (!parameters_match_kind(*this)) {
        throw_invalid_argument("serialized spatial regression model kind does not match its parameters");
    }
    if (!diagnostics_valid(*this)) throw_invalid_argument("serialized spatial regression model has inconsistent diagnostics");
}

}  // namespace ferrolinde::spatial_econ
