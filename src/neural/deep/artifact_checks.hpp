#pragma once

#include <cmath>
#include <optional>
#include <span>
#include <string_view>

#include "neural/deep/deep_records.hpp"
#include "neural/deep/directional_pair_records.hpp"

// The checks a deep artifact passes before a prediction uses it: an artifact text reads back
// whatever values it holds, so the model confirms what it is and that its parts fit together.
//
// Numbers. The JSON reader takes null for a float (as NaN, so that every document the writers put
// out reads back), and a number such as 1e308 is finite in double precision but infinite once
// narrowed to the single precision the dense layers compute in. Either would turn every score into
// NaN or infinity, written as null. So every value a prediction uses must be finite, and those the
// network layers narrow must be finite in single precision too; the fits hold their own results to
// the same rule, and a prediction whose scores still come out non-finite (rows of extreme values)
// is refused rather than returned.
namespace ferrolinde::neural {

// "unexpected model class: {}" unless `model_class` is `expected`; "unsupported model version: {}"
// unless the version is "1".
void check_model_identity(std::string_view model_class, std::string_view expected, std::string_view model_version);

// Throws InvalidArgument "invalid {model} artifact state: {detail}".
[[noreturn]] void throw_invalid_artifact_state(std::string_view model, std::string_view detail);

// The first field of the artifact, in declaration order, that holds a value a prediction cannot
// use (see above); nothing when every value is usable.
std::optional<std::string_view> unusable_artifact_field(const DeepResponseArtifact& artifact);
std::optional<std::string_view> unusable_artifact_field(const DeepEventArtifact& artifact);
std::optional<std::string_view> unusable_artifact_field(const DeepServiceResidualArtifact& artifact);
std::optional<std::string_view> unusable_artifact_field(const DeepTemporalEntityArtifact& artifact);
std::optional<std::string_view> unusable_artifact_field(const DeepDirectionalPairArtifact& artifact);

// Before a prediction: "invalid {model} artifact state: {field} must hold finite values" for the
// first unusable field.
template <class Artifact>
void check_artifact_values(const Artifact& artifact, std::string_view model);

// After a fit: "{model} fit produced non-finite parameters" when a field is unusable.
template <class Artifact>
void check_fitted_artifact(const Artifact& artifact, std::string_view model);

// "{model} prediction produced non-finite values" unless every score is finite.
void check_finite_scores(std::span<const double> scores, std::string_view model);

}  // namespace ferrolinde::neural
