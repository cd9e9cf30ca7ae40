/*
 * Computes where candidate validation windows begin: fold k places a window k horizons before the
 * end of the series, and only cutoffs that leave enough training rows survive.
 */
#include "core/forecasting/validation_cutoffs.hpp"

#include <algorithm>

#include "core/core_error.hpp"

namespace ferrolinde::core {

namespace {

// The shortest training part a validation fold may leave.
constexpr std::uint64_t kMinimumTrainingRows = 14;

std::uint64_t fold_count(std::optional<std::string_view> profile) {
    if (!profile || *profile == "rank_portfolio" || *profile == "classical_competition" ||
        *profile == "classical_competition_full") {
        return 3;
    }
    return 2;
}

}  // namespace

std::vector<std::uint64_t> candidate_validation_cutoffs(std::uint64_t timestamp_count, std::uint64_t horizon,
                                                        std::optional<std::string_view> validation_profile) {
    if (horizon == 0) throw_invalid_input("candidate validation horizon must be positive");
    std::vector<std::uint64_t> cutoffs;
    // n > h + 2, written so that no sum overflows.
    if (timestamp_count <= horizon || timestamp_count - horizon <= 2) return cutoffs;
    const std::uint64_t minimum = std::max(horizon, kMinimumTrainingRows);
    // Counting folds down makes the cutoffs ascend: with n = 100, h = 7 and no profile, folds 3,
    // 2, 1 give 79, 86, 93; with n = 20 and h = 3, fold 3 gives 11, below 14, so only 14 and 17
    // remain.
    for (std::uint64_t fold = fold_count(validation_profile); fold >= 1; --fold) {
        if (horizon > timestamp_count / fold) continue;  // fold × h would exceed n
        const std::uint64_t cutoff = timestamp_count - fold * horizon;
        if (cutoff >= minimum) cutoffs.push_back(cutoff);
    }
    return cutoffs;
}

}  // namespace ferrolinde::core
