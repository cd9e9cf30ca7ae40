#pragma once

// What the two node2vec training routes share: the tables they train, the decayed learning rate,
// the per-epoch shuffle and the negative draws, all on the fit's main stream.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/interrupt.hpp"
#include "base/prefetch.hpp"
#include "neural/node2vec/alias_table.hpp"
#include "neural/node2vec/node2vec_random.hpp"

namespace ferrolinde::neural {

// The input (embedding) and context tables, node_count x dim row-major each.
struct SkipGramTables {
    std::uint64_t node_count = 0;
    std::uint64_t dim = 0;
    std::vector<float> input;
    std::vector<float> context;

    float* input_row(std::uint64_t node) noexcept { return input.data() + node * dim; }
    float* context_row(std::uint64_t node) noexcept { return context.data() + node * dim; }
};

// max((1 - step / total) * rate, floor) in single precision; a NaN product gives the floor.
inline float decayed_learning_rate(float step, float total, float rate, float floor) noexcept {
    return std::fmax((1.0f - step / total) * rate, floor);
}

// Fisher-Yates from the back: for i = n down to 2, swap positions i - 1 and next() mod i. Nothing
// is drawn for fewer than two items. Shuffling the items themselves visits them in the order a
// shuffled index list would, since each epoch permutes the previous epoch's order.
// Each swap reaches a random place of a list far larger than the caches, so one swap after
// another would wait for memory every time. The draws do not depend on the items: they are made
// kAhead swaps early and their places fetched meanwhile, which leaves the swaps and the stream
// exactly as drawn one by one. Millions of pairs still take a noticeable time, so the shuffle
// checks for an interrupt every 65536 swaps.
template <class T>
void shuffle_in_place(std::span<T> items, Node2VecStream& stream) {
    const std::uint64_t size = items.size();
    if (size < 2) return;
    constexpr std::uint64_t kAhead = 32;
    std::array<std::uint64_t, kAhead> ahead{};
    const std::uint64_t swaps = size - 1;
    for (std::uint64_t swap = 0; swap < std::min(kAhead, swaps); ++swap) {
        ahead[swap] = stream.next() % (size - swap);
        base::prefetch_for_write(items.data() + ahead[swap]);
    }
    for (std::uint64_t swap = 0; swap < swaps; ++swap) {
        const std::uint64_t count = size - swap;
        if ((count & 0xffff) == 0) base::check_interrupt();
        const std::uint64_t other = ahead[swap % kAhead];
        if (swap + kAhead < swaps) {
            const std::uint64_t later = stream.next() % (count - kAhead);
            ahead[swap % kAhead] = later;
            base::prefetch_for_write(items.data() + later);
        }
        std::swap(items[count - 1], items[other]);
    }
}

// A node drawn from the negative-sampling distribution: a column, then a unit draw.
inline std::uint64_t draw_negative(const AliasTable& negatives, std::uint64_t node_count,
                                   Node2VecStream& stream) noexcept {
    const std::uint64_t column = stream.next() % node_count;
    return negatives.sample(column, stream.unit());
}

}  // namespace ferrolinde::neural
