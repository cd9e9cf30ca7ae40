/*
 * Reads and writes the naive and seasonal-naive models as JSON text. Reading decodes the model's
 * State record and then rebuilds the model through from_state, which reruns its consistency
 * checks. The core-side wrappers write compactly, require the whole text to be consumed, and turn
 * any JsonError into CoreError::serialization.
 */
#include "core/forecasting/local/local_state_json.hpp"

#include <utility>

#include "core/core_error.hpp"
#include "core/forecasting/texts.hpp"

namespace ferrolinde::json {

core::NaiveForecaster Codec<core::NaiveForecaster>::read(Reader& reader) {
    core::NaiveForecaster::State state = RecordKind<core::NaiveForecaster::State>::read(reader);
    try {
        return core::NaiveForecaster::from_state(std::move(state));
    } catch (const core::CoreError& error) {
        // The check's detail is rethrown as a reader error at the current position, which is where
        // the record ended. state_from_json then converts it again.
        throw reader.error_here(error.detail());
    }
}

core::SeasonalNaiveForecaster Codec<core::SeasonalNaiveForecaster>::read(Reader& reader) {
    core::SeasonalNaiveForecaster::State state = RecordKind<core::SeasonalNaiveForecaster::State>::read(reader);
    try {
        return core::SeasonalNaiveForecaster::from_state(std::move(state));
    } catch (const core::CoreError& error) {
        throw reader.error_here(error.detail());
    }
}

}  // namespace ferrolinde::json

namespace ferrolinde::core {

namespace {

template <class Model>
std::string state_to_json(const Model& model) {
    std::string out;
    json::Writer writer(out, json::Style::Compact, kForecastExponentSign);
    json::Codec<Model>::write(writer, model);
    return out;
}

template <class Model>
Model state_from_json(std::string_view text) {
    try {
        json::Reader reader(text);
        Model model = json::Codec<Model>::read(reader);
        // finish runs after a valid model has been read, so text after the value is still refused.
        reader.finish();
        return model;
    } catch (const json::JsonError& error) {
        throw CoreError::serialization(error.what());
    }
}

}  // namespace

std::string naive_state_to_json(const NaiveForecaster& model) { return state_to_json(model); }

std::string seasonal_naive_state_to_json(const SeasonalNaiveForecaster& model) { return state_to_json(model); }

NaiveForecaster naive_state_from_json(std::string_view text) { return state_from_json<NaiveForecaster>(text); }

SeasonalNaiveForecaster seasonal_naive_state_from_json(std::string_view text) {
    return state_from_json<SeasonalNaiveForecaster>(text);
}

}  // namespace ferrolinde::core
