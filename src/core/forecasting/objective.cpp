/*
 * Maps the forecaster's objective enum to its canonical text and back. Parsing accepts two extra
 * spellings of the combined objective, so parse_forecast_objective(forecast_objective_name(x))
 * returns x for each of the three enumerators.
 */
#include "core/forecasting/objective.hpp"

#include <fmt/format.h>

#include "core/core_error.hpp"

namespace ferrolinde::core {

std::string_view forecast_objective_name(ForecastObjective objective) {
    switch (objective) {
        case ForecastObjective::Rmse:
            return "rmse";
        case ForecastObjective::Wape:
            return "wape";
        case ForecastObjective::RmseWape:
            return "rmse_wape";
    }
    // Reached only for a value outside the three enumerators, which falls back to the plain
    // objective.
    return "rmse";
}

ForecastObjective parse_forecast_objective(std::string_view text) {
    if (text == "rmse") return ForecastObjective::Rmse;
    if (text == "wape") return ForecastObjective::Wape;
    if (text == "rmse_wape" || text == "rmse+wape" || text == "rmse-wape") return ForecastObjective::RmseWape;
    throw_invalid_input(fmt::format("unknown forecast objective {}; expected 'rmse', 'wape', or 'rmse_wape'", text));
}

}  // namespace ferrolinde::core
