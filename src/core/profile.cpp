/*
 * Holds the process-wide fit profiling counters, one atomic per ProfilePhase, and the functions
 * that add to, read, reset and print them. Timed phases add nanoseconds through
 * add_profile_nanoseconds, and fit_profile_counters takes a snapshot. format_fit_profile renders a
 * snapshot as one line, which report_fit_profile writes to stderr. Reset and report do nothing
 * unless the environment variable is present.
 */
#include "core/profile.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/error.hpp"

namespace ferrolinde::core {

namespace {

// The order must follow the ProfilePhase enumerators, because a phase's value indexes both this
// array and `counters`.
constexpr std::array<std::string_view, fit_profile_phase_count> phase_names = {
    "context",     "residual",    "tree_fit",       "histogram",      "materialize",
    "leaf",        "pred_update", "hist_accumulate", "hist_score",    "parent_sse",
    "hist_prepare", "materialize_partition", "materialize_child_hist", "axis", "diagonal",
    "gaussian",    "periodic",    "sparse_set"};

// Zero-initialised at static initialisation and shared by every thread that times a phase.
std::array<std::atomic<std::uint64_t>, fit_profile_phase_count> counters{};

constexpr const char* profile_variable = "FERROLINDE_PROFILE_FIT";

}  // namespace

std::string_view profile_phase_name(ProfilePhase phase) {
    const auto index = static_cast<std::size_t>(phase);
    // Rejects values cast into ProfilePhase that lie outside its enumerators.
    FL_ENSURE(index < fit_profile_phase_count, "fit profile phase index out of range");
    return phase_names[index];
}

bool fit_profiling_enabled() { return std::getenv(profile_variable) != nullptr; }

void add_profile_nanoseconds(ProfilePhase phase, std::uint64_t nanoseconds) {
    const auto index = static_cast<std::size_t>(phase);
    FL_ENSURE(index < fit_profile_phase_count, "fit profile phase index out of range");
    counters[index].fetch_add(nanoseconds, std::memory_order_seq_cst);
}

std::array<std::uint64_t, fit_profile_phase_count> fit_profile_counters() {
    std::array<std::uint64_t, fit_profile_phase_count> values{};
    // Each counter is loaded separately, so a snapshot taken while phases are running may mix
    // values from different moments.
    for (std::size_t index = 0; index < fit_profile_phase_count; ++index) values[index] = counters[index].load();
    return values;
}

void reset_fit_profile() {
    if (!fit_profiling_enabled()) return;
    for (auto& counter : counters) counter.store(0, std::memory_order_relaxed);
}

std::string format_fit_profile(std::string_view label, std::chrono::nanoseconds elapsed,
                               const std::array<std::uint64_t, fit_profile_phase_count>& values) {
    const auto total_ns = elapsed.count();
    // Whole seconds and the remainder are converted to double separately. For example,
    // 2'500'000'000 ns gives seconds 2 and nanos 500'000'000, so total_ms is (0.5 + 2) × 1000 =
    // 2500.000.
    const auto seconds = static_cast<double>(total_ns / 1'000'000'000);
    const auto nanos = static_cast<double>(total_ns % 1'000'000'000);
    std::string line = fmt::format("ferrolinde_fit_profile label={} total_ms={:.3f}", label,
                                   (nanos / 1e9 + seconds) * 1000.0);
    for (std::size_t index = 0; index < fit_profile_phase_count; ++index) {
        // Counter nanoseconds divided by 1e6 give milliseconds; for example, 1'234'567 prints as
        // 1.235.
        line += fmt::format(" {}_ms={:.3f}", phase_names[index], static_cast<double>(values[index]) / 1e6);
    }
    return line;
}

void report_fit_profile(std::string_view label, std::chrono::nanoseconds elapsed) {
    if (!fit_profiling_enabled()) return;
    const std::string line = format_fit_profile(label, elapsed, fit_profile_counters()) + "\n";
    // Failure to write the diagnostic line is ignored: no result depends on it.
    std::fwrite(line.data(), 1, line.size(), stderr);
    // Flushes so the line appears even if the process ends without flushing stderr.
    std::fflush(stderr);
}

}  // namespace ferrolinde::core
