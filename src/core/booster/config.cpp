/*
 * Maps the leaf predictor and prediction transform enums to their stored names and back by
 * position in fixed name tables, resolves a booster configuration's backend, and writes a booster
 * configuration and a backend selection as generic JSON objects. The name functions are used by
 * to_json_value, while the parse functions return none for an unknown name and leave the error to
 * their caller.
 */
#include "core/booster/config.hpp"

#include <array>

#include "core/core_error.hpp"
#include "core/json_value_form.hpp"

namespace ferrolinde::core {

namespace {

// A name's position is the enumerator's value, so each table must follow its enum's declaration
// order.
constexpr std::array<std::string_view, 2> leaf_predictor_names = {"Constant", "Linear"};
constexpr std::array<std::string_view, 2> prediction_transform_names = {"Identity", "Expm1"};

// Linear scan with exact, case-sensitive matching: "constant" gives none, "Constant" gives index 0
// cast to the enum.
template <class Enum, std::size_t N>
std::optional<Enum> parse_by_name(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t index = 0; index < N; ++index) {
        if (names[index] == name) return static_cast<Enum>(index);
    }
    return std::nullopt;
}

}  // namespace

std::string_view leaf_predictor_kind_name(LeafPredictorKind kind) {
    // The returned view points into a constexpr table and stays valid for the program's lifetime.
    return leaf_predictor_names[static_cast<std::size_t>(kind)];
}

std::optional<LeafPredictorKind> parse_leaf_predictor_kind(std::string_view name) {
    return parse_by_name<LeafPredictorKind>(leaf_predictor_names, name);
}

std::string_view prediction_transform_name(PredictionTransform transform) {
    return prediction_transform_names[static_cast<std::size_t>(transform)];
}

std::optional<PredictionTransform> parse_prediction_transform(std::string_view name) {
    return parse_by_name<PredictionTransform>(prediction_transform_names, name);
}

TrainingConfigMetadata BoosterConfig::resolve_backend(std::optional<std::string_view> backend) && {
    std::vector<accelerator::AcceleratorOperation> operations{accelerator::AcceleratorOperation::Dense};
    // Graph leaf smoothing adds csr_diffusion, so the chosen backend must support both operations.
    if (graph_leaf_smoothing) operations.push_back(accelerator::AcceleratorOperation::CsrDiffusion);
    accelerator::BackendSelection selection;
    try {
        selection = accelerator::select_backend_for_operations(backend, operations);
    } catch (const accelerator::AcceleratorError& error) {
        // Accelerator errors surface as CoreError::InvalidInput carrying the accelerator's
        // message.
        throw_invalid_input(error.message());
    }
    // Like the classifier's, this rvalue-qualified call moves the configuration into the returned
    // metadata.
    return TrainingConfigMetadata(std::move(selection), std::move(*this));
}

ModelMetadata ModelMetadata::current() { return ModelMetadata{"ferrolinde-core", "0.3.11", std::nullopt}; }

}  // namespace ferrolinde::core

namespace ferrolinde::core {

json::Value BoosterConfig::to_json_value() const {
    json::Value::Array splitter_values;
    for (const auto& splitter : splitters) splitter_values.push_back(splitter.to_json_value());
    json::Value::Array monotone;
    // Constraints are widened from int8 to int64 so they are stored as plain JSON integers.
    for (std::int8_t constraint : monotonic_constraints) monotone.emplace_back(static_cast<std::int64_t>(constraint));
    json::Value::Array groups;
    for (const auto& group : interaction_constraints) groups.push_back(detail::integer_array<std::uint64_t>(group));

    json::Value::Object object;
    object.emplace("n_estimators", json::Value(n_estimators));
    // Real-valued settings pass through detail::number_or_null, while counts and flags are written
    // directly.
    object.emplace("learning_rate", detail::number_or_null(learning_rate));
    object.emplace("max_depth", json::Value(max_depth));
    object.emplace("min_samples_leaf", json::Value(min_samples_leaf));
    object.emplace("min_gain", detail::number_or_null(min_gain));
    object.emplace("splitters", json::Value(std::move(splitter_values)));
    object.emplace("leaf_predictor", json::Value(leaf_predictor_kind_name(leaf_predictor)));
    object.emplace("linear_leaf_features", detail::integer_array<std::uint64_t>(linear_leaf_features));
    object.emplace("linear_lambda_l2", detail::number_or_null(linear_lambda_l2));
    object.emplace("constant_lambda_l2", detail::number_or_null(constant_lambda_l2));
    object.emplace("fuzzy", json::Value(fuzzy));
    object.emplace("fuzzy_bandwidth", detail::number_or_null(fuzzy_bandwidth));
    object.emplace("fuzzy_kernel", json::Value(fuzzy_kernel_name(fuzzy_kernel)));
    object.emplace("loss", loss.to_json_value());
    object.emplace("monotonic_constraints", json::Value(std::move(monotone)));
    object.emplace("interaction_constraints", json::Value(std::move(groups)));
    // An absent optional is written as null, so every key is present in each written object.
    object.emplace("graph_split_regularization",
                   graph_split_regularization ? graph_split_regularization->to_json_value() : json::Value(nullptr));
    object.emplace("graph_leaf_smoothing",
                   graph_leaf_smoothing ? graph_leaf_smoothing->to_json_value() : json::Value(nullptr));
    return json::Value(std::move(object));
}

// Writes the same three keys the BackendSelection reader accepts, with `available` in the
// selection's order.
json::Value backend_selection_to_json_value(const accelerator::BackendSelection& selection) {
    json::Value::Array available;
    for (const auto& name : selection.available) available.emplace_back(name);
    json::Value::Object object;
    object.emplace("requested", json::Value(selection.requested));
    object.emplace("selected", json::Value(selection.selected));
    object.emplace("available", json::Value(std::move(available)));
    return json::Value(std::move(object));
}

}  // namespace ferrolinde::core
