#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/interrupt.hpp"

#include "accelerator/cpu/cpu_kernels.hpp"

namespace ferrolinde::accelerator {

DispatchReport cpu_vector_add_report(const BackendSelection& selection, std::uint64_t len) {
    const auto start = std::chrono::steady_clock::now();
    // The outputs are summed as they are made; the probe needs only their
    // checksum, so no vectors are allocated.
    // Any length is taken; a long probe can be stopped between blocks of about a millisecond.
    constexpr std::uint64_t kBlock = std::uint64_t{1} << 20;
    double checksum = -0.0;
    for (std::uint64_t block = 0; block < len; block += std::min(kBlock, len - block)) {
        base::check_interrupt();
        const std::uint64_t block_end = block + std::min(kBlock, len - block);
        for (std::uint64_t index = block; index < block_end; ++index) {
            const float position = static_cast<float>(index);
            const float left = position * 1.5f;
            const float right = position * 0.5f;
            const float output = left + right;
            checksum = checksum + static_cast<double>(output);
        }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    const double seconds = static_cast<double>(nanos / 1'000'000'000) +
                           static_cast<double>(nanos % 1'000'000'000) / 1'000'000'000.0;

    DispatchReport report;
    report.requested = selection.requested;
    report.selected = selection.selected;
    report.operation = "vector_add_f32";
    report.len = len;
    report.checksum = checksum;
    report.expected_checksum = static_cast<double>(len) * static_cast<double>(len - 1);
    report.elapsed_ms = seconds * 1000.0;
    report.accelerated = false;
    return report;
}

}  // namespace ferrolinde::accelerator
