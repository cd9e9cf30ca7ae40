/*
 * Keeps the walks' context pairs as packed labels instead of pairs: layout_of sizes the slot,
 * centre and walk bit fields, fill_labels writes each walk's labels into its own range in
 * parallel, and the constructor keeps the shifts and masks that decode uses. Labels go to the
 * 32-bit buffer when the fields total at most 32 bits, else to the 64-bit buffer; shuffle permutes
 * whichever one is filled.
 */
#include "neural/node2vec/context_pair_order.hpp"

#include <algorithm>
#include <bit>

#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "neural/node2vec/skipgram_schedule.hpp"

namespace ferrolinde::neural {

namespace {

constexpr std::uint64_t kWalkGrain = 256;

// A shift by 64 is undefined, so these helpers handle full-width fields themselves.
std::uint64_t low_bits(unsigned bits) noexcept { return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1; }
std::uint64_t shifted(std::uint64_t value, unsigned bits) noexcept { return bits >= 64 ? 0 : value << bits; }

struct LabelLayout {
    std::uint64_t reach = 0;
    unsigned slot_bits = 0;
    unsigned position_bits = 0;
    unsigned walk_bits = 0;

    unsigned total() const noexcept { return slot_bits + position_bits + walk_bits; }
};

LabelLayout layout_of(const Walks& walks, std::uint64_t window) noexcept {
    LabelLayout layout;
    const std::uint64_t stride = walks.stride();
    // The window is capped at stride - 1: window 5 and stride 4 give reach 3; a stride of 0 or 1
    // gives reach 0.
    layout.reach = stride > 1 ? std::min(window, stride - 1) : 0;
    // The slots number the 2 × reach offsets: reach 3 gives slots 0 to 5, and bit_width(5) = 3
    // bits.
    layout.slot_bits = layout.reach > 0 ? static_cast<unsigned>(std::bit_width(2 * layout.reach - 1)) : 0;
    layout.position_bits = stride > 1 ? static_cast<unsigned>(std::bit_width(stride - 1)) : 0;
    layout.walk_bits = walks.count() > 1 ? static_cast<unsigned>(std::bit_width(walks.count() - 1)) : 0;
    return layout;
}

template <class Label>
void fill_labels(const Walks& walks, const LabelLayout& layout, std::uint64_t window, std::vector<Label>& labels) {
    const std::uint64_t count = walks.count();
    std::vector<std::uint64_t> offsets(count + 1, 0);
    for (std::uint64_t walk = 0; walk < count; ++walk) {
        // Exclusive prefix sums of the per-walk pair counts, so each parallel chunk writes a
        // disjoint range of labels.
        offsets[walk + 1] = offsets[walk] + context_pair_count_of_length(walks.walk(walk).size(), window);
    }
    labels.resize(offsets.back());
    const unsigned walk_shift = layout.slot_bits + layout.position_bits;
    base::parallel_for(count, kWalkGrain, [&](std::size_t begin, std::size_t end) {
        base::check_interrupt();
        for (std::uint64_t walk = begin; walk < end; ++walk) {
            const std::uint64_t length = walks.walk(walk).size();
            Label* out = labels.data() + offsets[walk];
            for (std::uint64_t centre = 0; centre < length; ++centre) {
                const std::uint64_t first = centre > layout.reach ? centre - layout.reach : 0;
                const std::uint64_t last = std::min(length - 1, centre + layout.reach);
                // The walk sits above the centre, and the centre above the slot: with 3 slot bits
                // and 4 position bits, walk 2 and centre 1 give (2 << 7) | (1 << 3) = 264.
                const std::uint64_t base = shifted(walk, walk_shift) | shifted(centre, layout.slot_bits);
                for (std::uint64_t context = first; context <= last; ++context) {
                    if (context == centre) continue;
                    // Offsets -reach to -1 take slots 0 to reach - 1, and offsets 1 to reach take
                    // the rest: with reach 3, context 2 of centre 4 gets slot 2 + 3 - 4 = 1, which
                    // decode maps back to 4 + 1 - 3 = 2.
                    const std::uint64_t slot = context + layout.reach - centre - (context > centre ? 1 : 0);
                    *out++ = static_cast<Label>(base | slot);
                }
            }
        }
    });
}

}  // namespace

bool ContextPairOrder::labels_fit(const Walks& walks, std::uint64_t window) noexcept {
    return layout_of(walks, window).total() <= 64;
}

std::uint64_t ContextPairOrder::bytes_per_pair(const Walks& walks, std::uint64_t window) noexcept {
    return layout_of(walks, window).total() <= 32 ? 4 : 8;
}

ContextPairOrder::ContextPairOrder(Walks walks, std::uint64_t window) : walks_(std::move(walks)) {
    const LabelLayout layout = layout_of(walks_, window);
    FL_ENSURE(layout.total() <= 64, "context pair labels exceed 64 bits");
    reach_ = layout.reach;
    slot_bits_ = layout.slot_bits;
    walk_shift_ = layout.slot_bits + layout.position_bits;
    slot_mask_ = low_bits(layout.slot_bits);
    position_mask_ = low_bits(layout.position_bits);
    // The same 32-bit test as bytes_per_pair, so the buffer chosen matches the size it reports.
    if (layout.total() <= 32) {
        fill_labels(walks_, layout, window, narrow_);
    } else {
        fill_labels(walks_, layout, window, wide_);
    }
}

void ContextPairOrder::shuffle(Node2VecStream& stream) {
    if (narrow_.empty()) {
        shuffle_in_place(std::span<std::uint64_t>(wide_), stream);
    } else {
        shuffle_in_place(std::span<std::uint32_t>(narrow_), stream);
    }
}

}  // namespace ferrolinde::neural
