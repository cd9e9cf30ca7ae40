#pragma once

#include <cstdint>
#include <vector>

#include "base/prefetch.hpp"
#include "neural/node2vec/node2vec_random.hpp"
#include "neural/node2vec/node2vec_walks.hpp"

namespace ferrolinde::neural {

// The context pairs of the walks (context_pairs' pairs, in its order) as the index order that every
// epoch shuffles, without storing the pairs. Each entry is a label that packs a pair's walk, centre
// position and offset within the window; the pair is read back from the walks when it is trained.
// A label takes 4 bytes when the packed fields fit 32 bits (else 8), where a stored pair takes 8:
// the order is the largest buffer of a fit, about window x 2 entries per walk step.
class ContextPairOrder {
public:
    // Whether the labels of these walks fit 64 bits at all (they do whenever the walks and their
    // pairs fit in memory; the caller stores the pairs themselves otherwise).
    static bool labels_fit(const Walks& walks, std::uint64_t window) noexcept;
    // Bytes per pair of the order for these walks: 4 or 8.
    static std::uint64_t bytes_per_pair(const Walks& walks, std::uint64_t window) noexcept;

    // Labels in pair order; takes the walks over. Requires labels_fit.
    ContextPairOrder(Walks walks, std::uint64_t window);

    std::uint64_t size() const noexcept { return narrow_.empty() ? wide_.size() : narrow_.size(); }

    // Fisher-Yates from the back over the whole order (shuffle_in_place).
    void shuffle(Node2VecStream& stream);

    // The pair at `position` of the current order.
    ContextPair at(std::uint64_t position) const noexcept {
        return decode(narrow_.empty() ? wide_[position] : narrow_[position]);
    }

    // Starts fetching what at(position) reads from the walks: the labels lead to random places.
    void prefetch(std::uint64_t position) const noexcept {
        const std::uint64_t label = narrow_.empty() ? wide_[position] : narrow_[position];
        const std::uint64_t walk = walk_shift_ < 64 ? label >> walk_shift_ : 0;
        const std::uint64_t centre = slot_bits_ < 64 ? (label >> slot_bits_) & position_mask_ : 0;
        base::prefetch(walks_.walk(walk).data() + centre);
    }

private:
    ContextPair decode(std::uint64_t label) const noexcept {
        // A shift by 64 bits is undefined; a field that wide leaves nothing above it.
        const std::uint64_t walk = walk_shift_ < 64 ? label >> walk_shift_ : 0;
        const std::uint64_t centre = slot_bits_ < 64 ? (label >> slot_bits_) & position_mask_ : 0;
        const std::uint64_t slot = label & slot_mask_;
        // Slots 0 .. 2w - 1 are the offsets -w .. -1, 1 .. w from the centre.
        const std::uint64_t context = centre + slot + (slot >= reach_ ? 1 : 0) - reach_;
        const std::span<const std::uint32_t> nodes = walks_.walk(walk);
        return ContextPair{nodes[centre], nodes[context]};
    }

    Walks walks_;
    std::uint64_t reach_ = 0;  // the window, at most the longest walk's last position
    unsigned slot_bits_ = 0;
    unsigned walk_shift_ = 0;
    std::uint64_t slot_mask_ = 0;
    std::uint64_t position_mask_ = 0;
    std::vector<std::uint32_t> narrow_;
    std::vector<std::uint64_t> wide_;
};

}  // namespace ferrolinde::neural
