#include "core/tree/builder/split_records.hpp"

#include <algorithm>
#include <cmath>

namespace ferrolinde::core {

namespace {

constexpr double kGainTolerance = 1e-12;

bool is_two_dimensional(const Split& split) noexcept {
    return split.is<Split::Diagonal2D>() || split.is<Split::Gaussian2D>();
}

}  // namespace

double periodic_interval_length(const Split::PeriodicInterval& interval) noexcept {
    double length = std::fmod(interval.end - interval.start, interval.period);
    if (length < 0.0) length += std::fabs(interval.period);
    return length;
}

bool candidate_beats(const Split& candidate, double candidate_gain, const Split& incumbent,
                     double incumbent_gain) noexcept {
    if (is_two_dimensional(candidate) && !is_two_dimensional(incumbent)) {
        // A plane cut is far more flexible than one threshold; it must earn its place clearly.
        return candidate_gain > incumbent_gain + 0.1 * std::max(std::fabs(incumbent_gain), 1e-12);
    }
    if (candidate_gain > incumbent_gain + kGainTolerance) return true;
    if (std::fabs(candidate_gain - incumbent_gain) <= kGainTolerance) {
        const auto* mine = candidate.get_if<Split::PeriodicInterval>();
        const auto* theirs = incumbent.get_if<Split::PeriodicInterval>();
        if (mine != nullptr && theirs != nullptr) {
            return periodic_interval_length(*mine) < periodic_interval_length(*theirs) - kGainTolerance;
        }
    }
    return false;
}

void offer_candidate(std::optional<SplitCandidate>& best, std::optional<SplitCandidate> candidate) {
    if (!candidate) return;
    if (!best || candidate_beats(candidate->split, candidate->gain, best->split, best->gain)) {
        best = std::move(candidate);
    }
}

}  // namespace ferrolinde::core
