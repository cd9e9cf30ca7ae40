// FerrolindeRanker: boosted learning to rank over consecutive groups of rows.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/booster/ranker_model.hpp"
#include "core/core_error.hpp"
#include "core/metrics/ranking_metrics.hpp"
#include "py/boosting/estimator_entries.hpp"
#include "py/boosting/family.hpp"
#include "codec/booster_models_json.hpp"
#include "py/kit/classes.hpp"

namespace ferrolinde::py::boosting {

namespace {

// Names the class in the not-fitted error raised by `fitted`.
constexpr std::string_view kClassName = "FerrolindeRanker";

// The option texts as given; the objective and graph are parsed again at every fit by
// `build_ranker_training_config`.
struct RankerOptions {
    CommonOptions common;
    std::string objective = "lambdarank";
    GraphOptions graph;
};

// One Python ranker: its options, the fitted model, and the model's flat form, which `install`
// keeps in step with it.
struct Ranker {
    RankerOptions options;
    // Absent until a fit or a model file fills it.
    std::optional<core::RankerModel> model;
    // Always the lock-step flat form of `model` (absent when the model cannot be flattened),
    // built once here instead of at every prediction.
    std::optional<std::vector<core::LockstepTree>> compiled_trees;

    // The flat form is built before anything is replaced, so a failure while building it leaves
    // the previous model with its own flat form.
    void install(core::RankerModel fitted) {
        std::optional<std::vector<core::LockstepTree>> compiled = fitted.compile_lockstep_trees();
        model = std::move(fitted);
        compiled_trees = std::move(compiled);
    }

    // Null when there is no flat form; the pointer stays valid only until the next `install`.
    const std::vector<core::LockstepTree>* compiled() const { return compiled_trees ? &*compiled_trees : nullptr; }

    const core::RankerModel& fitted() const {
        if (!model) throw_not_fitted(kClassName);
        return *model;
    }
};

// Reads each declared parameter, trying the common and graph options before `objective`, then
// validates in a fixed order (thread count, hyperparameters, objective, names, graph), so the
// first failing check decides the error.
Ranker make_ranker(kit::Call& call) {
    RankerOptions options;
    for (const kit::Param& param : call.signature().params()) {
        const std::string_view name = param.name;
        if (read_common_option(call, name, options.common) || read_graph_option(call, name, options.graph)) continue;
        if (name == "objective") options.objective = call.get(name, kit::to_str);
    }
    check_thread_count(options.common.n_threads);
    validate_booster_hyperparameters(options.common.hyperparameters());
    (void)parse_ranking_objective(options.objective);
    options.common.check_names();
    validate_graph_options(options.graph);
    return Ranker{std::move(options), std::nullopt, std::nullopt};
}

// Turns the stored option texts into a training configuration; a bad objective or graph raises
// here with the same errors as at construction.
core::RankerConfig build_ranker_training_config(const RankerOptions& options) {
    core::RankerConfig config;
    apply_common_options(options.common, config);
    config.objective = parse_ranking_objective(options.objective);
    // Absent when no graph was given.
    config.graph_leaf_smoothing = build_graph_regularization(options.graph);
    return config;
}

// Rebuilds options from a loaded model: the objective comes from the model, is overridden by its
// training configuration when one is stored, and only then are graph options taken; without one
// the graph keeps its defaults of 0.0 and 4.
Ranker from_model_file(core::RankerModel model) {
    RankerOptions options;
    options.common = common_options_from_model(model);
    options.objective = ranking_objective_option_name(model.objective);
    if (const auto& config = model.training_config) {
        options.objective = ranking_objective_option_name(config->objective);
        options.graph = graph_options_from_csr(config->graph_leaf_smoothing);
    }
    Ranker ranker{std::move(options), std::nullopt, std::nullopt};
    ranker.install(std::move(model));
    return ranker;
}

// --- Fitting --------------------------------------------------------------------

void fit_data(Ranker& self, const FitData& data) {
    // The fitted model is installed only after `fit_ranker` returns, so a failed fit keeps the
    // previous model and its flat form.
    self.install(fit_in_pool(self, build_ranker_training_config(self.options), data,
                             [](const core::RankerTrainingConfigMetadata& config, const FitData& input) {
                                 // `groups` gives the sizes of consecutive row groups that are
                                 // ranked together.
                                 return core::fit_ranker(config, input.x, input.targets(), input.groups, input.weights());
                             }));
}

// Row-list input; `fit_arrays` below takes NumPy arrays and is otherwise the same path.
kit::Owned fit(Ranker& self, kit::Call& call) {
    fit_data(self, fit_data_from_rows(call));
    return kit::Owned::none();
}

kit::Owned fit_arrays(Ranker& self, kit::Call& call) {
    fit_data(self, fit_data_from_arrays(call));
    return kit::Owned::none();
}

// --- Prediction and metrics ----------------------------------------------------------

kit::Owned metrics_dict(const core::RankingMetricValues& values) {
    // Builds a dict with the keys "map", "mrr" and "ndcg"; `check` and `check_status` turn a
    // failed C-API call into an exception.
    kit::Owned dict = kit::check(PyDict_New());
    const std::pair<const char*, double> entries[] = {{"map", values.map}, {"mrr", values.mrr}, {"ndcg", values.ndcg}};
    for (const auto& [key, value] : entries) {
        kit::Owned item = kit::to_py(value);
        kit::check_status(PyDict_SetItemString(dict.get(), key, item.get()));
    }
    return dict;
}

// The scores, handed the flat form kept with the model.
auto scores(const Ranker& self) {
    // Captures `self` by reference, so the lambda may be used only while `self` lives;
    // `run_on_rows` and `run_on_arrays` call it at once.
    return [&self](const core::RankerModel& model, const core::FeatureMatrix& x) {
        return model.predict(x, self.compiled());
    };
}

kit::Owned predict(const Ranker& self, kit::Call& call) { return kit::to_py(run_on_rows(self, call, scores(self))); }
kit::Owned predict_arrays(const Ranker& self, kit::Call& call) {
    return kit::to_py(run_on_arrays(self, call, scores(self)));
}

// The arguments are converted before the fitted check, so a bad argument is reported even on an
// unfitted ranker.
kit::Owned metrics(const Ranker& self, kit::Call& call) {
    auto x = call.get("x", kit::to_f64_rows);
    auto y = call.get("y", kit::to_f64_list);
    auto groups = call.get("groups", to_u64_list);
    auto sparse_sets = call.get("sparse_sets", to_sparse_set_lists);
    const core::RankerModel& model = self.fitted();
    const core::FeatureMatrix matrix = dense_dataset_from_rows(x, sparse_sets, std::nullopt);
    return metrics_dict(run_in_pool(self, [&] { return model.metrics(matrix, y, groups); }));
}

kit::Owned metrics_arrays(const Ranker& self, kit::Call& call) {
    auto x = call.get("x", f64_matrix);
    auto y = call.get("y", f64_vector);
    auto groups = call.get("groups", to_u64_list);
    auto sparse_offsets = call.get("sparse_offsets", to_sparse_columns);
    auto sparse_ids = call.get("sparse_ids", to_sparse_columns);
    const core::RankerModel& model = self.fitted();
    const core::FeatureMatrix matrix = array_dataset_from_parts(x, sparse_offsets, sparse_ids, std::nullopt);
    // `y` is made contiguous here; the row form passes its list directly.
    const std::vector<double> targets = contiguous_values(y);
    return metrics_dict(run_in_pool(self, [&] { return model.metrics(matrix, targets, groups); }));
}

// --- Getters ------------------------------------------------------------------------

kit::Owned get_objective(const Ranker& self) { return kit::to_py(self.options.objective); }

}  // namespace

// Registers the constructor, the fit, predict and metrics methods in row and array forms, the file
// methods, and the option and model getters.
void register_ranker(kit::ModuleBuilder& module) {
    kit::ClassBuilder<Ranker> builder{std::string(kClassName)};
    builder.constructor<make_ranker>()
        .method<fit>("fit", "x, y, groups, sample_weight=None, sparse_sets=None, feature_schema_json=None")
        .method<fit_arrays>("fit_arrays",
                            "x, y, groups, sample_weight=None, sparse_offsets=None, sparse_ids=None, "
                            "feature_schema_json=None")
        .method<predict>("predict", "x, sparse_sets=None")
        .method<predict_arrays>("predict_arrays", "x, sparse_offsets=None, sparse_ids=None")
        .method<metrics>("metrics", "x, y, groups, sparse_sets=None")
        .method<metrics_arrays>("metrics_arrays", "x, y, groups, sparse_offsets=None, sparse_ids=None");
    // The ranker has one file form; the weights methods write and read the same file.
    add_file_methods<from_model_file, codec::write_ranker_model_file, codec::load_ranker_model_file>(builder);
    add_backend_getters(builder);
    add_tree_option_getters(builder);
    builder.getter<get_objective>("objective");
    add_graph_option_getters(builder);
    // Reports the splitter names from the common options as they were given.
    builder.getter<common_option<Ranker, &CommonOptions::splitters>>("splitters");
    add_model_shape_getters(builder);
    add_model_json_getters(builder);
    module.add_class(builder);
}

}  // namespace ferrolinde::py::boosting
