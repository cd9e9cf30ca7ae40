#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// Fit profiling: while the environment variable FERROLINDE_PROFILE_FIT exists (any value), timed
// phases add their elapsed monotonic nanoseconds to 18 process-wide atomic counters, and the
// regressor fit writes one report line to stderr at its end. The variable is looked up on every
// phase (never cached), so setting or clearing it takes effect at the next phase.
namespace ferrolinde::core {

enum class ProfilePhase : std::size_t {
    Context = 0,
    Residual,
    TreeFit,
    Histogram,
    Materialize,
    Leaf,
    PredUpdate,
    HistAccumulate,
    HistScore,
    ParentSse,
    HistPrepare,
    MaterializePartition,
    MaterializeChildHist,
    Axis,
    Diagonal,
    Gaussian,
    Periodic,
    SparseSet,
};

inline constexpr std::size_t fit_profile_phase_count = 18;

// "context", "residual", ..., "sparse_set".
std::string_view profile_phase_name(ProfilePhase phase);

// True when FERROLINDE_PROFILE_FIT exists in the environment.
bool fit_profiling_enabled();

// Adds nanoseconds to a phase counter (atomic, sequentially consistent).
void add_profile_nanoseconds(ProfilePhase phase, std::uint64_t nanoseconds);

// Current counter values, in phase order.
std::array<std::uint64_t, fit_profile_phase_count> fit_profile_counters();

// Sets all counters to zero (plain stores, one after another) when profiling is on; the
// regressor fit calls it at its start.
void reset_fit_profile();

// Writes "ferrolinde_fit_profile label={} total_ms={:.3}" and " {phase}_ms={:.3}" for the 18
// counters, then a line feed, when profiling is on. Does not reset the counters.
void report_fit_profile(std::string_view label, std::chrono::nanoseconds elapsed);

// The report line (without the line feed) for given counters; what report_fit_profile writes.
std::string format_fit_profile(std::string_view label, std::chrono::nanoseconds elapsed,
                               const std::array<std::uint64_t, fit_profile_phase_count>& counters);

// Runs `work` and returns its result; when profiling is on (at the start and again at the end)
// its elapsed time is added to the phase's counter.
template <class Work>
decltype(auto) profile_phase(ProfilePhase phase, Work&& work) {
    if (!fit_profiling_enabled()) return std::forward<Work>(work)();
    const auto start = std::chrono::steady_clock::now();
    struct Finish {
        ProfilePhase phase;
        std::chrono::steady_clock::time_point start;
        ~Finish() {
            const auto elapsed = std::chrono::steady_clock::now() - start;
            if (fit_profiling_enabled()) {
                add_profile_nanoseconds(
                    phase, static_cast<std::uint64_t>(
                               std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
            }
        }
    } finish{phase, start};
    return std::forward<Work>(work)();
}

}  // namespace ferrolinde::core
