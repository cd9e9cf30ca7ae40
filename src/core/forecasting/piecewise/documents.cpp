/*
 * Builds the four piecewise documents from a fitted forecaster. Each public function first runs
 * its request checks (horizon, quantile levels, fitted model, and a byte guard on series × horizon
 * × records per step). It then renders every series' records on workers through a Sink: RecordText
 * for compact text, RecordValues for the value form. Finally it wraps the per-series results in
 * the envelope, with the table's column names and the document's extra key. Text rendering runs
 * inside serialized, so a failure of the JSON layer surfaces as an invalid-input error that names
 * the document.
 */
#include "core/forecasting/piecewise/documents.hpp"

#include <limits>
#include <map>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/horizon.hpp"
#include "core/forecasting/piecewise/document_records.hpp"
#include "core/forecasting/piecewise/series_predictions.hpp"
#include "core/forecasting/predict_dispatch.hpp"
#include "json/error.hpp"

namespace ferrolinde::core {

namespace {

using namespace piecewise_documents;

// `per_step` records of `record_bytes` each, as the bytes of one series' step; a product that
// overflows is refused by the horizon guard's message.
std::size_t step_bytes(std::size_t record_bytes, std::uint64_t per_step) {
    // Dividing the maximum by per_step tests for overflow without forming the product; a per_step
    // of 0 skips the test and gives 0 bytes. Example on a 64-bit size_t: record_bytes 64 and
    // per_step 2^60 give 64 > 2^64 / 2^60 = 16, so the call throws.
    if (per_step != 0 && record_bytes > std::numeric_limits<std::size_t>::max() / per_step) {
        throw_invalid_input(std::string(kHorizonTooLarge));
    }
    return record_bytes * static_cast<std::size_t>(per_step);
}

// The fitted state of a request for `horizon` future steps: a zero horizon first, then the fitted
// state; then, before any step is worked out, the last step of every series placed on the time
// axis and series × horizon steps of `bytes_per_step` guarded like every forecast's rows.
const FittedPiecewiseLinearSeasonalState& future_request(const PiecewiseLinearSeasonalForecaster& forecaster,
                                                         std::uint64_t horizon, std::size_t bytes_per_step) {
    // The fitted flag is passed in so the shared check can refuse an unfitted model after the
    // horizon; the dereference on the next line relies on that refusal.
    check_predict_request(horizon, forecaster.fitted().has_value());
    const FittedPiecewiseLinearSeasonalState& state = *forecaster.fitted();
    check_piecewise_future_steps(state, horizon, bytes_per_step);
    return state;
}

// History needs no horizon, so only the fitted check applies, with the same not-fitted message.
const FittedPiecewiseLinearSeasonalState& fitted_state(const PiecewiseLinearSeasonalForecaster& forecaster) {
    if (!forecaster.fitted()) throw_invalid_input(std::string(kForecasterNotFitted));
    return *forecaster.fitted();
}

const std::vector<double>& quantile_request(const PiecewiseLinearSeasonalForecaster& forecaster, std::uint64_t horizon,
                                            const std::optional<std::vector<double>>& quantile_levels) {
    // Passing true defers the unfitted check to future_request, which keeps the documented order:
    // horizon, then levels, then fitted model.
    check_predict_request(horizon, true);
    // Given levels replace the configured ones wholesale, in their given order. The returned
    // reference points into either the caller's optional or the forecaster's config, so it is
    // valid only while those live.
    const std::vector<double>& levels = quantile_levels ? *quantile_levels : forecaster.config().quantile_levels;
    check_quantile_levels(levels);
    return levels;
}

// Turns the levels into a JSON array of numbers for the "quantile_levels" member.
json::Value numbers(const std::vector<double>& values) {
    json::Value::Array array(values.begin(), values.end());
    return json::Value(std::move(array));
}

// The writer into memory does not fail; a failure of the JSON layer is still reported under the
// document's own name.
template <class Render>
std::string serialized(std::string_view document, Render&& render) {
    // The render runs inside the try, so any JSON error raised while writing the records or the
    // envelope is rethrown with the document's name.
    try {
        return render();
    } catch (const json::JsonError& error) {
        throw_invalid_input(fmt::format("failed to serialize piecewise linear seasonal {}: {}", document, error.what()));
    }
}

// The rows of the history frame (the training frame when none was kept) grouped by series id,
// groups in id order, rows in frame order.
using HistoryGroups = std::map<std::string_view, std::vector<const ForecastRow*>, std::less<>>;

// Rows are held by pointer into the frame inside the state, so the groups are valid only while the
// state lives. The map keys are views of the rows' ids, and std::less<> allows lookup by
// string_view. Appending with push_back keeps frame order within each group.
HistoryGroups history_groups(const FittedPiecewiseLinearSeasonalState& state) {
    const ForecastFrame& frame = state.history_frame ? *state.history_frame : state.frame;
    HistoryGroups groups;
    for (const ForecastRow& row : frame.rows()) groups[row.series_id].push_back(&row);
    return groups;
}

template <class Sink>
auto render_history(const PiecewiseLinearSeasonalConfig& config, const FittedPiecewiseLinearSeasonalState& state) {
    const HistoryGroups groups = history_groups(state);
    // The map is flattened into a vector of pointers so map_in_item_order can reach groups by
    // index; results come back in index order, which is id order, whatever the thread count.
    std::vector<const HistoryGroups::value_type*> ordered;
    ordered.reserve(groups.size());
    for (const auto& group : groups) ordered.push_back(&group);
    using Rendered = decltype(std::declval<Sink&>().finish());
    return map_in_item_order<Rendered>(ordered.size(), [&](std::size_t index) {
        // Each series gets a fresh sink, so every worker writes only its own text and no writer is
        // shared between tasks.
        Sink sink;
        history_records(config, state, ordered[index]->first, std::span<const ForecastRow* const>(ordered[index]->second),
                        sink);
        return sink.finish();
    });
}

template <class Sink>
auto render_samples(const PiecewiseLinearSeasonalForecaster& forecaster, const FittedPiecewiseLinearSeasonalState& state,
                    std::uint64_t horizon) {
    const PiecewiseLinearSeasonalConfig& config = forecaster.config();
    using Rendered = decltype(std::declval<Sink&>().finish());
    // With no uncertainty samples there are no records, and the empty list gives an empty
    // "records" array; step_bytes has already guarded zero bytes per step.
    if (config.uncertainty_samples == 0) return std::vector<Rendered>{};
    return render_fitted_series<Sink>(state, [&](std::string_view id, const auto& fitted, Sink& sink) {
        sample_records(config, state, id, fitted, horizon, sink);
    });
}

template <class Sink>
auto render_quantiles(const PiecewiseLinearSeasonalForecaster& forecaster, const FittedPiecewiseLinearSeasonalState& state,
                      std::uint64_t horizon, const std::vector<double>& levels) {
    using Rendered = decltype(std::declval<Sink&>().finish());
    // An empty level list likewise yields no records, matching the zero bytes per step that
    // step_bytes guarded for it.
    if (levels.empty()) return std::vector<Rendered>{};
    return render_fitted_series<Sink>(state, [&](std::string_view id, const auto& fitted, Sink& sink) {
        quantile_records(forecaster.config(), state, id, fitted, horizon, levels, sink);
    });
}

template <class Sink>
auto render_components(const PiecewiseLinearSeasonalForecaster& forecaster, const FittedPiecewiseLinearSeasonalState& state,
                       std::uint64_t horizon) {
    // Components have one record per series and step, with no sample or level dimension.
    return render_fitted_series<Sink>(state, [&](std::string_view id, const auto& fitted, Sink& sink) {
        component_records(forecaster.config(), state, id, fitted, horizon, sink);
    });
}

// The envelope places the extra key by byte order against "records": "quantile_levels" sorts
// before it ('q' < 'r'), and "sample_count" sorts after it ('s' > 'r').
constexpr std::string_view kSampleCount = "sample_count";
constexpr std::string_view kQuantileLevels = "quantile_levels";

}  // namespace

std::string piecewise_samples_json(const PiecewiseLinearSeasonalForecaster& forecaster, std::uint64_t horizon) {
    const FittedPiecewiseLinearSeasonalState& state =
        future_request(forecaster, horizon, step_bytes(sizeof(SampleRecord), forecaster.config().uncertainty_samples));
    return serialized("posterior samples", [&] {
        return envelope_text(kSampleTable.column_names(), kSampleCount, json::Value(forecaster.config().uncertainty_samples),
                             render_samples<RecordText>(forecaster, state, horizon));
    });
}

std::string piecewise_quantiles_json(const PiecewiseLinearSeasonalForecaster& forecaster, std::uint64_t horizon,
                                     const std::optional<std::vector<double>>& quantile_levels) {
    // Levels are resolved first, so invalid levels are reported before an unfitted model; their
    // count then sizes the byte guard.
    const std::vector<double>& levels = quantile_request(forecaster, horizon, quantile_levels);
    const FittedPiecewiseLinearSeasonalState& state =
        future_request(forecaster, horizon, step_bytes(sizeof(QuantileRecord), levels.size()));
    return serialized("quantiles", [&] {
        return envelope_text(kQuantileTable.column_names(), kQuantileLevels, numbers(levels),
                             render_quantiles<RecordText>(forecaster, state, horizon, levels));
    });
}

json::Value piecewise_components_value(const PiecewiseLinearSeasonalForecaster& forecaster, std::uint64_t horizon) {
    // An empty extra_key means no extra member; the null value only fills the parameter.
    const FittedPiecewiseLinearSeasonalState& state = future_request(forecaster, horizon, sizeof(ComponentRecord));
    return envelope_value(kComponentTable.column_names(), {}, json::Value(),
                          render_components<RecordValues>(forecaster, state, horizon));
}

std::string piecewise_components_json(const PiecewiseLinearSeasonalForecaster& forecaster, std::uint64_t horizon) {
    // Uses the same table and guard as the value form, so the text and the value describe the same
    // records.
    const FittedPiecewiseLinearSeasonalState& state = future_request(forecaster, horizon, sizeof(ComponentRecord));
    return serialized("components", [&] {
        return envelope_text(kComponentTable.column_names(), {}, json::Value(),
                             render_components<RecordText>(forecaster, state, horizon));
    });
}

std::string piecewise_history_components_json(const PiecewiseLinearSeasonalForecaster& forecaster) {
    // The history needs no horizon and no byte guard: its records map one-to-one onto rows that
    // already exist.
    const FittedPiecewiseLinearSeasonalState& state = fitted_state(forecaster);
    return serialized("history components", [&] {
        return envelope_text(kHistoryTable.column_names(), {}, json::Value(),
                             render_history<RecordText>(forecaster.config(), state));
    });
}

}  // namespace ferrolinde::core
