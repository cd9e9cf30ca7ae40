/*
 * Maps each model kind to its enumerator name, the text model files store and messages show.
 */
#include "spatial_econ/spatial_regression_kind.hpp"

namespace ferrolinde::spatial_econ {

std::string_view spatial_regression_kind_display_name(SpatialRegressionKind kind) noexcept {
    switch (kind) {
        case SpatialRegressionKind::Ols:
            return "Ols";
        case SpatialRegressionKind::SpatialLag:
            return "SpatialLag";
        case SpatialRegressionKind::SpatialError:
            return "SpatialError";
        case SpatialRegressionKind::SpatialDurbin:
            return "SpatialDurbin";
        case SpatialRegressionKind::SpatialTwoStageLeastSquares:
            return "SpatialTwoStageLeastSquares";
    }
    // Only a value outside the named enumerators reaches here, and it is shown as Ols.
    return "Ols";
}

}  // namespace ferrolinde::spatial_econ
