// NearestNeighborGPRegressor: one NearestNeighborGp per object. Fits borrow it exclusively and
// predictions share it, both with the interpreter lock released; the configuration and the
// backend selection never change after construction. A fit builds a new model beside the held one
// and replaces it only after the compute section has returned, so a fit stopped by Ctrl-C (or
// failing) leaves the object predicting as before.

#include <utility>

#include "geostats/covariance_kernel.hpp"
#include "geostats/nearest_neighbor_gp.hpp"
#include "json/json.hpp"
#include "py/geo/geostats.hpp"
#include "py/kit/arrays.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/entries.hpp"
#include "py/kit/gil.hpp"

namespace ferrolinde::py::geostats_bindings {

namespace {

using geostats::GpPrediction;
using geostats::NearestNeighborGp;
using kit::Call;
using kit::Owned;

// The kernel name is read first but parsed last, so an unknown kernel is reported only after every
// other argument has converted.
NearestNeighborGp make_regressor(Call& call) {
    const auto kernel_text = call.get("kernel", kit::to_str);
    geostats::NearestNeighborGpConfig config;
    config.range = call.get("range", kit::to_f64);
    config.sill = call.get("sill", kit::to_f64);
    config.nugget = call.get("nugget", kit::to_f64);
    config.n_neighbors = call.get("n_neighbors", kit::to_usize);
    config.anisotropy_angle_degrees = call.get("anisotropy_angle_degrees", kit::to_f64);
    config.anisotropy_scaling = call.get("anisotropy_scaling", kit::to_f64);
    config.brute_force_threshold = call.get("brute_force_threshold", kit::to_usize);
    config.duplicate_tolerance = call.get("duplicate_tolerance", kit::to_f64);
    const auto backend = call.get("backend", kit::to_str);
    config.kernel = geostats::parse_covariance_kernel(kernel_text);
    // The backend name goes to the model's constructor together with the finished configuration.
    return NearestNeighborGp(config, backend);
}

// A (rows, columns) float64 distance array as rows; the rows must have columns to be cut from.
std::vector<std::vector<double>> distance_rows(Call& call) {
    // Turns the rank-2 float64 array into one vector of doubles per row.
    return kit::array2_rows_f64(call.get("distances", kit::f64_array_of_rank<2>), "distances");
}

// Returns three parallel lists (means, variances, neighbour index lists), one entry per prediction
// in the same order.
Owned predictions_to_py(const std::vector<GpPrediction>& predictions) {
    std::vector<double> means;
    std::vector<double> variances;
    std::vector<std::vector<std::uint64_t>> neighbors;
    means.reserve(predictions.size());
    variances.reserve(predictions.size());
    neighbors.reserve(predictions.size());
    for (const GpPrediction& prediction : predictions) {
        means.push_back(prediction.mean);
        variances.push_back(prediction.variance);
        // Neighbour indices are widened to uint64_t so each inner list converts to Python ints.
        neighbors.emplace_back(prediction.neighbors.begin(), prediction.neighbors.end());
    }
    return kit::to_py_tuple(kit::to_py(means), kit::to_py(variances), kit::to_py(neighbors));
}

Owned fit(NearestNeighborGp& model, Call& call) {
    const auto coords = points_from_array(call.get("coords", coordinate_array));
    const auto y = kit::array1_f64(call.get("y", kit::f64_array), "y");
    // unfitted() gives a fresh model from the held one, and the assignment runs only after
    // without_gil has returned, with the lock held again.
    model = kit::without_gil([&] {
        NearestNeighborGp fitted = model.unfitted();
        fitted.fit(coords, y);
        return fitted;
    });
    return Owned::none();
}

// Same replace-on-success pattern as fit, with the model trained from precomputed distance rows.
Owned fit_from_distance_matrix(NearestNeighborGp& model, Call& call) {
    const auto distances = distance_rows(call);
    const auto y = kit::array1_f64(call.get("y", kit::f64_array), "y");
    model = kit::without_gil([&] {
        NearestNeighborGp fitted = model.unfitted();
        fitted.fit_from_distance_matrix(distances, y);
        return fitted;
    });
    return Owned::none();
}

// Takes the model by const reference, so predictions only read the shared model while the lock is
// released.
Owned predict(const NearestNeighborGp& model, Call& call) {
    const auto coords = points_from_array(call.get("coords", coordinate_array));
    return predictions_to_py(kit::without_gil([&] { return model.predict(coords); }));
}

Owned predict_from_distance_matrix(const NearestNeighborGp& model, Call& call) {
    const auto distances = distance_rows(call);
    return predictions_to_py(kit::without_gil([&] { return model.predict_from_distance_matrix(distances); }));
}

// The configuration keys are emplaced alphabetically; the size_t fields are widened to uint64_t
// for JSON.
Owned config_json(const NearestNeighborGp& model) {
    const geostats::NearestNeighborGpConfig& config = model.config();
    json::Value::Object object;
    object.emplace("anisotropy_angle_degrees", config.anisotropy_angle_degrees);
    object.emplace("anisotropy_scaling", config.anisotropy_scaling);
    object.emplace("brute_force_threshold", static_cast<std::uint64_t>(config.brute_force_threshold));
    object.emplace("duplicate_tolerance", config.duplicate_tolerance);
    object.emplace("kernel", std::string(geostats::covariance_kernel_name(config.kernel)));
    object.emplace("n_neighbors", static_cast<std::uint64_t>(config.n_neighbors));
    object.emplace("nugget", config.nugget);
    object.emplace("range", config.range);
    object.emplace("sill", config.sill);
    return kit::to_py(json::to_text<json::Value, json::ValueKind>(json::Value(std::move(object))));
}

// Returns the name of the backend recorded in the model's backend selection.
Owned backend(const NearestNeighborGp& model) { return kit::to_py(model.backend_selection().selected); }

Owned uses_precomputed_distances(const NearestNeighborGp& model) {
    return kit::to_py(model.uses_precomputed_distances());
}

}  // namespace

// Each method is called with the held NearestNeighborGp; the constructor builds it through
// make_regressor.
void register_nearest_neighbor_gp(kit::ModuleBuilder& module) {
    module.add_class(kit::ClassBuilder<NearestNeighborGp>("NearestNeighborGPRegressor")
                         .constructor<make_regressor>()
                         .method<fit>("fit", "coords, y")
                         .method<fit_from_distance_matrix>("fit_from_distance_matrix", "distances, y")
                         .method<predict>("predict", "coords")
                         .method<predict_from_distance_matrix>("predict_from_distance_matrix", "distances")
                         .method<config_json>("config_json")
                         .method<backend>("backend")
                         .method<uses_precomputed_distances>("uses_precomputed_distances"));
}

}  // namespace ferrolinde::py::geostats_bindings
