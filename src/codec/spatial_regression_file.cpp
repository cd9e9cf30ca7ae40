/*
 * Saves and loads spatial regression models as JSON files and texts, turning every json::JsonError
 * into a spatial_econ::SpatialEconError. Both loaders pass the parsed model through loaded, which
 * swaps an unavailable stored backend for the CPU selection before validating.
 */
#include "codec/spatial_regression_file.hpp"

#include <algorithm>

#include "accelerator/backend.hpp"
#include "json/json.hpp"
#include "codec/atomic_file.hpp"
#include "codec/spatial_regression_json.hpp"
#include "spatial_econ/spatial_econ_error.hpp"

namespace ferrolinde::codec {

namespace {

using spatial_econ::SpatialEconError;
using spatial_econ::SpatialRegressionModel;

// Open and Io failures become SpatialEconError::io carrying only the error's detail; every other
// kind becomes a serialization error carrying the full what() text.
[[noreturn]] void rethrow_as_spatial_error(const json::JsonError& error) {
    if (error.kind() == json::JsonError::Kind::Open || error.kind() == json::JsonError::Kind::Io) {
        throw SpatialEconError::io(error.detail());
    }
    throw SpatialEconError::serialization(error.what());
}

// A model keeps the selection it was fitted with; one naming a backend this process does not have
// (a file from a machine with a GPU) runs on the CPU instead.
void resolve_stored_backend(SpatialRegressionModel& model) {
    const std::vector<std::string> available = accelerator::available_backends();
    if (std::find(available.begin(), available.end(), model.backend.selected) == available.end()) {
        model.backend = spatial_econ::cpu_backend_selection();
    }
}

// Resolves the backend before validate runs; a validation failure propagates as validate throws
// it, outside the JSON error mapping.
SpatialRegressionModel loaded(SpatialRegressionModel model) {
    resolve_stored_backend(model);
    model.validate();
    return model;
}

}  // namespace

// Validation runs before the file is opened, so an invalid model never touches `path`. Only
// commit, after finish, puts the temporary file in place, so a JSON error thrown mid-write leaves
// any existing file at `path` as it was.
void save_spatial_regression_model(const SpatialRegressionModel& model, const std::string& path) {
    model.validate();
    try {
        AtomicFile file(path);
        json::Writer writer(file, json::Style::Indented);
        json::RecordKind<SpatialRegressionModel>::write(writer, model);
        writer.finish();
        file.commit();
    } catch (const json::JsonError& error) {
        rethrow_as_spatial_error(error);
    }
}

SpatialRegressionModel load_spatial_regression_model(const std::string& path) {
    SpatialRegressionModel model;
    try {
        model = json::from_file<SpatialRegressionModel>(path);
    } catch (const json::JsonError& error) {
        rethrow_as_spatial_error(error);
    }
    return loaded(std::move(model));
}

std::string spatial_regression_model_to_json(const SpatialRegressionModel& model) {
    return json::to_text(model, json::Style::Indented);
}

SpatialRegressionModel spatial_regression_model_from_json(std::string_view text) {
    SpatialRegressionModel model;
    try {
        model = json::from_text<SpatialRegressionModel>(text);
    } catch (const json::JsonError& error) {
        rethrow_as_spatial_error(error);
    }
    return loaded(std::move(model));
}

std::string spatial_diagnostics_to_json(const spatial_econ::SpatialDiagnostics& diagnostics) {
    return json::to_text(diagnostics, json::Style::Compact);
}

}  // namespace ferrolinde::codec
