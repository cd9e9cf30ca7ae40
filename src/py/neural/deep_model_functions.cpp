// The deep model functions: fit a response-curve, event-outcome, service-residual, temporal-entity
// or directional-pair model from JSON rows and return its artifact as compact JSON, or score rows
// with an artifact. Each call parses its JSON arguments with the interpreter lock held (a reading
// error is ValueError with its line and column), runs the model without the lock, and writes the
// result compactly; which writes also run without the lock is fixed per function.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/interrupt.hpp"
#include "json/json.hpp"
#include "neural/artifact/deep_artifact_json.hpp"
#include "neural/artifact/deep_rows_json.hpp"
#include "neural/deep/directional_pair_fit.hpp"
#include "neural/deep/directional_pair_predict.hpp"
#include "neural/deep/event_outcome.hpp"
#include "neural/deep/response_curve.hpp"
#include "neural/deep/service_residual.hpp"
#include "neural/deep/temporal_entity.hpp"
#include "py/families.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/gil.hpp"

namespace ferrolinde::py {

namespace {

using kit::Call;
using kit::Owned;
using Matrix = std::vector<std::vector<double>>;

// A plain wrapper so every parse site reads the same way.
template <class T>
T read_json(const std::string& text) {
    return json::from_text<T>(text);
}

// Compact JSON in a buffer that starts with room for 128 bytes.
template <class T>
std::string write_json(const T& value) {
    // The reserve only spares early reallocations for small results; append_text writes the
    // compact form.
    std::string out;
    out.reserve(128);
    json::append_text(out, value);
    return out;
}

// The view points into the optional's own string. The callers' optionals are locals that outlive
// the lock-free lambdas using these views.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (text) return std::string_view(*text);
    return std::nullopt;
}

// The fit and its JSON write both run inside without_gil, so only creating the Python result needs
// the lock.
Owned deep_response_curve_fit_value(Call& call) {
    const auto rows_json = call.get("rows_json", kit::to_str);
    const auto response_type = call.get("response_type", kit::to_str);
    const auto monotone = call.get("monotone", kit::to_optional_str);
    const auto backend = call.get("backend", kit::to_optional_str);
    // A malformed rows text is reported here, before the lock is released.
    const auto rows = read_json<std::vector<neural::DeepResponseRow>>(rows_json);
    return kit::to_py(kit::without_gil([&] {
        return write_json(neural::deep_response_curve_fit(rows, response_type, view(monotone), view(backend)));
    }));
}

// The artifact is parsed before the rows, so a bad artifact is reported even when the rows are
// also bad.
Owned deep_response_curve_predict_value(Call& call) {
    const auto artifact_json = call.get("artifact_json", kit::to_str);
    const auto rows_json = call.get("rows_json", kit::to_str);
    const auto artifact = read_json<neural::DeepResponseArtifact>(artifact_json);
    const auto rows = read_json<std::vector<neural::DeepResponseRow>>(rows_json);
    // Both the prediction and its JSON write run without the lock.
    return kit::to_py(
        kit::without_gil([&] { return write_json(neural::deep_response_curve_predict(artifact, rows)); }));
}

// labels is converted directly from the Python argument as a list of floats, not read from JSON.
Owned deep_event_outcome_fit_value(Call& call) {
    const auto features_json = call.get("features_json", kit::to_str);
    const auto labels = call.get("labels", kit::to_f64_list);
    const auto backend = call.get("backend", kit::to_optional_str);
    const auto features = read_json<Matrix>(features_json);
    return kit::to_py(kit::without_gil(
        [&] { return write_json(neural::deep_event_outcome_fit(features, labels, view(backend))); }));
}

Owned deep_event_outcome_predict_value(Call& call) {
    const auto artifact_json = call.get("artifact_json", kit::to_str);
    const auto features_json = call.get("features_json", kit::to_str);
    const auto artifact = read_json<neural::DeepEventArtifact>(artifact_json);
    const auto features = read_json<Matrix>(features_json);
    return kit::to_py(
        kit::without_gil([&] { return write_json(neural::deep_event_outcome_predict(artifact, features)); }));
}

// Here only the fit runs without the lock; write_json runs after without_gil returns.
Owned deep_temporal_entity_fit_value(Call& call) {
    const auto y_json = call.get("y_json", kit::to_str);
    const auto lookback = call.get("lookback", kit::to_u64);
    const auto horizon = call.get("horizon", kit::to_u64);
    const auto backend = call.get("backend", kit::to_optional_str);
    const auto panel = read_json<Matrix>(y_json);
    const auto artifact =
        kit::without_gil([&] { return neural::deep_temporal_entity_fit(panel, lookback, horizon, view(backend)); });
    return kit::to_py(write_json(artifact));
}

// As with the fit, only the prediction runs without the lock, and the forecast is written to JSON
// afterwards.
Owned deep_temporal_entity_predict_value(Call& call) {
    const auto artifact_json = call.get("artifact_json", kit::to_str);
    const auto horizon = call.get("horizon", kit::to_u64);
    const auto artifact = read_json<neural::DeepTemporalEntityArtifact>(artifact_json);
    const auto forecast = kit::without_gil([&] { return neural::deep_temporal_entity_predict(artifact, horizon); });
    return kit::to_py(write_json(forecast));
}

// Both the fit and its JSON write run without the lock.
Owned deep_service_residual_fit_value(Call& call) {
    const auto rows_json = call.get("rows_json", kit::to_str);
    const auto backend = call.get("backend", kit::to_optional_str);
    const auto rows = read_json<std::vector<neural::DeepServiceResidualRow>>(rows_json);
    return kit::to_py(
        kit::without_gil([&] { return write_json(neural::deep_service_residual_fit(rows, view(backend))); }));
}

Owned deep_service_residual_predict_value(Call& call) {
    const auto artifact_json = call.get("artifact_json", kit::to_str);
    const auto rows_json = call.get("rows_json", kit::to_str);
    const auto artifact = read_json<neural::DeepServiceResidualArtifact>(artifact_json);
    const auto rows = read_json<std::vector<neural::DeepServiceResidualRow>>(rows_json);
    return kit::to_py(
        kit::without_gil([&] { return write_json(neural::deep_service_residual_predict(artifact, rows)); }));
}

// options_json may be None, in which case a default-constructed DirectionalPairFitOptions is used.
Owned deep_directional_pair_fit_value(Call& call) {
    const auto rows_json = call.get("rows_json", kit::to_str);
    const auto options_json = call.get("options_json", kit::to_optional_str);
    const auto backend = call.get("backend", kit::to_optional_str);
    const auto rows = read_json<std::vector<neural::DeepDirectionalPairRow>>(rows_json);
    // Otherwise the options text is parsed before the lock is released, like the rows.
    const auto options =
        options_json ? read_json<neural::DirectionalPairFitOptions>(*options_json) : neural::DirectionalPairFitOptions{};
    const auto artifact =
        kit::without_gil([&] { return neural::deep_directional_pair_fit(rows, options, view(backend)); });
    return kit::to_py(write_json(artifact));
}

// The scores go back through to_py as a vector of doubles, not as JSON text.
Owned deep_directional_pair_predict_artifact_value(Call& call) {
    const auto artifact_json = call.get("artifact_json", kit::to_str);
    const auto rows_json = call.get("rows_json", kit::to_str);
    const auto artifact = read_json<neural::DeepDirectionalPairArtifact>(artifact_json);
    const auto rows = read_json<std::vector<neural::DeepDirectionalPairRow>>(rows_json);
    const auto scores =
        kit::without_gil([&] { return neural::deep_directional_pair_predict_artifact(artifact, rows); });
    return kit::to_py(scores);
}

// Fits and scores with the interpreter lock held throughout. The fit's loops still check for
// Ctrl-C: the scope's poll runs the signal handlers on this thread, which holds the lock already.
Owned deep_directional_pair_predict_value(Call& call) {
    const auto rows_json = call.get("rows_json", kit::to_str);
    // Parsing happens before the interrupt scope is opened.
    const auto rows = read_json<std::vector<neural::DeepDirectionalPairRow>>(rows_json);
    std::vector<double> scores;
    {
        // The braces end the scope right after the prediction, so it has closed before
        // raise_pending_signal runs.
        const base::InterruptScope interrupts(&kit::poll_signals);
        scores = neural::deep_directional_pair_predict(rows);
    }
    // Runs with the lock still held, after the scope has closed.
    kit::raise_pending_signal();
    return kit::to_py(scores);
}

}  // namespace

// Parameter texts follow the rule that required names come before defaulted ones.
// deep_directional_pair_predict_value takes only rows_json.
void register_deep_models(kit::ModuleBuilder& module) {
    module.function<deep_response_curve_fit_value>("deep_response_curve_fit_value",
                                                   "rows_json, response_type, monotone=None, backend=None");
    module.function<deep_response_curve_predict_value>("deep_response_curve_predict_value", "artifact_json, rows_json");
    module.function<deep_event_outcome_fit_value>("deep_event_outcome_fit_value", "features_json, labels, backend=None");
    module.function<deep_event_outcome_predict_value>("deep_event_outcome_predict_value",
                                                      "artifact_json, features_json");
    module.function<deep_temporal_entity_fit_value>("deep_temporal_entity_fit_value",
                                                    "y_json, lookback, horizon, backend=None");
    module.function<deep_temporal_entity_predict_value>("deep_temporal_entity_predict_value", "artifact_json, horizon");
    module.function<deep_service_residual_fit_value>("deep_service_residual_fit_value", "rows_json, backend=None");
    module.function<deep_service_residual_predict_value>("deep_service_residual_predict_value",
                                                         "artifact_json, rows_json");
    module.function<deep_directional_pair_fit_value>("deep_directional_pair_fit_value",
                                                     "rows_json, options_json=None, backend=None");
    module.function<deep_directional_pair_predict_artifact_value>("deep_directional_pair_predict_artifact_value",
                                                                  "artifact_json, rows_json");
    module.function<deep_directional_pair_predict_value>("deep_directional_pair_predict_value", "rows_json");
}

}  // namespace ferrolinde::py
