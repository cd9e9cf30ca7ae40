// The readers of the neural panel model text: the scaler, the enumerations and the future
// feature terms, the network records, the configuration and the whole model, by table.

#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "neural/forecasting/neural_panel_model.hpp"
#include "panel_fixtures.hpp"

namespace ferrolinde::neural {
namespace {

using testing::read_error;

// A reader and a text, with the start of the expected error ("ok" when the text reads).
struct ReaderCase {
    const char* name;
    // Each reader is a plain function pointer, so the table below can be a constexpr array. Its
    // result is either "ok" or the error text that expected is matched against.
    std::string (*read)(std::string_view);
    const char* text;
    const char* expected;
};

// Each wrapper binds read_error to one target type, so that a single non-template signature fits
// ReaderCase::read. read_error yields "ok" on success and the error message otherwise.
std::string scaler(std::string_view text) { return read_error<StandardScaler>(text); }
std::string trend(std::string_view text) { return read_error<NeuralPanelTrend>(text); }
std::string component(std::string_view text) { return read_error<NeuralPanelComponentMode>(text); }
std::string basis(std::string_view text) { return read_error<SeasonalityBasis>(text); }
std::string spec(std::string_view text) { return read_error<FutureFeatureSpec>(text); }
// The target is an optional frequency, so a JSON null reads as an empty optional, while a
// capitalised name is still refused as an unknown variant.
std::string frequency(std::string_view text) { return read_error<std::optional<core::ForecastFrequency>>(text); }
std::string network(std::string_view text) { return read_error<MlpState>(text); }
std::string layer(std::string_view text) { return read_error<DenseLayer>(text); }
std::string backend(std::string_view text) { return read_error<accelerator::BackendSelection>(text); }
std::string row(std::string_view text) { return read_error<core::ForecastRow>(text); }

class Readers : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(Readers, ReadOrRefuse) {
    const ReaderCase& c = GetParam();
    // rfind with start 0 can only match at index 0, so the check holds exactly when the result
    // begins with expected; anything the message adds after that prefix, such as a position, does
    // not matter. The reader runs a second time only to print the full text when the check fails.
    EXPECT_EQ(c.read(c.text).rfind(c.expected, 0), 0u) << c.read(c.text);
}

// The rows pin down the reader's rules. Structs accept both an object and a positional array.
// Unknown object keys are skipped even when they hold nested values. Duplicate keys and missing
// required keys are refused. Unit variants read from a bare name or from an object holding null.
// Variant names must match exactly, case and blanks included. An array with too many elements
// fails as trailing characters rather than as a wrong length.
constexpr ReaderCase kReaderCases[] = {
    {"scaler_object", scaler, R"({"scale": 2, "mean": 1})", "ok"},
    {"scaler_array", scaler, "[1, 2]", "ok"},
    {"scaler_missing_scale", scaler, R"({"mean": 1})", "missing field `scale`"},
    {"scaler_missing_both", scaler, "{}", "missing field `mean`"},
    {"scaler_duplicate", scaler, R"({"mean": 1, "mean": 2, "scale": 1})", "duplicate field `mean`"},
    {"scaler_extra_key", scaler, R"({"mean": 1, "scale": 1, "note": [1, {"a": null}]})", "ok"},
    {"scaler_short_array", scaler, "[1]", "invalid length 1, expected struct StandardScaler with 2 elements"},
    {"scaler_long_array", scaler, "[1, 2, 3]", "trailing characters"},
    {"scaler_string", scaler, R"("1")", "invalid type: string \"1\", expected struct StandardScaler"},
    {"trend_name", trend, R"("PiecewiseLinear")", "ok"},
    {"trend_object", trend, R"({"PiecewiseLinear": null})", "ok"},
    {"trend_option_text", trend, R"("piecewise_linear")", "unknown variant `piecewise_linear`"},
    {"trend_lower_case", trend, R"("piecewiselinear")", "unknown variant"},
    {"trend_leading_blank", trend, R"(" Off")", "unknown variant ` Off`"},
    {"unit_with_value", component, R"({"Additive": 1})", "invalid type"},
    {"unit_as_number", component, "3", "expected value"},
    {"basis_daily", basis, R"("Daily")", "ok"},
    {"basis_weekly_object", basis, R"({"Weekly": null})", "ok"},
    {"basis_custom_array", basis, R"({"Custom": [24.0]})", "ok"},
    {"basis_custom_object", basis, R"({"Custom": {"period": 24, "note": [1]}})", "ok"},
    {"basis_custom_bare", basis, R"("Custom")", "invalid type: unit variant, expected struct variant"},
    {"basis_custom_null", basis, R"({"Custom": null})",
     "invalid type: null, expected struct variant SeasonalityBasis::Custom"},
    {"basis_custom_empty", basis, R"({"Custom": []})",
     "invalid length 0, expected struct variant SeasonalityBasis::Custom with 1 element"},
    {"spec_regressor", spec, R"({"Regressor": {"name": "price", "component_mode": "Additive", "global_local_mode": "Global"}})",
     "ok"},
    {"spec_no_condition", spec,
     R"({"Seasonality": {"name": "s", "basis": "Weekly", "harmonic": 2, "is_cosine": false,
         "component_mode": "Additive", "global_local_mode": "Local"}})",
     "ok"},
    {"spec_no_is_cosine", spec,
     R"({"Seasonality": {"name": "s", "basis": "Weekly", "harmonic": 2, "component_mode": "Additive",
         "global_local_mode": "Local"}})",
     "missing field `is_cosine`"},
    {"spec_array_seven", spec, R"({"Seasonality": ["s", "Daily", 1, true, "Additive", "Glocal", null]})", "ok"},
    {"spec_array_six", spec, R"({"Seasonality": ["s", "Daily", 1, true, "Additive", "Glocal"]})",
     "invalid length 6, expected struct variant FutureFeatureSpec::Seasonality with 7 elements"},
    {"spec_harmonic_float", spec, R"({"Seasonality": ["s", "Daily", 2.0, true, "Additive", "Glocal", null]})",
     "invalid type"},
    {"spec_harmonic_negative", spec, R"({"Seasonality": ["s", "Daily", -1, true, "Additive", "Glocal", null]})",
     "invalid value"},
    {"spec_bare_name", spec, R"("Event")", "invalid type: unit variant, expected struct variant"},
    {"spec_unknown", spec, R"({"Holiday": {}})", "unknown variant `Holiday`, expected one of `Seasonality`, `Event`, `Regressor`"},
    {"frequency_null", frequency, "null", "ok"},
    {"frequency_capitalised", frequency, R"("Daily")", "unknown variant `Daily`"},
    {"network_empty", network, R"({"input_width": 0, "output_width": 0, "hidden_layers": [], "layers": []})", "ok"},
    {"network_float_width", network, R"({"input_width": 8.0, "output_width": 1, "hidden_layers": [], "layers": []})",
     "invalid type"},
    {"network_short_array", network, "[1, 1, []]", "invalid length 3, expected struct MlpState with 4 elements"},
    {"layer_no_biases", layer, R"({"weights": [[1.0]]})", "missing field `biases`"},
    {"layer_nothing", layer, "{}", "missing field `weights`"},
    {"backend_reordered", backend, R"({"available": ["cpu"], "selected": "cpu", "requested": "auto"})", "ok"},
    {"backend_no_selected", backend, R"({"requested": "auto", "available": ["cpu"]})", "missing field `selected`"},
    {"row_no_covariates", row, R"({"series_id": "a", "timestamp": "2024-01-01T00:15:00.250", "target": 1})", "ok"},
    {"row_null_covariates", row, R"({"series_id": "a", "timestamp": "2024-01-01T00:00:00", "target": 1, "covariates": null})",
     "invalid type: null"},
    {"row_date_only", row, R"({"series_id": "a", "timestamp": "2024-01-01", "target": 1})", "premature end of input"},
    {"row_zone", row, R"({"series_id": "a", "timestamp": "2024-01-01T00:00:00Z", "target": 1})", "trailing input"},
    {"row_three_elements", row, R"(["a", "2024-01-01T00:00:00", 1])", "ok"},
    {"row_two_elements", row, R"(["a", "2024-01-01T00:00:00"])", "invalid length 2, expected struct ForecastRow"},
    {"row_null_target", row, R"(["a", "2024-01-01T00:00:00", null])", "ok"},
};

// The generator uses each case's name as the test name, so every name in the table must be unique
// and made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Readers, ::testing::ValuesIn(kReaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A null in a floating field reads as NaN instead of being refused, both for the row target and
// for the scaler mean. The timestamp keeps its milliseconds, shown by formatting it back to the
// same text.
TEST(Readers, NullNumbersReadAsNaNAndRowsKeepTheirFraction) {
    const auto read = json::from_text<core::ForecastRow>(
        R"({"series_id": "", "timestamp": "2024-01-01T00:15:00.250", "target": null})");
    EXPECT_TRUE(std::isnan(read.target));
    EXPECT_EQ(read.series_id, "");  // kept as read, not renamed
    EXPECT_EQ(core::format_forecast_timestamp(read.timestamp), "2024-01-01T00:15:00.250");
    const auto scaler = json::from_text<StandardScaler>(R"({"mean": null, "scale": 2})");
    EXPECT_TRUE(std::isnan(scaler.mean));
}

// --- The configuration ------------------------------------------------------------------------

std::string config_text(const NeuralPanelConfig& config) { return json::to_text(config, json::Style::Indented); }

// The written configuration with `key` removed (a member of one line).
std::string without_key(std::string text, std::string_view key) {
    // The search includes the quotes, so the first occurrence of the quoted key anywhere in the
    // text is taken. An absent key leaves the text unchanged, which lets ConfigFields add keys the
    // writer never emits.
    const std::size_t start = text.find("\"" + std::string(key) + "\"");
    if (start == std::string::npos) return text;
    std::size_t end = start;
    // depth counts the brackets opened after the key, so commas and closing brackets inside the
    // member's own value do not end the scan.
    int depth = 0;
    for (; end < text.size(); ++end) {
        const char c = text[end];
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
            // A closing bracket at depth 0 belongs to the enclosing object. This means the member
            // was the last one, and end stops before the bracket so the bracket is kept.
            if (depth == 0) break;
            --depth;
        }
        // A comma at depth 0 ends the member, and end moves past it so the comma is erased with
        // the member. For example, "seed": 7, is removed while the indentation before it stays.
        if (c == ',' && depth == 0) {
            ++end;
            break;
        }
    }
    // Only the key, its value and its comma are removed; whitespace before the key remains, and
    // the reader ignores it.
    text.erase(start, end - start);
    // A removed last member leaves a comma before the closing brace.
    const std::size_t comma = text.find_last_of(',', text.find_last_of('}'));
    // The comma is dropped only when nothing but spaces and newlines separates it from that brace,
    // which happens when the top-level object's last member was removed. After a middle member is
    // removed, this test is false.
    if (text.find_first_not_of(" \n", comma + 1) == text.find_last_of('}')) text.erase(comma, 1);
    return text;
}

// The configuration holds custom seasonalities in non-alphabetical key order, one null and one
// text condition, an event list holding -1, 0 and 1, and non-default global/local modes. The round
// trip therefore compares all of them through operator==.
TEST(ConfigReader, RoundTripsAndAppliesTheThreeDefaults) {
    NeuralPanelConfig config = testing::cpu_config();
    config.custom_seasonalities = {{"z", {30.5, 2}}, {"a", {12.0, 1}}};
    config.custom_seasonality_conditions = {{"z", std::nullopt}, {"a", std::string("open")}};
    config.events = {{"promo", {-1, 0, 1}}};
    config.event_global_local = NeuralPanelGlobalLocalMode::Local;
    config.regressor_global_local = NeuralPanelGlobalLocalMode::Glocal;
    const std::string text = config_text(config);
    EXPECT_EQ(json::from_text<NeuralPanelConfig>(text), config);

    // With these three keys removed, the text still reads: both global/local modes become Global
    // and backend becomes default_backend_selection(). These are the members that may be left out.
    std::string trimmed = without_key(without_key(without_key(text, "backend"), "event_global_local"),
                                      "regressor_global_local");
    const auto read = json::from_text<NeuralPanelConfig>(trimmed);
    EXPECT_EQ(read.event_global_local, NeuralPanelGlobalLocalMode::Global);
    EXPECT_EQ(read.regressor_global_local, NeuralPanelGlobalLocalMode::Global);
    EXPECT_EQ(read.backend, accelerator::default_backend_selection());
    // seed has no default, so without it the read fails and the message starts with its name. With
    // both seed and n_lags absent, the reported field is n_lags, so the error names only one
    // missing field.
    EXPECT_EQ(read_error<NeuralPanelConfig>(without_key(text, "seed")).rfind("missing field `seed`", 0), 0u);
    EXPECT_EQ(read_error<NeuralPanelConfig>(without_key(without_key(text, "seed"), "n_lags")).rfind(
                  "missing field `n_lags`", 0),
              0u);
}

TEST(ConfigReader, ArrayForm) {
    // The array in declaration order, from the written (declaration-ordered) text.
    std::vector<std::string> values;
    const json::BufferedValue ordered = json::parse_buffered(config_text(testing::cpu_config()));
    // The loop relies on as_object keeping the written member order, so values lines up with the
    // positional order. Each member is rewritten as compact JSON text.
    for (const auto& [key, member] : ordered.as_object()) values.push_back(json::to_text(member));
    const auto array_of = [&](std::size_t count) {
        std::string text = "[";
        for (std::size_t index = 0; index < count; ++index) text += (index ? "," : "") + values[index];
        return text + "]";
    };
    // All 30 values read, and so do the first 29: the last element may be left out and then takes
    // its default.
    EXPECT_EQ(read_error<NeuralPanelConfig>(array_of(30)), "ok");
    EXPECT_EQ(read_error<NeuralPanelConfig>(array_of(29)), "ok");
    EXPECT_EQ(read_error<NeuralPanelConfig>(array_of(20)).rfind(
                  "invalid length 22, expected struct NeuralPanelConfig with 30 elements", 0),
              0u);
    // Dropping the closing bracket and appending ",1]" makes 31 elements, which the reader refuses
    // as trailing characters rather than as a wrong length.
    EXPECT_EQ(read_error<NeuralPanelConfig>(array_of(30).substr(0, array_of(30).size() - 1) + ",1]").rfind(
                  "trailing characters", 0),
              0u);
}

struct ConfigFieldCase {
    const char* key;
    const char* value;
    const char* expected;
};

class ConfigFields : public ::testing::TestWithParam<ConfigFieldCase> {};

TEST_P(ConfigFields, ReadOrRefuse) {
    // The key is removed first so it appears only once. A key the writer never emits, such as
    // extra, leaves the text as written.
    std::string text = without_key(config_text(testing::cpu_config()), GetParam().key);
    // The case's member is inserted right after the first opening brace, which makes it the first
    // member. It is followed by a comma because the written members come after it.
    text.insert(text.find('{') + 1, "\"" + std::string(GetParam().key) + "\": " + GetParam().value + ",");
    EXPECT_EQ(read_error<NeuralPanelConfig>(text).rfind(GetParam().expected, 0), 0u) << read_error<NeuralPanelConfig>(text);
}

// Names come from the index because several cases share a key. event_global_local may be left out,
// yet an explicit null is refused. A map with a repeated key is accepted. The two-element tuple
// refuses one element by length and three by trailing characters.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigFields,
    ::testing::Values(ConfigFieldCase{"newer_sample_weight", "1", "invalid type"},
                      ConfigFieldCase{"n_lags", "8.0", "invalid type"},
                      ConfigFieldCase{"n_lags", "-1", "invalid value"},
                      ConfigFieldCase{"event_global_local", "null", "expected value"},
                      ConfigFieldCase{"backend", "null", "invalid type"},
                      ConfigFieldCase{"loss", "\"smooth_l1\"", "unknown variant `smooth_l1`"},
                      ConfigFieldCase{"custom_seasonalities", R"({"m": [24.0]})",
                                      "invalid length 1, expected a tuple of size 2"},
                      ConfigFieldCase{"custom_seasonalities", R"({"m": [24.0, 1, 2]})", "trailing characters"},
                      ConfigFieldCase{"custom_seasonalities", R"({"m": [24.0, 1], "m": [12.0, 2]})", "ok"},
                      ConfigFieldCase{"custom_seasonality_conditions", R"({"m": null})", "ok"},
                      ConfigFieldCase{"events", R"({"promo": [-1, 0, 1]})", "ok"},
                      ConfigFieldCase{"events", R"({"promo": [2147483648]})", "invalid value"},
                      ConfigFieldCase{"extra", R"({"nested": [1, {"a": null}]})", "ok"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// --- The whole model --------------------------------------------------------------------------

std::string unfitted_text() { return NeuralPanelForecaster::create(testing::cpu_config()).to_json(); }

// error_of runs the read and returns its error text, or "ok" when nothing throws; the
// trailing-whitespace check below relies on that.
std::string model_error(std::string_view text) {
    return testing::error_of([&] { NeuralPanelForecaster::from_json(text); });
}

TEST(ModelReader, RequiredKeysDefaultsAndForms) {
    EXPECT_EQ(model_error("{}"), "serialization error: missing field `config` at line 1 column 2");
    const json::BufferedValue written = json::parse_buffered(unfitted_text());
    // required collects only the eleven keys in kRequired, and all_but_two collects every written
    // key except series_ids and ar_weights. Both are built from the unfitted model's own text, so
    // every value in them is one the writer produced.
    std::string required = "{";
    std::string all_but_two = "{";
    std::vector<std::string> elements;
    for (const auto& [key, member] : written.as_object()) {
        const std::string entry = "\"" + key + "\": " + json::to_text(member);
        elements.push_back(json::to_text(member));
        // The size test adds a comma before every entry except the first, since the text starts as
        // the single character {.
        if (key != "series_ids" && key != "ar_weights") all_but_two += (all_but_two.size() > 1 ? "," : "") + entry;
        static const std::set<std::string> kRequired{"config", "last_rows", "series_ids", "global_level",
                                                     "global_slope", "local_levels", "local_slopes", "ar_weights",
                                                     "covariate_weights", "future_regressor_weights",
                                                     "feature_schema"};
        if (kRequired.contains(key)) required += (required.size() > 1 ? "," : "") + entry;
    }
    // Reading only the required keys gives the same model as the full text, so every other written
    // member has a default equal to its unfitted value.
    EXPECT_EQ(NeuralPanelForecaster::from_json(required + "}").model(),
              NeuralPanelForecaster::from_json(unfitted_text()).model());
    // With two required keys absent, the error names series_ids.
    EXPECT_EQ(model_error(all_but_two + "}").rfind("serialization error: missing field `series_ids`", 0), 0u);
    const auto array_of = [&](std::size_t count) {
        std::string text = "[";
        for (std::size_t index = 0; index < count; ++index) text += (index ? "," : "") + elements[index];
        return text + "]";
    };
    // The positional form takes all 31 members in written order. 30 elements are refused by
    // length, and a 32nd element put in place of the closing bracket is refused as trailing
    // characters.
    EXPECT_EQ(NeuralPanelForecaster::from_json(array_of(31)).model(),
              NeuralPanelForecaster::from_json(unfitted_text()).model());
    EXPECT_NE(model_error(array_of(30)).find("invalid length 30, expected struct NeuralPanelForecaster with 31 elements"),
              std::string::npos);
    EXPECT_NE(model_error(array_of(4)).find("invalid length 5,"), std::string::npos);
    EXPECT_NE(model_error(array_of(10)).find("invalid length 16,"), std::string::npos);
    EXPECT_NE(model_error(array_of(31).substr(0, array_of(31).size() - 1) + ",1]").find("trailing characters"),
              std::string::npos);
    // Whitespace after the object is accepted, while a second value after it fails.
    EXPECT_EQ(model_error(unfitted_text() + "\n  \t"), "ok");
    EXPECT_NE(model_error(unfitted_text() + "{}").find("trailing characters"), std::string::npos);
    EXPECT_NE(model_error(R"("text")").find("expected struct NeuralPanelForecaster"), std::string::npos);
}

TEST(ModelReader, DuplicateNullAndMapKeys) {
    std::string text = unfitted_text();
    const std::string twice = text;
    std::string duplicated = text;
    // A null scaler is inserted as the first member, ahead of the written one; the duplicate is
    // refused even though the inserted value is null.
    duplicated.insert(1, "\"scaler\": null,");
    EXPECT_NE(model_error(duplicated).find("duplicate field `scaler`"), std::string::npos);
    std::string levels = text;
    // 18 is the length of "local_levels": {}, so the edit needs the unfitted text to spell it
    // exactly that way. If find returns npos, replace throws std::out_of_range.
    levels.replace(levels.find("\"local_levels\": {}"), 18, R"("local_levels": {"a": 1, "a": 2})");
    // A series that is not fitted may not carry a level; with the series listed the later value wins.
    EXPECT_NE(model_error(levels).find("invalid neural panel state: local_levels holds series 'a'"), std::string::npos);
    // 16 is the length of "series_ids": []. Once a is listed, the level map is accepted, and of
    // the two values for a the later one, 2, is kept.
    levels.replace(levels.find("\"series_ids\": []"), 16, R"("series_ids": ["a"])");
    EXPECT_EQ(NeuralPanelForecaster::from_json(levels).model().local_levels.at("a"), 2.0);
    std::string level_null = text;
    // 19 is the length of "global_level": 0.0.
    level_null.replace(level_null.find("\"global_level\": 0.0"), 19, R"("global_level": null)");
    // The reader takes null as NaN; a level the trend would use must be a number.
    EXPECT_EQ(model_error(level_null), "serialization error: invalid neural panel state: global_level must hold finite values");
    std::string lengths = text;
    // 20 is the length of "series_lengths": {}; a fractional value there is refused as the wrong
    // type.
    lengths.replace(lengths.find("\"series_lengths\": {}"), 20, R"("series_lengths": {"a": 2.5})");
    EXPECT_NE(model_error(lengths).find("invalid type"), std::string::npos);
}

}  // namespace
}  // namespace ferrolinde::neural
