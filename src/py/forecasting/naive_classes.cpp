// NaiveForecaster and SeasonalNaiveForecaster: the two statistical classes whose model can be saved
// to a file and loaded again. The file holds the model's state text and nothing else; file-system
// failures raise RuntimeError, a state text that does not describe a fitted model ValueError.

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/local/local_state_json.hpp"
#include "core/forecasting/local/naive_forecasters.hpp"
#include "json/error.hpp"
#include "json/file.hpp"
#include "codec/atomic_file.hpp"
#include "py/forecasting/local_family.hpp"
#include "py/forecasting/statistical_classes.hpp"
#include "py/kit/classes.hpp"

namespace ferrolinde::py::forecasting {

namespace {

// The file replaced only once every byte is written (a failed save keeps the old file).
void write_artifact(const std::string& path, const std::string& text, std::string_view class_name) {
    // Any JsonError raised while opening, writing or committing the file becomes a RuntimeError
    // naming the class; other exception types pass through unchanged.
    try {
        codec::AtomicFile file(path);
        file.write(text.data(), text.size());
        file.commit();
    } catch (const json::JsonError& error) {
        kit::throw_runtime_error(fmt::format("failed to write {} artifact: {}", class_name, error.detail()));
    }
}

// Reads the whole file as text, and a JsonError here raises RuntimeError. Reading is kept apart
// from parsing, so an unreadable file and an unparsable state text raise different Python
// exception types.
std::string read_artifact(const std::string& path, std::string_view class_name) {
    try {
        return json::read_file_text(path);
    } catch (const json::JsonError& error) {
        kit::throw_runtime_error(fmt::format("failed to read {} artifact: {}", class_name, error.detail()));
    }
}

// Parse is a compile-time function pointer, so one template serves both classes. A CoreError from
// it becomes a ValueError naming the class; other exceptions pass through.
template <class Model, Model (*Parse)(std::string_view)>
Model parse_artifact(const std::string& text, std::string_view class_name) {
    try {
        return Parse(text);
    } catch (const core::CoreError& error) {
        kit::throw_value_error(fmt::format("failed to parse {} artifact: {}", class_name, error.detail()));
    }
}

// The interval levels are checked and then dropped, since the naive model is built with no
// options; an invalid level list still fails construction.
core::NaiveForecaster make_naive(kit::Call& call) {
    check_interval_levels(call.get("prediction_interval_levels", to_interval_levels));
    return core::NaiveForecaster();
}

// The model's state text is produced first and then written whole; the method returns None.
kit::Owned save_naive(const core::NaiveForecaster& model, kit::Call& call) {
    const std::string path = call.get("path", kit::to_path);
    write_artifact(path, core::naive_state_to_json(model), "NaiveForecaster");
    return kit::Owned::none();
}

// Read and parse are separate steps, so a missing file fails before any parsing is tried. As a
// class method it returns a newly wrapped model.
kit::Owned load_naive(kit::Call& call) {
    const std::string path = call.get("path", kit::to_path);
    const std::string text = read_artifact(path, "NaiveForecaster");
    return kit::wrap(parse_artifact<core::NaiveForecaster, core::naive_state_from_json>(text, "NaiveForecaster"));
}

// season_length is converted before the levels are checked, and it is the only value handed to
// create, which decides which lengths it accepts.
core::SeasonalNaiveForecaster make_seasonal_naive(kit::Call& call) {
    const std::uint64_t season_length = call.get("season_length", kit::to_u64);
    check_interval_levels(call.get("prediction_interval_levels", to_interval_levels));
    return core::SeasonalNaiveForecaster::create(season_length);
}

kit::Owned save_seasonal_naive(const core::SeasonalNaiveForecaster& model, kit::Call& call) {
    const std::string path = call.get("path", kit::to_path);
    write_artifact(path, core::seasonal_naive_state_to_json(model), "SeasonalNaiveForecaster");
    return kit::Owned::none();
}

kit::Owned load_seasonal_naive(kit::Call& call) {
    const std::string path = call.get("path", kit::to_path);
    const std::string text = read_artifact(path, "SeasonalNaiveForecaster");
    return kit::wrap(parse_artifact<core::SeasonalNaiveForecaster, core::seasonal_naive_state_from_json>(
        text, "SeasonalNaiveForecaster"));
}

}  // namespace

// fit, predict and metadata_json come from the templates shared by the statistical classes; only
// construction, save and load differ between the two classes.
void register_naive_classes(kit::ModuleBuilder& module) {
    using Naive = core::NaiveForecaster;
    module.add_class(kit::ClassBuilder<Naive>("NaiveForecaster")
                         .constructor<make_naive>()
                         .method<fit_model<Naive>>("fit", "frame")
                         .method<predict_model<Naive>>("predict", "horizon")
                         .method<model_metadata_json<Naive>>("metadata_json")
                         .method<save_naive>("save", "path")
                         .class_method<load_naive>("load", "path"));
    using Seasonal = core::SeasonalNaiveForecaster;
    module.add_class(kit::ClassBuilder<Seasonal>("SeasonalNaiveForecaster")
                         .constructor<make_seasonal_naive>()
                         .method<fit_model<Seasonal>>("fit", "frame")
                         .method<predict_model<Seasonal>>("predict", "horizon")
                         .method<model_metadata_json<Seasonal>>("metadata_json")
                         .method<save_seasonal_naive>("save", "path")
                         .class_method<load_seasonal_naive>("load", "path"));
}

}  // namespace ferrolinde::py::forecasting
