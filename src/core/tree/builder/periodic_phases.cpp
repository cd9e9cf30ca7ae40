/*
 * Maps values of a cyclic feature onto phases in [0, |period|), groups sorted phases that lie
 * within 1e-12 of each other, and derives candidate start and end boundaries for interval splits
 * around the circle. Callers sort the phases first, then call exact_phase_groups and
 * merge_phase_groups (or group_phases for both), then phase_boundaries. After a coarse search over
 * merged groups, refine_periodic_interval walks the exact boundaries near the winner. It talks to
 * the search only through its two callbacks: offer scores and possibly keeps an interval, and
 * current reads back the interval kept so far.
 */
#include "core/tree/builder/periodic_phases.hpp"

#include <algorithm>
#include <cmath>

namespace ferrolinde::core {

namespace {

constexpr double kPhaseTolerance = 1e-12;

}  // namespace

double periodic_phase(double value, double period) noexcept {
    // fmod keeps the sign of value, so a negative remainder is shifted up by |period|. For
    // example, -1 with period 24 gives 23.
    double phase = std::fmod(value, period);
    if (phase < 0.0) phase += std::fabs(period);
    return phase;
}

std::vector<std::pair<std::size_t, std::size_t>> exact_phase_groups(const std::vector<double>& sorted_phases) {
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    for (std::size_t position = 0; position < sorted_phases.size(); ++position) {
        if (!groups.empty() &&
            std::fabs(sorted_phases[position] - sorted_phases[groups.back().first]) <= kPhaseTolerance) {
            groups.back().second = position + 1;
        } else {
            groups.emplace_back(position, position + 1);
        }
    }
    return groups;
}

std::vector<std::pair<std::size_t, std::size_t>> merge_phase_groups(
    const std::vector<std::pair<std::size_t, std::size_t>>& groups, std::size_t max_groups) {
    // Within the cap, the groups are returned unchanged.
    if (groups.size() <= max_groups) return groups;
    std::vector<std::pair<std::size_t, std::size_t>> coarse;
    coarse.reserve(max_groups);
    const std::size_t n = groups.size();
    for (std::size_t group = 0; group < max_groups; ++group) {
        // Coarse group g spans exact groups [g*n/max, (g+1)*n/max). For example, n 10 and max 4
        // give slices 0-2, 2-5, 5-7 and 7-10.
        const std::size_t first = group * n / max_groups;
        const std::size_t last = (group + 1) * n / max_groups;
        if (first < last) coarse.emplace_back(groups[first].first, groups[last - 1].second);
    }
    return coarse;
}

std::vector<std::pair<std::size_t, std::size_t>> group_phases(const std::vector<double>& sorted_phases,
                                                              std::size_t max_groups, bool& merged) {
    const auto exact = exact_phase_groups(sorted_phases);
    // merged is true exactly when merge_phase_groups will change the grouping.
    merged = exact.size() > max_groups;
    return merge_phase_groups(exact, max_groups);
}

void refine_periodic_interval(const PhaseBoundaries& exact, double period, std::size_t parts_per_round,
                              const std::function<void(double, double)>& offer,
                              const std::function<std::pair<double, double>()>& current) {
    const std::size_t n = exact.groups;
    // Each narrowing keeps up to three parts around the best, so with fewer than four parts per
    // round the window could never shrink.
    if (n < 2 || parts_per_round < 4) return;
    // Starts: the first phase of group k, or the midpoint of the gap before it. Ends: the last
    // phase of group k, or the midpoint of the gap after it. Each candidate thus belongs to one
    // group, and a window of groups can be searched coarsely and narrowed.
    std::vector<double> firsts(exact.starts.begin(), exact.starts.begin() + static_cast<std::ptrdiff_t>(n));
    // Maps a start to the first group whose first phase is at or after it. Past the last group it
    // wraps to group 0, because that gap's midpoint comes just before group 0 on the circle.
    const auto group_of_start = [&](double value) {
        const std::size_t k = std::lower_bound(firsts.begin(), firsts.end(), periodic_phase(value, period)) -
                              firsts.begin();
        return k == n ? std::size_t{0} : k;
    };
    // Maps an end to the last group whose first phase is at or before it. Before group 0 it wraps
    // to group n-1.
    const auto group_of_end = [&](double value) {
        const std::size_t k = std::upper_bound(firsts.begin(), firsts.end(), periodic_phase(value, period)) -
                              firsts.begin();
        return k == 0 ? n - 1 : k - 1;
    };
    // half is ceil(n / parts). For example, n 1000 with 32 parts gives 32, so the first window
    // spans 65 groups centred on the current boundary's group.
    const std::size_t half = (n + parts_per_round - 1) / parts_per_round;
    // The start is refined first; the end is then refined with the start fixed at the possibly
    // updated winner.
    for (const bool refine_start : {true, false}) {
        const auto group_of = [&](double value) { return refine_start ? group_of_start(value) : group_of_end(value); };
        const auto [start0, end0] = current();
        std::size_t window_begin = (group_of(refine_start ? start0 : end0) + n - half) % n;
        std::size_t window_length = std::min(n, 2 * half + 1);
        while (true) {
            const std::size_t parts = std::min(window_length, parts_per_round);
            const auto part_begin = [&](std::size_t part) { return part * window_length / parts; };
            for (std::size_t part = 0; part < parts; ++part) {
                // A start opens its part's first group; an end closes its part's last group.
                const std::size_t k = refine_start ? (window_begin + part_begin(part)) % n
                                                   : (window_begin + part_begin(part + 1) - 1) % n;
                const auto [start, end] = current();
                if (refine_start) {
                    // Offers the group's first phase and then the midpoint of the gap before that
                    // group. That midpoint is stored at n plus the previous group's index.
                    offer(exact.starts[k], end);
                    offer(exact.starts[n + (k + n - 1) % n], end);
                } else {
                    // Offers the group's last phase and then the midpoint of the gap after it,
                    // stored at n + k.
                    offer(start, exact.ends[k]);
                    offer(start, exact.ends[n + k]);
                }
            }
            // Stops once every group in the window has been tried.
            if (parts == window_length) break;
            const auto [start, end] = current();
            // Finds the winner's offset within the window. A winner outside the window ends the
            // loop.
            const std::size_t offset = (group_of(refine_start ? start : end) + n - window_begin) % n;
            if (offset >= window_length) break;
            std::size_t holder = 0;
            while (holder + 1 < parts && part_begin(holder + 1) <= offset) ++holder;
            const std::size_t first_part = holder == 0 ? 0 : holder - 1;
            const std::size_t last_part = std::min(holder + 2, parts);
            const std::size_t new_length = part_begin(last_part) - part_begin(first_part);
            // Stopping when the window no longer shrinks guarantees the loop ends.
            if (new_length >= window_length) break;
            window_begin = (window_begin + part_begin(first_part)) % n;
            window_length = new_length;
        }
    }
}

PhaseBoundaries phase_boundaries(const std::vector<double>& sorted_phases,
                                 const std::vector<std::pair<std::size_t, std::size_t>>& groups, double period,
                                 bool merged) {
    PhaseBoundaries boundaries;
    const std::size_t m = groups.size();
    boundaries.groups = m;
    boundaries.merged = merged;
    boundaries.starts.reserve(2 * m);
    boundaries.ends.reserve(2 * m);
    std::vector<double> midpoints(m);
    for (std::size_t group = 0; group < m; ++group) {
        // The last phase of a group closes it, so an interval ending there holds every row the
        // group's statistics count.
        const double last = sorted_phases[groups[group].second - 1];
        // The last group's neighbour is group 0, closing the circle.
        const double next = sorted_phases[groups[(group + 1) % m].first];
        // The circular gap is always non-negative. For example, with period 24, last 22 and next
        // 2, fmod(-20, 24) is -20, which becomes 4, and the midpoint 22 + 2 becomes 0.
        const double gap = periodic_phase(std::fmod(next - last, period), period);
        midpoints[group] = periodic_phase(std::fmod(last + gap / 2.0, period), period);
        boundaries.starts.push_back(sorted_phases[groups[group].first]);
        boundaries.ends.push_back(last);
    }
    // Both lists hold the m group phases first and then the m midpoints, so index m + k is always
    // the gap after group k.
    boundaries.starts.insert(boundaries.starts.end(), midpoints.begin(), midpoints.end());
    boundaries.ends.insert(boundaries.ends.end(), midpoints.begin(), midpoints.end());
    return boundaries;
}

}  // namespace ferrolinde::core
