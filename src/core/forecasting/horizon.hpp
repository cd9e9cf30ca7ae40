#pragma once

// The one horizon guard of the forecasters: a forecast of S series over H steps holds S × H rows,
// and that count (and its size in bytes) is computed with overflow checks before anything is
// allocated. Overflow, a horizon above kMaxForecastSteps (whose steps could never be placed on the
// time axis anyway), rows whose bytes exceed the machine's physical memory (a reservation the
// system would grant lazily and then fail to back) or a failed allocation all become
// CoreError::InvalidInput "forecast horizon is too large". Every predict that allocates its rows
// up front reserves them through `reserve_forecast_rows`.

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/interrupt.hpp"
#include "core/core_error.hpp"

namespace ferrolinde::core {

inline constexpr std::string_view kHorizonTooLarge = "forecast horizon is too large";

// Bytes of physical memory, or the largest size when the system does not tell. Requests beyond it
// are refused up front: the system grants them lazily and fails only once they are touched.
std::size_t physical_memory_bytes();

// S × H, refused when the horizon exceeds 2^31 − 1 or S × H × row_bytes overflows or exceeds the
// physical memory.
std::size_t forecast_row_count(std::size_t series_count, std::uint64_t horizon, std::size_t row_bytes);

template <class T>
std::size_t forecast_row_count_of(std::size_t series_count, std::uint64_t horizon) {
    return forecast_row_count(series_count, horizon, sizeof(T));
}

// Reserves room for S × H rows of T on top of what `rows` holds.
template <class T>
void reserve_forecast_rows(std::vector<T>& rows, std::size_t series_count, std::uint64_t horizon) {
    const std::size_t count = forecast_row_count_of<T>(series_count, horizon);
    try {
        if (count > rows.max_size() - rows.size()) throw std::length_error("forecast rows");
        rows.reserve(rows.size() + count);
    } catch (const std::bad_alloc&) {
        throw_invalid_input(std::string(kHorizonTooLarge));
    } catch (const std::length_error&) {
        throw_invalid_input(std::string(kHorizonTooLarge));
    }
}

// Loops over forecast steps look for a stop request (base/interrupt.hpp) as they go. A step that is a
// closed form or a timestamp costs nanoseconds, so those loops look once every
// kStepsPerInterruptCheck steps: a long horizon still stops within a few milliseconds, and the look
// costs nothing next to the steps. Steps that build features or draw samples look at every step.
inline constexpr std::uint64_t kStepsPerInterruptCheck = 1024;

inline void check_interrupt_at_step(std::uint64_t step) {
    if (step % kStepsPerInterruptCheck == 0) base::check_interrupt();
}

}  // namespace ferrolinde::core
