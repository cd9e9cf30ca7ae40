// The kriging utilities: prediction, leave-one-out and its diagnostics, the kriging empirical
// variogram and the kriging variogram fit. Observations are (x, y, value) tuples and targets (x, y)
// tuples; the kriging numerics run with the interpreter lock released and the JSON documents are
// built key-sorted with the lock held.

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/forecasting/kriging/config.hpp"
#include "core/forecasting/kriging/leave_one_out.hpp"
#include "core/forecasting/kriging/neighborhood.hpp"
#include "core/forecasting/kriging/system.hpp"
#include "core/forecasting/kriging/variogram.hpp"
#include "json/json.hpp"
#include "py/geo/geostats.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/entries.hpp"
#include "py/kit/gil.hpp"
#include "py/kit/options.hpp"
#include "py/forecasting/kriging_options.hpp"
#include "py/utility/tuple_arguments.hpp"

namespace ferrolinde::py::geostats_bindings {

namespace {

using kit::Call;
using kit::Owned;
using json::Value;

// Each observation must be a three-element tuple of floats (x, y, value); wrong lengths go through
// the checked_tuple_of Type length error, and the list order is kept.
std::vector<core::KrigingObservation> observations_argument(Call& call) {
    const auto rows = call.get("observations", kit::list_of(rows::checked_tuple_of<rows::LengthError::Type>(
                                                   kit::to_f64, kit::to_f64, kit::to_f64)));
    std::vector<core::KrigingObservation> observations;
    observations.reserve(rows.size());
    for (const auto& [x, y, value] : rows) observations.push_back(core::KrigingObservation{x, y, value});
    return observations;
}

// Targets are two-element (x, y) tuples converted the same way, kept in list order.
std::vector<core::KrigingPoint> targets_argument(Call& call) {
    const auto rows =
        call.get("targets", kit::list_of(rows::checked_tuple_of<rows::LengthError::Type>(kit::to_f64, kit::to_f64)));
    std::vector<core::KrigingPoint> targets;
    targets.reserve(rows.size());
    for (const auto& [x, y] : rows) targets.push_back(core::KrigingPoint{x, y});
    return targets;
}

// Copies the doubles into a JSON array in the same order.
Value::Array numbers(const std::vector<double>& values) { return Value::Array(values.begin(), values.end()); }

// Each size_t is widened to uint64_t so the JSON value is an unsigned integer.
Value::Array integers(const std::vector<std::size_t>& values) {
    Value::Array array;
    array.reserve(values.size());
    for (std::size_t value : values) array.emplace_back(static_cast<std::uint64_t>(value));
    return array;
}

// Takes the object by value so callers can move their finished documents in rather than copy them.
std::string sorted_text(Value::Object object) { return json::to_text<Value, json::ValueKind>(Value(std::move(object))); }

// One object per bin, in the order given; the keys are emplaced alphabetically, matching the
// key-sorted documents.
Value::Array kriging_bins(const std::vector<core::EmpiricalVariogramBin>& bins) {
    Value::Array array;
    for (const core::EmpiricalVariogramBin& bin : bins) {
        Value::Object object;
        object.emplace("lag_center", bin.lag_center);
        object.emplace("lag_max", bin.lag_max);
        object.emplace("lag_min", bin.lag_min);
        object.emplace("mean_distance", bin.mean_distance);
        object.emplace("pair_count", bin.pair_count);
        object.emplace("semivariance", bin.semivariance);
        array.emplace_back(std::move(object));
    }
    return array;
}

// Only range and nugget shape this configuration through from_range_nugget; backend is a required
// string, defaulting to "cpu" at registration, not an optional one.
Owned utility_ordinary_kriging_predict(Call& call) {
    auto observations = observations_argument(call);
    auto targets = targets_argument(call);
    const auto range = call.get("range", kit::to_f64);
    const auto nugget = call.get("nugget", kit::to_f64);
    const auto backend = call.get("backend", kit::to_str);
    const auto config = core::OrdinaryKrigingConfig::from_range_nugget(range, nugget);
    const auto predictions = kit::without_gil(
        [&] { return core::ordinary_kriging_predict_many(observations, targets, config, backend); });
    Owned result = kit::check(PyList_New(static_cast<Py_ssize_t>(predictions.size())));
    for (std::size_t index = 0; index < predictions.size(); ++index) {
        const core::KrigingPrediction& prediction = predictions[index];
        // Each prediction becomes (x, y, mean, weights); this plain form carries neither the
        // variance nor the neighbour indices.
        PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(index),
                        kit::to_py_tuple(prediction.x, prediction.y, prediction.mean, prediction.weights).release());
    }
    return result;
}

// The kriging parameters, then the backend, then the configuration built from the parameters: the
// order that decides which wrong argument a call reports first.
struct KrigingSettings {
    core::OrdinaryKrigingConfig config;
    std::string backend;
};

KrigingSettings kriging_settings(Call& call) {
    const auto arguments = forecasting::read_kriging_arguments(call);
    auto backend = call.get("backend", kit::to_str);
    // The braced list is evaluated left to right, so the configuration is built from the arguments
    // after the backend has already been read and checked.
    return {forecasting::kriging_config_from_args(arguments), std::move(backend)};
}

// Pauses the cyclic garbage collector for a scope, restoring its previous state.
class CollectorPause {
public:
    // PyGC_Disable returns the previous state, 1 when the collector was enabled, so the pause
    // records whether it must switch it back on.
    CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
    // The collector is re-enabled only if this pause disabled it, so a collector that was already
    // off stays off, and nested pauses restore correctly.
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    // Copying is deleted so that exactly one object can restore the collector state.
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool was_enabled_;
};

// (x, y, mean, variance, weights, neighbor_indices) per kriged point. All-neighbour kriging of n
// observations returns n weights and n indices per target, tens of millions of objects for a
// grid, so: each index value becomes one int object shared by every list that holds it (ints are
// immutable), and the collector is paused while the lists are built; every new list would
// otherwise count towards collections that traverse all the lists built so far, though none of
// them can be part of a cycle yet.
Owned detailed_tuples(const std::vector<core::KrigingPrediction>& predictions) {
    // Declared first, so the collector stays paused for the whole build and is restored on return
    // or when a conversion throws.
    const CollectorPause pause;
    std::vector<Owned> index_objects;
    // Grows the cache up to the requested index and hands out a new reference; asking for index 5
    // with an empty cache creates the ints 0 to 5 once, and later requests reuse them.
    const auto index_object = [&](std::size_t value) {
        while (index_objects.size() <= value) index_objects.push_back(kit::to_py(static_cast<std::uint64_t>(index_objects.size())));
        return Owned::incref(index_objects[value].get());
    };
    Owned result = kit::check(PyList_New(static_cast<Py_ssize_t>(predictions.size())));
    for (std::size_t index = 0; index < predictions.size(); ++index) {
        const core::KrigingPrediction& prediction = predictions[index];
        // Each indices list holds its own references, so the shared ints outlive index_objects,
        // which is destroyed when the function returns.
        Owned indices = kit::check(PyList_New(static_cast<Py_ssize_t>(prediction.neighbor_indices.size())));
        for (std::size_t position = 0; position < prediction.neighbor_indices.size(); ++position) {
            PyList_SET_ITEM(indices.get(), static_cast<Py_ssize_t>(position),
                            index_object(prediction.neighbor_indices[position]).release());
        }
        // Every field is converted before the tuple exists, and fields that are not yet released
        // are freed by their Owned if a later conversion throws.
        Owned fields[] = {kit::to_py(prediction.x),        kit::to_py(prediction.y),
                          kit::to_py(prediction.mean),     kit::to_py(prediction.variance),
                          kit::to_py(prediction.weights), std::move(indices)};
        // The tuple has six slots, one for each element of fields, in the documented field order.
        Owned tuple = kit::check(PyTuple_New(std::size(fields)));
        for (std::size_t field = 0; field < std::size(fields); ++field) {
            // PyTuple_SET_ITEM takes over each released reference, so the tuple becomes the only
            // owner of its fields.
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(field), fields[field].release());
        }
        PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(index), tuple.release());
    }
    return result;
}

Owned utility_ordinary_kriging_predict_detailed(Call& call) {
    auto observations = observations_argument(call);
    auto targets = targets_argument(call);
    // Settings are read after observations and targets, continuing the parameter order that
    // decides which error is reported first.
    const KrigingSettings settings = kriging_settings(call);
    return detailed_tuples(kit::without_gil([&] {
        return core::ordinary_kriging_predict_many(observations, targets, settings.config, settings.backend);
    }));
}

// Returns the same six-field tuples as the detailed prediction, built by detailed_tuples with the
// collector paused.
Owned utility_ordinary_kriging_leave_one_out(Call& call) {
    auto observations = observations_argument(call);
    const KrigingSettings settings = kriging_settings(call);
    return detailed_tuples(kit::without_gil(
        [&] { return core::ordinary_kriging_leave_one_out(observations, settings.config, settings.backend); }));
}

Owned utility_ordinary_kriging_leave_one_out_diagnostics(Call& call) {
    auto observations = observations_argument(call);
    const KrigingSettings settings = kriging_settings(call);
    const auto diagnostics = kit::without_gil([&] {
        return core::ordinary_kriging_leave_one_out_diagnostics(observations, settings.config, settings.backend);
    });
    // The summary keys are emplaced in alphabetical order, as in every document this file builds.
    Value::Object summary;
    summary.emplace("average_variance", diagnostics.average_variance);
    summary.emplace("interval_coverage_95", diagnostics.interval_coverage_95);
    summary.emplace("mae", diagnostics.mae);
    summary.emplace("max_abs_standardized_error", diagnostics.max_abs_standardized_error);
    summary.emplace("mean_error", diagnostics.mean_error);
    summary.emplace("mean_standardized_error", diagnostics.mean_standardized_error);
    summary.emplace("observation_count", diagnostics.observation_count);
    summary.emplace("rmse", diagnostics.rmse);
    summary.emplace("rmse_standardized_error", diagnostics.rmse_standardized_error);
    Value::Array predictions;
    predictions.reserve(diagnostics.predictions.size());
    // Each prediction becomes an object carrying its mean, variance, weights and neighbour
    // indices, with the indices as JSON integers.
    for (const core::KrigingPrediction& prediction : diagnostics.predictions) {
        Value::Object object;
        object.emplace("mean", prediction.mean);
        object.emplace("neighbor_indices", integers(prediction.neighbor_indices));
        object.emplace("variance", prediction.variance);
        object.emplace("weights", numbers(prediction.weights));
        object.emplace("x", prediction.x);
        object.emplace("y", prediction.y);
        predictions.emplace_back(std::move(object));
    }
    Value::Object result;
    result.emplace("diagnostics", std::move(summary));
    result.emplace("predictions", std::move(predictions));
    return kit::to_py(sorted_text(std::move(result)));
}

Owned utility_empirical_variogram(Call& call) {
    auto observations = observations_argument(call);
    // bin_count is read as a u64 here and defaults to 10 at registration.
    const auto bin_count = call.get("bin_count", kit::to_u64);
    const auto max_distance = call.get("max_distance", kit::optional(kit::to_f64));
    const auto angle = call.get("anisotropy_angle_degrees", kit::to_f64);
    const auto scaling = call.get("anisotropy_scaling", kit::to_f64);
    const auto backend = call.get("backend", kit::to_str);
    const auto bins = kit::without_gil([&] {
        return core::empirical_variogram(observations, bin_count, max_distance, angle, scaling, backend);
    });
    Value::Object result;
    result.emplace("bins", kriging_bins(bins));
    return kit::to_py(sorted_text(std::move(result)));
}

Owned utility_fit_ordinary_kriging_variogram(Call& call) {
    auto observations = observations_argument(call);
    // Every candidate list may be None, which becomes an empty vector; how the fit treats empty
    // candidates is left to fit_ordinary_kriging_variogram.
    const auto model_names = call.get("variogram_models", kit::optional(kit::to_str_list));
    const auto ranges = call.get("range_candidates", kit::optional(kit::to_f64_list)).value_or(std::vector<double>{});
    // Nugget candidates are read before sill candidates, following the order of the registered
    // signature.
    const auto nuggets = call.get("nugget_candidates", kit::optional(kit::to_f64_list)).value_or(std::vector<double>{});
    const auto sills = call.get("sill_candidates", kit::optional(kit::to_f64_list)).value_or(std::vector<double>{});
    const auto bin_count = call.get("bin_count", kit::to_u64);
    const auto angle = call.get("anisotropy_angle_degrees", kit::to_f64);
    const auto scaling = call.get("anisotropy_scaling", kit::to_f64);
    const auto backend = call.get("backend", kit::to_str);
    std::vector<core::VariogramModel> models;
    // Model names are parsed after every argument is read, so an unknown name is reported only
    // after any conversion error.
    for (const std::string& name : model_names.value_or(std::vector<std::string>{})) {
        models.push_back(kit::parse_variogram_model(name));
    }
    const auto fit = kit::without_gil([&] {
        return core::fit_ordinary_kriging_variogram(observations, models, ranges, nuggets, sills, bin_count, angle,
                                                    scaling, backend);
    });
    const core::OrdinaryKrigingConfig& config = fit.config;
    Value::Object chosen;
    chosen.emplace("anisotropy_angle_degrees", config.anisotropy_angle_degrees);
    chosen.emplace("anisotropy_scaling", config.anisotropy_scaling);
    chosen.emplace("drift", std::string(core::kriging_drift_display_name(config.drift)));
    // Optional limits that are unset become JSON null, not a number.
    chosen.emplace("max_distance", config.max_distance ? Value(*config.max_distance) : Value(nullptr));
    chosen.emplace("max_neighbors", config.max_neighbors ? Value(*config.max_neighbors) : Value(nullptr));
    chosen.emplace("min_neighbors", config.min_neighbors);
    chosen.emplace("nugget", config.nugget);
    chosen.emplace("range", config.range);
    chosen.emplace("sill", config.sill);
    chosen.emplace("variogram_model", std::string(core::variogram_model_display_name(config.variogram_model)));
    Value::Object result;
    // The document holds the bins the fit used, the chosen configuration and its weighted_sse,
    // under sorted keys.
    result.emplace("bins", kriging_bins(fit.bins));
    result.emplace("config", std::move(chosen));
    result.emplace("weighted_sse", fit.weighted_sse);
    return kit::to_py(sorted_text(std::move(result)));
}

}  // namespace

// The signature strings set the defaults the converters see; for example, every kriging call
// except the plain prediction accepts the full set of kriging options.
void register_kriging_functions(kit::ModuleBuilder& module) {
    module.function<utility_ordinary_kriging_predict>("utility_ordinary_kriging_predict",
                                                      R"(observations, targets, range=1.0, nugget=1.0e-6, backend="cpu")");
    module.function<utility_ordinary_kriging_predict_detailed>(
        "utility_ordinary_kriging_predict_detailed",
        R"(observations, targets, )"
        R"(range=1.0, nugget=1.0e-6, sill=1.0, variogram_model="exponential", drift="ordinary", )"
        R"(anisotropy_angle_degrees=0.0, anisotropy_scaling=1.0, max_neighbors=None, min_neighbors=1, )"
        R"(max_distance=None, backend="cpu")");
    module.function<utility_ordinary_kriging_leave_one_out>(
        "utility_ordinary_kriging_leave_one_out",
        R"(observations, )"
        R"(range=1.0, nugget=1.0e-6, sill=1.0, variogram_model="exponential", drift="ordinary", )"
        R"(anisotropy_angle_degrees=0.0, anisotropy_scaling=1.0, max_neighbors=None, min_neighbors=1, )"
        R"(max_distance=None, backend="cpu")");
    module.function<utility_ordinary_kriging_leave_one_out_diagnostics>(
        "utility_ordinary_kriging_leave_one_out_diagnostics",
        R"(observations, )"
        R"(range=1.0, nugget=1.0e-6, sill=1.0, variogram_model="exponential", drift="ordinary", )"
        R"(anisotropy_angle_degrees=0.0, anisotropy_scaling=1.0, max_neighbors=None, min_neighbors=1, )"
        R"(max_distance=None, backend="cpu")");
    module.function<utility_empirical_variogram>(
        "utility_empirical_variogram",
        R"(observations, bin_count=10, max_distance=None, anisotropy_angle_degrees=0.0, anisotropy_scaling=1.0, backend="cpu")");
    module.function<utility_fit_ordinary_kriging_variogram>(
        "utility_fit_ordinary_kriging_variogram",
        R"(observations, variogram_models=None, range_candidates=None, nugget_candidates=None, sill_candidates=None, )"
        R"(bin_count=10, anisotropy_angle_degrees=0.0, anisotropy_scaling=1.0, backend="cpu")");
}

}  // namespace ferrolinde::py::geostats_bindings
