#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "geo_st/geo_st_error.hpp"

namespace geo_st_test {

namespace geo_st = ferrolinde::geo_st;

// The display text of the GeoStError `body` throws, or "ok".
inline std::string error_text(const std::function<void()>& body) {
    try {
        body();
    } catch (const geo_st::GeoStError& error) {
        return error.what();
    }
    return "ok";
}

inline std::string invalid_frame(const std::string& message) { return "invalid graph temporal frame: " + message; }

// Interrupt checks, counted: `body` runs on one worker (so every check happens on the thread that
// opened the scope and polls) under a scope that polls at every check. The poll asks to stop from
// its `stop_at`-th call on, never when `stop_at` is 0. Returns the number of polls; a stopped body
// throws base::Interrupted out of here.
struct InterruptProbe {
    static inline std::size_t polls = 0;
    static inline std::size_t stop_at = 0;

    static bool poll() { return ++polls == stop_at || (stop_at != 0 && polls > stop_at); }

    static std::size_t run(const std::function<void()>& body, std::size_t stop_from = 0) {
        polls = 0;
        stop_at = stop_from;
        ferrolinde::base::WorkerPool(1).run([&] {
            const ferrolinde::base::InterruptScope scope(&poll, std::chrono::nanoseconds(0));
            body();
        });
        return polls;
    }
};

// `body` checks for an interrupt at least `at_least` times, and one asked for halfway stops it.
inline void expect_interruptible(const std::function<void()>& body, std::size_t at_least) {
    const std::size_t checks = InterruptProbe::run(body);
    EXPECT_GE(checks, at_least);
    EXPECT_THROW(InterruptProbe::run(body, (checks + 1) / 2), ferrolinde::base::Interrupted);
}

}  // namespace geo_st_test
