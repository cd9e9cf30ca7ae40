#pragma once

#include <cstdint>
#include <string_view>

// The kind of a spatial regression model, in its own header so that every place that names a
// model kind (the regressions, their model files, the binding classes and their messages) can
// include it without the rest of the library.
namespace ferrolinde::spatial_econ {

enum class SpatialRegressionKind : std::uint8_t {
    Ols,
    SpatialLag,
    SpatialError,
    SpatialDurbin,
    SpatialTwoStageLeastSquares,
};

// The variant's name, whole and unchanged ("Ols", ..., "SpatialTwoStageLeastSquares"): the text
// the model file stores and the kind-mismatch messages show.
std::string_view spatial_regression_kind_display_name(SpatialRegressionKind kind) noexcept;

}  // namespace ferrolinde::spatial_econ
