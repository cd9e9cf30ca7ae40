/*
 * Implements the shared pieces of the boosting estimators: option readers, list converters, the
 * not-fitted error and the getter texts. The estimators call read_common_option and
 * read_graph_option once per parameter name; a false result means the name belongs to neither
 * group. The converters nest kit::list_of, so a wrong type anywhere in a nested list fails the
 * whole argument. The getter helpers turn an absent model part into None, except for the history,
 * which becomes an empty JSON list.
 */
#include "py/boosting/estimator_support.hpp"

#include <limits>

#include <fmt/format.h>

#include "codec/feature_schema_json.hpp"
#include "codec/metadata_json.hpp"
#include "py/kit/exceptions.hpp"

namespace ferrolinde::py::boosting {

// Only the numeric fields are copied. Any Hyperparameters field not set here, such as
// quantile_alpha, keeps the value Hyperparameters starts with.
Hyperparameters CommonOptions::hyperparameters() const {
    Hyperparameters values;
    values.n_estimators = n_estimators;
    values.min_samples_leaf = min_samples_leaf;
    values.learning_rate = learning_rate;
    values.min_gain = min_gain;
    values.l2_regularization = l2_regularization;
    values.constant_l2_regularization = constant_l2_regularization;
    values.fuzzy_bandwidth = fuzzy_bandwidth;
    return values;
}

// Each parse throws ValueError on an unknown name, and the results are discarded, so the first bad
// name among the three is the one reported.
void CommonOptions::check_names() const {
    (void)parse_splitters(splitters);
    (void)parse_leaf_predictor(leaf_predictor);
    (void)parse_fuzzy_kernel(fuzzy_kernel);
}

// Each branch converts only its own parameter, so a TypeError names the argument being read.
bool read_common_option(const kit::Call& call, std::string_view name, CommonOptions& options) {
    if (name == "n_estimators") {
        options.n_estimators = call.get(name, kit::to_u64);
    } else if (name == "learning_rate") {
        options.learning_rate = call.get(name, kit::to_f64);
    } else if (name == "max_depth") {
        options.max_depth = call.get(name, kit::to_u64);
    } else if (name == "min_samples_leaf") {
        options.min_samples_leaf = call.get(name, kit::to_u64);
    } else if (name == "min_gain") {
        options.min_gain = call.get(name, kit::to_f64);
    } else if (name == "splitters") {
        // None becomes {"auto"}, while an explicit empty list stays empty; parse_splitters treats
        // both as the auto splitter.
        options.splitters = call.get(name, kit::optional(kit::to_str_list)).value_or(default_splitters());
    } else if (name == "leaf_predictor") {
        options.leaf_predictor = call.get(name, kit::to_str);
    } else if (name == "linear_leaf_features") {
        // None stores an empty feature list.
        options.linear_leaf_features = call.get(name, kit::optional(to_u64_list)).value_or(std::vector<std::uint64_t>{});
    } else if (name == "l2_regularization") {
        options.l2_regularization = call.get(name, kit::to_f64);
    } else if (name == "constant_l2_regularization") {
        options.constant_l2_regularization = call.get(name, kit::to_f64);
    } else if (name == "fuzzy") {
        options.fuzzy = call.get(name, kit::to_bool);
    } else if (name == "fuzzy_bandwidth") {
        options.fuzzy_bandwidth = call.get(name, kit::to_f64);
    } else if (name == "fuzzy_kernel") {
        options.fuzzy_kernel = call.get(name, kit::to_str);
    } else if (name == "n_threads") {
        // None keeps the count unset; a zero is refused later by check_thread_count, not here.
        options.n_threads = call.get(name, kit::optional(kit::to_u64));
    } else if (name == "backend") {
        options.backend = call.get(name, kit::to_str);
    } else {
        return false;
    }
    return true;
}

bool read_graph_option(const kit::Call& call, std::string_view name, GraphOptions& graph) {
    if (name == "graph_indptr") {
        graph.indptr = call.get(name, kit::optional(to_u64_list));
    } else if (name == "graph_indices") {
        graph.indices = call.get(name, kit::optional(to_u64_list));
    } else if (name == "graph_weights") {
        graph.weights = call.get(name, kit::optional(kit::to_f64_list));
    } else if (name == "graph_smoothing") {
        graph.smoothing = call.get(name, kit::to_f64);
    } else if (name == "graph_smoothing_iterations") {
        graph.iterations = call.get(name, kit::to_u64);
    } else {
        return false;
    }
    return true;
}

std::vector<std::uint64_t> to_u64_list(kit::Borrowed object) { return kit::list_of(kit::to_u64)(object); }

// Each item is read as a 64-bit integer and then range-checked. For example, 127 and -128 pass,
// while 200 raises OverflowError "200 does not fit in a signed 8-bit integer".
std::vector<std::int8_t> to_i8_list(kit::Borrowed object) {
    return kit::list_of([](kit::Borrowed item) {
        const std::int64_t value = kit::to_i64(item);
        if (value < std::numeric_limits<std::int8_t>::min() || value > std::numeric_limits<std::int8_t>::max()) {
            throw kit::PyException(PyExc_OverflowError,
                                   fmt::format("{} does not fit in a signed 8-bit integer", value));
        }
        return static_cast<std::int8_t>(value);
    })(object);
}

std::optional<SparseSetLists> to_sparse_set_lists(kit::Borrowed object) {
    return kit::optional(kit::list_of(kit::list_of(to_u64_list)))(object);
}

// A parameter with a default literal accepts None as well as lists. A required parameter gets the
// converter without `optional`, so None there is a TypeError.
std::optional<SparseSetLists> sparse_set_lists(const kit::Call& call, std::size_t index) {
    if (call.signature().params()[index].default_literal) return call.get(index, to_sparse_set_lists);
    return call.get(index, kit::list_of(kit::list_of(to_u64_list)));
}

// Only the outer value may be None; each column must be a list of unsigned integers.
std::optional<SparseColumns> to_sparse_columns(kit::Borrowed object) {
    return kit::optional(kit::list_of(to_u64_list))(object);
}

void throw_not_fitted(std::string_view class_name) {
    kit::throw_runtime_error(fmt::format("{} is not fitted", class_name));
}

kit::Owned schema_json_or_none(const std::optional<core::FeatureSchema>& schema) {
    if (!schema) return kit::Owned::none();
    return kit::to_py(codec::feature_schema_to_json_string(*schema));
}

kit::Owned metadata_json_or_none(const std::optional<core::ModelMetadata>& metadata) {
    if (!metadata) return kit::Owned::none();
    return kit::to_py(codec::model_metadata_to_json_string(*metadata));
}

// With no model the result is the text "[]", not None, unlike the schema and metadata getters.
kit::Owned history_json(const std::vector<core::TrainingMetric>* history) {
    if (history == nullptr) return kit::to_py("[]");
    return kit::to_py(codec::training_history_to_json_string(*history));
}

kit::Owned rows_to_py(const std::vector<std::vector<double>>& rows) { return kit::to_py(rows); }

}  // namespace ferrolinde::py::boosting
