#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "prob/validation.hpp"

namespace ferrolinde::prob {

// A probability-integral-transform histogram over equal-width bins of [0, 1].
struct PitHistogram {
    std::vector<double> edges;          // bins + 1 edges, k / bins
    std::vector<std::uint64_t> counts;  // observations per bin

    // Appends the compact JSON object {"edges": [...], "counts": [...]} to `out`.
    void serialize(std::string& out) const;

    bool operator==(const PitHistogram&) const = default;
};

// The PIT value of an observation is the level of the last predicted value of the leading run that
// the observation reaches (ties count as reached), 0 when it is below the first or the row is
// empty; it is counted into bin min(bins - 1, floor(pit · bins)).
PitHistogram pit_bins(std::span<const double> actual, std::span<const double> quantiles, ValueRows predictions,
                      std::uint64_t bins, const std::optional<std::string>& backend);

}  // namespace ferrolinde::prob
