#include "neural/deep/artifact_checks.hpp"

#include <fmt/format.h>

#include "neural/deep/deep_records.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

void check_model_identity(std::string_view model_class, std::string_view expected, std::string_view model_version) {
    if (model_class != expected) throw_invalid_argument(fmt::format("unexpected model class: {}", model_class));
    if (model_version != deep_model_version) {
        throw_invalid_argument(fmt::format("unsupported model version: {}", model_version));
    }
}

void throw_invalid_artifact_state(std::string_view model, std::string_view detail) {
    throw_invalid_argument(fmt::format("invalid {} artifact state: {}", model, detail));
}

}  // namespace ferrolinde::neural
