#pragma once

// Library errors to Python exceptions. Every library throws one error class derived from
// base::Error; the entry guard maps a caught one through the table in error_mappers.cpp, keyed on
// the error's class. Adding a library is one mapper function and one table line. The mappers build
// a PyException, which holds no interpreter object, so they may also run inside a section that
// runs without the interpreter lock.

#include <string_view>

#include "base/error.hpp"
#include "py/kit/exceptions.hpp"

namespace ferrolinde::accelerator {
class AcceleratorError;
}
namespace ferrolinde::core {
class CoreError;
}
namespace ferrolinde::geo_causal {
class GeoCausalError;
}
namespace ferrolinde::geo_core {
class GeoCoreError;
}
namespace ferrolinde::geostats {
class GeostatsError;
}
namespace ferrolinde::geo_st {
class GeoStError;
}
namespace ferrolinde::json {
class JsonError;
}
namespace ferrolinde::prob {
class ProbError;
}
namespace ferrolinde::neural {
class NeuralError;
}
namespace ferrolinde::spatial_econ {
class SpatialEconError;
}

namespace ferrolinde::py::kit {

// ValueError with the error's display text, for every variant (I/O included).
PyException core_error_to_pyerr(const core::CoreError& error);

// The boosted estimators' file operations: OSError for an I/O failure, ValueError otherwise.
PyException core_file_error_to_pyerr(const core::CoreError& error);

// ValueError "invalid argument: " followed by the text.
PyException invalid_argument_to_pyerr(std::string_view text);

// The accelerator's errors are argument refusals: "invalid argument: " and its message.
PyException accelerator_error_to_pyerr(const accelerator::AcceleratorError& error);

// ValueError with the display text: the bare message, or "serialization failed: {}".
PyException geo_core_error_to_pyerr(const geo_core::GeoCoreError& error);

// ValueError with the display text of every variant ("invalid argument: {}", "io error: {}", ...).
PyException neural_error_to_pyerr(const neural::NeuralError& error);
// ValueError with the bare message (the causal analysis's only variant is an invalid input).
PyException geo_causal_error_to_pyerr(const geo_causal::GeoCausalError& error);

// ValueError with the display text of every variant, the file-system one included (never OSError):
// "invalid graph temporal frame: {}", "model must be fit before prediction", "io error: {}",
// "serialization error: {}", "invalid compute backend: {}".
PyException geo_st_error_to_pyerr(const geo_st::GeoStError& error);

// The spatial regressions: OSError for an I/O failure of their model files, ValueError for every
// other variant, with the display text.
PyException spatial_econ_error_to_pyerr(const spatial_econ::SpatialEconError& error);

// ValueError with the display text of every variant: "invalid input: {}", "model is not fitted",
// "linear solve failed: {}".
PyException geostats_error_to_pyerr(const geostats::GeostatsError& error);

// ValueError with the JSON error text (the message and, when it has one, its line and column).
PyException json_error_to_pyerr(const json::JsonError& error);

// ValueError with the display text "invalid input: {}".
PyException prob_error_to_pyerr(const prob::ProbError& error);

// The table look-up the guard uses. A library error whose class has no mapper yet is raised as
// ValueError with its display text, the class every library error but I/O failures maps to.
PyException map_library_error(const base::Error& error);

// Runs `body`, mapping an error of class E through `Map` instead of the table's mapper; for the
// few entries whose mapping differs from their library's usual one (the model-file operations).
template <class E, PyException (*Map)(const E&), class Body>
decltype(auto) with_error_mapper(Body&& body) {
    try {
        return body();
    } catch (const E& error) {
        throw Map(error);
    }
}

}  // namespace ferrolinde::py::kit
