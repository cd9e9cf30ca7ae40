#pragma once

#include <cmath>
#include <string_view>

// The checks a deep artifact passes before a prediction uses it: an artifact text reads back
// whatever values it holds, so the model confirms what it is and that its parts fit together.
namespace ferrolinde::neural {

// "unexpected model class: {}" unless `model_class` is `expected`; "unsupported model version: {}"
// unless the version is "1".
void check_model_identity(std::string_view model_class, std::string_view expected, std::string_view model_version);

// Throws InvalidArgument "invalid {model} artifact state: {detail}".
[[noreturn]] void throw_invalid_artifact_state(std::string_view model, std::string_view detail);

}  // namespace ferrolinde::neural
