// AutoStatsBank: the autostats bank model behind the common statistical class pattern. The
// constructor picks the default expert bank for the season length and parses the validation
// objective; the forecasts carry no intervals.

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/forecasting/expert_bank/autostats_bank.hpp"
#include "py/forecasting/ensemble_family.hpp"
#include "py/forecasting/statistical_classes.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/options.hpp"

namespace ferrolinde::py::forecasting {

namespace {

using Bank = core::AutoStatsBank;

// Normalised text (trimmed, lower-cased, '-' as '_'): "mean_squared_error"/"mse" or
// "smape_mase_average"/"owa_proxy", the latter with the MASE seasonality max(season length, 1).
core::ValidationObjective parse_validation_objective(const std::string& text, std::uint64_t season_length) {
    const std::string name = kit::normalize_option_name(text);
    if (name == "mean_squared_error" || name == "mse") return core::ValidationObjective::mean_squared_error();
    if (name == "smape_mase_average" || name == "owa_proxy") {
        return core::ValidationObjective::smape_mase_average(std::max<std::uint64_t>(season_length, 1));
    }
    kit::throw_value_error(fmt::format(
        "unsupported validation_objective {}; expected mean_squared_error or smape_mase_average", name));
}

Bank make_bank(kit::Call& call) {
    const std::uint64_t season_length = call.get("season_length", kit::to_u64);
    const std::optional<std::uint64_t> window = call.get("validation_window", kit::optional(kit::to_u64));
    const std::string objective = call.get("validation_objective", kit::to_str);
    return core::default_classical_experts(season_length, window,
                                           parse_validation_objective(objective, season_length));
}

}  // namespace

void register_autostats_class(kit::ModuleBuilder& module) {
    module.add_class(forecaster_class<Bank, make_bank>("AutoStatsBank"));
}

}  // namespace ferrolinde::py::forecasting
