/*
 * Sizes a forecast before anything is allocated. physical_memory_bytes reads the machine's memory
 * once and caches it. forecast_row_count multiplies series by steps, then rows by bytes, with
 * overflow checks, and turns each refusal into the horizon-too-large input error.
 */
#include "core/forecasting/horizon.hpp"

#include <unistd.h>

#include <limits>

#include "core/forecasting/frequency.hpp"

namespace ferrolinde::core {

std::size_t physical_memory_bytes() {
    // The lambda runs once, on the first call, and the result is kept for the process. An unknown
    // or overflowing size becomes the largest size_t, which turns off the memory cap.
    static const std::size_t bytes = [] {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long page_size = ::sysconf(_SC_PAGE_SIZE);
        std::size_t product = 0;
        if (pages <= 0 || page_size <= 0 ||
            __builtin_mul_overflow(static_cast<std::size_t>(pages), static_cast<std::size_t>(page_size), &product)) {
            return std::numeric_limits<std::size_t>::max();
        }
        return product;
    }();
    return bytes;
}

std::size_t forecast_row_count(std::size_t series_count, std::uint64_t horizon, std::size_t row_bytes) {
    constexpr std::size_t limit = std::numeric_limits<std::size_t>::max();
    if (horizon > kMaxForecastSteps) throw_invalid_input(std::string(kHorizonTooLarge));
    const auto steps = static_cast<std::size_t>(horizon);
    if (series_count != 0 && steps > limit / series_count) throw_invalid_input(std::string(kHorizonTooLarge));
    const std::size_t count = series_count * steps;
    // A row_bytes of 0 skips both byte checks. For example, 3 series × 10 steps gives 30 rows
    // whatever the row size.
    if (row_bytes != 0 && (count > limit / row_bytes || count * row_bytes > physical_memory_bytes())) {
        throw_invalid_input(std::string(kHorizonTooLarge));
    }
    return count;
}

}  // namespace ferrolinde::core
