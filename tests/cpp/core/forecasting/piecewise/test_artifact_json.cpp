/*
 * Exercises the JSON artifact of the piecewise linear seasonal forecaster through to_artifact_json
 * and from_artifact_json. Most tests write a model, edit the text with replace_once and read it
 * back. They expect either the same bytes again or a refusal with a set message. fitted_model
 * builds a two-series fit over rich_config, so the text holds nested maps, events, per-series
 * settings and history. The ArtifactReader table pins each refusal, including which check wins
 * when several apply; other tests cover unfitted output, NaN targets, absent keys, skipped unknown
 * keys, sorted maps, the array form and the standalone config JSON.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/piecewise_artifact_json.hpp"
#include "core/forecasting/piecewise/piecewise_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::daily_rows;
using testing::day;
using testing::expect_invalid_input;
using Model = PiecewiseLinearSeasonalForecaster;

// Edits only the first match. A missing pattern records a test failure naming it, and the text is
// returned unchanged so the test carries on.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Fills many optional config fields so the round trip covers maps keyed by name, by series and by
// step, repeated event names, Huber loss, and both interval and quantile levels.
PiecewiseLinearSeasonalConfig rich_config() {
    PiecewiseLinearSeasonalConfig config;
    config.changepoints = 4;
    config.custom_seasonalities = {{"monthly", 30.5, 2, PiecewiseLinearComponentMode::Additive, std::string("on"), 0.5}};
    // Two events share the name promo, so a list with repeated names must survive the round trip.
    config.events = {{"promo", day(3), -1, 2}, {"promo", day(15), 0, 0}};
    config.event_mode = PiecewiseLinearComponentMode::Additive;
    config.event_l2_regularization_by_name = {{"promo", 0.2}};
    config.extra_regressors = {"price"};
    config.regressor_modes = {{"price", PiecewiseLinearComponentMode::Additive}};
    config.extra_regressor_monotonic_constraints = {{"price", -1}};
    config.future_regressors = {{"price", {1.0, 2.5}}, {"on", {1.0, 1.0}}};
    config.future_regressors_by_series = {{"b", {{"price", {3.0}}}}};
    // As text, step key "10" would sort before "2"; the artifact check below expects numeric
    // order.
    config.trend_adjustments = {{2, 1.5}, {10, 0.5}};
    config.trend_adjustments_by_series = {{"a", {{1, 2.0}}}};
    config.interval_levels = {0.8, 0.95};
    config.quantile_levels = {0.1};
    config.uncertainty_samples = 20;
    config.yearly_l2_regularization = 0.25;
    config.changepoint_timestamps = {};
    config.fit_loss = PiecewiseLinearFitLoss::Huber;
    return config;
}

// Series a (30 rows) has a trend plus a bump every seventh day, and series b (25 rows) falls
// steadily. Both carry the price and on covariates that the config refers to.
Model fitted_model() {
    Model model = Model::create(rich_config());
    auto rows = daily_rows("a", 30, [](int i) { return 5.0 + 0.2 * i + (i % 7 == 0 ? 1.0 : 0.0); },
                           [](int i) { return Covariates{{"price", 1.0 + (i % 4)}, {"on", i % 2 == 0 ? 1.0 : 0.0}}; });
    const auto b = daily_rows("b", 25, [](int i) { return 3.0 - 0.1 * i; },
                              [](int i) { return Covariates{{"price", 2.0 + (i % 3)}, {"on", 1.0}}; });
    rows.insert(rows.end(), b.begin(), b.end());
    model.fit(ForecastFrame::from_rows(rows, ForecastFrequency::Daily));
    return model;
}

TEST(PiecewiseArtifact, UnfittedModelsWriteNullAndReadBackUnfitted) {
    const Model model = Model::create(PiecewiseLinearSeasonalConfig{});
    const std::string text = model.to_artifact_json();
    // rfind at position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("{\"kind\":\"ferrolinde_piecewise_linear_seasonal\",\"schema_version\":1,\"model\":{\"config\":{"
                         "\"growth\":\"Linear\",\"component_mode\":\"Additive\",",
                         0),
              0u);
    // The default seed is checked digit for digit, so it must be written as an exact integer.
    EXPECT_NE(text.find("\"uncertainty_seed\":14172296343723622691,"), std::string::npos);
    EXPECT_TRUE(text.ends_with("},\"fitted\":null}}"));
    const Model read = Model::from_artifact_json(text);
    EXPECT_FALSE(read.fitted().has_value());
    // Writing the read model again must give the same text, byte for byte.
    EXPECT_EQ(read.to_artifact_json(), text);
    // Without the key the model is unfitted as well.
    EXPECT_FALSE(Model::from_artifact_json(replace_once(text, ",\"fitted\":null", "")).fitted().has_value());
}

TEST(PiecewiseArtifact, FittedModelsRoundTripByteForByte) {
    const Model model = fitted_model();
    const std::string text = model.to_artifact_json();
    const Model read = Model::from_artifact_json(text);
    // Config and fitted state must compare equal as values, not only as text.
    EXPECT_EQ(read.config(), model.config());
    EXPECT_EQ(read.fitted(), model.fitted());
    EXPECT_EQ(read.to_artifact_json(), text);
    // Step keys come out in numeric order, 2 before 10.
    EXPECT_NE(text.find("\"trend_adjustments\":{\"2\":1.5,\"10\":0.5}"), std::string::npos);
    EXPECT_NE(text.find("\"extra_regressor_monotonic_constraints\":{\"price\":-1}"), std::string::npos);
}

TEST(PiecewiseArtifact, NonFiniteValuesReadBackAsNaNAndStoredFramesAreChecked) {
    PiecewiseLinearSeasonalConfig config = testing::bare_config();
    Model model = Model::create(config);
    auto rows = daily_rows("a", 6, [](int i) { return 1.0 + i; });
    // The NaN target is accepted only because the frame metadata below allows missing targets.
    rows[2].target = NAN;
    ForecastFrameMetadata metadata;
    metadata.allow_missing_targets = true;
    model.fit(ForecastFrame::create(rows, ForecastFrequency::Daily, metadata));
    const std::string text = model.to_artifact_json();
    // Non-finite numbers are written as JSON null, and reading turns null back into NaN.
    EXPECT_NE(text.find("\"target\":null"), std::string::npos);
    const Model read = Model::from_artifact_json(text);
    EXPECT_TRUE(std::isnan(read.fitted()->history_frame->rows()[2].target));
    EXPECT_EQ(read.to_artifact_json(), text);

    // A stored frame must still pass the frame checks: its missing target is refused without the flag.
    const std::string unflagged = replace_once(text, "\"allow_missing_targets\":true", "\"allow_missing_targets\":false");
    try {
        Model::from_artifact_json(unflagged);
        ADD_FAILURE() << "accepted a frame with an unflagged missing target";
    } catch (const CoreError& error) {
        // Only the prefix is compared, since the reader's message may carry more text after it.
        EXPECT_EQ(error.detail().rfind("failed to parse piecewise linear seasonal artifact: forecast targets must be "
                                       "finite unless allow_missing_targets is enabled",
                                       0),
                  0u)
            << error.detail();
    }
}

TEST(PiecewiseArtifact, AbsentHistoryAndAnchorsTakeTheirDefaults) {
    const Model model = fitted_model();
    std::string text = model.to_artifact_json();
    // Cuts the text just before history_frame, which drops that field and everything after it in
    // the fitted record, anchors included. "}}}" then closes the fitted, model and top-level
    // objects.
    const std::size_t history = text.find(",\"history_frame\":");
    ASSERT_NE(history, std::string::npos);
    text = text.substr(0, history) + "}}}";
    const Model read = Model::from_artifact_json(text);
    EXPECT_FALSE(read.fitted()->history_frame.has_value());
    // Both absent fields take their defaults, no history frame and no anchors, while the series
    // records are unchanged.
    EXPECT_TRUE(read.fitted()->anchor_timestamp_by_series.empty());
    EXPECT_EQ(read.fitted()->series, model.fitted()->series);
}

// One refusal case: a test name, an edit applied to a valid artifact, and the expected message.
struct ReaderCase {
    std::string name;
    std::function<std::string(const std::string&)> edit;
    std::string message;
};

// Lets gtest print a failing case by its name.
std::ostream& operator<<(std::ostream& out, const ReaderCase& c) { return out << c.name; }

// Each instance applies its case's edit to the fitted artifact and expects from_artifact_json to
// refuse it.
class ArtifactReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ArtifactReader, RefusesWithItsMessage) {
    // The function-local static builds the fitted artifact once and shares it across every case.
    static const std::string text = fitted_model().to_artifact_json();
    const std::string edited = GetParam().edit(text);
    try {
        Model::from_artifact_json(edited);
        ADD_FAILURE() << "accepted";
    } catch (const CoreError& error) {
        // Every refusal, from parsing or from a rule, is raised as InvalidInput.
        EXPECT_EQ(error.kind(), CoreError::Kind::InvalidInput);
        // Reader messages carry a position; compare up to it.
        const std::string detail = error.detail();
        EXPECT_EQ(detail.substr(0, GetParam().message.size()), GetParam().message) << detail;
        // Messages without the parse prefix come from checks run after parsing and must match in
        // full.
        if (GetParam().message.find("failed to parse") != 0) {
            EXPECT_EQ(detail, GetParam().message);
        }
    }
}

// Text of a default unfitted model, used as the base of the array-form test.
std::string unfitted_text() { return Model::create(PiecewiseLinearSeasonalConfig{}).to_artifact_json(); }

const std::string kParse = "failed to parse piecewise linear seasonal artifact: ";

// Paired cases pin check order. A wrong kind is reported even with schema_version 2, and
// schema_version 3 is reported even with a bad changepoint_range, so kind comes before version and
// version before configuration rules. Duplicate keys are refused, also among optional config keys.
// A null huber_delta passes parsing and is refused by the config rule. Kind matching is
// case-sensitive, and the echoed kind keeps its JSON escapes. In record_as_number the original
// object stays under the unknown key x, so the text is still valid JSON.
const ReaderCase kReaderCases[] = {
    {"malformed", [](const std::string& t) { return t.substr(0, t.size() - 1); }, kParse + "EOF while parsing"},
    {"trailing_text", [](const std::string& t) { return t + " x"; }, kParse + "trailing characters"},
    {"missing_kind", [](const std::string& t) { return replace_once(t, "\"kind\":\"ferrolinde_piecewise_linear_seasonal\",", ""); },
     kParse + "missing field `kind`"},
    {"duplicate_key", [](const std::string& t) { return replace_once(t, "\"schema_version\":1,", "\"schema_version\":1,\"schema_version\":1,"); },
     kParse + "duplicate field `schema_version`"},
    {"duplicate_optional_config_key",
     [](const std::string& t) { return replace_once(t, "\"cap\":null,", "\"cap\":null,\"cap\":null,"); },
     kParse + "duplicate field `cap`"},
    {"missing_floor", [](const std::string& t) { return replace_once(t, "\"floor\":0.0,", ""); }, kParse + "missing field `floor`"},
    {"missing_series_key", [](const std::string& t) { return replace_once(t, "\"trend_delta_scale\":", "\"trend_delta\":"); },
     kParse + "missing field `trend_delta_scale`"},
    {"version_as_text", [](const std::string& t) { return replace_once(t, "\"schema_version\":1", "\"schema_version\":\"1\""); },
     kParse + "invalid type: string \"1\", expected u32"},
    {"version_fraction", [](const std::string& t) { return replace_once(t, "\"schema_version\":1", "\"schema_version\":1.5"); },
     kParse + "invalid type: floating point `1.5`, expected u32"},
    {"lower_case_growth", [](const std::string& t) { return replace_once(t, "\"growth\":\"Linear\"", "\"growth\":\"linear\""); },
     kParse + "unknown variant `linear`, expected one of `Linear`, `Flat`, `Logistic`"},
    {"bad_timestamp",
     [](const std::string& t) { return replace_once(t, "\"start_timestamp\":\"2024-01-01T00:00:00\"", "\"start_timestamp\":\"2024-01-01\""); },
     kParse + "premature end of input"},
    {"negative_step_key", [](const std::string& t) { return replace_once(t, "{\"2\":1.5", "{\"-1\":1.5"); },
     kParse + "invalid value: string \"-1\", expected a non-negative decimal horizon step"},
    {"record_as_number", [](const std::string& t) { return replace_once(t, "\"model\":{\"config\":", "\"model\":7,\"x\":{\"config\":"); },
     kParse + "invalid type: integer `7`, expected struct PiecewiseLinearSeasonalForecaster"},
    {"short_array", [](const std::string&) { return std::string("[\"ferrolinde_piecewise_linear_seasonal\",1]"); },
     kParse + "invalid length 2, expected struct PiecewiseLinearSeasonalArtifact with 3 elements"},
    {"kind_case", [](const std::string& t) { return replace_once(t, "ferrolinde_piecewise_linear_seasonal", "Ferrolinde_piecewise_linear_seasonal"); },
     "unsupported piecewise linear seasonal artifact kind \"Ferrolinde_piecewise_linear_seasonal\""},
    {"kind_escaped", [](const std::string& t) { return replace_once(t, "ferrolinde_piecewise_linear_seasonal", "a\\\"b\\\\c\\n"); },
     "unsupported piecewise linear seasonal artifact kind \"a\\\"b\\\\c\\n\""},
    {"kind_before_version",
     [](const std::string& t) { return replace_once(replace_once(t, "\"schema_version\":1", "\"schema_version\":2"), "ferrolinde_", "other_"); },
     "unsupported piecewise linear seasonal artifact kind \"other_piecewise_linear_seasonal\""},
    {"version_two", [](const std::string& t) { return replace_once(t, "\"schema_version\":1", "\"schema_version\":2"); },
     "unsupported piecewise linear seasonal artifact schema_version 2"},
    {"version_before_config",
     [](const std::string& t) { return replace_once(replace_once(t, "\"schema_version\":1", "\"schema_version\":3"), "\"changepoint_range\":1.0", "\"changepoint_range\":2.0"); },
     "unsupported piecewise linear seasonal artifact schema_version 3"},
    {"config_rule", [](const std::string& t) { return replace_once(t, "\"changepoint_range\":1.0", "\"changepoint_range\":2.0"); },
     "changepoint_range must be finite and in (0, 1]"},
    {"config_null_float", [](const std::string& t) { return replace_once(t, "\"huber_delta\":1.345", "\"huber_delta\":null"); },
     "huber_delta must be a finite positive value"},
    {"config_too_large", [](const std::string& t) { return replace_once(t, "\"daily_fourier_order\":0", "\"daily_fourier_order\":1099511627776"); },
     "piecewise seasonal configuration is too large"},
};

// Test names come from each case's name, so names must stay unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Errors, ArtifactReader, ::testing::ValuesIn(kReaderCases),
                         [](const auto& info) { return info.param.name; });

TEST(PiecewiseArtifact, UnknownKeysAreSkippedAndMapsComeOutSorted) {
    const Model model = fitted_model();
    const std::string text = model.to_artifact_json();
    // Unknown keys are skipped at the top level and inside the model, and an enum given in object
    // form {"Linear":null} reads as Linear; writing it again yields the original text.
    std::string edited = replace_once(text, "\"model\":{", "\"note\":[1,{\"x\":null}],\"model\":{\"extra\":true,");
    edited = replace_once(edited, "\"growth\":\"Linear\"", "\"growth\":{\"Linear\":null}");
    EXPECT_EQ(Model::from_artifact_json(edited).to_artifact_json(), text);
    // Series given out of order come out in byte order; a repeated series key keeps the later entry.
    const std::size_t a = text.find("\"series\":{\"a\":");
    const std::size_t b = text.find(",\"b\":{\"start_timestamp\"");
    const std::size_t end = text.find("},\"history_frame\"");
    ASSERT_TRUE(a != std::string::npos && b != std::string::npos && end != std::string::npos);
    // a + 10 skips "series":{ and b + 1 skips the comma, so series_a and series_b each start with
    // their quoted key.
    const std::string series_a = text.substr(a + 10, b - (a + 10));
    const std::string series_b = text.substr(b + 1, end - (b + 1));
    // Rebuilds the map as b then a: the 4-character "a": prefix is dropped from series_a and
    // written anew after the comma.
    const std::string swapped = text.substr(0, a + 10) + series_b + ",\"a\":" + series_a.substr(4) + text.substr(end);
    // Reading sorts the series, so the output is the original a-then-b text.
    EXPECT_EQ(Model::from_artifact_json(swapped).to_artifact_json(), text);
}

TEST(PiecewiseArtifact, ArrayFormsAreAccepted) {
    // The array form is positional: kind, schema_version, then the model object, taken here from
    // the unfitted text after "model":.
    const std::string text = "[\"ferrolinde_piecewise_linear_seasonal\",1," +
                             unfitted_text().substr(unfitted_text().find("\"model\":") + 8);
    // The copied text ends with the brace that closed the top-level object; that brace becomes the
    // closing bracket.
    const std::string array_text = text.substr(0, text.size() - 1) + "]";
    EXPECT_EQ(Model::from_artifact_json(array_text).to_artifact_json(), unfitted_text());
}

TEST(PiecewiseConfigJson, StepKeysAndOptionalsRoundTrip) {
    PiecewiseLinearSeasonalConfig config = rich_config();
    // cap and floor_regressor are set so these optional fields are written with values rather than
    // null.
    config.cap = 12.0;
    config.floor_regressor = "low";
    const std::string text = piecewise_config_to_json(config);
    EXPECT_EQ(piecewise_config_from_json(text), config);
    // Both directions must agree: parsing gives an equal config, and writing that config again
    // gives the same text.
    EXPECT_EQ(piecewise_config_to_json(piecewise_config_from_json(text)), text);
}

}  // namespace
}  // namespace ferrolinde::core
