/*
 * Implements the shared helpers of the statistical forecaster classes: compact JSON text of model
 * metadata, the prediction-interval level check, and the theta seasonality option built from the
 * season length and mode.
 */
#include "py/forecasting/statistical_classes.hpp"

#include <cmath>

#include "core/forecasting/texts.hpp"
#include "json/json.hpp"
#include "py/kit/exceptions.hpp"

namespace ferrolinde::py::forecasting {

std::string metadata_text(const json::Value& metadata) {
    std::string out;
    // The writer appends into out in compact style with the forecast exponent setting, so out
    // holds the whole text once write returns.
    json::Writer writer(out, json::Style::Compact, core::kForecastExponentSign);
    json::ValueKind::write(writer, metadata);
    return out;
}

void check_interval_levels(const std::optional<std::vector<double>>& levels) {
    if (!levels) return;
    for (double level : *levels) {
        // Negative zero is not above 0 and is refused with the rest.
        if (!std::isfinite(level) || !(level > 0.0) || !(level < 1.0)) {
            kit::throw_value_error("prediction interval levels must be finite values between 0 and 1");
        }
    }
}

std::optional<core::ThetaSeasonality> theta_seasonality_option(std::optional<std::uint64_t> season_length,
                                                               const std::optional<std::string>& seasonality) {
    if (!seasonality) return std::nullopt;
    if (!season_length) kit::throw_value_error("season_length is required when seasonality is set");
    if (*seasonality == "additive") return core::additive_theta_seasonality(*season_length);
    if (*seasonality == "multiplicative") return core::multiplicative_theta_seasonality(*season_length);
    // Reached only for a text other than the two exact modes, e.g. "Additive".
    kit::throw_value_error("seasonality must be 'additive' or 'multiplicative'");
}

}  // namespace ferrolinde::py::forecasting
