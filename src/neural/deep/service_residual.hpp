#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "neural/deep/deep_records.hpp"

// The service-residual model: prediction = baseline × baseline_weight + residual(features), the
// residual a tanh network trained on actual − baseline, with a band of ±1.2815515655446004
// residual scales (the 10% and 90% quantiles of a normal residual). The scale is the population
// standard deviation of the training residual targets, not of the fitted model's errors: the band
// describes how far actual values stray from the baseline.
namespace ferrolinde::neural {

DeepServiceResidualArtifact deep_service_residual_fit(std::span<const DeepServiceResidualRow> rows,
                                                      std::optional<std::string_view> backend);

std::vector<DeepServiceResidualPrediction> deep_service_residual_predict(
    const DeepServiceResidualArtifact& artifact, std::span<const DeepServiceResidualRow> rows);

}  // namespace ferrolinde::neural
