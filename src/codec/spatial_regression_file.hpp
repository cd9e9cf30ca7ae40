#pragma once

#include <string>
#include <string_view>

#include "spatial_econ/spatial_regression_model.hpp"

// The spatial regression model file and texts. Every failure is a spatial_econ::SpatialEconError:
// Io when the file cannot be created, written, opened or read ("io error: {}"), Serialization for
// a text that does not read as a model ("serialization error: {}"), InvalidArgument for a model
// that fails validation.
namespace ferrolinde::codec {

// Validates the model (so no file is written that could not be loaded), then writes it as JSON
// indented by two spaces, without a final line break, into a temporary file beside `path` that
// replaces `path` only once complete.
void save_spatial_regression_model(const spatial_econ::SpatialRegressionModel& model, const std::string& path);

// Reads, parses and validates a model file. A stored backend that this process cannot run is
// replaced by the CPU selection.
spatial_econ::SpatialRegressionModel load_spatial_regression_model(const std::string& path);

// The same two for texts: the pretty text of a model, and a model read from text and validated.
std::string spatial_regression_model_to_json(const spatial_econ::SpatialRegressionModel& model);
spatial_econ::SpatialRegressionModel spatial_regression_model_from_json(std::string_view text);

// The diagnostics as compact JSON (keys in field order, absent values and non-finite numbers as null).
std::string spatial_diagnostics_to_json(const spatial_econ::SpatialDiagnostics& diagnostics);

}  // namespace ferrolinde::codec
