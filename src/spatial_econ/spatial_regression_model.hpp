#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "accelerator/backend.hpp"
#include "geo_core/spatial_weights.hpp"
#include "spatial_econ/spatial_regression_kind.hpp"

namespace ferrolinde::spatial_econ {

// The fit statistics of a spatial regression, fields in the order of its JSON form.
struct SpatialDiagnostics {
    double residual_morans_i = 0.0;
    std::optional<double> log_likelihood;  // absent for two-stage least squares
    std::optional<double> aic;             // absent exactly when log_likelihood is
    std::optional<double> bic;             // absent exactly when log_likelihood is
    std::optional<double> rho;             // copy of the model's rho
    std::optional<double> lambda;          // copy of the model's lambda
    double sigma2 = 0.0;                   // maximum-likelihood residual variance, SSR / n
    std::uint64_t n_samples = 0;
    std::uint64_t n_features = 0;
    std::vector<std::uint64_t> isolated_rows;  // training rows of W without a stored entry
    // One value per feature, present exactly when the model has rho.
    std::optional<std::vector<double>> direct_effects;
    std::optional<std::vector<double>> indirect_effects;
    std::optional<std::vector<double>> total_effects;

    bool operator==(const SpatialDiagnostics&) const = default;
};

// How the fit and the diagnostics work with the n x n matrix I - theta W: as a dense matrix
// (memory n^2, time n^3, refused above `dense_observation_limit` observations) or through an exact
// sparse factorisation. Automatic takes the sparse form unless W is at least a quarter full.
enum class FilterMethod : std::uint8_t { Automatic, Dense, Sparse };

inline constexpr std::uint64_t dense_observation_limit = 10000;

// A fitted spatial regression: the record every estimator produces, prediction reads and the
// model files hold, fields in the order of its JSON form. Plain data.
struct SpatialRegressionModel {
    SpatialRegressionKind kind = SpatialRegressionKind::Ols;
    double intercept = 0.0;
    std::vector<double> coefficients;         // one per feature
    std::vector<double> durbin_coefficients;  // one per lagged feature for SpatialDurbin, else empty
    std::optional<double> rho;                // lag, Durbin and two-stage least squares
    std::optional<double> lambda;             // spatial error
    std::vector<double> fitted_values;        // one per training row
    std::vector<double> residuals;            // y minus fitted, one per training row
    SpatialDiagnostics diagnostics;
    accelerator::BackendSelection backend;    // the selection made at fit time

    bool operator==(const SpatialRegressionModel&) const = default;

    // Fits a model of `kind` (x: n rows of p features, y: n values, weights over the n units).
    // `backend` absent means "cpu". Throws SpatialEconError.
    static SpatialRegressionModel fit(SpatialRegressionKind kind, std::vector<std::vector<double>> x,
                                      std::vector<double> y, const geo_core::SpatialWeights& weights,
                                      const std::optional<std::string>& backend,
                                      FilterMethod method = FilterMethod::Automatic);

    // One prediction per row of x, for units linked by `weights`. Throws SpatialEconError.
    std::vector<double> predict(std::vector<std::vector<double>> x, const geo_core::SpatialWeights& weights) const;

    // The consistency rules every model read from a file passes before use; throws
    // SpatialEconError::InvalidArgument with the first failing group's message.
    void validate() const;
};

// The CPU selection: the backend of a stored model that names none.
accelerator::BackendSelection cpu_backend_selection();

}  // namespace ferrolinde::spatial_econ
