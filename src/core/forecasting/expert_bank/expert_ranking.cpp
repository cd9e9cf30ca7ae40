/*
 * Builds and orders the classical expert bank and its validation settings. It names the validation
 * objective and writes one expert's holdout score as a JSON object. It sorts scores best-first
 * with a fixed tie-break, and it picks the holdout length from the shortest series. It refuses bad
 * bank settings before any fitting, and it supplies the default expert list for a season length.
 * The tie-break in `expert_score_before` makes the ranking of equal losses the same on every run.
 */
#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/expert_bank/classical_expert_bank.hpp"
#include "core/forecasting/local/metadata_object.hpp"
#include "core/json_value_form.hpp"
#include "core/objectives/ranking_order.hpp"

namespace ferrolinde::core {

// Every kind other than SmapeMaseAverage is reported as "mean_squared_error".
std::string_view ValidationObjective::name() const noexcept {
    return kind == Kind::SmapeMaseAverage ? "smape_mase_average" : "mean_squared_error";
}

json::Value expert_validation_score_json(const ExpertValidationScore& score) {
    MetadataObject out;
    out.set("expert", classical_expert_json(score.expert));
    out.set("mse", detail::number_or_null(score.mse));
    out.set("validation_loss", detail::number_or_null(score.validation_loss));
    out.set("validation_rows", score.validation_rows);
    return out.build();
}

// Strict weak ordering for ranking: the lower loss key comes first, then the lower
// `classical_expert_tie_rank`, then the smaller `classical_expert_key`. Losses are compared
// through `total_order_key`, not with `<` on the doubles.
bool expert_score_before(const ExpertValidationScore& left, const ExpertValidationScore& right) noexcept {
    const std::int64_t left_loss = total_order_key(left.validation_loss);
    const std::int64_t right_loss = total_order_key(right.validation_loss);
    if (left_loss != right_loss) return left_loss < right_loss;
    const std::uint32_t left_rank = classical_expert_tie_rank(left.expert);
    const std::uint32_t right_rank = classical_expert_tie_rank(right.expert);
    if (left_rank != right_rank) return left_rank < right_rank;
    return classical_expert_key(left.expert) < classical_expert_key(right.expert);
}

void sort_expert_validation_scores(std::vector<ExpertValidationScore>& scores) {
    // The stable sort keeps input order only for scores that tie on all three keys.
    std::stable_sort(scores.begin(), scores.end(), expert_score_before);
}

// An explicit window must leave at least one training row, so history 10 with window 10 is refused
// and window 9 is accepted. Without a window, a fifth of the shortest history is used, between 1
// and 8 rows: history 3 gives 1, history 23 gives 4, and history 100 gives 20, capped to 8. A zero
// window is refused by `validate_classical_experts`, not here.
std::uint64_t classical_holdout_length(std::uint64_t shortest, std::optional<std::uint64_t> validation_window) {
    if (validation_window) {
        if (shortest <= *validation_window) {
            throw_invalid_input(fmt::format("classical expert validation_window must be smaller than every series "
                                            "history; minimum history is {}, got {}",
                                            shortest, *validation_window));
        }
        return *validation_window;
    }
    if (shortest < 2) throw_invalid_input("classical expert bank requires at least two rows per series for a real holdout");
    if (shortest < 5) return 1;
    return std::min<std::uint64_t>(shortest / 5, 8);
}

void validate_classical_experts(std::span<const ClassicalExpert> experts,
                                std::optional<std::uint64_t> validation_window,
                                const ValidationObjective& objective) {
    if (experts.empty()) throw_invalid_input("classical expert bank requires at least one expert");
    if (validation_window && *validation_window == 0) {
        throw_invalid_input("validation_window must be positive when provided");
    }
    if (objective.kind == ValidationObjective::Kind::SmapeMaseAverage && objective.seasonality == 0) {
        throw_invalid_input("smape_mase_average seasonality must be positive");
    }
    // Each expert is first test-built, so an expert that is both invalid and a repeat is reported
    // as invalid. The duplicate search covers only the entries before `index`, so the error names
    // the later copy's index. The search is quadratic in the bank size.
    for (std::size_t index = 0; index < experts.size(); ++index) {
        const ClassicalExpert& expert = experts[index];
        try {
            build_classical_forecaster(expert);
        } catch (const CoreError& error) {
            // The build's CoreError is rethrown as invalid input that names the expert's key and
            // position.
            throw_invalid_input(fmt::format("classical expert {} at index {} is invalid: {}",
                                            classical_expert_key(expert), index, error.what()));
        }
        const auto earlier = experts.first(index);
        if (std::find(earlier.begin(), earlier.end(), expert) != earlier.end()) {
            throw_invalid_input(fmt::format("classical expert bank contains duplicate expert {} at index {}",
                                            classical_expert_key(expert), index));
        }
    }
}

// Returns 13 non-seasonal experts for any season length. A season length above 1 appends 7
// seasonal ones, for 20 in total, and 0 or 1 adds none.
std::vector<ClassicalExpert> default_classical_expert_list(std::uint64_t season_length) {
    std::vector<ClassicalExpert> experts = {
        expert::Naive{},
        expert::WindowAverage{3},
        expert::WindowAverage{7},
        expert::Theta{2.0, 0.2},
        expert::Theta{2.0, 0.5},
        expert::OptimizedTheta{std::nullopt},
        expert::Ets{0.3, 0.1},
        expert::Ets{0.5, 0.1},
        expert::AutoArima{2, 1},
        expert::LocalLevelKalman{},
        expert::Kalman{},
        expert::AutoLocalLevelKalman{},
        expert::AutoKalman{},
    };
    if (season_length > 1) {
        const std::uint64_t s = season_length;
        experts.insert(experts.end(), {
                                          expert::SeasonalNaive{s},
                                          expert::SeasonalWindowAverage{s, 3},
                                          expert::OptimizedTheta{s},
                                          expert::SeasonalEts{0.3, 0.1, 0.1, s},
                                          expert::SeasonalEts{0.5, 0.1, 0.1, s},
                                          expert::SeasonalEts{0.5, 0.1, 0.3, s},
                                          expert::AutoEts{s},
                                      });
    }
    return experts;
}

}  // namespace ferrolinde::core
