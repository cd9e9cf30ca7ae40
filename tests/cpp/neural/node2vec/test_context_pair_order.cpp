#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "neural/node2vec/context_pair_order.hpp"
#include "neural/node2vec/node2vec_random.hpp"
#include "neural/node2vec/node2vec_walks.hpp"
#include "neural/node2vec/skipgram_schedule.hpp"

namespace ferrolinde::neural {
namespace {

// Walks of the given lengths in slots of `stride` nodes; node values are distinct per position so
// a pair read back from the wrong walk or position shows.
Walks walks_of(std::uint64_t stride, const std::vector<std::uint64_t>& lengths) {
    Walks walks(lengths.size(), stride);
    for (std::uint64_t walk = 0; walk < lengths.size(); ++walk) {
        const std::span<std::uint32_t> slot = walks.slot(walk);
        for (std::uint64_t position = 0; position < lengths[walk]; ++position) {
            slot[position] = static_cast<std::uint32_t>(walk * 100003 + position * 7 + 1);
        }
        walks.set_length(walk, lengths[walk]);
    }
    return walks;
}

struct OrderCase {
    std::uint64_t stride;
    std::vector<std::uint64_t> lengths;
    std::uint64_t window;
    std::uint64_t bytes_per_pair;
};

class PairOrder : public ::testing::TestWithParam<OrderCase> {};

// The labels read back the pairs of context_pairs in its order, and the order's shuffle moves them
// exactly as shuffling the stored pairs does, on the same draws of the stream.
TEST_P(PairOrder, ReadsBackTheStoredPairsBeforeAndAfterShuffles) {
    const OrderCase order_case = GetParam();
    const Walks walks = walks_of(order_case.stride, order_case.lengths);
    std::vector<ContextPair> pairs = context_pairs(walks, order_case.window);
    ASSERT_TRUE(ContextPairOrder::labels_fit(walks, order_case.window));
    EXPECT_EQ(ContextPairOrder::bytes_per_pair(walks, order_case.window), order_case.bytes_per_pair);
    ContextPairOrder order(walks_of(order_case.stride, order_case.lengths), order_case.window);
    ASSERT_EQ(order.size(), pairs.size());
    Node2VecStream stored_stream(41);
    Node2VecStream order_stream(41);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (std::uint64_t position = 0; position < pairs.size(); ++position) {
            order.prefetch(position);
            ASSERT_EQ(order.at(position), pairs[position]) << position;
        }
        shuffle_in_place(std::span<ContextPair>(pairs), stored_stream);
        order.shuffle(order_stream);
        EXPECT_EQ(order_stream.state(), stored_stream.state());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Node2VecTraining, PairOrder,
    ::testing::Values(
        // Walks cut short (down to none and one node), the window inside, equal to and beyond the walks.
        OrderCase{8, {8, 0, 1, 5, 8, 2}, 3, 4}, OrderCase{8, {8, 7, 8}, 7, 4}, OrderCase{8, {8, 3, 8}, 50, 4},
        OrderCase{1, {1, 1, 0}, 5, 4}, OrderCase{80, std::vector<std::uint64_t>(300, 80), 5, 4},
        // 16 position bits, 16 offset bits and 2 walk bits: the labels need 64 bits.
        OrderCase{std::uint64_t{1} << 16, {3, 0, 40}, std::uint64_t{1} << 15, 8}));

// Skipping n draws leaves the stream as n calls of next() do, across the wrap of the state.
TEST(Node2VecTraining, StreamSkipEqualsDrawing) {
    for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{5}, ~std::uint64_t{0} - 3}) {
        for (const std::uint64_t draws : {0, 1, 2, 17, 1000}) {
            Node2VecStream drawn(seed);
            for (std::uint64_t draw = 0; draw < draws; ++draw) drawn.next();
            Node2VecStream skipped(seed);
            skipped.skip(draws);
            EXPECT_EQ(skipped.state(), drawn.state()) << seed << " " << draws;
            EXPECT_EQ(skipped.next(), drawn.next()) << seed << " " << draws;
        }
    }
}

// The shuffle draws its swaps ahead of time; the permutation and the stream are those of
// Fisher-Yates from the back with one draw per swap, for lists shorter than, equal to and longer
// than the draws kept ahead.
TEST(Node2VecTraining, ShuffleIsFisherYatesFromTheBack) {
    for (const std::uint64_t size : {0, 1, 2, 3, 31, 32, 33, 34, 64, 65, 1000}) {
        std::vector<std::uint64_t> expected(size);
        for (std::uint64_t index = 0; index < size; ++index) expected[index] = index;
        std::vector<std::uint64_t> shuffled = expected;
        Node2VecStream plain(size + 7);
        for (std::uint64_t count = size; count >= 2; --count) std::swap(expected[count - 1], expected[plain.next() % count]);
        Node2VecStream stream(size + 7);
        shuffle_in_place(std::span<std::uint64_t>(shuffled), stream);
        EXPECT_EQ(shuffled, expected) << size;
        EXPECT_EQ(stream.state(), plain.state()) << size;
    }
}

}  // namespace
}  // namespace ferrolinde::neural
