#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "accelerator/backend.hpp"

// The records of the response-curve, event-outcome, service-residual and temporal-entity models:
// their fitted artifacts, input rows and prediction rows. Fits fill the artifacts; predictions
// check them (model class, version "1", shapes) before they use them. `backend` is the selection
// made at fit time: prediction runs on it (small workloads on the CPU), never selecting again.
namespace ferrolinde::neural {

using DeepMatrix = std::vector<std::vector<double>>;
using DeepValueMap = std::map<std::string, double, std::less<>>;

inline constexpr const char* deep_model_version = "1";

struct DeepResponseArtifact {
    std::string model_class;              // "ResponseCurveModel"
    std::string model_version;            // "1"
    std::string response_type;            // exactly "binary" selects the probability outputs
    std::optional<std::string> monotone;  // "increasing" / "decreasing" as given to the fit
    std::vector<double> feature_means;
    std::vector<double> feature_weights;  // the network linearised, for the affine fallback
    double intercept = 0.0;               // network intercept − mean candidate value × slope
    double candidate_slope = 0.0;
    DeepMatrix hidden_weights;  // empty: score with the affine fallback
    std::vector<double> hidden_biases;
    std::vector<double> output_weights;
    DeepValueMap calibration;  // {"positive_rate": ...} for a binary response
    std::string schema_hash;
    accelerator::BackendSelection backend;

    bool operator==(const DeepResponseArtifact&) const = default;
};

struct DeepEventArtifact {
    std::string model_class;    // "EventOutcomeModel"
    std::string model_version;  // "1"
    std::vector<double> feature_means;
    std::vector<double> feature_weights;
    double intercept = 0.0;  // logit scale
    DeepMatrix hidden_weights;
    std::vector<double> hidden_biases;
    std::vector<double> output_weights;
    double temperature = 1.0;  // the calibrated probability divides the logit by max(t, 1e-6)
    DeepValueMap calibration;  // {"positive_rate": mean label}
    std::string schema_hash;
    accelerator::BackendSelection backend;

    bool operator==(const DeepEventArtifact&) const = default;
};

struct DeepServiceResidualArtifact {
    std::string model_class;    // "ServiceTimeResidualModel"
    std::string model_version;  // "1"
    std::vector<double> feature_means;
    std::vector<double> feature_weights;
    double intercept = 0.0;
    double baseline_weight = 1.0;
    DeepMatrix hidden_weights;
    std::vector<double> hidden_biases;
    std::vector<double> output_weights;
    double residual_scale = 0.0;  // population standard deviation of the training residual targets
    std::string schema_hash;
    accelerator::BackendSelection backend;

    bool operator==(const DeepServiceResidualArtifact&) const = default;
};

struct DeepTemporalEntityArtifact {
    std::string model_class;    // "TemporalEntityTransformer"
    std::string model_version;  // "1"
    std::uint64_t lookback = 0;
    std::uint64_t horizon = 0;
    std::uint64_t entity_count = 0;
    std::uint64_t attention_heads = 0;
    DeepMatrix attention_queries;             // heads × lookback
    DeepMatrix attention_keys;                // heads × lookback
    std::vector<DeepMatrix> decoder_weights;  // horizon × entities × (2 heads + 3)
    DeepMatrix intercepts;                    // horizon × entities; stored, not used by prediction
    std::vector<double> residual_scales;      // one per entity
    DeepMatrix last_window;                   // lookback × entities
    std::string schema_hash;
    accelerator::BackendSelection backend;

    bool operator==(const DeepTemporalEntityArtifact&) const = default;
};

struct DeepResponseRow {
    std::vector<double> features;
    double candidate_value = 0.0;
    std::optional<double> response;  // required for fitting
    std::optional<std::string> group_id;
    std::optional<std::string> candidate_id;

    bool operator==(const DeepResponseRow&) const = default;
};

struct DeepServiceResidualRow {
    double baseline_value = 0.0;
    std::optional<double> actual_value;  // absent: counts as the baseline when fitting
    std::vector<double> features;

    bool operator==(const DeepServiceResidualRow&) const = default;
};

struct DeepResponsePrediction {
    std::optional<std::string> group_id;
    std::optional<std::string> candidate_id;
    double candidate_value = 0.0;
    double response_score = 0.0;
    std::optional<double> response_probability;    // binary responses only
    std::optional<double> calibrated_probability;  // binary responses only

    bool operator==(const DeepResponsePrediction&) const = default;
};

struct DeepEventPrediction {
    double logit = 0.0;
    double probability = 0.0;
    double calibrated_probability = 0.0;

    bool operator==(const DeepEventPrediction&) const = default;
};

struct DeepServiceResidualPrediction {
    double prediction = 0.0;
    double residual_mean = 0.0;
    double lower_quantile = 0.0;
    double upper_quantile = 0.0;

    bool operator==(const DeepServiceResidualPrediction&) const = default;
};

}  // namespace ferrolinde::neural
