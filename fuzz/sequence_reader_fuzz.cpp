// Feeds arbitrary bytes to the sequence readers (series, frames, references, candidates, folds,
// group rows, the state-space and reference-path options, actuals and blend weights) and runs
// every sequence tool on what reads. Only the library's errors may come out. Generated out-of-fold rows write to a text that reads back to
// the same rows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "core/forecasting/sequence/blend.hpp"
#include "core/forecasting/sequence/group_oof.hpp"
#include "core/forecasting/sequence/reference_path.hpp"
#include "core/forecasting/sequence/state_space.hpp"
#include "core/forecasting/sequence/validation.hpp"
#include "json/error.hpp"
#include "codec/sequence_json.hpp"
#include "fuzz_support.hpp"

namespace core = ferrolinde::core;
namespace codec = ferrolinde::py::codec;
namespace json = ferrolinde::json;

namespace {

using ferrolinde::harness::require;

// The two error types the readers and sequence tools may raise; every check below runs inside
// this, so one refused input does not keep the later checks from running.
constexpr ferrolinde::harness::Tolerating<core::CoreError, json::JsonError> tolerate_library_errors{};

// A fixed reference with four entries in each list, paired with the input's series so that only
// one side of run_paths comes from the fuzz bytes.
const core::ReferenceSignal kReference{{0.0, 1.0, 2.5, 4.0}, {0.0, 2.0, 1.0, 3.0}};

// Four rows "r0" to "r3" whose second field is the row index; only r0 and r1 get targets (1.0 and
// 2.0), so the tools see both labelled and unlabelled rows.
core::SequenceSeries fixed_series() {
    core::SequenceSeries series{"s", {}};
    for (int row = 0; row < 4; ++row) {
        core::SequenceRow item{"r" + std::to_string(row), static_cast<double>(row), {}, {}, {}, {}};
        if (row < 2) item.target = 1.0 + row;
        series.rows.push_back(item);
    }
    return series;
}

// Runs all six state-space and reference-path tools; each has its own tolerance so a refusal by
// one still lets the others run, and the configs default when the caller has none from the input.
void run_paths(const core::SequenceSeries& series, const core::ReferenceSignal& reference,
               const core::SequenceStateSpaceConfig& state_config = {},
               const core::ReferencePathConfig& path_config = {}) {
    tolerate_library_errors([&] { static_cast<void>(core::state_space_forward_ekf(series, reference, state_config)); });
    tolerate_library_errors([&] { static_cast<void>(core::state_space_rts_smoother(series, reference, state_config)); });
    tolerate_library_errors([&] { static_cast<void>(core::state_space_ukf_reference(series, reference, state_config)); });
    tolerate_library_errors([&] { static_cast<void>(core::state_space_continuation(series, reference, state_config)); });
    tolerate_library_errors([&] { static_cast<void>(core::reference_path_viterbi(series, reference, path_config)); });
    tolerate_library_errors([&] { static_cast<void>(core::reference_path_posterior_mean(series, reference, path_config)); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The series comes from the input and the reference is fixed; the next line swaps which side
    // is read.
    tolerate_library_errors([&] { run_paths(codec::read_sequence_series(text), kReference); });
    tolerate_library_errors([&] { run_paths(fixed_series(), codec::read_reference_signal(text)); });
    tolerate_library_errors([&] { core::validate_sequence_frame(codec::read_sequence_frame(text)); });
    tolerate_library_errors([&] {
        const auto candidates = codec::read_sequence_candidates(text);
        // front() on an empty vector is undefined, so an empty candidate list stops here.
        if (candidates.empty()) return;
        tolerate_library_errors([&] {
            // The first candidate's predictions serve as the actuals; this is nested so a refusal
            // here still lets the blend below run.
            static_cast<void>(core::constrained_nonnegative_blend_weights(candidates, candidates.front().predictions));
        });
        core::BlendWeights weights;
        // Every name gets weight 1.0; candidates sharing a name share one map entry.
        for (const auto& candidate : candidates) weights[candidate.name] = 1.0;
        static_cast<void>(core::apply_sequence_blend(weights, candidates));
    });
    tolerate_library_errors([&] {
        // The generated rows must write to text and read back equal.
        const auto rows = core::generate_group_oof_candidate_rows(codec::read_oof_fold(text));
        require(codec::read_oof_candidate_rows(codec::oof_candidate_rows_json(rows)) == rows);
    });
    tolerate_library_errors([&] { static_cast<void>(core::sequence_group_errors(codec::read_group_predictions(text))); });
    // The options and actuals the same tools read beside their data.
    tolerate_library_errors(
        [&] { run_paths(fixed_series(), kReference, codec::read_state_space_config(text), {}); });
    tolerate_library_errors(
        [&] { run_paths(fixed_series(), kReference, {}, codec::read_reference_path_config(text)); });
    tolerate_library_errors([&] {
        const auto actuals = codec::read_sequence_predictions(text);
        // Two candidates built from the same actuals: "a" matches them exactly, and "b" is shifted
        // up by one, so an actual of 2.0 gives 2.0 for "a" and 3.0 for "b".
        std::vector<core::SequenceCandidate> candidates{{"a", actuals}, {"b", actuals}};
        for (auto& row : candidates[1].predictions) row.value += 1.0;
        tolerate_library_errors(
            [&] { static_cast<void>(core::validation_derived_blend_weights(candidates, actuals)); });
        static_cast<void>(core::constrained_nonnegative_blend_weights(candidates, actuals));
    });
    tolerate_library_errors([&] {
        const auto weights = core::fixed_blend_weights(codec::read_blend_weights(text));
        std::vector<core::SequenceCandidate> candidates;
        // Each weighted name gets two predictions for series "s", rows r0 and r1, with values 1.0
        // and 2.0.
        for (const auto& [name, weight] : weights) candidates.push_back({name, {{"s", "r0", 1.0}, {"s", "r1", 2.0}}});
        static_cast<void>(core::apply_sequence_blend(weights, candidates));
    });
    return 0;
}
