#pragma once

// The autostats bank: a classical expert bank over the default expert list for a season length,
// with its own input checks and model key. It offers fit, predict and metadata like a forecaster
// but is used directly by its Python class, not held as a `Forecaster`.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/forecasting/expert_bank/classical_expert_bank.hpp"
#include "core/forecasting/frame.hpp"
#include "core/forecasting/result.hpp"
#include "json/value.hpp"

namespace ferrolinde::core {

inline constexpr std::string_view kAutoStatsBankModel = "autostats_bank";

class AutoStatsBank {
public:
    const ClassicalExpertBank& bank() const noexcept { return bank_; }
    std::uint64_t season_length() const noexcept { return season_length_; }

    // Refuses NaN targets and irregular frames under "autostats_bank", then fits the bank.
    void fit(const ForecastFrame& frame);
    // The bank's point forecasts under "autostats_bank".
    ForecastResult predict(std::uint64_t horizon) const;
    // {"model", "season_length", "selected_expert", "classical_bank"}.
    json::Value metadata() const;

private:
    friend AutoStatsBank default_classical_experts(std::uint64_t, std::optional<std::uint64_t>, ValidationObjective);
    AutoStatsBank(ClassicalExpertBank bank, std::uint64_t season_length)
        : bank_(std::move(bank)), season_length_(season_length) {}

    ClassicalExpertBank bank_;
    std::uint64_t season_length_ = 0;
};

// The bank over default_classical_expert_list(season_length) (13 experts, 20 when the season
// length is above 1), with the season length kept beside it; fails only as bank creation fails.
AutoStatsBank default_classical_experts(std::uint64_t season_length, std::optional<std::uint64_t> validation_window,
                                        ValidationObjective validation_objective);

}  // namespace ferrolinde::core
