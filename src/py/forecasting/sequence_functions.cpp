// The sequence tools: blending candidate sequences, validating a sequence frame, the state-space
// filters, reference-path decoding, group error summaries and the grouped out-of-fold rows. Each
// reads its JSON arguments with the lock held (a reader failure is a ValueError behind the
// argument's own prefix), runs its operation with the lock released and writes its result as
// compact JSON.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/sequence/blend.hpp"
#include "core/forecasting/sequence/group_oof.hpp"
#include "core/forecasting/sequence/reference_path.hpp"
#include "core/forecasting/sequence/state_space.hpp"
#include "core/forecasting/sequence/validation.hpp"
#include "json/error.hpp"
#include "codec/sequence_json.hpp"
#include "codec/sequence_validation_json.hpp"
#include "py/forecasting/selection_family.hpp"
#include "py/kit/call.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/gil.hpp"
#include "py/kit/options.hpp"

namespace ferrolinde::py::forecasting {

namespace {

using kit::Call;
using kit::Owned;

// Runs a reader; its failure becomes ValueError "{prefix}{reader message with position}".
template <class Read>
auto read_argument(std::string_view prefix, Read&& read) {
    // Only json::JsonError is rewritten; any other exception, such as a core error, passes through
    // unchanged. Example: prefix "invalid blend weights: " and reader message "m" give ValueError
    // "invalid blend weights: m".
    try {
        return read();
    } catch (const json::JsonError& error) {
        throw kit::PyException(PyExc_ValueError, fmt::format("{}{}", prefix, error.what()));
    }
}

// Fixed takes the caller's weights; the other two modes derive weights from the candidates and the
// actuals.
enum class BlendMode { Fixed, ValidationDerived, ConstrainedNonnegative };

// Trimmed and lower-cased; a '-' stays a '-'.
BlendMode parse_blend_mode(std::string_view text) {
    // Example: "  Fixed " becomes "fixed", while "validation-derived" keeps its dash, matches no
    // alias and is refused.
    const std::string mode = kit::trim_lower_option_name(text);
    if (mode == "fixed") return BlendMode::Fixed;
    if (mode == "validation" || mode == "validation_derived") return BlendMode::ValidationDerived;
    if (mode == "constrained" || mode == "nonnegative" || mode == "constrained_nonnegative_linear_blend") {
        return BlendMode::ConstrainedNonnegative;
    }
    // The message quotes the normalised text, not the caller's original spelling.
    kit::throw_value_error("unknown sequence blend mode " + mode);
}

// Candidates are parsed before the mode, so a malformed candidates_json is reported ahead of an
// unknown mode or a missing weights_json or actuals_json.
Owned sequence_blend_value(Call& call) {
    const auto candidates_text = call.get("candidates_json", kit::to_str);
    const auto weights_text = call.get("weights_json", kit::to_optional_str);
    const auto actuals_text = call.get("actuals_json", kit::to_optional_str);
    const auto mode_text = call.get("mode", kit::to_str);
    const auto candidates = read_argument("invalid sequence candidates: ",
                                          [&] { return codec::read_sequence_candidates(candidates_text); });
    const BlendMode mode = parse_blend_mode(mode_text);
    core::BlendWeights weights;
    // Fixed mode never reads actuals_json, and the two derived modes never read weights_json, even
    // when it is given.
    if (mode == BlendMode::Fixed) {
        if (!weights_text) kit::throw_value_error("fixed sequence blending requires weights_json");
        const auto given = read_argument("invalid blend weights: ", [&] { return codec::read_blend_weights(*weights_text); });
        // Fixed weights are built with the lock still held; only the derived modes release it to
        // compute weights.
        weights = core::fixed_blend_weights(given);
    } else {
        if (!actuals_text) kit::throw_value_error("validation-derived sequence blending requires actuals_json");
        const auto actuals =
            read_argument("invalid sequence actuals: ", [&] { return codec::read_sequence_predictions(*actuals_text); });
        // Both derived modes fit against the same candidates and actuals; the mode captured by
        // reference picks the fitting routine inside the section.
        weights = kit::without_gil([&] {
            return mode == BlendMode::ValidationDerived ? core::validation_derived_blend_weights(candidates, actuals)
                                                        : core::constrained_nonnegative_blend_weights(candidates, actuals);
        });
    }
    // Blending runs in a second lock-free section; the JSON reports both the blended result and
    // the weights that produced it.
    const auto blended = kit::without_gil([&] { return core::apply_sequence_blend(weights, candidates); });
    return kit::to_py(codec::sequence_blend_result_json(blended, weights));
}

Owned sequence_validate_value(Call& call) {
    const auto frame_text = call.get("frame_json", kit::to_str);
    const auto frame = read_argument("invalid sequence frame: ", [&] { return codec::read_sequence_frame(frame_text); });
    // The frame-level check runs first, so a frame it refuses yields no per-series rows; otherwise
    // each series is checked in frame order and gives one row.
    const codec::SequenceValidationReport report = kit::without_gil([&] {
        core::validate_sequence_frame(frame);
        codec::SequenceValidationReport summary;
        summary.series.reserve(frame.series.size());
        for (const core::SequenceSeries& series : frame.series) {
            // The count returned by the series check is stored with the series' prediction row ids
            // and its id, in that field order.
            const std::size_t known = core::validate_sequence_series(series);
            summary.series.push_back(codec::SequenceValidationRow{known, core::sequence_prediction_row_ids(series),
                                                                  series.series_id});
        }
        return summary;
    });
    return kit::to_py(codec::sequence_validation_json(report));
}

// The series and reference arguments every state-space and reference-path function reads first.
struct SeriesAndReference {
    core::SequenceSeries series;
    core::ReferenceSignal reference;
};

// The series is read before the reference, so when both texts are malformed only the series error
// is reported.
SeriesAndReference read_series_and_reference(const std::string& series_text, const std::string& reference_text) {
    SeriesAndReference inputs;
    inputs.series = read_argument("invalid sequence series: ", [&] { return codec::read_sequence_series(series_text); });
    inputs.reference =
        read_argument("invalid reference signal: ", [&] { return codec::read_reference_signal(reference_text); });
    return inputs;
}

// Expects a method already trimmed and lower-cased; each method has a short and a long alias, e.g.
// "rts" and "rts_smoother" select the same smoother.
core::StateSpacePathResult run_state_space_method(const std::string& method, const SeriesAndReference& inputs,
                                                  const core::SequenceStateSpaceConfig& config) {
    if (method == "ekf" || method == "forward_ekf") {
        return core::state_space_forward_ekf(inputs.series, inputs.reference, config);
    }
    if (method == "rts" || method == "rts_smoother") {
        return core::state_space_rts_smoother(inputs.series, inputs.reference, config);
    }
    if (method == "ukf" || method == "ukf_reference") {
        return core::state_space_ukf_reference(inputs.series, inputs.reference, config);
    }
    if (method == "continuation" || method == "missing_target_continuation") {
        // Continuation produces only a path, so 0.0 fills the second field of
        // StateSpacePathResult.
        return core::StateSpacePathResult{core::state_space_continuation(inputs.series, inputs.reference, config), 0.0};
    }
    // An unknown method raises through core::throw_invalid_input inside the lock-free section,
    // only after the series, reference and config have all been parsed.
    core::throw_invalid_input("unknown sequence state-space method " + method);
}

Owned sequence_state_space_value(Call& call) {
    const auto series_text = call.get("series_json", kit::to_str);
    const auto reference_text = call.get("reference_json", kit::to_str);
    const auto config_text = call.get("config_json", kit::to_optional_str);
    const auto method_text = call.get("method", kit::to_str);
    const SeriesAndReference inputs = read_series_and_reference(series_text, reference_text);
    // Without config_json the default-constructed config is used unchanged.
    core::SequenceStateSpaceConfig config;
    if (config_text) {
        config = read_argument("invalid state-space config: ", [&] { return codec::read_state_space_config(*config_text); });
    }
    // Example: method " EKF" normalises to "ekf" and selects the forward EKF.
    const std::string method = kit::trim_lower_option_name(method_text);
    const auto result = kit::without_gil([&] { return run_state_space_method(method, inputs, config); });
    return kit::to_py(codec::state_space_path_json(result));
}

// The optional configuration of the reference-path functions: the defaults when absent.
core::ReferencePathConfig reference_path_config_from_json(const std::optional<std::string>& text) {
    if (!text) return core::ReferencePathConfig{};
    return read_argument("invalid reference path config: ", [&] { return codec::read_reference_path_config(*text); });
}

// One body serves both decoders; each instantiation is registered as its own module function, so
// both share argument names and config defaults.
template <core::ReferencePathResult (*Decode)(const core::SequenceSeries&, const core::ReferenceSignal&,
                                              const core::ReferencePathConfig&)>
Owned reference_path_value(Call& call) {
    const auto series_text = call.get("series_json", kit::to_str);
    const auto reference_text = call.get("reference_json", kit::to_str);
    const auto config_text = call.get("config_json", kit::to_optional_str);
    const SeriesAndReference inputs = read_series_and_reference(series_text, reference_text);
    const core::ReferencePathConfig config = reference_path_config_from_json(config_text);
    const auto result = kit::without_gil([&] { return Decode(inputs.series, inputs.reference, config); });
    return kit::to_py(codec::reference_path_json(result));
}

Owned sequence_group_error_summary_value(Call& call) {
    const auto text = call.get("rows_json", kit::to_str);
    const auto rows = read_argument("invalid group prediction rows: ", [&] { return codec::read_group_predictions(text); });
    // The rows are summarised without the lock; JSON errors in rows_json surface earlier, with
    // their own prefix.
    const auto summary = kit::without_gil([&] { return core::sequence_group_errors(rows); });
    return kit::to_py(codec::group_errors_json(summary));
}

Owned sequence_validate_oof_meta_training_value(Call& call) {
    const auto text = call.get("rows_json", kit::to_str);
    const auto rows = read_argument("invalid OOF rows: ", [&] { return codec::read_oof_candidate_rows(text); });
    // Validation either returns or throws out of the section; nothing is computed for the caller,
    // so success returns None.
    kit::without_gil([&] { core::validate_oof_meta_training_rows(rows); });
    return Owned::none();
}

Owned sequence_generate_group_oof_candidate_rows_value(Call& call) {
    const auto text = call.get("fold_json", kit::to_str);
    const auto fold = read_argument("invalid OOF fold: ", [&] { return codec::read_oof_fold(text); });
    // Candidate rows for the single given fold are generated without the lock and written back as
    // JSON.
    const auto rows = kit::without_gil([&] { return core::generate_group_oof_candidate_rows(fold); });
    return kit::to_py(codec::oof_candidate_rows_json(rows));
}

}  // namespace

void register_sequence_functions(kit::ModuleBuilder& module) {
    module.function<sequence_validate_value>("sequence_validate_value", "frame_json");
    // method defaults to "ekf", so a call without method runs the forward EKF.
    module.function<sequence_state_space_value>("sequence_state_space_value",
                                                "series_json, reference_json, config_json=None, method=\"ekf\"");
    module.function<reference_path_value<core::reference_path_viterbi>>("sequence_reference_path_viterbi_value",
                                                                         "series_json, reference_json, config_json=None");
    module.function<reference_path_value<core::reference_path_posterior_mean>>(
        "sequence_reference_path_posterior_mean_value", "series_json, reference_json, config_json=None");
    // mode defaults to "fixed", so a call that gives only candidates_json is refused for lack of
    // weights_json.
    module.function<sequence_blend_value>("sequence_blend_value",
                                          "candidates_json, weights_json=None, actuals_json=None, mode=\"fixed\"");
    module.function<sequence_validate_oof_meta_training_value>("sequence_validate_oof_meta_training_value", "rows_json");
    module.function<sequence_generate_group_oof_candidate_rows_value>("sequence_generate_group_oof_candidate_rows_value",
                                                                      "fold_json");
    module.function<sequence_group_error_summary_value>("sequence_group_error_summary_value", "rows_json");
}

}  // namespace ferrolinde::py::forecasting
