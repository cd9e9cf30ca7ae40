#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "core/graph/csr_graph.hpp"
#include "core/loss/loss_config.hpp"
#include "core/tree/split.hpp"

namespace ferrolinde::core {

// Constant leaves or linear leaf models.
enum class LeafPredictorKind : std::uint8_t { Constant, Linear };
std::string_view leaf_predictor_kind_name(LeafPredictorKind kind);
std::optional<LeafPredictorKind> parse_leaf_predictor_kind(std::string_view name);

// Output transform of a boosted regressor: with Expm1 a raw prediction p is returned as expm1(p)
// (the trees of a LogL2 fit are fitted to ln(y + offset)).
enum class PredictionTransform : std::uint8_t { Identity, Expm1 };
std::string_view prediction_transform_name(PredictionTransform transform);
std::optional<PredictionTransform> parse_prediction_transform(std::string_view name);

struct TrainingConfigMetadata;

// Training configuration of the boosted regressor; the member initialisers are the defaults.
// The tree builder reads it through `const BoosterConfig&`.
struct BoosterConfig {
    std::uint64_t n_estimators = 100;
    double learning_rate = 0.05;
    std::uint64_t max_depth = 4;
    std::uint64_t min_samples_leaf = 20;
    double min_gain = 1e-8;
    std::vector<SplitterKind> splitters{SplitterKind::auto_()};
    LeafPredictorKind leaf_predictor = LeafPredictorKind::Constant;
    std::vector<std::uint64_t> linear_leaf_features;
    double linear_lambda_l2 = 1.0;
    double constant_lambda_l2 = 0.0;
    bool fuzzy = false;
    double fuzzy_bandwidth = 0.0;
    FuzzyKernel fuzzy_kernel = FuzzyKernel::Linear;
    LossConfig loss;
    std::vector<std::int8_t> monotonic_constraints;
    std::vector<std::vector<std::uint64_t>> interaction_constraints;
    std::optional<GraphSplitRegularization> graph_split_regularization;
    std::optional<GraphLeafSmoothing> graph_leaf_smoothing;

    // Joins the configuration with the backend selected for the operations a fit needs ("dense",
    // plus "csr_diffusion" with graph leaf smoothing). A selection failure throws
    // CoreError::InvalidInput carrying the accelerator's message.
    TrainingConfigMetadata resolve_backend(std::optional<std::string_view> backend) &&;

    // One key per field in a sorted map (keys print in byte order); non-finite numbers as null,
    // absent graph records as null.
    json::Value to_json_value() const;

    friend bool operator==(const BoosterConfig&, const BoosterConfig&) = default;
};

// The configuration as a fit reads it and a fitted Model keeps it: the backend selection
// followed by every BoosterConfig field (fields inherited, so `meta.learning_rate` reads as in
// the configuration).
struct TrainingConfigMetadata : BoosterConfig {
    std::optional<accelerator::BackendSelection> backend;

    TrainingConfigMetadata() = default;
    TrainingConfigMetadata(std::optional<accelerator::BackendSelection> selection, BoosterConfig config)
        : BoosterConfig(std::move(config)), backend(std::move(selection)) {}

    const BoosterConfig& config() const noexcept { return *this; }
    BoosterConfig& config() noexcept { return *this; }

    friend bool operator==(const TrainingConfigMetadata&, const TrainingConfigMetadata&) = default;
};

// {"available": [...], "requested": ..., "selected": ...}.
json::Value backend_selection_to_json_value(const accelerator::BackendSelection& selection);

// Library name and version stamped into every fitted model.
struct ModelMetadata {
    std::string library_name;
    std::string library_version;
    std::optional<std::string> description;

    // "ferrolinde-core", "0.3.11", no description.
    static ModelMetadata current();

    friend bool operator==(const ModelMetadata&, const ModelMetadata&) = default;
};

// One per-iteration training metric ("train/rmse", iterations counted from 1).
struct TrainingMetric {
    std::uint64_t iteration = 0;
    std::string name;
    double value = 0.0;
    friend bool operator==(const TrainingMetric&, const TrainingMetric&) = default;
};

}  // namespace ferrolinde::core
