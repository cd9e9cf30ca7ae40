#pragma once

// What every fuzz harness shares: a failed property aborts, so libFuzzer (and the seed replay)
// reports it as a crash; the errors a reader may raise on arbitrary bytes are expected outcomes.

#include <cstdlib>

namespace ferrolinde::harness {

inline void require(bool condition) {
    if (!condition) std::abort();
}

// Runs a body and swallows the listed error types; anything else escapes and crashes the run.
template <class... Errors>
struct Tolerating;

template <>
struct Tolerating<> {
    template <class F>
    void operator()(F&& body) const {
        body();
    }
};

template <class Error, class... Rest>
struct Tolerating<Error, Rest...> {
    template <class F>
    void operator()(F&& body) const {
        try {
            Tolerating<Rest...>{}(body);
        } catch (const Error&) {
        }
    }
};

}  // namespace ferrolinde::harness
