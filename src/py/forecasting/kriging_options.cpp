/*
 * Turns the kriging keyword arguments of a Python call into a core ordinary-kriging configuration.
 * read_kriging_arguments only converts argument types into a KrigingArguments record, and
 * kriging_config_from_args then parses the two option texts and builds the configuration.
 * parse_kriging_drift maps the drift aliases onto the two drift kinds. Because the record must be
 * complete before it is built, every type error surfaces before any value check.
 */
#include "py/forecasting/kriging_options.hpp"

#include <fmt/format.h>

#include "py/kit/convert.hpp"
#include "py/kit/exceptions.hpp"
#include "py/kit/options.hpp"

namespace ferrolinde::py::forecasting {

KrigingArguments read_kriging_arguments(kit::Call& call) {
    KrigingArguments arguments;
    arguments.range = call.get("range", kit::to_f64);
    arguments.nugget = call.get("nugget", kit::to_f64);
    arguments.sill = call.get("sill", kit::to_f64);
    arguments.variogram_model = call.get("variogram_model", kit::to_str);
    arguments.drift = call.get("drift", kit::to_str);
    arguments.anisotropy_angle_degrees = call.get("anisotropy_angle_degrees", kit::to_f64);
    arguments.anisotropy_scaling = call.get("anisotropy_scaling", kit::to_f64);
    // None leaves max_neighbors unset, while min_neighbors must always be an unsigned integer.
    arguments.max_neighbors = call.get("max_neighbors", kit::optional(kit::to_u64));
    arguments.min_neighbors = call.get("min_neighbors", kit::to_u64);
    // None leaves max_distance unset, so no distance cut is passed to with_neighbors.
    arguments.max_distance = call.get("max_distance", kit::optional(kit::to_f64));
    return arguments;
}

core::KrigingDrift parse_kriging_drift(std::string_view text) {
    const std::string name = kit::normalize_option_name(text);
    // Example: " Universal-Linear " normalises to "universal_linear" and gives Linear, and
    // "constant" gives Ordinary.
    if (name == "none" || name == "ordinary" || name == "constant") return core::KrigingDrift::Ordinary;
    if (name == "linear" || name == "universal" || name == "universal_linear") return core::KrigingDrift::Linear;
    kit::throw_value_error(fmt::format("unsupported kriging drift {}; expected ordinary or linear", name));
}

core::OrdinaryKrigingConfig kriging_config_from_args(const KrigingArguments& arguments) {
    // Both texts are parsed before the configuration is built, so a bad model or drift name is
    // reported even when range or nugget is also invalid.
    const core::VariogramModel model = kit::parse_variogram_model(arguments.variogram_model);
    const core::KrigingDrift drift = parse_kriging_drift(arguments.drift);
    core::OrdinaryKrigingConfig config = core::OrdinaryKrigingConfig::from_range_nugget(arguments.range, arguments.nugget)
                                             .with_sill(arguments.sill)
                                             .with_anisotropy(arguments.anisotropy_angle_degrees,
                                                              arguments.anisotropy_scaling)
                                             .with_neighbors(arguments.max_neighbors, arguments.min_neighbors,
                                                             arguments.max_distance);
    // These two fields are assigned directly rather than through a with_ step, so no check runs on
    // them here.
    config.variogram_model = model;
    config.drift = drift;
    return config;
}

}  // namespace ferrolinde::py::forecasting
