#pragma once

// A stop request for tests of the libraries' interrupt checks: an interrupt scope whose poll runs
// at every check made on the opening thread, counts the checks and asks to stop from the
// `stop_at`-th one on (never when `stop_at` is 0). One probe at a time per process.

#include <atomic>
#include <chrono>
#include <cstddef>

#include "base/interrupt.hpp"

namespace ferrolinde::testing {

class InterruptProbe {
public:
    explicit InterruptProbe(std::size_t stop_at) : scope_(&poll, std::chrono::nanoseconds(0)) {
        polls_ = 0;
        stop_at_ = stop_at;
    }

    std::size_t polls() const { return polls_.load(); }
    bool interrupted() const { return scope_.interrupted(); }

private:
    static bool poll() {
        const std::size_t count = ++polls_;
        return stop_at_ != 0 && count >= stop_at_;
    }

    inline static std::atomic<std::size_t> polls_{0};
    inline static std::size_t stop_at_ = 0;
    base::InterruptScope scope_;
};

}  // namespace ferrolinde::testing
