/*
 * Turns horizon-step keys into numbers and moves piecewise configurations and whole saved models
 * to and from compact JSON text. Both writers share one compact writer, while the readers differ
 * in how they report failure: a configuration turns a JSON error into CoreError::serialization, a
 * saved model into invalid input. Loading a model takes three ordered checks, namely parse the
 * text, compare the kind, then compare the schema version, and only then hands the stored state to
 * from_state.
 */
#include "core/forecasting/piecewise_artifact_json.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/texts.hpp"

namespace ferrolinde::core {

// Builds the value digit by digit with overflow-checked multiply and add. "42" gives 0·10+4 = 4,
// then 4·10+2 = 42. An empty key, a sign, a space or a value above 2⁶⁴−1 all leave valid false;
// "18446744073709551616" fails only at its last add.
std::uint64_t parse_piecewise_step_key(std::string_view key) {
    std::uint64_t step = 0;
    bool valid = !key.empty();
    for (char digit : key) {
        if (digit < '0' || digit > '9' || __builtin_mul_overflow(step, 10u, &step) ||
            __builtin_add_overflow(step, static_cast<std::uint64_t>(digit - '0'), &step)) {
            valid = false;
            break;
        }
    }
    if (!valid) {
        // The key is written as an escaped JSON string after "string ", so control characters and
        // quotes in a bad key show up readably in the error.
        std::string shown = "string ";
        json::append_json_string(shown, key);
        throw json::invalid_value_error(shown, "a non-negative decimal horizon step");
    }
    return step;
}

namespace {

// Writes any type that has a RecordKind through one compact writer using kForecastExponentSign, so
// configurations and artifacts share a single number format.
template <class T>
std::string compact_text(const T& value) {
    std::string out;
    json::Writer writer(out, json::Style::Compact, kForecastExponentSign);
    json::RecordKind<T>::write(writer, value);
    return out;
}

}  // namespace

std::string piecewise_config_to_json(const PiecewiseLinearSeasonalConfig& config) { return compact_text(config); }

PiecewiseLinearSeasonalConfig piecewise_config_from_json(std::string_view text) {
    try {
        return json::from_text<PiecewiseLinearSeasonalConfig>(text);
    } catch (const json::JsonError& error) {
        // The reader's message, which carries its position, is kept as the serialization error's
        // text.
        throw CoreError::serialization(error.what());
    }
}

std::string PiecewiseLinearSeasonalForecaster::to_artifact_json() const {
    const PiecewiseLinearSeasonalArtifact artifact{std::string(kPiecewiseArtifactKind), kPiecewiseArtifactSchemaVersion,
                                                   state_};
    // Unlike the configuration writer, a failure here is reported as invalid input and not as a
    // serialization error.
    try {
        return compact_text(artifact);
    } catch (const json::JsonError& error) {
        throw_invalid_input(fmt::format("failed to serialize piecewise linear seasonal artifact: {}", error.what()));
    }
}

PiecewiseLinearSeasonalForecaster PiecewiseLinearSeasonalForecaster::from_artifact_json(std::string_view text) {
    PiecewiseLinearSeasonalArtifact artifact;
    try {
        artifact = json::from_text<PiecewiseLinearSeasonalArtifact>(text);
    } catch (const json::JsonError& error) {
        throw_invalid_input(fmt::format("failed to parse piecewise linear seasonal artifact: {}", error.what()));
    }
    // The kind is compared only after the whole text has parsed as an artifact, so a malformed
    // text reports its parse error first, and a wrong kind is reported before a wrong version.
    if (artifact.kind != kPiecewiseArtifactKind) {
        throw_invalid_input(
            fmt::format("unsupported piecewise linear seasonal artifact kind {}", quoted_text(artifact.kind)));
    }
    if (artifact.schema_version != kPiecewiseArtifactSchemaVersion) {
        throw_invalid_input(
            fmt::format("unsupported piecewise linear seasonal artifact schema_version {}", artifact.schema_version));
    }
    // The model is moved out of the local envelope, so its frames and coefficient vectors are not
    // copied again.
    return from_state(std::move(artifact.model));
}

}  // namespace ferrolinde::core
