#include "core/booster/config.hpp"

#include <array>

#include "core/core_error.hpp"

namespace ferrolinde::core {

namespace {

constexpr std::array<std::string_view, 2> leaf_predictor_names = {"Constant", "Linear"};
constexpr std::array<std::string_view, 2> prediction_transform_names = {"Identity", "Expm1"};

template <class Enum, std::size_t N>
std::optional<Enum> parse_by_name(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t index = 0; index < N; ++index) {
        if (names[index] == name) return static_cast<Enum>(index);
    }
    return std::nullopt;
}

}  // namespace

std::string_view leaf_predictor_kind_name(LeafPredictorKind kind) {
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
    if (graph_leaf_smoothing) operations.push_back(accelerator::AcceleratorOperation::CsrDiffusion);
    accelerator::BackendSelection selection;
    try {
        selection = accelerator::select_backend_for_operations(backend, operations);
    } catch (const accelerator::AcceleratorError& error) {
        throw_invalid_input(error.message());
    }
    return TrainingConfigMetadata(std::move(selection), std::move(*this));
}

ModelMetadata ModelMetadata::current() { return ModelMetadata{"ferrolinde-core", "0.3.11", std::nullopt}; }

}  // namespace ferrolinde::core
