#pragma once

// Cache prefetch hints that survive optimisation. g++ counts a function whose only effect is a
// prefetch as free of side effects and deletes its calls, prefetches and all, once it is not
// inlined early; the empty volatile statement is an effect it keeps, so every helper built on
// these keeps its prefetches whether it is inlined or not.
namespace ferrolinde::base {

inline void prefetch(const void* address) noexcept {
    __builtin_prefetch(address);
    asm volatile("");
}

inline void prefetch_for_write(const void* address) noexcept {
    __builtin_prefetch(address, 1);
    asm volatile("");
}

}  // namespace ferrolinde::base
