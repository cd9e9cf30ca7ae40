#pragma once

#include <cstdint>

#include "neural/graphsage/splitmix.hpp"

namespace ferrolinde::neural {

// One SplitMix64 stream of a node2vec fit. Each walk has its own stream and the training shares
// one "main" stream, so the walks can run in any order and on any number of threads.
class Node2VecStream {
public:
    explicit Node2VecStream(std::uint64_t state) noexcept : state_(state) {}

    std::uint64_t next() noexcept { return splitmix64_next(state_); }

    // next() rounded to the nearest single-precision float, times 2^-64: a value in [0, 1] that
    // is exactly 1 when the draw rounds up to 2^64.
    float unit() noexcept { return static_cast<float>(next()) * 0x1p-64f; }

    std::uint64_t state() const noexcept { return state_; }

    // The stream as `draws` calls of next() would leave it: each call adds the same constant to the
    // state, so any draw of a fit can be computed without those before it (wrapping arithmetic).
    void skip(std::uint64_t draws) noexcept { state_ += draws * kIncrement; }

    static constexpr std::uint64_t kIncrement = 0x9e3779b97f4a7c15ULL;

private:
    std::uint64_t state_;
};

// The first state of walk `walk`'s stream, and of the main stream.
inline std::uint64_t walk_stream_state(std::uint64_t walk, std::uint64_t seed) noexcept {
    return (walk * 0x9e3779b97f4a7c15ULL) ^ seed ^ 0xc0ffee77d15a5eedULL;
}
inline std::uint64_t main_stream_state(std::uint64_t seed) noexcept { return seed ^ 0x5eed5eedULL; }

}  // namespace ferrolinde::neural
