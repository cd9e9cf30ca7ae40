// FerrolindeClassifier: binary and multiclass boosted classification over class ids 0, 1, 2, ...

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/booster/classifier_model.hpp"
#include "core/core_error.hpp"
#include "py/boosting/estimator_support.hpp"
#include "py/boosting/family.hpp"
#include "py/codec/booster_models_json.hpp"
#include "py/codec/training_config_json.hpp"
#include "py/kit/classes.hpp"

namespace ferrolinde::py::boosting {

namespace {

constexpr std::string_view kClassName = "FerrolindeClassifier";

struct ClassifierOptions {
    CommonOptions common;
    std::string objective = "auto";
    std::uint64_t class_count = 2;
    std::vector<double> class_weights;
    GraphOptions graph;
};

struct Classifier {
    ClassifierOptions options;
    std::optional<core::ClassifierModel> model;

    const core::ClassifierModel& fitted() const {
        if (!model) throw_not_fitted(kClassName);
        return *model;
    }
};

void check_class_weights(const std::vector<double>& weights, std::uint64_t class_count) {
    if (weights.empty()) return;
    if (weights.size() != class_count) {
        kit::throw_value_error(
            fmt::format("class_weights has length {}, but class_count is {}", weights.size(), class_count));
    }
    for (const double weight : weights) {
        if (!(std::isfinite(weight) && weight >= 0.0)) {
            kit::throw_value_error("class_weights must be finite and non-negative");
        }
    }
}

Classifier make_classifier(kit::Call& call) {
    ClassifierOptions options;
    for (const kit::Param& param : call.signature().params()) {
        const std::string_view name = param.name;
        if (read_common_option(call, name, options.common)) continue;
        if (name == "objective") {
            options.objective = call.get(name, kit::to_str);
        } else if (name == "class_count") {
            options.class_count = call.get(name, kit::to_u64);
        } else if (name == "class_weights") {
            options.class_weights = call.get(name, kit::optional(kit::to_f64_list)).value_or(std::vector<double>{});
        } else if (name == "graph_indptr") {
            options.graph.indptr = call.get(name, kit::optional(to_u64_list));
        } else if (name == "graph_indices") {
            options.graph.indices = call.get(name, kit::optional(to_u64_list));
        } else if (name == "graph_weights") {
            options.graph.weights = call.get(name, kit::optional(kit::to_f64_list));
        } else if (name == "graph_smoothing") {
            options.graph.smoothing = call.get(name, kit::to_f64);
        } else if (name == "graph_smoothing_iterations") {
            options.graph.iterations = call.get(name, kit::to_u64);
        }
    }
    check_thread_count(options.common.n_threads);
    validate_booster_hyperparameters(options.common.hyperparameters());
    if (options.class_count < 2) kit::throw_value_error("class_count must be at least 2");
    (void)parse_classification_objective(options.objective, options.class_count);
    check_class_weights(options.class_weights, options.class_count);
    (void)parse_splitters(options.common.splitters);
    (void)parse_leaf_predictor(options.common.leaf_predictor);
    (void)parse_fuzzy_kernel(options.common.fuzzy_kernel);
    validate_graph_options(options.graph);
    return Classifier{std::move(options), std::nullopt};
}

core::ClassifierConfig build_classifier_training_config(const ClassifierOptions& options) {
    core::ClassifierConfig config;
    config.splitters = parse_splitters(options.common.splitters);
    config.leaf_predictor = parse_leaf_predictor(options.common.leaf_predictor);
    config.linear_leaf_features = options.common.linear_leaf_features;
    config.fuzzy_kernel = parse_fuzzy_kernel(options.common.fuzzy_kernel);
    config.objective = parse_classification_objective(options.objective, options.class_count);
    config.class_weights = options.class_weights;
    config.graph_leaf_smoothing = build_graph_regularization(options.graph);
    config.n_estimators = options.common.n_estimators;
    config.learning_rate = options.common.learning_rate;
    config.max_depth = options.common.max_depth;
    config.min_samples_leaf = options.common.min_samples_leaf;
    config.min_gain = options.common.min_gain;
    config.linear_lambda_l2 = options.common.l2_regularization;
    config.constant_lambda_l2 = options.common.constant_l2_regularization;
    config.fuzzy = options.common.fuzzy;
    config.fuzzy_bandwidth = options.common.fuzzy_bandwidth;
    config.class_count = options.class_count;
    return config;
}

Classifier from_model_file(core::ClassifierModel model) {
    ClassifierOptions options;
    CommonOptions& common = options.common;
    common.n_estimators = model.trees.size();
    common.learning_rate = model.learning_rate;
    options.class_count = model.class_values.size();
    options.objective = classification_objective_option_name(model.objective);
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
        options.class_weights = config->class_weights;
        options.graph = graph_options_from_csr(config->graph_leaf_smoothing);
    } else {
        common.max_depth = 1;
        common.min_samples_leaf = 1;
        common.min_gain = 0.0;
        common.splitters = {"axis"};
    }
    return Classifier{std::move(options), std::move(model)};
}

// --- Fitting --------------------------------------------------------------------

void fit_matrix(Classifier& self, core::FeatureMatrix x, std::vector<double> y,
                std::optional<std::vector<double>> sample_weight) {
    core::ClassifierConfig config = build_classifier_training_config(self.options);
    std::string backend = self.options.common.backend;
    core::ClassifierModel model = kit::without_gil([&] {
        return run_in_thread_pool(self.options.common.n_threads, [&] {
            const core::ClassifierTrainingConfigMetadata resolved = std::move(config).resolve_backend(backend);
            std::optional<std::span<const double>> weights;
            if (sample_weight) weights = std::span<const double>(*sample_weight);
            return core::fit_classifier(resolved, x, y, weights);
        });
    });
    self.model = std::move(model);
}

kit::Owned fit(Classifier& self, kit::Call& call) {
    auto x = call.get("x", kit::to_f64_rows);
    auto y = call.get("y", kit::to_f64_list);
    auto sample_weight = call.get("sample_weight", kit::optional(kit::to_f64_list));
    auto sparse_sets = call.get("sparse_sets", to_sparse_set_lists);
    auto schema = call.get("feature_schema_json", kit::to_optional_str);
    fit_matrix(self, dense_dataset_from_rows(x, sparse_sets, schema), std::move(y), std::move(sample_weight));
    return kit::Owned::none();
}

kit::Owned fit_arrays(Classifier& self, kit::Call& call) {
    auto x = call.get("x", f64_matrix);
    auto y = call.get("y", f64_vector);
    auto sample_weight = call.get("sample_weight", kit::optional(f64_vector));
    auto sparse_offsets = call.get("sparse_offsets", to_sparse_columns);
    auto sparse_ids = call.get("sparse_ids", to_sparse_columns);
    auto schema = call.get("feature_schema_json", kit::to_optional_str);
    core::FeatureMatrix matrix = array_dataset_from_parts(x, sparse_offsets, sparse_ids, schema);
    std::vector<double> targets = contiguous_values(y);
    std::optional<std::vector<double>> weights;
    if (sample_weight) weights = contiguous_values(*sample_weight);
    fit_matrix(self, std::move(matrix), std::move(targets), std::move(weights));
    return kit::Owned::none();
}

// --- Prediction -----------------------------------------------------------------

// The model of a fitted object and the rows of the call, converted after the fitted check.
template <class Run>
auto run_on_rows(const Classifier& self, kit::Call& call, Run&& run) {
    auto x = call.get("x", kit::to_f64_rows);
    auto sparse_sets = call.get("sparse_sets", to_sparse_set_lists);
    const core::ClassifierModel& model = self.fitted();
    const core::FeatureMatrix matrix = dense_dataset_from_rows(x, sparse_sets, std::nullopt);
    return kit::without_gil(
        [&] { return run_in_thread_pool(self.options.common.n_threads, [&] { return run(model, matrix); }); });
}

template <class Run>
auto run_on_arrays(const Classifier& self, kit::Call& call, Run&& run) {
    auto x = call.get("x", f64_matrix);
    auto sparse_offsets = call.get("sparse_offsets", to_sparse_columns);
    auto sparse_ids = call.get("sparse_ids", to_sparse_columns);
    const core::ClassifierModel& model = self.fitted();
    const core::FeatureMatrix matrix = array_dataset_from_parts(x, sparse_offsets, sparse_ids, std::nullopt);
    return kit::without_gil(
        [&] { return run_in_thread_pool(self.options.common.n_threads, [&] { return run(model, matrix); }); });
}

const auto labels = [](const core::ClassifierModel& model, const core::FeatureMatrix& x) { return model.predict(x); };
const auto probabilities = [](const core::ClassifierModel& model, const core::FeatureMatrix& x) {
    return model.predict_proba(x);
};
const auto margins = [](const core::ClassifierModel& model, const core::FeatureMatrix& x) {
    return model.decision_function(x);
};

kit::Owned predict(const Classifier& self, kit::Call& call) { return kit::to_py(run_on_rows(self, call, labels)); }
kit::Owned predict_arrays(const Classifier& self, kit::Call& call) {
    return kit::to_py(run_on_arrays(self, call, labels));
}
kit::Owned predict_proba(const Classifier& self, kit::Call& call) {
    return rows_to_py(run_on_rows(self, call, probabilities));
}
kit::Owned predict_proba_arrays(const Classifier& self, kit::Call& call) {
    return rows_to_py(run_on_arrays(self, call, probabilities));
}
kit::Owned decision_function(const Classifier& self, kit::Call& call) {
    return rows_to_py(run_on_rows(self, call, margins));
}

// --- Persistence ------------------------------------------------------------------

kit::Owned save_entry(const Classifier& self, kit::Call& call) {
    const std::string path = call.get("path", to_path);
    const core::ClassifierModel& model = self.fitted();
    file_section([&] { codec::write_classifier_model_file(model, path); });
    return kit::Owned::none();
}

kit::Owned load_entry(kit::Call& call) {
    const std::string path = call.get("path", to_path);
    core::ClassifierModel model = file_section([&] { return codec::load_classifier_model_file(path); });
    return kit::wrap(from_model_file(std::move(model)));
}

// The classifier has one file form; the weights methods write and read the same file.
kit::Owned save(const Classifier& self, kit::Call& call) { return save_entry(self, call); }
kit::Owned save_weights(const Classifier& self, kit::Call& call) { return save_entry(self, call); }
kit::Owned load(kit::Call& call) { return load_entry(call); }
kit::Owned load_weights(kit::Call& call) { return load_entry(call); }

// --- Getters ------------------------------------------------------------------------

using C = Classifier;

kit::Owned get_backend(const C& self) { return kit::to_py(self.options.common.backend); }
kit::Owned get_selected_backend(const C& self) {
    if (self.model && self.model->training_config && self.model->training_config->backend) {
        return kit::to_py(self.model->training_config->backend->selected);
    }
    return kit::to_py(self.options.common.backend);
}
kit::Owned get_n_estimators(const C& self) { return kit::to_py(self.options.common.n_estimators); }
kit::Owned get_learning_rate(const C& self) { return kit::to_py(self.options.common.learning_rate); }
kit::Owned get_max_depth(const C& self) { return kit::to_py(self.options.common.max_depth); }
kit::Owned get_min_samples_leaf(const C& self) { return kit::to_py(self.options.common.min_samples_leaf); }
kit::Owned get_min_gain(const C& self) { return kit::to_py(self.options.common.min_gain); }
kit::Owned get_objective(const C& self) { return kit::to_py(self.options.objective); }
kit::Owned get_class_count(const C& self) { return kit::to_py(self.options.class_count); }
kit::Owned get_class_weights(const C& self) { return kit::to_py(self.options.class_weights); }
kit::Owned get_graph_indptr(const C& self) { return kit::to_py(self.options.graph.indptr); }
kit::Owned get_graph_indices(const C& self) { return kit::to_py(self.options.graph.indices); }
kit::Owned get_graph_weights(const C& self) { return kit::to_py(self.options.graph.weights); }
kit::Owned get_graph_smoothing(const C& self) { return kit::to_py(self.options.graph.smoothing); }
kit::Owned get_graph_smoothing_iterations(const C& self) { return kit::to_py(self.options.graph.iterations); }
kit::Owned get_splitters(const C& self) { return kit::to_py(self.options.common.splitters); }
kit::Owned get_feature_count(const C& self) {
    return kit::to_py(self.model ? self.model->feature_count : std::uint64_t{0});
}
kit::Owned get_requires_sparse_sets(const C& self) { return kit::to_py(self.model && self.model->requires_sparse_sets()); }
kit::Owned get_class_values(const C& self) {
    return kit::to_py(self.model ? self.model->class_values : std::vector<double>{});
}
kit::Owned get_feature_schema_json(const C& self) {
    return self.model ? schema_json_or_none(self.model->feature_schema) : kit::Owned::none();
}
kit::Owned get_metadata_json(const C& self) {
    return self.model ? metadata_json_or_none(self.model->metadata) : kit::Owned::none();
}
kit::Owned get_training_config_json(const C& self) {
    if (!self.model || !self.model->training_config) return kit::Owned::none();
    return kit::to_py(codec::training_config_to_json_string(*self.model->training_config));
}
kit::Owned get_training_history_json(const C& self) {
    return history_json(self.model ? &self.model->training_history : nullptr);
}

}  // namespace

void register_classifier(kit::ModuleBuilder& module) {
    module.add_class(
        kit::ClassBuilder<Classifier>(std::string(kClassName))
            .constructor<make_classifier>()
            .getter<get_backend>("backend")
            .getter<get_selected_backend>("selected_backend")
            .method<fit>("fit", "x, y, sample_weight=None, sparse_sets=None, feature_schema_json=None")
            .method<fit_arrays>("fit_arrays",
                                "x, y, sample_weight=None, sparse_offsets=None, sparse_ids=None, "
                                "feature_schema_json=None")
            .method<predict>("predict", "x, sparse_sets=None")
            .method<predict_arrays>("predict_arrays", "x, sparse_offsets=None, sparse_ids=None")
            .method<predict_proba>("predict_proba", "x, sparse_sets=None")
            .method<predict_proba_arrays>("predict_proba_arrays", "x, sparse_offsets=None, sparse_ids=None")
            .method<decision_function>("decision_function", "x, sparse_sets=None")
            .method<save>("save", "path")
            .method<save_weights>("save_weights", "path")
            .static_method<load>("load", "path")
            .static_method<load_weights>("load_weights", "path")
            .getter<get_n_estimators>("n_estimators")
            .getter<get_learning_rate>("learning_rate")
            .getter<get_max_depth>("max_depth")
            .getter<get_min_samples_leaf>("min_samples_leaf")
            .getter<get_min_gain>("min_gain")
            .getter<get_objective>("objective")
            .getter<get_class_count>("class_count")
            .getter<get_class_weights>("class_weights")
            .getter<get_graph_indptr>("graph_indptr")
            .getter<get_graph_indices>("graph_indices")
            .getter<get_graph_weights>("graph_weights")
            .getter<get_graph_smoothing>("graph_smoothing")
            .getter<get_graph_smoothing_iterations>("graph_smoothing_iterations")
            .getter<get_splitters>("splitters")
            .getter<get_feature_count>("feature_count")
            .getter<get_requires_sparse_sets>("requires_sparse_sets")
            .getter<get_class_values>("class_values")
            .getter<get_feature_schema_json>("feature_schema_json")
            .getter<get_metadata_json>("metadata_json")
            .getter<get_training_config_json>("training_config_json")
            .getter<get_training_history_json>("training_history_json"));
}

}  // namespace ferrolinde::py::boosting
