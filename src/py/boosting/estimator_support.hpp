#pragma once

// Pieces shared by the four boosting estimator classes: the options every one of them takes and
// their way into a core configuration and back out of a loaded model, the argument converters of
// their list options, the model-derived getter texts and the model-file calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/booster/config.hpp"
#include "core/core_error.hpp"
#include "core/data/feature_schema.hpp"
#include "core/data/matrix.hpp"
#include "py/boosting/datasets.hpp"
#include "py/boosting/options.hpp"
#include "py/boosting/thread_pools.hpp"
#include "py/kit/call.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/error_mappers.hpp"
#include "py/kit/gil.hpp"

namespace ferrolinde::py::boosting {

// The options every boosting estimator takes, stored as given.
struct CommonOptions {
    std::uint64_t n_estimators = 100;
    double learning_rate = 0.05;
    std::uint64_t max_depth = 4;
    std::uint64_t min_samples_leaf = 20;
    double min_gain = 1e-8;
    std::vector<std::string> splitters;
    std::string leaf_predictor = "constant";
    std::vector<std::uint64_t> linear_leaf_features;
    double l2_regularization = 1.0;
    double constant_l2_regularization = 0.0;
    bool fuzzy = false;
    double fuzzy_bandwidth = 0.0;
    std::string fuzzy_kernel = "linear";
    std::optional<std::uint64_t> n_threads;
    std::string backend = "cpu";

    Hyperparameters hyperparameters() const;

    // Parses splitters, leaf_predictor and fuzzy_kernel, in that order, so that a constructor
    // refuses an unknown name before the object exists.
    void check_names() const;
};

// Converts parameter `name` into `options` when it is one of the common options and says whether
// it was; the estimators walk their parameter list in order, so arguments convert in that order.
bool read_common_option(const kit::Call& call, std::string_view name, CommonOptions& options);

// The same for the graph smoothing options (graph_indptr, graph_indices, graph_weights,
// graph_smoothing, graph_smoothing_iterations).
bool read_graph_option(const kit::Call& call, std::string_view name, GraphOptions& graph);

// Copies the common options into a core training configuration; BoosterConfig, ClassifierConfig and
// RankerConfig name these fields alike. The names parse in the order of `check_names`.
template <class Config>
void apply_common_options(const CommonOptions& common, Config& config) {
    config.splitters = parse_splitters(common.splitters);
    config.leaf_predictor = parse_leaf_predictor(common.leaf_predictor);
    config.linear_leaf_features = common.linear_leaf_features;
    config.fuzzy_kernel = parse_fuzzy_kernel(common.fuzzy_kernel);
    config.n_estimators = common.n_estimators;
    config.learning_rate = common.learning_rate;
    config.max_depth = common.max_depth;
    config.min_samples_leaf = common.min_samples_leaf;
    config.min_gain = common.min_gain;
    config.linear_lambda_l2 = common.l2_regularization;
    config.constant_lambda_l2 = common.constant_l2_regularization;
    config.fuzzy = common.fuzzy;
    config.fuzzy_bandwidth = common.fuzzy_bandwidth;
}

// Argument converters.
std::vector<std::uint64_t> to_u64_list(kit::Borrowed object);
std::vector<std::int8_t> to_i8_list(kit::Borrowed object);
std::optional<SparseSetLists> to_sparse_set_lists(kit::Borrowed object);
// Parameter `index` as sparse-set lists: None is accepted where the entry gives the parameter a
// default, and refused where the parameter is required (fit_mixed, predict_mixed).
std::optional<SparseSetLists> sparse_set_lists(const kit::Call& call, std::size_t index);
std::optional<SparseColumns> to_sparse_columns(kit::Borrowed object);
using kit::to_path;

// RuntimeError "{class} is not fitted".
[[noreturn]] void throw_not_fitted(std::string_view class_name);

// The compact texts of the model-derived getters (None when absent).
kit::Owned schema_json_or_none(const std::optional<core::FeatureSchema>& schema);
kit::Owned metadata_json_or_none(const std::optional<core::ModelMetadata>& metadata);
kit::Owned history_json(const std::vector<core::TrainingMetric>* history);

// A list of lists of floats.
kit::Owned rows_to_py(const std::vector<std::vector<double>>& rows);

// The boosted-model file operations: OSError for a file that cannot be created or opened,
// ValueError for everything else. Runs `body` with the interpreter lock released.
template <class Body>
decltype(auto) file_section(Body&& body) {
    return kit::with_error_mapper<core::CoreError, kit::core_file_error_to_pyerr>(
        [&]() -> decltype(auto) { return kit::without_gil(body); });
}

// The value of `backend` after a load: the fit's selected backend, else "cpu".
template <class Config>
std::string selected_backend_or_cpu(const std::optional<Config>& config) {
    if (config && config->backend) return config->backend->selected;
    return "cpu";
}

// The common options of a loaded Model, ClassifierModel or RankerModel, in canonical form; nothing
// is tested here. A model file without its training configuration reports depth 1, leaves of 1, no
// gain floor and axis splits.
template <class Model>
CommonOptions common_options_from_model(const Model& model) {
    CommonOptions common;
    common.n_estimators = model.trees.size();
    common.learning_rate = model.learning_rate;
    common.backend = selected_backend_or_cpu(model.training_config);
    if (const auto& config = model.training_config) {
        common.max_depth = config->max_depth;
        common.min_samples_leaf = config->min_samples_leaf;
        common.min_gain = config->min_gain;
        common.splitters = splitter_option_labels(config->splitters);
        common.leaf_predictor = leaf_predictor_option_name(config->leaf_predictor);
        common.linear_leaf_features = config->linear_leaf_features;
        common.l2_regularization = config->linear_lambda_l2;
        common.constant_l2_regularization = config->constant_lambda_l2;
        common.fuzzy = config->fuzzy;
        common.fuzzy_bandwidth = config->fuzzy_bandwidth;
        common.fuzzy_kernel = fuzzy_kernel_option_name(config->fuzzy_kernel);
    } else {
        common.max_depth = 1;
        common.min_samples_leaf = 1;
        common.min_gain = 0.0;
        common.splitters = {"axis"};
    }
    return common;
}

}  // namespace ferrolinde::py::boosting
