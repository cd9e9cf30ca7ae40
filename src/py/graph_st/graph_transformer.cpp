// PaperGraphTransformerForecaster: the long-short graph transformer. Fits, shard rounds, warm
// starts, forecasts and conformal intervals run with the interpreter lock released and the model
// borrowed (exclusively for the ones that change it); JSON texts, reports, model files and the
// reduction of shard rounds keep the lock.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "geo_core/text.hpp"
#include "geo_st/geo_st_error.hpp"
#include "geo_st/graph_reports.hpp"
#include "geo_st/graph_temporal_frame.hpp"
#include "geo_st/lsttn/forecaster.hpp"
#include "geo_st/lsttn/shard_round.hpp"
#include "geo_st/lsttn/records_json.hpp"
#include "py/families.hpp"
#include "py/graph_st/forecaster_methods.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/gil.hpp"
#include "py/kit/native.hpp"

namespace ferrolinde::py {

namespace {

using geo_st::lsttn::PaperGraphTransformerConfig;
using geo_st::lsttn::PaperGraphTransformerForecaster;
using kit::Call;
using kit::Owned;

// A str, or an object whose os.fspath is a str.
std::string to_path(kit::Borrowed object) {
    // A str is returned as it is; anything else goes through os.fspath, which returns a new
    // reference to a str or bytes, or raises.
    if (PyUnicode_Check(object.get())) return kit::to_str(object);
    PyObject* path = PyOS_FSPath(object.get());
    // A null result means Python already holds the exception, for example TypeError for an object
    // without __fspath__, so it is passed on rather than replaced.
    if (path == nullptr) throw kit::ErrorAlreadySet();
    // Owning the new reference here releases it on every exit, including the throw on the next
    // line.
    const Owned owned = Owned::steal(path);
    // os.fspath may also return bytes; only a str is accepted, so a bytes path fails conversion to
    // "str".
    if (!PyUnicode_Check(owned.get())) kit::throw_cannot_convert(owned.get(), "str");
    return kit::to_str(owned.borrow());
}

// Builds the config from the constructor's keyword arguments, converted one by one in this order,
// so the first argument that fails to convert is the one reported, before the profile name is ever
// checked.
PaperGraphTransformerForecaster make_forecaster(Call& call) {
    PaperGraphTransformerConfig config;
    const std::string profile = call.get("profile", kit::to_str);
    config.lookback = call.get("lookback", kit::to_u64);
    config.hidden_size = call.get("hidden_size", kit::to_u64);
    config.attention_heads = call.get("attention_heads", kit::to_u64);
    config.graph_order = call.get("graph_order", kit::to_u64);
    config.experts = call.get("experts", kit::to_u64);
    config.periodicity = call.get("periodicity", kit::to_u64);
    config.recent_window = call.get("recent_window", kit::to_u64);
    config.epochs = call.get("epochs", kit::to_u64);
    config.learning_rate = call.get("learning_rate", kit::to_f64);
    config.weight_decay = call.get("weight_decay", kit::to_f64);
    config.batch_size = call.get("batch_size", kit::to_u64);
    // None means no backend was named; it becomes nullopt below and the choice is left to
    // resolve_transformer_backend.
    const std::optional<std::string> backend = call.get("backend", kit::to_optional_str);

    // The profile text is checked only after every argument has been converted; an unknown name
    // raises ValueError with the name quoted, and no forecaster is created.
    const auto parsed = geo_st::lsttn::parse_profile_option(profile);
    if (!parsed) kit::throw_value_error(fmt::format("unknown graph transformer profile {}", geo_core::debug_quoted(profile)));
    config.profile = *parsed;
    // The string_view points into backend, which lives until the function returns, so it outlives
    // this call.
    config.backend = geo_st::lsttn::resolve_transformer_backend(
        backend ? std::optional<std::string_view>(*backend) : std::nullopt);
    // create runs with the lock held, as the constructor is not wrapped in a lock-free section.
    return PaperGraphTransformerForecaster::create(std::move(config));
}

// Every call that changes the model trains (or prepares) a new record with the lock released and
// installs it only after the section: a call stopped by Ctrl-C, or whose result meets a pending
// signal, leaves the object as it was (checkpoints written before the signal stay, as those of any
// stopped run do).
void fit_and_install(PaperGraphTransformerForecaster& model, const geo_st::GraphTemporalFrame& frame,
                     geo_st::lsttn::FitOptions options) {
    // The lambda trains from the current model and returns a separate object; model itself is only
    // read during the section.
    PaperGraphTransformerForecaster fitted =
        kit::without_gil([&] { return model.trained_with_options(frame, std::move(options)); });
    // Installed by move once the lock is back; an exception from training skips this line and
    // leaves model unchanged.
    model = std::move(fitted);
}

// fit(frame, checkpoint_path=None): None gives FitOptions with no checkpoint path, while any other
// value must pass to_path.
Owned fit(PaperGraphTransformerForecaster& model, Call& call) {
    // The frame handle is taken with the lock held and is dereferenced for training, which reads
    // the frame without the lock.
    const auto frame = call.get("frame", kit::shared<geo_st::GraphTemporalFrame>);
    auto path = call.get("checkpoint_path", kit::optional(to_path));
    geo_st::lsttn::FitOptions options;
    options.checkpoint_path = std::move(path);
    fit_and_install(model, *frame, std::move(options));
    return Owned::none();
}

// Same flow as fit, except that checkpoint_path is required: None fails in to_path instead of
// meaning no checkpoint, so training is always given a path.
Owned fit_checkpointed(PaperGraphTransformerForecaster& model, Call& call) {
    const auto frame = call.get("frame", kit::shared<geo_st::GraphTemporalFrame>);
    auto path = call.get("checkpoint_path", to_path);
    geo_st::lsttn::FitOptions options;
    options.checkpoint_path = std::move(path);
    fit_and_install(model, *frame, std::move(options));
    return Owned::none();
}

// horizon is converted with the lock held; only model.predict runs without it, and its result is
// converted to Python once the lock returns.
Owned predict(const PaperGraphTransformerForecaster& model, Call& call) {
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    return kit::to_py(kit::without_gil([&] { return model.predict(horizon); }));
}

// Same flow as predict, calling predict_owned.
Owned predict_owned(const PaperGraphTransformerForecaster& model, Call& call) {
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    return kit::to_py(kit::without_gil([&] { return model.predict_owned(horizon); }));
}

// Same flow as predict, calling predict_median.
Owned predict_median(const PaperGraphTransformerForecaster& model, Call& call) {
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    return kit::to_py(kit::without_gil([&] { return model.predict_median(horizon); }));
}

// All four arguments are converted before the lock is released, since the lambda reads only the
// C++ copies; alpha defaults to 0.1 in the registered signature.
Owned predict_conformal_json(const PaperGraphTransformerForecaster& model, Call& call) {
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    // One converter, for a list of matrices of float rows, is built once and reused for both
    // calibration lists.
    const auto matrices = kit::list_of(kit::to_f64_rows);
    const std::vector<geo_st::Rows> actual = call.get("calibration_actual", matrices);
    const std::vector<geo_st::Rows> median = call.get("calibration_median", matrices);
    const double alpha = call.get("alpha", kit::to_f64);
    // Both the interval computation and its JSON text are built inside the section; only the final
    // str is made with the lock held.
    return kit::to_py(kit::without_gil([&] {
        return geo_st::conformal_radii_json(model.predict_conformal(horizon, actual, median, alpha));
    }));
}

Owned historical_fits(const PaperGraphTransformerForecaster& model) {
    // The pair is unpacked after the section and returned as the Python tuple (start, rows).
    auto [start, rows] = kit::without_gil([&] { return model.historical_fits(); });
    return kit::to_py_tuple(start, rows);
}

// The model file is written with the lock held, unlike fitting and forecasting.
Owned save(const PaperGraphTransformerForecaster& model, Call& call) {
    model.save_artifact_file(call.get("path", to_path));
    return Owned::none();
}

// Registered as a class method: the file is read with the lock held and the loaded model is
// wrapped in a new Python object.
Owned load(Call& call) {
    return kit::wrap(PaperGraphTransformerForecaster::load_artifact_file(call.get("path", to_path)));
}

Owned save_local(const PaperGraphTransformerForecaster& model, Call& call) {
    model.save_local_file(call.get("path", to_path));
    return Owned::none();
}

// Both paths are converted before loading; the model is rebuilt from the local file and the shared
// state file together.
Owned load_shard(Call& call) {
    const std::string local_path = call.get("local_path", to_path);
    const std::string shared_state_path = call.get("shared_state_path", to_path);
    return kit::wrap(PaperGraphTransformerForecaster::load_shard_file(local_path, shared_state_path));
}

// The three paths are converted, in this order, before any file is written; writing happens with
// the lock held.
Owned save_shard_pair(const PaperGraphTransformerForecaster& model, Call& call) {
    const std::string local_path = call.get("local_path", to_path);
    const std::string shared_path = call.get("shared_path", to_path);
    const std::string manifest_path = call.get("manifest_path", to_path);
    model.save_shard_pair_files(local_path, shared_path, manifest_path);
    return Owned::none();
}

// Takes the same three paths as save_shard_pair, loads them with the lock held and wraps the
// result in a new object.
Owned load_shard_pair(Call& call) {
    const std::string local_path = call.get("local_path", to_path);
    const std::string shared_path = call.get("shared_path", to_path);
    const std::string manifest_path = call.get("manifest_path", to_path);
    return kit::wrap(PaperGraphTransformerForecaster::load_shard_pair_files(local_path, shared_path, manifest_path));
}

// One shard training round: the request is assembled from the arguments with the lock held, the
// round runs without it, and the trained model is installed only after the round returns.
Owned fit_shard_round(PaperGraphTransformerForecaster& model, Call& call) {
    const auto frame = call.get("frame", kit::shared<geo_st::GraphTemporalFrame>);
    geo_st::lsttn::ShardRoundRequest request;
    request.shared_state_path = call.get("shared_state_path", to_path);
    request.checkpoint_path = call.get("checkpoint_path", to_path);
    request.identity_json = call.get("identity_json", kit::to_str);
    request.objective_weight = call.get("objective_weight", kit::to_f64);
    // phase defaults to "supervised" in the registered signature.
    request.phase = call.get("phase", kit::to_str);
    const std::optional<double> mean = call.get("normalization_mean", kit::optional(kit::to_f64));
    const std::optional<double> scale = call.get("normalization_scale", kit::optional(kit::to_f64));
    // The two normalization values come as a pair or not at all: mean 0.5 with scale None raises
    // ValueError, while both None leaves request.normalization unset.
    if (mean.has_value() != scale.has_value()) {
        kit::throw_value_error("normalization_mean and normalization_scale must be supplied together");
    }
    if (mean) request.normalization = std::pair{*mean, *scale};
    geo_st::lsttn::LsttnShardRoundResult result =
        kit::without_gil([&] { return geo_st::lsttn::lsttn_shard_round(model, *frame, request); });
    // Reached only when the round returns normally, so a failing round leaves model as it was; the
    // round's JSON text is then returned as a str.
    model = std::move(result.model);
    return kit::to_py(result.round_json);
}

// Static method that needs no model: the list of str and expected_base_hash are handed to the
// reduction, which runs with the lock held, and its result is converted to Python.
Owned reduce_shard_rounds(Call& call) {
    const std::vector<std::string> rounds = call.get("rounds", kit::to_str_list);
    const std::uint64_t expected_base_hash = call.get("expected_base_hash", kit::to_u64);
    return kit::to_py(geo_st::lsttn::reduce_lsttn_shard_rounds(rounds, expected_base_hash));
}

Owned prepare_shard_warm_start(PaperGraphTransformerForecaster& model, Call& call) {
    const std::string identity_json = call.get("identity_json", kit::to_str);
    // The copy is made and prepared inside the section, so model is only read there; a throw from
    // prepare_shard_warm_start drops the copy and leaves model untouched.
    PaperGraphTransformerForecaster prepared = kit::without_gil([&] {
        PaperGraphTransformerForecaster copy = model;
        copy.prepare_shard_warm_start(identity_json);
        return copy;
    });
    // Installed after the section, in the same way as fit_and_install.
    model = std::move(prepared);
    return Owned::none();
}

// The report getters run entirely with the lock held: each report is taken from the model, written
// as JSON text and returned as a str.
Owned architecture_json(const PaperGraphTransformerForecaster& model) {
    return kit::to_py(geo_st::architecture_report_json(model.architecture()));
}

Owned parameter_inventory_json(const PaperGraphTransformerForecaster& model) {
    return kit::to_py(geo_st::parameter_inventory_json(model.parameter_inventory()));
}

Owned memory_telemetry_json(const PaperGraphTransformerForecaster& model) {
    return kit::to_py(geo_st::memory_telemetry_json(model.memory_telemetry()));
}

Owned edge_diagnostics_json(const PaperGraphTransformerForecaster& model) {
    return kit::to_py(geo_st::edge_diagnostics_json(model.edge_diagnostics()));
}

}  // namespace

// Registers the class under its Python names; the signature strings carry the defaults
// (checkpoint_path=None, alpha=0.1, phase="supervised", normalization values None). load,
// load_shard and load_shard_pair are class methods that each return a new forecaster, and
// reduce_shard_rounds is static.
void register_graph_transformer(kit::ModuleBuilder& module) {
    module.add_class(
        kit::ClassBuilder<PaperGraphTransformerForecaster>("PaperGraphTransformerForecaster")
            .constructor<make_forecaster>()
            .method<fit>("fit", "frame, checkpoint_path=None")
            .method<fit_checkpointed>("fit_checkpointed", "frame, checkpoint_path")
            .method<predict>("predict", "horizon")
            .method<predict_owned>("predict_owned", "horizon")
            .method<predict_median>("predict_median", "horizon")
            .method<predict_conformal_json>("predict_conformal_json",
                                            "horizon, calibration_actual, calibration_median, alpha=0.1")
            .method<historical_fits>("historical_fits")
            .method<graph_st::score_model<PaperGraphTransformerForecaster>>("score", "actual")
            .method<save>("save", "path")
            .class_method<load>("load", "path")
            .method<graph_st::model_to_json<PaperGraphTransformerForecaster>>("to_json")
            .class_method<graph_st::model_from_json<PaperGraphTransformerForecaster>>("from_json", "value")
            .method<fit_shard_round>("fit_shard_round",
                                     "frame, shared_state_path, checkpoint_path, identity_json, objective_weight, "
                                     "phase=\"supervised\", normalization_mean=None, normalization_scale=None")
            .static_method<reduce_shard_rounds>("reduce_shard_rounds", "rounds, expected_base_hash")
            .method<prepare_shard_warm_start>("prepare_shard_warm_start", "identity_json")
            .method<save_local>("save_local", "path")
            .class_method<load_shard>("load_shard", "local_path, shared_state_path")
            .method<save_shard_pair>("save_shard_pair", "local_path, shared_path, manifest_path")
            .class_method<load_shard_pair>("load_shard_pair", "local_path, shared_path, manifest_path")
            .method<graph_st::model_backend<PaperGraphTransformerForecaster>>("backend")
            .method<architecture_json>("architecture_json")
            .method<parameter_inventory_json>("parameter_inventory_json")
            .method<memory_telemetry_json>("memory_telemetry_json")
            .method<edge_diagnostics_json>("edge_diagnostics_json"));
}

}  // namespace ferrolinde::py
