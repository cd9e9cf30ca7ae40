/*
 * Maps each library's error class to a Python exception. Each per-library function builds a
 * PyException from the error's message, mostly ValueError, with OSError for the Io kind of the
 * core file errors and the spatial econometrics errors. An anonymous table pairs a dynamic_cast
 * test with a mapper for each class. map_library_error walks that table in order, takes the first
 * match and falls back to ValueError with the message.
 */
#include "py/kit/error_mappers.hpp"

#include <fmt/format.h>

#include "accelerator/error.hpp"
#include "core/core_error.hpp"
#include "geo_causal/geo_causal_error.hpp"
#include "geo_core/geo_core_error.hpp"
#include "geo_st/geo_st_error.hpp"
#include "geostats/geostats_error.hpp"
#include "json/error.hpp"
#include "prob/prob_error.hpp"
#include "neural/neural_error.hpp"
#include "spatial_econ/spatial_econ_error.hpp"

namespace ferrolinde::py::kit {

PyException core_error_to_pyerr(const core::CoreError& error) {
    return PyException(PyExc_ValueError, error.message());
}

PyException core_file_error_to_pyerr(const core::CoreError& error) {
    // Only the Io kind gives OSError; every other kind of CoreError stays ValueError, unlike
    // core_error_to_pyerr, which never uses OSError.
    PyObject* type = error.kind() == core::CoreError::Kind::Io ? PyExc_OSError : PyExc_ValueError;
    return PyException(type, error.message());
}

PyException invalid_argument_to_pyerr(std::string_view text) {
    return PyException(PyExc_ValueError, fmt::format("invalid argument: {}", text));
}

PyException accelerator_error_to_pyerr(const accelerator::AcceleratorError& error) {
    // The message is prefixed, so an error whose message is "x" is raised as ValueError "invalid
    // argument: x".
    return invalid_argument_to_pyerr(error.message());
}

PyException geo_core_error_to_pyerr(const geo_core::GeoCoreError& error) {
    return PyException(PyExc_ValueError, error.message());
}

PyException geo_st_error_to_pyerr(const geo_st::GeoStError& error) {
    return PyException(PyExc_ValueError, error.message());
}

PyException neural_error_to_pyerr(const neural::NeuralError& error) {
    return PyException(PyExc_ValueError, error.message());
}

PyException geo_causal_error_to_pyerr(const geo_causal::GeoCausalError& error) {
    return PyException(PyExc_ValueError, error.message());
}

PyException spatial_econ_error_to_pyerr(const spatial_econ::SpatialEconError& error) {
    PyObject* type = error.kind() == spatial_econ::SpatialEconError::Kind::Io ? PyExc_OSError : PyExc_ValueError;
    return PyException(type, error.message());
}

PyException geostats_error_to_pyerr(const geostats::GeostatsError& error) {
    return PyException(PyExc_ValueError, error.message());
}

PyException json_error_to_pyerr(const json::JsonError& error) {
    return PyException(PyExc_ValueError, error.message());
}

PyException prob_error_to_pyerr(const prob::ProbError& error) {
    return PyException(PyExc_ValueError, error.message());
}

namespace {

// One table row: a class test, and a mapper that may assume the test passed.
struct LibraryErrorMapper {
    bool (*matches)(const base::Error&);
    PyException (*map)(const base::Error&);
};

// Both lambdas capture nothing, so they convert to the plain function pointers the row holds; the
// static_cast in the mapper is sound only after the test returned true for the same error.
template <class E, PyException (*Map)(const E&)>
constexpr LibraryErrorMapper mapper_for() {
    return {
        [](const base::Error& error) { return dynamic_cast<const E*>(&error) != nullptr; },
        [](const base::Error& error) { return Map(static_cast<const E&>(error)); },
    };
}

// One line per library error class; a class derived from another listed one comes first.
constexpr LibraryErrorMapper kMappers[] = {
    mapper_for<core::CoreError, core_error_to_pyerr>(),
    mapper_for<accelerator::AcceleratorError, accelerator_error_to_pyerr>(),
    mapper_for<json::JsonError, json_error_to_pyerr>(),
    mapper_for<geo_core::GeoCoreError, geo_core_error_to_pyerr>(),
    mapper_for<prob::ProbError, prob_error_to_pyerr>(),
    mapper_for<neural::NeuralError, neural_error_to_pyerr>(),
    mapper_for<geo_causal::GeoCausalError, geo_causal_error_to_pyerr>(),
    mapper_for<geo_st::GeoStError, geo_st_error_to_pyerr>(),
    mapper_for<spatial_econ::SpatialEconError, spatial_econ_error_to_pyerr>(),
    mapper_for<geostats::GeostatsError, geostats_error_to_pyerr>(),
};

}  // namespace

PyException map_library_error(const base::Error& error) {
    // The first match wins, so a derived class listed after its base would be mapped by the base's
    // function.
    for (const LibraryErrorMapper& mapper : kMappers) {
        if (mapper.matches(error)) return mapper.map(error);
    }
    // No row matched, for example a base::Error of an unlisted class: ValueError with its message.
    return PyException(PyExc_ValueError, error.message());
}

}  // namespace ferrolinde::py::kit
