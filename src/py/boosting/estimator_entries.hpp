#pragma once

// Entries and table runs that FerrolindeRegressor, FerrolindeClassifier and FerrolindeRanker share.
// Each works on an estimator value that has `options.common` (CommonOptions), `options.graph`
// (GraphOptions), `model` (the optional fitted model) and `fitted()` (the model, or RuntimeError
// "{class} is not fitted"). The `add_*` functions append a run of table entries that the classes
// list in the same order; a class file calls them where the run stands in its own table.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/data/matrix.hpp"
#include "py/boosting/datasets.hpp"
#include "py/boosting/estimator_support.hpp"
#include "py/boosting/thread_pools.hpp"
#include "codec/training_config_json.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/gil.hpp"

namespace ferrolinde::py::boosting {

// --- Compute sections ---------------------------------------------------------------

// Runs `job` in the estimator's worker pool with the interpreter lock released.
template <class Estimator, class Job>
auto run_in_pool(const Estimator& self, Job&& job) {
    return kit::without_gil([&] { return run_in_thread_pool(self.options.common.n_threads, job); });
}

// --- Fitting --------------------------------------------------------------------------

// The arguments of a fit entry, converted in the order of the entry's own parameter list (x, y and
// then whichever of groups, sample_weight, the sparse-set columns and feature_schema_json it
// takes), and then the feature matrix.
struct FitData {
    core::FeatureMatrix x;
    std::vector<double> y;
    std::vector<std::uint64_t> groups;  // the ranker's group sizes; empty for the other estimators
    std::optional<std::vector<double>> sample_weight;
    // The array x that `x` reads in place (`fit_arrays` with a C-ordered x), kept alive with it.
    std::optional<kit::ArrayView> x_array;
    // The array y that `fit_arrays` reads in place (then `y` is empty), kept alive with it.
    std::optional<kit::ArrayView> y_array;

    std::span<const double> targets() const { return y_array ? contiguous_span(*y_array) : std::span<const double>(y); }

    std::optional<std::span<const double>> weights() const {
        if (!sample_weight) return std::nullopt;
        return std::span<const double>(*sample_weight);
    }
};

// Row lists with list-form sparse sets (`fit`, `fit_mixed`).
FitData fit_data_from_rows(const kit::Call& call);
// Float64 arrays with offset-form sparse sets (`fit_arrays`).
FitData fit_data_from_arrays(const kit::Call& call);

// Resolves the configuration's backend and runs `fit(resolved, data)` in the estimator's pool with
// the interpreter lock released; returns the fitted model. Between its rounds the fit looks for
// Ctrl-C (kit/gil.hpp): an interrupted fit raises KeyboardInterrupt and installs nothing.
template <class Estimator, class Config, class Fit>
auto fit_in_pool(const Estimator& self, Config config, const FitData& data, Fit&& fit) {
    const std::string backend = self.options.common.backend;
    return run_in_pool(self, [&] {
        const auto resolved = std::move(config).resolve_backend(backend);
        return fit(resolved, data);
    });
}

// --- Prediction -----------------------------------------------------------------------

// The fitted model with the feature matrix of a prediction call.
template <class Model>
struct FittedInput {
    const Model& model;
    core::FeatureMatrix x;
};

// `x` and `sparse_sets` converted, then the fitted check, then the matrix: an unfitted estimator
// is reported before anything about the rows' contents.
template <class Estimator>
auto fitted_rows(const Estimator& self, const kit::Call& call) {
    auto x = call.get("x", kit::to_f64_rows);
    auto sparse_sets = sparse_set_lists(call, call.index("sparse_sets"));
    const auto& model = self.fitted();
    return FittedInput<std::decay_t<decltype(model)>>{model, dense_dataset_from_rows(x, sparse_sets, std::nullopt)};
}

// The same for `x`, `sparse_offsets` and `sparse_ids`.
template <class Estimator>
auto fitted_arrays(const Estimator& self, const kit::Call& call) {
    auto x = call.get("x", f64_matrix);
    auto sparse_offsets = call.get("sparse_offsets", to_sparse_columns);
    auto sparse_ids = call.get("sparse_ids", to_sparse_columns);
    const auto& model = self.fitted();
    return FittedInput<std::decay_t<decltype(model)>>{
        model, array_dataset_from_parts(x, sparse_offsets, sparse_ids, std::nullopt)};
}

// `run(model, matrix)` on the rows (arrays) of the call, in the estimator's pool.
template <class Estimator, class Run>
auto run_on_rows(const Estimator& self, const kit::Call& call, Run&& run) {
    const auto input = fitted_rows(self, call);
    return run_in_pool(self, [&] { return run(input.model, input.x); });
}

template <class Estimator, class Run>
auto run_on_arrays(const Estimator& self, const kit::Call& call, Run&& run) {
    const auto input = fitted_arrays(self, call);
    return run_in_pool(self, [&] { return run(input.model, input.x); });
}

// --- Persistence ------------------------------------------------------------------------

// Tells the save/save_weights (load/load_weights) entries apart where both use the same file form:
// one implementation may serve only one entry, as its messages name the entry.
enum class FileEntry { Model, Weights };

template <class Estimator, auto Write, FileEntry Entry>
kit::Owned save_file(const Estimator& self, kit::Call& call) {
    const std::string path = call.get("path", to_path);
    const auto& model = self.fitted();
    file_section([&] { Write(model, path); });
    return kit::Owned::none();
}

template <auto FromModel, auto Read, FileEntry Entry>
kit::Owned load_file(kit::Call& call) {
    const std::string path = call.get("path", to_path);
    auto model = file_section([&] { return Read(path); });
    return kit::wrap(FromModel(std::move(model)));
}

// save, save_weights, load and load_weights. `FromModel` rebuilds the estimator from a loaded
// model; an estimator with one file form passes its model calls for the weights too.
template <auto FromModel, auto WriteModel, auto LoadModel, auto WriteWeights = WriteModel,
          auto LoadWeights = LoadModel, class Estimator>
void add_file_methods(kit::ClassBuilder<Estimator>& builder) {
    builder.template method<save_file<Estimator, WriteModel, FileEntry::Model>>("save", "path")
        .template method<save_file<Estimator, WriteWeights, FileEntry::Weights>>("save_weights", "path")
        .template static_method<load_file<FromModel, LoadModel, FileEntry::Model>>("load", "path")
        .template static_method<load_file<FromModel, LoadWeights, FileEntry::Weights>>("load_weights", "path");
}

// --- Getters ----------------------------------------------------------------------------

template <class Estimator, auto Field>
kit::Owned common_option(const Estimator& self) {
    return kit::to_py(self.options.common.*Field);
}

template <class Estimator, auto Field>
kit::Owned graph_option(const Estimator& self) {
    return kit::to_py(self.options.graph.*Field);
}

// The backend the fit selected, else the option as given.
template <class Estimator>
kit::Owned selected_backend(const Estimator& self) {
    if (self.model && self.model->training_config && self.model->training_config->backend) {
        return kit::to_py(self.model->training_config->backend->selected);
    }
    return kit::to_py(self.options.common.backend);
}

template <class Estimator>
kit::Owned feature_count(const Estimator& self) {
    return kit::to_py(self.model ? self.model->feature_count : std::uint64_t{0});
}

template <class Estimator>
kit::Owned requires_sparse_sets(const Estimator& self) {
    return kit::to_py(self.model && self.model->requires_sparse_sets());
}

template <class Estimator>
kit::Owned feature_schema_json(const Estimator& self) {
    return self.model ? schema_json_or_none(self.model->feature_schema) : kit::Owned::none();
}

template <class Estimator>
kit::Owned metadata_json(const Estimator& self) {
    return self.model ? metadata_json_or_none(self.model->metadata) : kit::Owned::none();
}

template <class Estimator>
kit::Owned training_config_json(const Estimator& self) {
    if (!self.model || !self.model->training_config) return kit::Owned::none();
    return kit::to_py(codec::training_config_to_json_string(*self.model->training_config));
}

template <class Estimator>
kit::Owned training_history_json(const Estimator& self) {
    return history_json(self.model ? &self.model->training_history : nullptr);
}

// backend, selected_backend.
template <class Estimator>
void add_backend_getters(kit::ClassBuilder<Estimator>& builder) {
    builder.template getter<common_option<Estimator, &CommonOptions::backend>>("backend")
        .template getter<selected_backend<Estimator>>("selected_backend");
}

// n_estimators, learning_rate, max_depth, min_samples_leaf, min_gain.
template <class Estimator>
void add_tree_option_getters(kit::ClassBuilder<Estimator>& builder) {
    builder.template getter<common_option<Estimator, &CommonOptions::n_estimators>>("n_estimators")
        .template getter<common_option<Estimator, &CommonOptions::learning_rate>>("learning_rate")
        .template getter<common_option<Estimator, &CommonOptions::max_depth>>("max_depth")
        .template getter<common_option<Estimator, &CommonOptions::min_samples_leaf>>("min_samples_leaf")
        .template getter<common_option<Estimator, &CommonOptions::min_gain>>("min_gain");
}

// graph_indptr, graph_indices, graph_weights, graph_smoothing, graph_smoothing_iterations.
template <class Estimator>
void add_graph_option_getters(kit::ClassBuilder<Estimator>& builder) {
    builder.template getter<graph_option<Estimator, &GraphOptions::indptr>>("graph_indptr")
        .template getter<graph_option<Estimator, &GraphOptions::indices>>("graph_indices")
        .template getter<graph_option<Estimator, &GraphOptions::weights>>("graph_weights")
        .template getter<graph_option<Estimator, &GraphOptions::smoothing>>("graph_smoothing")
        .template getter<graph_option<Estimator, &GraphOptions::iterations>>("graph_smoothing_iterations");
}

// feature_count, requires_sparse_sets.
template <class Estimator>
void add_model_shape_getters(kit::ClassBuilder<Estimator>& builder) {
    builder.template getter<feature_count<Estimator>>("feature_count")
        .template getter<requires_sparse_sets<Estimator>>("requires_sparse_sets");
}

// feature_schema_json, metadata_json, training_config_json, training_history_json.
template <class Estimator>
void add_model_json_getters(kit::ClassBuilder<Estimator>& builder) {
    builder.template getter<feature_schema_json<Estimator>>("feature_schema_json")
        .template getter<metadata_json<Estimator>>("metadata_json")
        .template getter<training_config_json<Estimator>>("training_config_json")
        .template getter<training_history_json<Estimator>>("training_history_json");
}

}  // namespace ferrolinde::py::boosting
