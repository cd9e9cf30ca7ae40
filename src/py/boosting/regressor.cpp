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
#include "py/boosting/estimator_entries.hpp"
#include "py/boosting/family.hpp"
#include "codec/model_json.hpp"
#include "codec/weights_artifact.hpp"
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

    // The flat form is built before anything is replaced, so a failure while building it (out of
    // memory) leaves the previous model with its own flat form.
    void install(core::Model fitted) {
        std::optional<core::FlatForest> flat = fitted.compile_flat_trees();
        model = std::move(fitted);
        flat_trees = std::move(flat);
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
        if (read_common_option(call, name, options.common) || read_graph_option(call, name, options.graph)) continue;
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
        }
    }
    check_thread_count(options.common.n_threads);
    Hyperparameters hyper = options.common.hyperparameters();
    hyper.quantile_alpha = options.quantile_alpha;
    hyper.huber_delta = options.huber_delta;
    hyper.log_offset = options.log_offset;
    validate_booster_hyperparameters(hyper);
    (void)parse_loss(options.loss, options.quantile_alpha, options.huber_delta, options.log_offset);
    options.common.check_names();
    validate_graph_options(options.graph);
    return Regressor{std::move(options), std::nullopt, std::nullopt};
}

core::BoosterConfig build_regressor_training_config(const RegressorOptions& options) {
    core::BoosterConfig config;
    apply_common_options(options.common, config);
    config.graph_leaf_smoothing = build_regressor_graph(options.graph);
    config.loss = parse_loss(options.loss, options.quantile_alpha, options.huber_delta, options.log_offset);
    config.monotonic_constraints = options.monotonic_constraints;
    config.interaction_constraints.clear();
    config.graph_split_regularization.reset();
    return config;
}

// Options rebuilt from a loaded model, in canonical form; nothing is tested here.
Regressor from_model_file(core::Model model) {
    RegressorOptions options;
    options.common = common_options_from_model(model);
    if (const auto& config = model.training_config) {
        options.loss = loss_option_name(config->loss);
        if (const auto* quantile = config->loss.get_if<core::QuantileLossConfig>()) options.quantile_alpha = quantile->alpha;
        if (const auto* huber = config->loss.get_if<core::HuberLossConfig>()) options.huber_delta = huber->delta;
        if (const auto* log = config->loss.get_if<core::LogL2LossConfig>()) options.log_offset = log->offset;
        options.monotonic_constraints = config->monotonic_constraints;
        options.graph = graph_options_from_csr(config->graph_leaf_smoothing);
    }
    Regressor regressor{std::move(options), std::nullopt, std::nullopt};
    regressor.install(std::move(model));
    return regressor;
}

// --- Fitting --------------------------------------------------------------------

void fit_data(Regressor& self, const FitData& data) {
    self.install(fit_in_pool(self, build_regressor_training_config(self.options), data,
                             [](const core::TrainingConfigMetadata& config, const FitData& input) {
                                 return core::fit_regressor(config, input.x, input.targets(), input.weights());
                             }));
}

kit::Owned fit(Regressor& self, kit::Call& call) {
    fit_data(self, fit_data_from_rows(call));
    return kit::Owned::none();
}

kit::Owned fit_mixed(Regressor& self, kit::Call& call) {
    fit_data(self, fit_data_from_rows(call));
    return kit::Owned::none();
}

kit::Owned fit_arrays(Regressor& self, kit::Call& call) {
    fit_data(self, fit_data_from_arrays(call));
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
    const auto input = fitted_rows(self, call);
    check_row_width(input.model, input.x);
    return kit::to_py(run_in_pool(self, [&] { return input.model.predict(input.x); }));
}

kit::Owned predict(const Regressor& self, kit::Call& call) { return predict_rows_entry(self, call); }
kit::Owned predict_mixed(const Regressor& self, kit::Call& call) { return predict_rows_entry(self, call); }

kit::Owned predict_additive(const Regressor& self, kit::Call& call) {
    const auto input = fitted_rows(self, call);
    check_row_width(input.model, input.x);
    return rows_to_py(run_in_pool(self, [&] { return input.model.predict_additive(input.x); }));
}

// Array input read as row-major values: in place for a C-ordered array, one copy for a
// Fortran-ordered one. A move keeps `values` valid, as a moved vector keeps its buffer.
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

// The arguments of an array prediction: x, sparse_offsets and sparse_ids converted, then the fitted
// check, then the row-major values. Keeps the array view, which the values may point into.
struct ArrayPrediction {
    const core::Model& model;
    kit::ArrayView x;
    ArrayValues values;
    SparseColumns sparse_offsets;
    SparseColumns sparse_ids;

    core::ArrayInput input() const { return {values.rows, values.cols, values.values, sparse_offsets, sparse_ids}; }
};

ArrayPrediction array_prediction(const Regressor& self, const kit::Call& call) {
    auto x = call.get("x", f64_matrix);
    auto sparse_offsets = call.get("sparse_offsets", to_sparse_columns).value_or(SparseColumns{});
    auto sparse_ids = call.get("sparse_ids", to_sparse_columns).value_or(SparseColumns{});
    const core::Model& model = self.fitted();
    ArrayValues values = array_values(x);
    return ArrayPrediction{model, std::move(x), std::move(values), std::move(sparse_offsets), std::move(sparse_ids)};
}

// Tree walks (rows x trees) that a prediction runs without releasing the interpreter lock.
constexpr std::size_t kWalksUnderLock = 4096;

kit::Owned predict_arrays(const Regressor& self, kit::Call& call) {
    const ArrayPrediction prediction = array_prediction(self, call);
    const core::ArrayInput input = prediction.input();
    // A model that reads sparse sets has no flat form, so the flat form's presence answers that
    // question without walking every tree on each call.
    const auto flat_predictions = [&] {
        core::validate_prediction_arrays(prediction.model, input.rows, input.cols, input.values);
        return self.flat_trees->predict(input.rows, input.cols, input.values);
    };
    if (self.flat_trees && core::FlatForest::runs_in_one_chunk(input.rows, input.cols)) {
        // A few rows are one chunk of work, which the pool would give to a single thread anyway;
        // handing it over costs more than the trees themselves, so it runs here. A few thousand
        // tree walks take a microsecond or two, less than giving the interpreter lock away and
        // taking it back, so those keep the lock.
        if (input.rows * self.flat_trees->trees.size() <= kWalksUnderLock) {
            return kit::new_f64_array(flat_predictions());
        }
        return kit::new_f64_array(kit::without_gil(flat_predictions));
    }
    std::vector<double> predictions = run_in_pool(self, [&] {
        if (self.flat_trees) return flat_predictions();
        return prediction.model.predict_arrays(input);
    });
    return kit::new_f64_array(predictions);
}

kit::Owned predict_additive_arrays(const Regressor& self, kit::Call& call) {
    const ArrayPrediction prediction = array_prediction(self, call);
    return rows_to_py(run_in_pool(self, [&] { return prediction.model.predict_additive_arrays(prediction.input()); }));
}

kit::Owned predict_feature_contributions_arrays(const Regressor& self, kit::Call& call) {
    auto x = call.get("x", f64_matrix);
    const core::Model& model = self.fitted();
    const ArrayValues values = array_values(x);
    return rows_to_py(run_in_pool(
        self, [&] { return model.predict_feature_contributions(values.values, values.rows, values.cols); }));
}

kit::Owned feature_contribution_base_value(const Regressor& self) {
    return kit::to_py(self.fitted().feature_contribution_base_value());
}

kit::Owned tree_shap_ensemble_json(const Regressor& self) {
    return kit::to_py(json::to_text(core::tree_shap_export(self.fitted()), json::Style::Compact));
}

// --- Getters ------------------------------------------------------------------------

using R = Regressor;

kit::Owned get_loss(const R& self) { return kit::to_py(self.options.loss); }
kit::Owned get_quantile_alpha(const R& self) { return kit::to_py(self.options.quantile_alpha); }
kit::Owned get_huber_delta(const R& self) { return kit::to_py(self.options.huber_delta); }
kit::Owned get_log_offset(const R& self) { return kit::to_py(self.options.log_offset); }
kit::Owned get_monotonic_constraints(const R& self) {
    std::vector<std::int64_t> values(self.options.monotonic_constraints.begin(), self.options.monotonic_constraints.end());
    return kit::to_py(values);
}
kit::Owned get_is_fitted(const R& self) { return kit::to_py(self.model.has_value()); }

}  // namespace

void register_regressor(kit::ModuleBuilder& module) {
    kit::ClassBuilder<Regressor> builder{std::string(kClassName)};
    builder.constructor<make_regressor>()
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
                                         "TreeExplainer.");
    add_file_methods<from_model_file, codec::write_model_file, codec::load_model_file, codec::write_weights_file,
                     codec::load_weights_file>(builder);
    add_tree_option_getters(builder);
    builder.getter<get_loss>("loss")
        .getter<get_quantile_alpha>("quantile_alpha")
        .getter<get_huber_delta>("huber_delta")
        .getter<get_log_offset>("log_offset")
        .getter<common_option<R, &CommonOptions::splitters>>("splitters")
        .getter<common_option<R, &CommonOptions::leaf_predictor>>("leaf_predictor")
        .getter<common_option<R, &CommonOptions::linear_leaf_features>>("linear_leaf_features")
        .getter<common_option<R, &CommonOptions::l2_regularization>>("l2_regularization")
        .getter<common_option<R, &CommonOptions::constant_l2_regularization>>("constant_l2_regularization")
        .getter<common_option<R, &CommonOptions::fuzzy>>("fuzzy")
        .getter<common_option<R, &CommonOptions::fuzzy_bandwidth>>("fuzzy_bandwidth")
        .getter<common_option<R, &CommonOptions::fuzzy_kernel>>("fuzzy_kernel")
        .getter<common_option<R, &CommonOptions::n_threads>>("n_threads")
        .getter<get_monotonic_constraints>("monotonic_constraints");
    add_graph_option_getters(builder);
    add_backend_getters(builder);
    builder.getter<get_is_fitted>("is_fitted");
    add_model_shape_getters(builder);
    add_model_json_getters(builder);
    module.add_class(builder);
}

}  // namespace ferrolinde::py::boosting
