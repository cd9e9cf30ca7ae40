#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "neural/deep/deep_records.hpp"

// The response-curve model: a tanh network on a candidate's features plus a linear term in its
// candidate value whose sign can be forced, so a monotone response holds exactly for every row.
namespace ferrolinde::neural {

// "response rows cannot be empty", "response rows must contain at least one feature", "all response
// feature rows must be finite and have the same width", "candidate values must be finite", and,
// when responses are required, "fit rows must include response values".
void validate_response_rows(std::span<const DeepResponseRow> rows, bool responses_required);

// `response_type` exactly "binary" trains on the logit scale; any other text is a continuous
// response, stored as given. `monotone`: absent, "increasing" or "decreasing" (exact).
DeepResponseArtifact deep_response_curve_fit(std::span<const DeepResponseRow> rows, std::string_view response_type,
                                             std::optional<std::string_view> monotone,
                                             std::optional<std::string_view> backend);

std::vector<DeepResponsePrediction> deep_response_curve_predict(const DeepResponseArtifact& artifact,
                                                                std::span<const DeepResponseRow> rows);

}  // namespace ferrolinde::neural
