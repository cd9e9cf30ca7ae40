#pragma once

// The kriging options every kriging entry takes from Python (the forecaster classes and the kriging
// and variogram utility functions): the variogram model and drift texts, matched after trimming,
// ASCII lower-casing and '-' to '_', and the numeric settings, built into a configuration step by
// step so that the first wrong argument in a fixed order decides the message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/forecasting/kriging/config.hpp"
#include "py/kit/call.hpp"

namespace ferrolinde::py::forecasting {

// The converted arguments, as given.
struct KrigingArguments {
    double range = 1.0;
    double nugget = 1.0e-6;
    double sill = 1.0;
    std::string variogram_model = "exponential";
    std::string drift = "ordinary";
    double anisotropy_angle_degrees = 0.0;
    double anisotropy_scaling = 1.0;
    std::optional<std::uint64_t> max_neighbors;
    std::uint64_t min_neighbors = 1;
    std::optional<double> max_distance;
};

// Reads the ten parameters of that name from the call, in the order above (the order every kriging
// signature lists them in), so a TypeError names the first wrong one.
KrigingArguments read_kriging_arguments(kit::Call& call);

// "none"/"ordinary"/"constant" or "linear"/"universal"/"universal_linear"; else ValueError
// "unsupported kriging drift {}; expected ordinary or linear". The refused text is shown normalised
// and quoted, as every option refusal of the binding layer shows it.
core::KrigingDrift parse_kriging_drift(std::string_view text);

// The variogram model, then the drift, then the configuration from range and nugget (validated),
// the sill (validated), the anisotropy (validated), the neighbourhood (validated), and last the
// parsed model and drift, so that the drift's rule on max_neighbors is left to the kriging call's
// own validation. Validation failures are CoreError::InvalidInput ("invalid input: ..." in Python).
core::OrdinaryKrigingConfig kriging_config_from_args(const KrigingArguments& arguments);

}  // namespace ferrolinde::py::forecasting
