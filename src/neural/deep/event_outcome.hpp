#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "neural/deep/deep_records.hpp"

// The event-outcome model: the probability that an event happens, from a tanh network on the
// logit scale started at the logit of the base rate, with a temperature for the calibrated
// probability (1.0 as fitted).
namespace ferrolinde::neural {

// Labels: one per row, finite, in [0, 1].
DeepEventArtifact deep_event_outcome_fit(std::span<const std::vector<double>> rows, std::span<const double> labels,
                                         std::optional<std::string_view> backend);

std::vector<DeepEventPrediction> deep_event_outcome_predict(const DeepEventArtifact& artifact,
                                                            std::span<const std::vector<double>> rows);

}  // namespace ferrolinde::neural
