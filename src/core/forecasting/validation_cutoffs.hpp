#pragma once

// Where the validation windows of candidate selection start at the end of a series.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ferrolinde::core {

// The first index of each validation window of `horizon` steps cut from the end of a series of
// `timestamp_count` timestamps, ascending: three folds without a profile and for the ranking and
// competition profiles, two for any other. A cutoff below max(horizon, 14) is dropped, and a
// series not longer than horizon + 2 gets none. A zero horizon is refused.
std::vector<std::uint64_t> candidate_validation_cutoffs(std::uint64_t timestamp_count, std::uint64_t horizon,
                                                        std::optional<std::string_view> validation_profile);

}  // namespace ferrolinde::core
