// KrigingForecaster and SpatialPiecewiseKrigingForecaster: panels whose series sit at fixed planar
// coordinates, forecast by ordinary kriging across the series (alone, or around a piecewise-linear
// seasonal model). Each class owns one native model; fit and predict run without the lock.

#include <string>
#include <utility>
#include <vector>

#include "core/forecasting/kriging/kriging_forecaster.hpp"
#include "core/forecasting/kriging/spatial_piecewise_forecaster.hpp"
#include "core/forecasting/piecewise/forecaster.hpp"
#include "py/forecasting/kriging_family.hpp"
#include "py/forecasting/kriging_options.hpp"
#include "py/forecasting/statistical_classes.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/exceptions.hpp"
#include "py/kit/options.hpp"
#include "py/utility/tuple_arguments.hpp"

namespace ferrolinde::py::forecasting {

namespace {

using Kriging = core::KrigingForecaster;
using SpatialPiecewise = core::SpatialPiecewiseKrigingForecaster;

// (series id, x, y) tuples; a later tuple of one series replaces an earlier one.
core::KrigingCoordinates to_coordinates(kit::Borrowed object) {
    // The whole list is converted before the loop, so one malformed row refuses the argument
    // before any coordinate is stored.
    const auto rows = kit::list_of(rows::strict_tuple_of(kit::to_str, kit::to_f64, kit::to_f64))(object);
    core::KrigingCoordinates coordinates;
    // Example: [("a",0,0),("b",1,1),("a",2,3)] leaves two entries, with "a" at (2,3).
    for (const auto& [series_id, x, y] : rows) coordinates.insert_or_assign(series_id, core::KrigingPoint{x, y});
    return coordinates;
}

// Reads coordinates, the ten kriging arguments and backend in that order, then parses and
// validates, so any type error precedes a bad variogram name, a bad drift name or an invalid
// range.
Kriging make_kriging(kit::Call& call) {
    core::KrigingCoordinates coordinates = call.get("coordinates", to_coordinates);
    const KrigingArguments arguments = read_kriging_arguments(call);
    const std::string backend = call.get("backend", kit::to_str);
    const core::OrdinaryKrigingConfig config = kriging_config_from_args(arguments);
    // The coordinate map is moved into the native model, and backend is passed on unchecked here.
    return Kriging::create(std::move(coordinates), config, backend);
}

// "kriged_regressors"/"regressors", "residual_kriging"/"residual", "hybrid".
core::SpatialPiecewiseKrigingMode parse_spatial_mode(std::string_view text) {
    // Example: " Residual-Kriging " normalises to "residual_kriging" and selects ResidualKriging,
    // and "regressors" is an alias of kriged_regressors.
    const std::string name = kit::normalize_option_name(text);
    if (name == "kriged_regressors" || name == "regressors") return core::SpatialPiecewiseKrigingMode::KrigedRegressors;
    if (name == "residual_kriging" || name == "residual") return core::SpatialPiecewiseKrigingMode::ResidualKriging;
    if (name == "hybrid") return core::SpatialPiecewiseKrigingMode::Hybrid;
    // An unmatched name is refused with its normalised form in the message.
    kit::throw_value_error(fmt::format(
        "unsupported spatial piecewise kriging mode {}; expected kriged_regressors, residual_kriging, or hybrid", name));
}

// The defaults of the piecewise constructor, with the spatial class's own uncertainty seed.
constexpr std::uint64_t kSpatialPiecewiseUncertaintySeed = 14172834030107287843ULL;

// Converts every argument first, in signature order, then builds: the kriging configuration is
// validated, then the piecewise artifact is parsed, then the mode text is parsed.
SpatialPiecewise make_spatial_piecewise(kit::Call& call) {
    core::KrigingCoordinates coordinates = call.get("coordinates", to_coordinates);
    const std::string mode = call.get("mode", kit::to_str);
    std::vector<std::string> spatial_regressors =
        call.get("spatial_regressors", kit::optional(kit::to_str_list)).value_or(std::vector<std::string>{});
    const KrigingArguments arguments = read_kriging_arguments(call);
    const double residual_shrinkage = call.get("residual_shrinkage", kit::to_f64);
    const bool allow_neighbor_fallback = call.get("allow_neighbor_fallback", kit::to_bool);
    const std::optional<std::string> piecewise_json = call.get("piecewise_config_json", kit::to_optional_str);
    const std::string backend = call.get("backend", kit::to_str);

    const core::OrdinaryKrigingConfig kriging_config = kriging_config_from_args(arguments);
    core::PiecewiseLinearSeasonalConfig piecewise_config;
    // With an artifact, the whole piecewise configuration, including its seed, comes from the
    // JSON; without one, the defaults are kept and only the seed is replaced.
    if (piecewise_json.has_value()) {
        // Parsing runs with the Python lock released, and only the parsed forecaster's config() is
        // kept.
        piecewise_config = kit::without_gil(
            [&] { return core::PiecewiseLinearSeasonalForecaster::from_artifact_json(*piecewise_json).config(); });
    } else {
        piecewise_config.uncertainty_seed = kSpatialPiecewiseUncertaintySeed;
    }
    core::SpatialPiecewiseKrigingSettings settings;
    settings.piecewise_config = std::move(piecewise_config);
    settings.kriging_config = kriging_config;
    settings.spatial_regressors = std::move(spatial_regressors);
    settings.coordinates = std::move(coordinates);
    settings.residual_shrinkage = residual_shrinkage;
    settings.allow_neighbor_fallback = allow_neighbor_fallback;
    // The mode is parsed last, so a bad artifact or an invalid kriging setting is reported before
    // a bad mode name.
    settings.mode = parse_spatial_mode(mode);
    return SpatialPiecewise::create(std::move(settings), backend);
}

}  // namespace

void register_kriging_classes(kit::ModuleBuilder& module) {
    // Both classes bind the same four entries, using the fit, predict and metadata templates also
    // used by the statistical classes.
    module.add_class(kit::ClassBuilder<Kriging>("KrigingForecaster")
                         .constructor<make_kriging>()
                         .method<fit_model<Kriging>>("fit", "frame")
                         .method<predict_model<Kriging>>("predict", "horizon")
                         .method<model_metadata_json<Kriging>>("metadata_json"));
    module.add_class(kit::ClassBuilder<SpatialPiecewise>("SpatialPiecewiseKrigingForecaster")
                         .constructor<make_spatial_piecewise>()
                         .method<fit_model<SpatialPiecewise>>("fit", "frame")
                         .method<predict_model<SpatialPiecewise>>("predict", "horizon")
                         .method<model_metadata_json<SpatialPiecewise>>("metadata_json"));
}

}  // namespace ferrolinde::py::forecasting
