// FerrolindeRegressor: the boosted regressor class. The object keeps its options as given and
// parses them again at every fit; a fitted or loaded model is kept with its flat prediction form.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/booster/fit.hpp"
#include "core/core_error.hpp"
#include "core/explain/tree_shap_export.hpp"
#include "core/tree/flat_forest.hpp"
#include "core/tree/model.hpp"
#include "json/json.hpp"
#include "py/boosting/estimator_support.hpp"
#include "py/boosting/family.hpp"
#include "py/codec/model_json.hpp"
#include "py/codec/training_config_json.hpp"
#include "py/codec/weights_artifact.hpp"
#include "py/kit/arrays.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/numpy.hpp"

namespace ferrolinde::py::boosting {

namespace {

constexpr std::string_view kClassName = "FerrolindeRegressor";

struct RegressorOptions {
    CommonOptions common;
    std::string loss = "l2";
    double quantile_alpha = 0.5;
    double huber_delta = 1.0;
    double log_offset = 1.0;
    std::vector<std::int8_t> monotonic_constraints;
    GraphOptions graph;
};

struct Regressor {
    RegressorOptions options;
    std::optional<core::Model> model;
    // Always the flat form of `model` (absent when the model cannot be flattened).
    std::optional<core::FlatForest> flat_trees;

    void install(core::Model fitted) {
        model = std::move(fitted);
        flat_trees = model->compile_flat_trees();
    }

    const core::Model& fitted() const {
        if (!model) throw_not_fitted(kClassName);
        return *model;
    }
};

// --- Construction -------------------------------------------------------------

Regressor make_regressor(kit::Call& call) {
    RegressorOptions options;
    for (const kit::Param& param : call.signature().params()) {
        const std::string_view name = param.name;
        if (read_common_option(call, name, options.common)) continue;
        if (name == "loss") {
            options.loss = call.get(name, kit::to_str);
        } else if (name == "quantile_alpha") {
            options.quantile_alpha = call.get(name, kit::to_f64);
        } else if (name == "huber_delta") {
            options.huber_delta = call.get(name, kit::to_f64);
        } else if (name == "log_offset") {
            options.log_offset = call.get(name, kit::to_f64);
        } else if (name == "monotonic_constraints") {
            options.monotonic_constraints = call.get(name, kit::optional(to_i8_list)).value_or(std::vector<std::int8_t>{});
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
    Hyperparameters hyper = options.common.hyperparameters();
    hyper.quantile_alpha = options.quantile_alpha;
    hyper.huber_delta = options.huber_delta;
    hyper.log_offset = options.log_offset;
    validate_booster_hyperparameters(hyper);
    (void)parse_loss(options.loss, options.quantile_alpha, options.huber_delta, options.log_offset);
    (void)parse_splitters(options.common.splitters);
    (void)parse_leaf_predictor(options.common.leaf_predictor);
    (void)parse_fuzzy_kernel(options.common.fuzzy_kernel);
    validate_graph_options(options.graph);
    return Regressor{std::move(options), std::nullopt, std::nullopt};
}

core::BoosterConfig build_regressor_training_config(const RegressorOptions& options,
                                                    std::vector<core::SplitterKind> splitters,
                                                    core::LeafPredictorKind leaf_predictor) {
    core::BoosterConfig config;
    config.graph_leaf_smoothing = build_regressor_graph(options.graph);
    config.loss = parse_loss(options.loss, options.quantile_alpha, options.huber_delta, options.log_offset);
    config.linear_leaf_features = options.common.linear_leaf_features;
    config.fuzzy_kernel = parse_fuzzy_kernel(options.common.fuzzy_kernel);
    config.monotonic_constraints = options.monotonic_constraints;
    config.n_estimators = options.common.n_estimators;
    config.learning_rate = options.common.learning_rate;
    config.max_depth = options.common.max_depth;
    config.min_samples_leaf = options.common.min_samples_leaf;
    config.min_gain = options.common.min_gain;
    config.splitters = std::move(splitters);
    config.leaf_predictor = leaf_predictor;
    config.linear_lambda_l2 = options.common.l2_regularization;
    config.constant_lambda_l2 = options.common.constant_l2_regularization;
    config.fuzzy = options.common.fuzzy;
    config.fuzzy_bandwidth = options.common.fuzzy_bandwidth;
    config.interaction_constraints.clear();
    config.graph_split_regularization.reset();
    return config;
}

// Options rebuilt from a loaded model, in canonical form; nothing is tested here.
Regressor from_model_file(core::Model model) {
    RegressorOptions options;
    CommonOptions& common = options.common;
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
        options.loss = loss_option_name(config->loss);
        if (const auto* quantile = config->loss.get_if<core::QuantileLossConfig>()) options.quantile_alpha = quantile->alpha;
        if (const auto* huber = config->loss.get_if<core::HuberLossConfig>()) options.huber_delta = huber->delta;
        if (const auto* log = config->loss.get_if<core::LogL2LossConfig>()) options.log_offset = log->offset;
        options.monotonic_constraints = config->monotonic_constraints;
        options.graph = graph_options_from_csr(config->graph_leaf_smoothing);
    } else {
        common.max_depth = 1;
        common.min_samples_leaf = 1;
        common.min_gain = 0.0;
        common.splitters = {"axis"};
    }
    Regressor regressor{std::move(options), std::nullopt, std::nullopt};
    regressor.install(std::move(model));
    return regressor;
}

// --- Fitting --------------------------------------------------------------------

void fit_matrix(Regressor& self, core::FeatureMatrix x, std::vector<double> y,
                std::optional<std::vector<double>> sample_weight) {
    std::vector<core::SplitterKind> splitters = parse_splitters(self.options.common.splitters);
    const core::LeafPredictorKind leaf_predictor = parse_leaf_predictor(self.options.common.leaf_predictor);
    core::BoosterConfig config = build_regressor_training_config(self.options, std::move(splitters), leaf_predictor);
    std::string backend = self.options.common.backend;
    core::Model model = kit::without_gil([&] {
        return run_in_thread_pool(self.options.common.n_threads, [&] {
            const core::TrainingConfigMetadata resolved = std::move(config).resolve_backend(backend);
            std::optional<std::span<const double>> weights;
            if (sample_weight) weights = std::span<const double>(*sample_weight);
            return core::fit_regressor(resolved, x, y, weights);
        });
    });
    self.install(std::move(model));
}

kit::Owned fit(Regressor& self, kit::Call& call) {
    auto x = call.get("x", kit::to_f64_rows);
    auto y = call.get("y", kit::to_f64_list);
    auto sample_weight = call.get("sample_weight", kit::optional(kit::to_f64_list));
    auto sparse_sets = call.get("sparse_sets", to_sparse_set_lists);
    auto schema = call.get("feature_schema_json", kit::to_optional_str);
    fit_matrix(self, dense_dataset_from_rows(x, sparse_sets, schema), std::move(y), std::move(sample_weight));
    return kit::Owned::none();
}

kit::Owned fit_mixed(Regressor& self, kit::Call& call) {
    auto x = call.get("x", kit::to_f64_rows);
    auto y = call.get("y", kit::to_f64_list);
    auto sparse_sets = call.get("sparse_sets", to_sparse_set_lists);
    auto schema = call.get("feature_schema_json", kit::to_optional_str);
    auto sample_weight = call.get("sample_weight", kit::optional(kit::to_f64_list));
    fit_matrix(self, dense_dataset_from_rows(x, sparse_sets, schema), std::move(y), std::move(sample_weight));
    return kit::Owned::none();
}

kit::Owned fit_arrays(Regressor& self, kit::Call& call) {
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

// The trees read features by column index; a row narrower than the training rows would read past
// its own values, so the row methods hold the width to the model's as the array methods do.
void check_row_width(const core::Model& model, const core::FeatureMatrix& x) {
    if (x.cols() != model.feature_count) {
        core::throw_invalid_input(fmt::format("X has {} features, but model expects {}", x.cols(), model.feature_count));
    }
}

kit::Owned predict_rows_entry(const Regressor& self, kit::Call& call) {
    auto x = call.get("x", kit::to_f64_rows);
    auto sparse_sets = call.get("sparse_sets", to_sparse_set_lists);
    const core::Model& model = self.fitted();
    const core::FeatureMatrix matrix = dense_dataset_from_rows(x, sparse_sets, std::nullopt);
    check_row_width(model, matrix);
    std::vector<double> predictions = kit::without_gil(
        [&] { return run_in_thread_pool(self.options.common.n_threads, [&] { return model.predict(matrix); }); });
    return kit::to_py(predictions);
}

kit::Owned predict(const Regressor& self, kit::Call& call) { return predict_rows_entry(self, call); }
kit::Owned predict_mixed(const Regressor& self, kit::Call& call) { return predict_rows_entry(self, call); }

kit::Owned predict_additive(const Regressor& self, kit::Call& call) {
    auto x = call.get("x", kit::to_f64_rows);
    auto sparse_sets = call.get("sparse_sets", to_sparse_set_lists);
    const core::Model& model = self.fitted();
    const core::FeatureMatrix matrix = dense_dataset_from_rows(x, sparse_sets, std::nullopt);
    check_row_width(model, matrix);
    auto rows = kit::without_gil([&] {
        return run_in_thread_pool(self.options.common.n_threads, [&] { return model.predict_additive(matrix); });
    });
    return rows_to_py(rows);
}

// Array input read as row-major values: in place for a C-ordered array, one copy for a
// Fortran-ordered one.
struct ArrayValues {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<double> copy;
    std::span<const double> values;
};

ArrayValues array_values(const kit::ArrayView& x) {
    ArrayValues out;
    out.rows = x.shape()[0];
    out.cols = x.shape()[1];
    if (x.c_contiguous() && (x.data() != nullptr || x.size() == 0)) {
        out.values = std::span<const double>(static_cast<const double*>(x.data()), x.size());
    } else {
        out.copy = kit::logical_f64(x);  // TypeError for an array that is neither C nor Fortran ordered
        out.values = out.copy;
    }
    return out;
}

kit::Owned predict_arrays(const Regressor& self, kit::Call& call) {
    auto x = call.get("x", f64_matrix);
    auto sparse_offsets = call.get("sparse_offsets", to_sparse_columns).value_or(SparseColumns{});
    auto sparse_ids = call.get("sparse_ids", to_sparse_columns).value_or(SparseColumns{});
    const core::Model& model = self.fitted();
    const ArrayValues values = array_values(x);
    const core::ArrayInput input{values.rows, values.cols, values.values, sparse_offsets, sparse_ids};
    std::vector<double> predictions = kit::without_gil([&] {
        return run_in_thread_pool(self.options.common.n_threads, [&] {
            if (!model.requires_sparse_sets() && self.flat_trees) {
                core::validate_prediction_arrays(model, input.rows, input.cols, input.values);
                return self.flat_trees->predict(input.rows, input.cols, input.values);
            }
            return model.predict_arrays(input);
        });
    });
    return kit::new_f64_array(predictions);
}

kit::Owned predict_additive_arrays(const Regressor& self, kit::Call& call) {
    auto x = call.get("x", f64_matrix);
    auto sparse_offsets = call.get("sparse_offsets", to_sparse_columns).value_or(SparseColumns{});
    auto sparse_ids = call.get("sparse_ids", to_sparse_columns).value_or(SparseColumns{});
    const core::Model& model = self.fitted();
    const ArrayValues values = array_values(x);
    const core::ArrayInput input{values.rows, values.cols, values.values, sparse_offsets, sparse_ids};
    auto rows = kit::without_gil([&] {
        return run_in_thread_pool(self.options.common.n_threads, [&] { return model.predict_additive_arrays(input); });
    });
    return rows_to_py(rows);
}

kit::Owned predict_feature_contributions_arrays(const Regressor& self, kit::Call& call) {
    auto x = call.get("x", f64_matrix);
    const core::Model& model = self.fitted();
    const ArrayValues values = array_values(x);
    auto rows = kit::without_gil([&] {
        return run_in_thread_pool(self.options.common.n_threads, [&] {
            return model.predict_feature_contributions(values.values, values.rows, values.cols);
        });
    });
    return rows_to_py(rows);
}

kit::Owned feature_contribution_base_value(const Regressor& self) {
    return kit::to_py(self.fitted().feature_contribution_base_value());
}

kit::Owned tree_shap_ensemble_json(const Regressor& self) {
    return kit::to_py(json::to_text(core::tree_shap_export(self.fitted()), json::Style::Compact));
}

// --- Persistence ------------------------------------------------------------------

kit::Owned save(const Regressor& self, kit::Call& call) {
    const std::string path = call.get("path", to_path);
    const core::Model& model = self.fitted();
    file_section([&] { codec::write_model_file(model, path); });
    return kit::Owned::none();
}

kit::Owned save_weights(const Regressor& self, kit::Call& call) {
    const std::string path = call.get("path", to_path);
    const core::Model& model = self.fitted();
    file_section([&] { codec::write_weights_file(model, path); });
    return kit::Owned::none();
}

kit::Owned load(kit::Call& call) {
    const std::string path = call.get("path", to_path);
    core::Model model = file_section([&] { return codec::load_model_file(path); });
    return kit::wrap(from_model_file(std::move(model)));
}

kit::Owned load_weights(kit::Call& call) {
    const std::string path = call.get("path", to_path);
    core::Model model = file_section([&] { return codec::load_weights_file(path); });
    return kit::wrap(from_model_file(std::move(model)));
}

// --- Getters ------------------------------------------------------------------------

using R = Regressor;

kit::Owned get_n_estimators(const R& self) { return kit::to_py(self.options.common.n_estimators); }
kit::Owned get_learning_rate(const R& self) { return kit::to_py(self.options.common.learning_rate); }
kit::Owned get_max_depth(const R& self) { return kit::to_py(self.options.common.max_depth); }
kit::Owned get_min_samples_leaf(const R& self) { return kit::to_py(self.options.common.min_samples_leaf); }
kit::Owned get_min_gain(const R& self) { return kit::to_py(self.options.common.min_gain); }
kit::Owned get_loss(const R& self) { return kit::to_py(self.options.loss); }
kit::Owned get_quantile_alpha(const R& self) { return kit::to_py(self.options.quantile_alpha); }
kit::Owned get_huber_delta(const R& self) { return kit::to_py(self.options.huber_delta); }
kit::Owned get_log_offset(const R& self) { return kit::to_py(self.options.log_offset); }
kit::Owned get_splitters(const R& self) { return kit::to_py(self.options.common.splitters); }
kit::Owned get_leaf_predictor(const R& self) { return kit::to_py(self.options.common.leaf_predictor); }
kit::Owned get_linear_leaf_features(const R& self) { return kit::to_py(self.options.common.linear_leaf_features); }
kit::Owned get_l2_regularization(const R& self) { return kit::to_py(self.options.common.l2_regularization); }
kit::Owned get_constant_l2_regularization(const R& self) {
    return kit::to_py(self.options.common.constant_l2_regularization);
}
kit::Owned get_fuzzy(const R& self) { return kit::to_py(self.options.common.fuzzy); }
kit::Owned get_fuzzy_bandwidth(const R& self) { return kit::to_py(self.options.common.fuzzy_bandwidth); }
kit::Owned get_fuzzy_kernel(const R& self) { return kit::to_py(self.options.common.fuzzy_kernel); }
kit::Owned get_n_threads(const R& self) { return kit::to_py(self.options.common.n_threads); }
kit::Owned get_monotonic_constraints(const R& self) {
    std::vector<std::int64_t> values(self.options.monotonic_constraints.begin(), self.options.monotonic_constraints.end());
    return kit::to_py(values);
}
kit::Owned get_graph_indptr(const R& self) { return kit::to_py(self.options.graph.indptr); }
kit::Owned get_graph_indices(const R& self) { return kit::to_py(self.options.graph.indices); }
kit::Owned get_graph_weights(const R& self) { return kit::to_py(self.options.graph.weights); }
kit::Owned get_graph_smoothing(const R& self) { return kit::to_py(self.options.graph.smoothing); }
kit::Owned get_graph_smoothing_iterations(const R& self) { return kit::to_py(self.options.graph.iterations); }
kit::Owned get_backend(const R& self) { return kit::to_py(self.options.common.backend); }
kit::Owned get_selected_backend(const R& self) {
    if (self.model && self.model->training_config && self.model->training_config->backend) {
        return kit::to_py(self.model->training_config->backend->selected);
    }
    return kit::to_py(self.options.common.backend);
}
kit::Owned get_is_fitted(const R& self) { return kit::to_py(self.model.has_value()); }
kit::Owned get_feature_count(const R& self) {
    return kit::to_py(self.model ? self.model->feature_count : std::uint64_t{0});
}
kit::Owned get_requires_sparse_sets(const R& self) { return kit::to_py(self.model && self.model->requires_sparse_sets()); }
kit::Owned get_feature_schema_json(const R& self) {
    return self.model ? schema_json_or_none(self.model->feature_schema) : kit::Owned::none();
}
kit::Owned get_metadata_json(const R& self) {
    return self.model ? metadata_json_or_none(self.model->metadata) : kit::Owned::none();
}
kit::Owned get_training_config_json(const R& self) {
    if (!self.model || !self.model->training_config) return kit::Owned::none();
    return kit::to_py(codec::training_config_to_json_string(*self.model->training_config));
}
kit::Owned get_training_history_json(const R& self) {
    return history_json(self.model ? &self.model->training_history : nullptr);
}

}  // namespace

void register_regressor(kit::ModuleBuilder& module) {
    module.add_class(
        kit::ClassBuilder<Regressor>(std::string(kClassName))
            .constructor<make_regressor>()
            .method<fit>("fit", "x, y, sample_weight=None, sparse_sets=None, feature_schema_json=None")
            .method<fit_mixed>("fit_mixed", "x, y, sparse_sets, feature_schema_json=None, sample_weight=None")
            .method<fit_arrays>("fit_arrays",
                                "x, y, sample_weight=None, sparse_offsets=None, sparse_ids=None, "
                                "feature_schema_json=None")
            .method<predict>("predict", "x, sparse_sets=None")
            .method<predict_mixed>("predict_mixed", "x, sparse_sets")
            .method<predict_arrays>("predict_arrays", "x, sparse_offsets=None, sparse_ids=None")
            .method<predict_additive>("predict_additive", "x, sparse_sets=None")
            .method<predict_additive_arrays>("predict_additive_arrays", "x, sparse_offsets=None, sparse_ids=None")
            .method<predict_feature_contributions_arrays>(
                "predict_feature_contributions_arrays", "x",
                "Return exact path-dependent TreeSHAP values followed by the base value.")
            .method<feature_contribution_base_value>("feature_contribution_base_value")
            .method<tree_shap_ensemble_json>("tree_shap_ensemble_json", {},
                                             "Serialize the exact axis-tree ensemble accepted by SHAP's "
                                             "TreeExplainer.")
            .method<save>("save", "path")
            .method<save_weights>("save_weights", "path")
            .static_method<load>("load", "path")
            .static_method<load_weights>("load_weights", "path")
            .getter<get_n_estimators>("n_estimators")
            .getter<get_learning_rate>("learning_rate")
            .getter<get_max_depth>("max_depth")
            .getter<get_min_samples_leaf>("min_samples_leaf")
            .getter<get_min_gain>("min_gain")
            .getter<get_loss>("loss")
            .getter<get_quantile_alpha>("quantile_alpha")
            .getter<get_huber_delta>("huber_delta")
            .getter<get_log_offset>("log_offset")
            .getter<get_splitters>("splitters")
            .getter<get_leaf_predictor>("leaf_predictor")
            .getter<get_linear_leaf_features>("linear_leaf_features")
            .getter<get_l2_regularization>("l2_regularization")
            .getter<get_constant_l2_regularization>("constant_l2_regularization")
            .getter<get_fuzzy>("fuzzy")
            .getter<get_fuzzy_bandwidth>("fuzzy_bandwidth")
            .getter<get_fuzzy_kernel>("fuzzy_kernel")
            .getter<get_n_threads>("n_threads")
            .getter<get_monotonic_constraints>("monotonic_constraints")
            .getter<get_graph_indptr>("graph_indptr")
            .getter<get_graph_indices>("graph_indices")
            .getter<get_graph_weights>("graph_weights")
            .getter<get_graph_smoothing>("graph_smoothing")
            .getter<get_graph_smoothing_iterations>("graph_smoothing_iterations")
            .getter<get_backend>("backend")
            .getter<get_selected_backend>("selected_backend")
            .getter<get_is_fitted>("is_fitted")
            .getter<get_feature_count>("feature_count")
            .getter<get_requires_sparse_sets>("requires_sparse_sets")
            .getter<get_feature_schema_json>("feature_schema_json")
            .getter<get_metadata_json>("metadata_json")
            .getter<get_training_config_json>("training_config_json")
            .getter<get_training_history_json>("training_history_json"));
}

}  // namespace ferrolinde::py::boosting
