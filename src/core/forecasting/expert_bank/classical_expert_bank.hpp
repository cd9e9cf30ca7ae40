#pragma once

// The classical expert bank: an ordered list of classical per-series models ("experts") that are
// scored on a holdout cut from the end of every series; the best-scoring expert is refitted on the
// whole frame and forecasts. The experts are described by `ClassicalExpert` and built through
// `build_classical_forecaster` (local/configuration.hpp); the bank only checks and compares them.
//
//   create    validate_classical_experts, then an unfitted bank
//   fit       holdout length from the shortest series, one fresh model per eligible expert fitted
//             on the training part and scored on the holdout, the scores ranked, the best expert
//             that can be refitted on the whole frame kept; a failed fit keeps the previous state
//   predict   the kept expert's point forecasts under the bank's own model key

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/forecasting/forecaster.hpp"
#include "core/forecasting/local/configuration.hpp"
#include "json/value.hpp"

namespace ferrolinde::core {

inline constexpr std::string_view kClassicalExpertBankModel = "classical_expert_bank";

// How an expert's holdout forecast is scored; lower is better.
struct ValidationObjective {
    enum class Kind : std::uint8_t { MeanSquaredError, SmapeMaseAverage };

    Kind kind = Kind::MeanSquaredError;
    std::uint64_t seasonality = 0;  // the MASE scale's seasonal period (SmapeMaseAverage only)

    static ValidationObjective mean_squared_error() noexcept { return {}; }
    static ValidationObjective smape_mase_average(std::uint64_t seasonality) noexcept {
        return {Kind::SmapeMaseAverage, seasonality};
    }

    // "mean_squared_error" or "smape_mase_average".
    std::string_view name() const noexcept;

    friend bool operator==(const ValidationObjective&, const ValidationObjective&) = default;
};

// The holdout result of one expert.
struct ExpertValidationScore {
    ClassicalExpert expert;
    double mse = 0.0;              // mean squared error over every holdout row
    double validation_loss = 0.0;  // the objective's score
    std::uint64_t validation_rows = 0;

    friend bool operator==(const ExpertValidationScore&, const ExpertValidationScore&) = default;
};

// {"expert", "mse", "validation_loss", "validation_rows"}; non-finite numbers are null.
json::Value expert_validation_score_json(const ExpertValidationScore& score);

// Whether `left` ranks before `right`: validation_loss ascending under the IEEE 754 total order (a
// positive NaN after +inf, a negative NaN before -inf), then tie rank, then key bytes.
bool expert_score_before(const ExpertValidationScore& left, const ExpertValidationScore& right) noexcept;

// Stable sort by expert_score_before: equal entries keep bank order.
void sort_expert_validation_scores(std::vector<ExpertValidationScore>& scores);

// Holdout rows per series for the shortest history `shortest`: the window when given (it must be
// smaller than every history), else 1 below 5 rows and min(shortest / 5, 8) from there on.
std::uint64_t classical_holdout_length(std::uint64_t shortest, std::optional<std::uint64_t> validation_window);

// The checks of bank creation, in order: a non-empty list, a positive window when given, a
// positive sMAPE/MASE seasonality, then per expert its build check before its duplicate check.
void validate_classical_experts(std::span<const ClassicalExpert> experts,
                                std::optional<std::uint64_t> validation_window,
                                const ValidationObjective& objective);

// The default list for season length s: 13 non-seasonal experts, and when s > 1 seven seasonal ones.
std::vector<ClassicalExpert> default_classical_expert_list(std::uint64_t season_length);

class ClassicalExpertBank final : public Forecaster {
public:
    static ClassicalExpertBank create(std::vector<ClassicalExpert> experts,
                                      std::optional<std::uint64_t> validation_window,
                                      ValidationObjective validation_objective);

    ClassicalExpertBank(const ClassicalExpertBank& other);
    ClassicalExpertBank& operator=(const ClassicalExpertBank& other);
    ClassicalExpertBank(ClassicalExpertBank&&) noexcept;
    ClassicalExpertBank& operator=(ClassicalExpertBank&&) noexcept;
    ~ClassicalExpertBank() override;

    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view name() const override { return kClassicalExpertBankModel; }
    json::Value metadata() const override;
    std::unique_ptr<Forecaster> clone() const override;

    const std::vector<ClassicalExpert>& experts() const noexcept { return experts_; }
    std::optional<std::uint64_t> validation_window() const noexcept { return validation_window_; }
    const ValidationObjective& validation_objective() const noexcept { return validation_objective_; }
    // Absent (and the scores empty) until a fit succeeds.
    std::optional<ClassicalExpert> selected_expert() const;
    std::span<const ExpertValidationScore> validation_scores() const noexcept;
    bool is_fitted() const noexcept { return fitted_ != nullptr; }

private:
    struct Fitted;

    ClassicalExpertBank(std::vector<ClassicalExpert> experts, std::optional<std::uint64_t> validation_window,
                        ValidationObjective validation_objective);

    std::vector<ClassicalExpert> experts_;
    std::optional<std::uint64_t> validation_window_;
    ValidationObjective validation_objective_;
    std::unique_ptr<Fitted> fitted_;  // selected expert, scores and refitted model, set together
};

}  // namespace ferrolinde::core
