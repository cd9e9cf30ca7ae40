// MarketPanelFrame and MarketStructureForecaster. The frame converts its arguments in parameter
// order, then the coordinate rows, then the two expert JSON texts, and is validated as it is built,
// all with the interpreter lock held. The forecaster's fit and its forecast, rollup, nowcast and
// explorer views run without the lock; the result rows are written as compact JSON with it.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "geo_core/lane_coordinates.hpp"
#include "geo_st/market/market_forecaster.hpp"
#include "geo_st/market/market_json.hpp"
#include "geo_st/market/market_panel_frame.hpp"
#include "json/json.hpp"
#include "py/graph_st/family.hpp"
#include "py/graph_st/forecaster_methods.hpp"
#include "py/kit/call.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/gil.hpp"
#include "py/kit/native.hpp"

namespace ferrolinde::py::graph_st {

namespace {

using geo_st::MarketPanelFrame;
using geo_st::MarketStructureForecaster;
using kit::Call;
using kit::Owned;

// An expert list read from its JSON text; a text that is not an array of valid records raises
// ValueError "{context}" around the reader's message.
template <class Record>
std::vector<Record> expert_records(const std::string& text, std::string_view context) {
    // Only a json::JsonError becomes ValueError; exceptions of any other type pass through
    // unchanged.
    try {
        return json::from_text<std::vector<Record>>(text);
    } catch (const json::JsonError& error) {
        // context is a format string with one placeholder, passed through fmt::runtime because it
        // is not a compile-time string: "invalid expert priors JSON: {}" with reader message m
        // gives "invalid expert priors JSON: m".
        kit::throw_value_error(fmt::format(fmt::runtime(context), error.what()));
    }
}

// Arguments are converted in the order listed, so the first bad one is the one reported; the
// coordinates and the two JSON texts are held raw and become frame fields only after every
// conversion has succeeded.
MarketPanelFrame make_frame(Call& call) {
    MarketPanelFrame frame;
    frame.lane_ids = call.get("lane_ids", kit::to_str_list);
    frame.timestamps = call.get("timestamps", kit::list_of(kit::to_i64));
    frame.target_names = call.get("target_names", kit::to_str_list);
    frame.primary = call.get("primary", kit::to_f64_rows);
    frame.secondary = call.get("secondary", kit::to_f64_rows);
    frame.origin_ids = call.get("origin_ids", kit::to_str_list);
    frame.destination_ids = call.get("destination_ids", kit::to_str_list);
    const auto coordinates = call.get("coordinates", kit::to_f64_rows);
    frame.calendar = call.get("calendar", kit::to_f64_rows);
    // None keeps the optional empty, and a default is filled in below.
    auto hierarchy_groups = call.get("hierarchy_groups", kit::optional(kit::list_of(kit::to_str_list)));
    // mix stays optional in the frame itself, so None leaves it empty.
    frame.mix = call.get("mix", kit::optional(kit::list_of(kit::to_f64_rows)));
    const std::string priors = call.get("expert_priors_json", kit::to_str);
    const std::string labels = call.get("expert_labels_json", kit::to_str);
    frame.horizon = call.get("horizon", kit::to_u64);
    frame.frequency = call.get("frequency", kit::to_str);

    // The coordinate rows are reshaped by market_coordinate_rows, and the default hierarchy below
    // is sized from its result.
    frame.coordinates = geo_core::market_coordinate_rows(coordinates);
    frame.expert_priors = expert_records<geo_st::ExpertRelationshipPrior>(priors, "invalid expert priors JSON: {}");
    frame.expert_labels = expert_records<geo_st::ExpertEventLabel>(labels, "invalid expert labels JSON: {}");
    // With no groups given, each coordinate row gets an empty group list: 3 coordinate rows give
    // three empty lists.
    frame.hierarchy_groups = hierarchy_groups ? std::move(*hierarchy_groups)
                                              : std::vector<std::vector<std::string>>(frame.coordinates.size());
    // create receives the assembled frame and does the validation, with the lock held.
    return MarketPanelFrame::create(std::move(frame));
}

// The getters copy the stored list into a new Python list on each access.
Owned frame_lane_ids(const MarketPanelFrame& frame) { return kit::to_py(frame.lane_ids); }

Owned frame_target_names(const MarketPanelFrame& frame) { return kit::to_py(frame.target_names); }

// Reads the configuration in this order; quantile_levels is the only argument whose None keeps the
// config's default.
MarketStructureForecaster make_forecaster(Call& call) {
    geo_st::MarketStructureConfig config;
    config.top_k = call.get("top_k", kit::to_u64);
    config.neural_hidden_dim = call.get("neural_hidden_dim", kit::to_u64);
    config.neural_epochs = call.get("neural_epochs", kit::to_u64);
    config.head_epochs = call.get("head_epochs", kit::to_u64);
    config.head_learning_rate = call.get("head_learning_rate", kit::to_f64);
    config.huber_delta = call.get("huber_delta", kit::to_f64);
    // A given list replaces the default levels as a whole; None leaves them as
    // MarketStructureConfig sets them.
    if (auto levels = call.get("quantile_levels", kit::optional(kit::to_f64_list))) {
        config.quantile_levels = std::move(*levels);
    }
    config.graph_strength = call.get("graph_strength", kit::to_f64);
    config.local_strength = call.get("local_strength", kit::to_f64);
    config.correlation_floor = call.get("correlation_floor", kit::to_f64);
    config.shift_zscore = call.get("shift_zscore", kit::to_f64);
    config.calibrate_intervals = call.get("calibrate_intervals", kit::to_bool);
    config.backend = call.get("backend", kit::to_str);
    return MarketStructureForecaster::create(std::move(config));
}

Owned fit(MarketStructureForecaster& model, Call& call) {
    // The frame handle is taken with the lock held and is dereferenced for trained, which reads
    // the frame without the lock.
    const auto frame = call.get("frame", kit::shared<MarketPanelFrame>);
    // Installed after the section, so that a call stopped by Ctrl-C leaves the object as it was.
    MarketStructureForecaster fitted = kit::without_gil([&] { return model.trained(*frame); });
    model = std::move(fitted);
    return Owned::none();
}

// The horizon and the future calendar of the forecast-based views.
struct ForecastRequest {
    // Number of forecast steps requested, converted with to_u64.
    std::uint64_t horizon;
    // Empty when future_calendar is None.
    std::optional<geo_st::Rows> calendar;

    // Gives the pointer form the forecaster takes: null when there is no calendar, otherwise the
    // address of the held rows, valid only while this request lives.
    const geo_st::Rows* calendar_rows() const { return calendar ? &*calendar : nullptr; }
};

// Both arguments are converted with the lock held, before any lock-free section.
ForecastRequest forecast_request(Call& call) {
    ForecastRequest request;
    request.horizon = call.get("horizon", kit::to_u64);
    request.calendar = call.get("future_calendar", kit::optional(kit::to_f64_rows));
    return request;
}

Owned predict_json(const MarketStructureForecaster& model, Call& call) {
    const ForecastRequest request = forecast_request(call);
    // The request lives on this frame through the section, so the calendar pointer stays valid
    // while predict runs.
    const auto rows = kit::without_gil([&] { return model.predict(request.horizon, request.calendar_rows()); });
    // to_text runs after the section, with the lock back, and its compact JSON text is returned as
    // a str.
    return kit::to_py(json::to_text(rows));
}

Owned weekly_rollups_json(const MarketStructureForecaster& model, Call& call) {
    const ForecastRequest request = forecast_request(call);
    // Same flow as predict_json, for the weekly rollups of the forecast.
    const auto rows = kit::without_gil([&] { return model.weekly_rollups(request.horizon, request.calendar_rows()); });
    return kit::to_py(json::to_text(rows));
}

// Takes no arguments; only nowcast runs without the lock, and its rows are written as text
// afterwards.
Owned nowcast_json(const MarketStructureForecaster& model) {
    const auto rows = kit::without_gil([&] { return model.nowcast(); });
    return kit::to_py(json::to_text(rows));
}

Owned relationships_json(const MarketStructureForecaster& model) {
    // Runs entirely with the lock held: the relationship list is read and serialized without ever
    // releasing it.
    return kit::to_py(json::to_text(model.relationship_list()));
}

Owned explorer_json(const MarketStructureForecaster& model, Call& call) {
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    // The explorer document is built as a json::Value without the lock and written as text only
    // after the lock returns.
    const json::Value document = kit::without_gil([&] { return model.explorer(horizon); });
    return kit::to_py(json::to_text(document));
}

Owned save(const MarketStructureForecaster& model, Call& call) {
    // Uses kit::to_path for the path argument; the file is written with the lock held.
    const std::string path = call.get("path", kit::to_path);
    model.save_file(path);
    return Owned::none();
}

// Class method: the file is read with the lock held and the loaded model is wrapped in a new
// object.
Owned load(Call& call) {
    const std::string path = call.get("path", kit::to_path);
    return kit::wrap(MarketStructureForecaster::load_file(path));
}

}  // namespace

// The frame class exposes only its constructor and two read-only properties; the forecaster adds
// fitting, the views, files and JSON conversion, taking backend, to_json and from_json from the
// generic templates in forecaster_methods.hpp.
void register_market_classes(kit::ModuleBuilder& module) {
    module.add_class(kit::ClassBuilder<MarketPanelFrame>("MarketPanelFrame")
                         .constructor<make_frame>()
                         .getter<frame_lane_ids>("lane_ids")
                         .getter<frame_target_names>("target_names"));
    module.add_class(kit::ClassBuilder<MarketStructureForecaster>("MarketStructureForecaster")
                         .constructor<make_forecaster>()
                         .method<fit>("fit", "frame")
                         .method<model_backend<MarketStructureForecaster>>("backend")
                         .method<predict_json>("predict_json", "horizon, future_calendar")
                         .method<weekly_rollups_json>("weekly_rollups_json", "horizon, future_calendar")
                         .method<nowcast_json>("nowcast_json")
                         .method<relationships_json>("relationships_json")
                         .method<explorer_json>("explorer_json", "horizon")
                         .method<save>("save", "path")
                         .class_method<load>("load", "path")
                         .method<model_to_json<MarketStructureForecaster>>("to_json")
                         .class_method<model_from_json<MarketStructureForecaster>>("from_json", "value"));
}

}  // namespace ferrolinde::py::graph_st

namespace ferrolinde::py {

// Entry point in ferrolinde::py that forwards to the graph_st registration.
void register_market(kit::ModuleBuilder& module) { graph_st::register_market_classes(module); }

}  // namespace ferrolinde::py
