/*
 * Writes and reads quantile regressor sets as JSON text, running both inside `on_deep_stack` and
 * refusing models the validation checks reject.
 */
#include "codec/quantile_set_json.hpp"

#include <fmt/format.h>

#include "codec/model_validation.hpp"
#include "codec/deep_stack.hpp"

namespace ferrolinde::codec {

std::string quantile_set_to_json_text(const QuantileRegressorSetRecord& set) {
    // Every model is checked before any text is produced, so one refused model stops the whole
    // write.
    for (const auto& model : set.models) ensure_readable(model);
    return on_deep_stack([&] { return json::to_text(set); });
}

QuantileRegressorSetRecord read_quantile_set_text(std::string_view payload) {
    QuantileRegressorSetRecord set =
        on_deep_stack([&] { return json::from_text<QuantileRegressorSetRecord>(payload); });
    // Prediction pairs quantile i with model i.
    if (set.quantiles.size() != set.models.size()) {
        refuse_model(fmt::format("quantile set has {} quantiles but {} models", set.quantiles.size(), set.models.size()));
    }
    // Models are checked only after the count matches, so a length mismatch is reported first.
    for (const auto& model : set.models) validate_model(model);
    return set;
}

}  // namespace ferrolinde::codec
