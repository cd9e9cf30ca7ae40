#pragma once

// Where the validation windows of candidate selection start at the end of a series, and the
// default holdout length the models share.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ferrolinde::core {

// The holdout a model cuts from a series of `rows` rows when none is given: a fifth of the rows,
// at least one, at most `cap`.
constexpr std::uint64_t default_holdout_length(std::uint64_t rows, std::uint64_t cap) {
    return rows < 5 ? 1 : std::min(rows / 5, cap);
}

// The first index of each validation window of `horizon` steps cut from the end of a series of
// `timestamp_count` timestamps, ascending: three folds without a profile and for the ranking and
// competition profiles, two for any other. A cutoff below max(horizon, 14) is dropped, and a
// series not longer than horizon + 2 gets none. A zero horizon is refused.
std::vector<std::uint64_t> candidate_validation_cutoffs(std::uint64_t timestamp_count, std::uint64_t horizon,
                                                        std::optional<std::string_view> validation_profile);

}  // namespace ferrolinde::core
