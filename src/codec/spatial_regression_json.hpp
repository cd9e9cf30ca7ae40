#pragma once

// JSON forms of the spatial regression records. The model file is the `SpatialRegressionModel`
// object itself, ten keys in field order and no artifact kind or version: unlike the other model
// files, its layout is fixed key for key by the files already written, so a model saved, loaded
// and saved again stays byte-identical. A missing "backend" reads as the CPU selection; a float
// written as null (a value that was not finite) reads back as NaN, which validation then refuses.

#include "codec/metadata_json.hpp"
#include "spatial_econ/spatial_regression_model.hpp"

namespace ferrolinde::json {

template <>
struct Codec<spatial_econ::SpatialRegressionKind> {
    using K = spatial_econ::SpatialRegressionKind;
    static constexpr auto enumeration = json::enumeration<K>(
        "SpatialRegressionKind", unit("Ols", K::Ols), unit("SpatialLag", K::SpatialLag),
        unit("SpatialError", K::SpatialError), unit("SpatialDurbin", K::SpatialDurbin),
        unit("SpatialTwoStageLeastSquares", K::SpatialTwoStageLeastSquares));
};

template <>
struct Codec<spatial_econ::SpatialDiagnostics> {
    using D = spatial_econ::SpatialDiagnostics;
    static constexpr auto record = json::record<D>(
        "SpatialDiagnostics", field("residual_morans_i", &D::residual_morans_i),
        field("log_likelihood", &D::log_likelihood), field("aic", &D::aic), field("bic", &D::bic),
        field("rho", &D::rho), field("lambda", &D::lambda), field("sigma2", &D::sigma2),
        field("n_samples", &D::n_samples), field("n_features", &D::n_features),
        field("isolated_rows", &D::isolated_rows), field("direct_effects", &D::direct_effects),
        field("indirect_effects", &D::indirect_effects), field("total_effects", &D::total_effects));
};

template <>
struct Codec<spatial_econ::SpatialRegressionModel> {
    using M = spatial_econ::SpatialRegressionModel;
    static constexpr auto record = json::record<M>(
        "SpatialRegressionModel", field("kind", &M::kind), field("intercept", &M::intercept),
        field("coefficients", &M::coefficients), field("durbin_coefficients", &M::durbin_coefficients),
        field("rho", &M::rho), field("lambda", &M::lambda), field("fitted_values", &M::fitted_values),
        field("residuals", &M::residuals), field("diagnostics", &M::diagnostics),
        field("backend", &M::backend).defaulted(+[] { return spatial_econ::cpu_backend_selection(); }));
};

}  // namespace ferrolinde::json
