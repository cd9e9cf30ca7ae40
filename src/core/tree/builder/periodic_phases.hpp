#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

// Phases of a cyclic feature and the candidate interval boundaries between them.
namespace ferrolinde::core {

// A feature with more distinct phases than this is searched on this many phase groups of
// near-equal size (consecutive distinct phases merged), so the interval search stays quadratic
// in a bounded number instead of cubic in the distinct values. The general path re-routes every
// node row per interval, hence its smaller bound.
inline constexpr std::size_t kMaxPhaseGroupsGeneral = 32;
inline constexpr std::size_t kMaxPhaseGroupsStatistics = 256;

// fmod(value, period), plus |period| when negative.
double periodic_phase(double value, double period) noexcept;

// Candidate interval ends of a feature: starts are the groups' first phases followed by the
// circular midpoints of the gaps, ends the groups' last phases followed by the same midpoints.
// With one distinct phase per group both lists are the distinct phases and midpoints.
struct PhaseBoundaries {
    std::vector<double> starts;
    std::vector<double> ends;
    std::size_t groups = 0;
    bool merged = false;
};

// Groups sorted phases (within 1e-12 of a group's first phase joins it): the [first, last)
// positions of each group in `sorted_phases`.
std::vector<std::pair<std::size_t, std::size_t>> exact_phase_groups(const std::vector<double>& sorted_phases);
// Merges consecutive groups into at most `max_groups` of near-equal size.
std::vector<std::pair<std::size_t, std::size_t>> merge_phase_groups(
    const std::vector<std::pair<std::size_t, std::size_t>>& groups, std::size_t max_groups);
// Both steps; `merged` tells whether the second one changed anything.
std::vector<std::pair<std::size_t, std::size_t>> group_phases(const std::vector<double>& sorted_phases,
                                                              std::size_t max_groups, bool& merged);

// After a search on merged groups, moves the winner's start, then its end, to the best boundary
// between distinct phases nearby: each round tries `parts_per_round` evenly spaced boundaries of
// a window of distinct phases and narrows the window around the best, so the work stays
// logarithmic in the number of distinct phases. `offer` scores an interval and keeps it when it
// wins; `current` returns the interval kept.
void refine_periodic_interval(const PhaseBoundaries& exact, double period, std::size_t parts_per_round,
                              const std::function<void(double, double)>& offer,
                              const std::function<std::pair<double, double>()>& current);

PhaseBoundaries phase_boundaries(const std::vector<double>& sorted_phases,
                                 const std::vector<std::pair<std::size_t, std::size_t>>& groups, double period,
                                 bool merged);

}  // namespace ferrolinde::core
