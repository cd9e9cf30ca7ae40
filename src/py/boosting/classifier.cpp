// FerrolindeClassifier: binary and multiclass boosted classification over class ids 0, 1, 2, ...

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "core/booster/classifier_model.hpp"
#include "core/core_error.hpp"
#include "py/boosting/estimator_entries.hpp"
#include "py/boosting/family.hpp"
#include "codec/booster_models_json.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/ref.hpp"

namespace ferrolinde::py::boosting {

namespace {

// Used both as the Python class name and in the not-fitted error raised by fitted().
constexpr std::string_view kClassName = "FerrolindeClassifier";

// Constructor arguments as given, kept after fitting so getters and saved files report them. The
// objective stays as text and is parsed again into the training config at each fit.
struct ClassifierOptions {
    CommonOptions common;
    std::string objective = "auto";
    // Defaults to binary; make_classifier rejects anything below 2.
    std::uint64_t class_count = 2;
    // Empty means no per-class weighting; otherwise there is one finite, non-negative weight per
    // class id.
    std::vector<double> class_weights;
    GraphOptions graph;
};

// The Python object's state: the options from construction or from a loaded file, plus the fitted
// model, which stays empty until fit or loading.
struct Classifier {
    ClassifierOptions options;
    std::optional<core::ClassifierModel> model;
    // Always the lock-step flat form of `model` (absent when the model cannot be flattened),
    // built once here instead of at every prediction.
    std::optional<std::vector<core::LockstepTree>> compiled_trees;

    // The flat form is built before anything is replaced, so a failure while building it leaves
    // the previous model with its own flat form.
    void install(core::ClassifierModel fitted) {
        std::optional<std::vector<core::LockstepTree>> compiled = fitted.compile_lockstep_trees();
        model = std::move(fitted);
        compiled_trees = std::move(compiled);
    }

    // Null before any fit and whenever the model could not be flattened; the prediction lambdas
    // below pass this pointer to the model as is.
    const std::vector<core::LockstepTree>* compiled() const { return compiled_trees ? &*compiled_trees : nullptr; }

    // Raises the not-fitted error naming kClassName when no model is installed.
    const core::ClassifierModel& fitted() const {
        if (!model) throw_not_fitted(kClassName);
        return *model;
    }
};

// An empty list passes unchecked. Otherwise the length must equal class_count, so two weights with
// class_count 3 raise "class_weights has length 2, but class_count is 3". The negated test also
// rejects NaN, which fails every comparison.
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
    // The shared common and graph readers are tried first; when one of them consumes the name, the
    // loop moves on to the next parameter.
    for (const kit::Param& param : call.signature().params()) {
        const std::string_view name = param.name;
        if (read_common_option(call, name, options.common) || read_graph_option(call, name, options.graph)) continue;
        if (name == "objective") {
            options.objective = call.get(name, kit::to_str);
        } else if (name == "class_count") {
            options.class_count = call.get(name, kit::to_u64);
        } else if (name == "class_weights") {
            // A None argument becomes an empty list, the same as giving no class weights.
            options.class_weights = call.get(name, kit::optional(kit::to_f64_list)).value_or(std::vector<double>{});
        }
    }
    check_thread_count(options.common.n_threads);
    validate_booster_hyperparameters(options.common.hyperparameters());
    // Checked before the objective, because parsing the objective takes class_count.
    if (options.class_count < 2) kit::throw_value_error("class_count must be at least 2");
    (void)parse_classification_objective(options.objective, options.class_count);
    check_class_weights(options.class_weights, options.class_count);
    options.common.check_names();
    validate_graph_options(options.graph);
    // No model yet, and so no flat form either.
    return Classifier{std::move(options), std::nullopt, std::nullopt};
}

// Rebuilt from the stored options at every fit, so each fit trains with the options that were
// validated at construction or load.
core::ClassifierConfig build_classifier_training_config(const ClassifierOptions& options) {
    core::ClassifierConfig config;
    apply_common_options(options.common, config);
    config.objective = parse_classification_objective(options.objective, options.class_count);
    config.class_weights = options.class_weights;
    config.graph_leaf_smoothing = build_graph_regularization(options.graph);
    config.class_count = options.class_count;
    return config;
}

// Rebuilds the options a constructor would have received from a loaded model, so the getters
// report the saved settings.
Classifier from_model_file(core::ClassifierModel model) {
    ClassifierOptions options;
    options.common = common_options_from_model(model);
    // The class count comes from the class values held by the model, not from a stored option.
    options.class_count = model.class_values.size();
    options.objective = classification_objective_option_name(model.objective);
    // Without a stored training config, class_weights stays empty and the graph options keep their
    // defaults.
    if (const auto& config = model.training_config) {
        options.class_weights = config->class_weights;
        options.graph = graph_options_from_csr(config->graph_leaf_smoothing);
    }
    Classifier classifier{std::move(options), std::nullopt, std::nullopt};
    // Installing builds the flat form, so a loaded model predicts through the same path as a
    // freshly fitted one.
    classifier.install(std::move(model));
    return classifier;
}

// --- Fitting --------------------------------------------------------------------

void fit_data(Classifier& self, const FitData& data) {
    // install runs only after fitting returns, so an exception during fitting leaves the earlier
    // model and its flat form in place.
    self.install(fit_in_pool(self, build_classifier_training_config(self.options), data,
                             [](const core::ClassifierTrainingConfigMetadata& config, const FitData& input) {
                                 // Runs the core fit on the config's metadata form and the
                                 // gathered inputs.
                                 return core::fit_classifier(config, input.x, input.targets(), input.weights());
                             }));
}

kit::Owned fit(Classifier& self, kit::Call& call) {
    // The two fit entry points differ only in how the input is gathered: nested row lists here,
    // arrays in fit_arrays. Both return None.
    fit_data(self, fit_data_from_rows(call));
    return kit::Owned::none();
}

kit::Owned fit_arrays(Classifier& self, kit::Call& call) {
    fit_data(self, fit_data_from_arrays(call));
    return kit::Owned::none();
}

// --- Prediction -----------------------------------------------------------------

// A list of rows of `width` floats, built straight from the model's row-major buffer.
kit::Owned flat_rows_to_py(const std::vector<double>& values, std::size_t rows, std::size_t width) {
    // Guards the index arithmetic below. For example, 3 rows of width 2 need exactly 6 values,
    // read at row * 2 + position.
    FL_ENSURE(values.size() == rows * width, "classifier result does not hold rows x width values");
    // PyList_New leaves every slot empty; the loops below fill each one before the list is
    // returned.
    kit::Owned list = kit::check(PyList_New(static_cast<Py_ssize_t>(rows)));
    for (std::size_t row = 0; row < rows; ++row) {
        kit::Owned items = kit::check(PyList_New(static_cast<Py_ssize_t>(width)));
        for (std::size_t position = 0; position < width; ++position) {
            kit::Owned item = kit::to_py(values[row * width + position]);
            // PyList_SET_ITEM steals the reference, so release hands ownership to the list rather
            // than dropping it when item leaves scope.
            PyList_SET_ITEM(items.get(), static_cast<Py_ssize_t>(position), item.release());
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(row), items.release());
    }
    return list;
}

// A prediction result in row-major order together with its shape, so flat_rows_to_py can split it
// into rows.
struct FlatRows {
    std::vector<double> values;
    std::size_t rows = 0;
    std::size_t width = 0;
};

// The entries' model operations, handed the flat form kept with the model.
auto labels(const Classifier& self) {
    // Captures self by reference. The lambda is used only inside the run_on_rows or run_on_arrays
    // call that receives it, while self is alive.
    return [&self](const core::ClassifierModel& model, const core::FeatureMatrix& x) {
        return model.predict(x, self.compiled());
    };
}
auto probabilities(const Classifier& self) {
    return [&self](const core::ClassifierModel& model, const core::FeatureMatrix& x) {
        // Set by predict_proba_values, then used to ask the model how many probability columns it
        // wrote per row.
        std::uint8_t link = 0;
        std::vector<double> values = model.predict_proba_values(x, link, self.compiled());
        return FlatRows{std::move(values), x.rows(), model.probability_width(link)};
    };
}
auto margins(const Classifier& self) {
    return [&self](const core::ClassifierModel& model, const core::FeatureMatrix& x) {
        // One column per model output dimension.
        return FlatRows{model.decision_function_values(x, self.compiled()), x.rows(), model.output_dim()};
    };
}

kit::Owned flat_rows_to_py(const FlatRows& rows) { return flat_rows_to_py(rows.values, rows.rows, rows.width); }

// Labels go to Python as one flat list, while probabilities and margins become a list of rows.
kit::Owned predict(const Classifier& self, kit::Call& call) { return kit::to_py(run_on_rows(self, call, labels(self))); }
kit::Owned predict_arrays(const Classifier& self, kit::Call& call) {
    return kit::to_py(run_on_arrays(self, call, labels(self)));
}
kit::Owned predict_proba(const Classifier& self, kit::Call& call) {
    return flat_rows_to_py(run_on_rows(self, call, probabilities(self)));
}
kit::Owned predict_proba_arrays(const Classifier& self, kit::Call& call) {
    return flat_rows_to_py(run_on_arrays(self, call, probabilities(self)));
}
kit::Owned decision_function(const Classifier& self, kit::Call& call) {
    return flat_rows_to_py(run_on_rows(self, call, margins(self)));
}

// --- Getters ------------------------------------------------------------------------

using C = Classifier;

kit::Owned get_objective(const C& self) { return kit::to_py(self.options.objective); }
kit::Owned get_class_count(const C& self) { return kit::to_py(self.options.class_count); }
kit::Owned get_class_weights(const C& self) { return kit::to_py(self.options.class_weights); }
// Before any fit or load this returns an empty list instead of raising.
kit::Owned get_class_values(const C& self) {
    return kit::to_py(self.model ? self.model->class_values : std::vector<double>{});
}

}  // namespace

void register_classifier(kit::ModuleBuilder& module) {
    kit::ClassBuilder<Classifier> builder{std::string(kClassName)};
    builder.constructor<make_classifier>();
    add_backend_getters(builder);
    // Each signature string names the Python parameters and their defaults. The row forms take
    // sparse_sets lists, and the array forms take sparse offset and id arrays instead.
    builder.method<fit>("fit", "x, y, sample_weight=None, sparse_sets=None, feature_schema_json=None")
        .method<fit_arrays>("fit_arrays",
                            "x, y, sample_weight=None, sparse_offsets=None, sparse_ids=None, "
                            "feature_schema_json=None")
        .method<predict>("predict", "x, sparse_sets=None")
        .method<predict_arrays>("predict_arrays", "x, sparse_offsets=None, sparse_ids=None")
        .method<predict_proba>("predict_proba", "x, sparse_sets=None")
        .method<predict_proba_arrays>("predict_proba_arrays", "x, sparse_offsets=None, sparse_ids=None")
        .method<decision_function>("decision_function", "x, sparse_sets=None");
    // The classifier has one file form; the weights methods write and read the same file.
    add_file_methods<from_model_file, codec::write_classifier_model_file, codec::load_classifier_model_file>(builder);
    add_tree_option_getters(builder);
    builder.getter<get_objective>("objective")
        .getter<get_class_count>("class_count")
        .getter<get_class_weights>("class_weights");
    add_graph_option_getters(builder);
    // splitters has no dedicated getter; common_option reads it straight from the stored common
    // options.
    builder.getter<common_option<C, &CommonOptions::splitters>>("splitters");
    add_model_shape_getters(builder);
    builder.getter<get_class_values>("class_values");
    add_model_json_getters(builder);
    module.add_class(builder);
}

}  // namespace ferrolinde::py::boosting
