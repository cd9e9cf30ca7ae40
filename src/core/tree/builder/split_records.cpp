#include "core/tree/builder/split_records.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace ferrolinde::core {

namespace {

constexpr double kGainTolerance = 1e-12;

// Histogram blocks: aligned to a cache line, kept for reuse up to this many bytes in all (the
// working set of a fit on many threads; what a fit leaves kept serves the next one).
constexpr std::size_t kBlockAlignment = 64;
constexpr std::size_t kKeptBlockBytes = std::size_t{32} << 20;
constexpr std::size_t kKeptBlockSlots = 1024;

struct KeptBlocks {
    std::mutex mutex;
    std::vector<std::pair<std::size_t, void*>> blocks;
    std::size_t bytes = 0;
    KeptBlocks() { blocks.reserve(kKeptBlockSlots); }
};

// Never destroyed: blocks may come back from threads that outlive static destruction.
KeptBlocks& kept_blocks() {
    static KeptBlocks* const kept = new KeptBlocks;
    return *kept;
}

bool is_two_dimensional(const Split& split) noexcept {
    return split.is<Split::Diagonal2D>() || split.is<Split::Gaussian2D>();
}

}  // namespace

void* take_histogram_block(std::size_t bytes) {
    KeptBlocks& kept = kept_blocks();
    {
        const std::lock_guard lock(kept.mutex);
        for (std::size_t at = kept.blocks.size(); at-- > 0;) {
            if (kept.blocks[at].first != bytes) continue;
            void* const block = kept.blocks[at].second;
            kept.blocks[at] = kept.blocks.back();
            kept.blocks.pop_back();
            kept.bytes -= bytes;
            return block;
        }
    }
    return ::operator new(bytes, std::align_val_t{kBlockAlignment});
}

void give_back_histogram_block(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    KeptBlocks& kept = kept_blocks();
    {
        const std::lock_guard lock(kept.mutex);
        // The slots are reserved up front, so keeping a block never allocates.
        if (kept.blocks.size() < kKeptBlockSlots && kept.bytes + bytes <= kKeptBlockBytes) {
            kept.blocks.emplace_back(bytes, block);
            kept.bytes += bytes;
            return;
        }
    }
    ::operator delete(block, std::align_val_t{kBlockAlignment});
}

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
