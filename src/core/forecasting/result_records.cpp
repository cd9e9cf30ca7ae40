// The records table of a forecast result: one flat record per prediction with the bounds of its
// intervals and the fields of its detail, its JSON text, and the reader of that text.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/result.hpp"
#include "core/forecasting/texts.hpp"
#include "json/json.hpp"

namespace ferrolinde::core {

namespace {

// Both prefixes are 17 characters long, which read_record relies on when it strips either one
// using the lower prefix's length.
constexpr std::string_view kLowerPrefix = "prediction_lower_";
constexpr std::string_view kUpperPrefix = "prediction_upper_";
// Matches the level tolerance of result assembly. columns() merges levels closer than this, and
// such levels can only come from different predictions, since one prediction's levels are already
// at least this far apart.
constexpr double kLevelTolerance = 1e-12;

// Fixes the order of the detail columns, used both for the column list and for copying detail
// fields into a record.
constexpr std::string_view kDetailColumns[] = {"base_mean",          "spatial_correction", "kriging_variance",
                                               "selected_neighbors", "component_decomposition", "metadata"};

// Serves both for an absent key and for a key holding a value of the wrong type, so both are
// reported as missing.
[[noreturn]] void missing(std::string_view key) { throw_invalid_input(fmt::format("forecast JSON missing {}", key)); }

// Returns null for a non-object record as well as for an absent key, so callers treat both cases
// the same way.
const json::Value* member(const json::Value& record, std::string_view key) {
    return record.type() == json::Value::Type::Object ? record.find(key) : nullptr;
}

std::string read_string(const json::Value& record, std::string_view key) {
    const json::Value* value = member(record, key);
    if (value == nullptr || value->type() != json::Value::Type::String) missing(key);
    return value->as_string();
}

// The decimal grammar of the level suffixes: an optional sign, then inf / infinity / nan in any
// case, or digits with an optional fraction (at least one digit in all) and an optional exponent.
bool is_decimal_number(std::string_view text) {
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    std::string rest;
    // Lower-cases ASCII letters only, for the special words, so "INF", "-Infinity" and "NaN" pass;
    // these values later fail the level range check.
    for (char ch : text.substr(at)) rest.push_back(static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch));
    if (rest == "inf" || rest == "infinity" || rest == "nan") return true;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at, ++digits;
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at, ++digits;
    }
    // Digits on either side of the point count together, so ".5" and "5." pass while "." and "e5"
    // do not.
    if (digits == 0) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        std::size_t exponent_digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at, ++exponent_digits;
        // An exponent marker needs at least one digit: "1e" and "1e+" fail, "1e-1" passes.
        if (exponent_digits == 0) return false;
    }
    // Any leftover character refuses the text, as in "80x" or "0.9 ".
    return at == text.size();
}

std::optional<double> parse_decimal(std::string_view text) {
    if (!is_decimal_number(text)) return std::nullopt;
    // strtod reads exactly this grammar, rounding correctly and giving inf or 0 beyond the range.
    const std::string copy(text);
    errno = 0;
    // strtod needs a NUL-terminated string, hence the copy; the grammar check above ensures it
    // reads the whole copy.
    return std::strtod(copy.c_str(), nullptr);
}

// Accepts two suffix forms. One is "p" plus a percentage divided by 100, so "p80" is 0.8 and
// "p97.5" is 0.975. The other is a decimal with '_' for the point, so "0_975" is 0.975. A bare "p"
// does not parse, and "p100" or "1_5" falls outside (0, 1).
double suffix_level(const std::string& suffix) {
    std::optional<double> level;
    if (!suffix.empty() && suffix.front() == 'p') {
        level = parse_decimal(std::string_view(suffix).substr(1));
        if (level) *level /= 100.0;
    } else {
        std::string dotted = suffix;
        std::replace(dotted.begin(), dotted.end(), '_', '.');
        level = parse_decimal(dotted);
    }
    if (!level) throw_invalid_input(fmt::format("forecast JSON interval suffix {} is invalid", suffix));
    // The negated form also refuses NaN, which fails both comparisons, for example from a "nan"
    // suffix.
    if (!(*level > 0.0 && *level < 1.0)) {
        throw_invalid_input(fmt::format("forecast JSON interval suffix {} must encode a level in (0, 1)", suffix));
    }
    return *level;
}

// The records table's timestamps are read with the user-text reader; a text it refuses is tried
// once more in the standard form the table itself writes, so that sub-second timestamps read back.
ForecastTimestamp read_timestamp(const std::string& text) {
    // When the fallback also fails, the original CoreError is rethrown, so the user-text reader's
    // message is the one reported.
    try {
        return parse_forecast_timestamp(text);
    } catch (const CoreError&) {
        const NaiveDateTimeParse written = parse_naive_datetime_text(text);
        if (written.value) return *written.value;
        throw;
    }
}

// Fills one prediction from the five fixed keys, plus one interval for each suffix found among the
// bound columns; detail columns in the record are not read.
void read_record(const json::Value& record, std::vector<ForecastPrediction>& predictions,
                 std::vector<ForecastIntervalPrediction>& intervals) {
    ForecastPrediction prediction;
    prediction.series_id = read_string(record, "series_id");
    prediction.timestamp = read_timestamp(read_string(record, "timestamp"));
    const json::Value* horizon = member(record, "horizon");
    // Only an unsigned JSON integer counts as a horizon; a negative, fractional or string value
    // reads as missing. A zero passes here and is refused later by result assembly.
    if (horizon == nullptr || horizon->type() != json::Value::Type::Unsigned) missing("horizon");
    prediction.horizon = horizon->as_unsigned();
    prediction.model = read_string(record, "model");
    prediction.mean = read_finite_json_number(record, "prediction");

    // Uses a set, so the lower and upper columns of one level yield a single suffix, visited in
    // suffix byte order; assembly re-sorts the intervals by level afterwards.
    std::set<std::string> suffixes;
    for (const auto& [key, value] : record.as_object()) {
        const std::string_view name = key;
        if (name.starts_with(kLowerPrefix) || name.starts_with(kUpperPrefix)) {
            // Stripping leaves the suffix, so "prediction_upper_p80" gives "p80".
            suffixes.emplace(name.substr(kLowerPrefix.size()));
        }
    }
    for (const std::string& suffix : suffixes) {
        const std::string lower_key = fmt::format("{}{}", kLowerPrefix, suffix);
        const std::string upper_key = fmt::format("{}{}", kUpperPrefix, suffix);
        // A suffix present in only one of the two columns is refused before its level is parsed.
        if (record.find(lower_key) == nullptr || record.find(upper_key) == nullptr) {
            throw_invalid_input(fmt::format("forecast JSON interval {} must include both lower and upper bounds", suffix));
        }
        const double level = suffix_level(suffix);
        const double lower = read_finite_json_number(record, lower_key);
        const double upper = read_finite_json_number(record, upper_key);
        // The interval copies the prediction's key fields, so it always matches a prediction from
        // the same record.
        intervals.push_back(ForecastIntervalPrediction{prediction.series_id, prediction.timestamp, prediction.horizon,
                                                       prediction.model, level, lower, upper});
    }
    predictions.push_back(std::move(prediction));
}

}  // namespace

// Multiplying by 100 rarely gives an exact integer (0.9 gives 90.00000000000001), so a distance
// below 1e-9 counts as whole. Thus 0.9 gives "p90", 0.05 gives "p05" through two-digit padding,
// and 0.975 (97.5) falls through to "0_975".
std::string interval_level_label(double level) {
    const double percent = 100.0 * level;
    const double rounded = std::round(percent);
    if (std::abs(percent - rounded) < 1e-9) {
        return fmt::format("p{:02}", static_cast<std::uint64_t>(rounded));
    }
    // Prints six decimals, then strips trailing zeros and a dangling point, so 0.975 prints as
    // 0.975000 and becomes 0.975.
    std::string text = fmt::format("{:.6f}", level);
    while (!text.empty() && text.back() == '0') text.pop_back();
    while (!text.empty() && text.back() == '.') text.pop_back();
    std::replace(text.begin(), text.end(), '.', '_');
    return text;
}

// Accepts the three numeric JSON types and converts integers to double; any other type reads as
// missing, and a non-finite value is refused after conversion.
double read_finite_json_number(const json::Value& record, std::string_view key) {
    const json::Value* value = member(record, key);
    if (value == nullptr) missing(key);
    double number = 0.0;
    switch (value->type()) {
        case json::Value::Type::Unsigned:
            number = static_cast<double>(value->as_unsigned());
            break;
        case json::Value::Type::Signed:
            number = static_cast<double>(value->as_signed());
            break;
        case json::Value::Type::Float:
            number = value->as_float();
            break;
        default:
            missing(key);
    }
    if (!std::isfinite(number)) throw_invalid_input(fmt::format("forecast JSON {} must be finite", key));
    return number;
}

// Optional numbers and lists appear only when present or non-empty, so a detail with nothing
// optional carries just its four key fields.
json::Value forecast_detail_json(const ForecastPredictionDetail& detail) {
    json::Value::Object object;
    object.emplace("series_id", json::Value(detail.series_id));
    object.emplace("timestamp", json::Value(format_forecast_timestamp(detail.timestamp)));
    object.emplace("horizon", json::Value(detail.horizon));
    object.emplace("model", json::Value(detail.model));
    if (detail.base_mean) object.emplace("base_mean", json::Value(*detail.base_mean));
    if (detail.spatial_correction) object.emplace("spatial_correction", json::Value(*detail.spatial_correction));
    if (detail.kriging_variance) object.emplace("kriging_variance", json::Value(*detail.kriging_variance));
    if (!detail.selected_neighbors.empty()) {
        json::Value::Array neighbors;
        for (const std::string& neighbor : detail.selected_neighbors) neighbors.emplace_back(neighbor);
        object.emplace("selected_neighbors", json::Value(std::move(neighbors)));
    }
    if (detail.component_decomposition) object.emplace("component_decomposition", *detail.component_decomposition);
    if (detail.metadata) object.emplace("metadata", *detail.metadata);
    return json::Value(std::move(object));
}

ForecastDetailJsonEntry forecast_detail_json_entry(const ForecastPredictionDetail& detail) {
    return ForecastDetailJsonEntry{detail.series_id, detail.timestamp, detail.horizon, forecast_detail_json(detail)};
}

// Collects levels from every interval, sorts them and merges each with the last kept level within
// the tolerance, so 0.8, 0.8 + 5e-13 and 0.95 give columns for 0.8 and 0.95 only.
std::vector<std::string> ForecastResult::columns() const {
    std::vector<std::string> columns = {"series_id", "timestamp", "horizon", "model", "prediction"};
    std::vector<double> levels;
    levels.reserve(intervals().size());
    for (const ForecastIntervalPrediction& interval : intervals()) levels.push_back(interval.level);
    std::sort(levels.begin(), levels.end());
    std::vector<double> kept;
    for (const double level : levels) {
        if (kept.empty() || std::abs(level - kept.back()) >= kLevelTolerance) kept.push_back(level);
    }
    for (const double level : kept) {
        const std::string label = interval_level_label(level);
        columns.push_back(fmt::format("{}{}", kLowerPrefix, label));
        columns.push_back(fmt::format("{}{}", kUpperPrefix, label));
    }
    // Lists all six detail columns once any detail exists, even for records whose detail lacks
    // some of them.
    if (!details().empty()) columns.insert(columns.end(), std::begin(kDetailColumns), std::end(kDetailColumns));
    return columns;
}

json::Value ForecastResult::to_records() const {
    // Holds pointers into the result's own vectors, valid while this const call runs; each key's
    // intervals keep their sorted level order.
    std::map<PredictionKey, std::vector<const ForecastIntervalPrediction*>> intervals_by_key;
    for (const ForecastIntervalPrediction& interval : intervals()) {
        intervals_by_key[prediction_key(interval)].push_back(&interval);
    }
    std::map<PredictionKey, const ForecastPredictionDetail*> detail_by_key;
    // Detail keys of a validated result are unique, so insert_or_assign never replaces an entry
    // here.
    for (const ForecastPredictionDetail& detail : details()) detail_by_key.insert_or_assign(prediction_key(detail), &detail);

    json::Value::Array records;
    records.reserve(predictions().size());
    for (const ForecastPrediction& prediction : predictions()) {
        const PredictionKey key = prediction_key(prediction);
        json::Value::Object record;
        record.emplace("series_id", json::Value(prediction.series_id));
        record.emplace("timestamp", json::Value(format_forecast_timestamp(prediction.timestamp)));
        record.emplace("horizon", json::Value(prediction.horizon));
        record.emplace("model", json::Value(prediction.model));
        record.emplace("prediction", json::Value(prediction.mean));
        if (auto found = intervals_by_key.find(key); found != intervals_by_key.end()) {
            for (const ForecastIntervalPrediction* interval : found->second) {
                const std::string label = interval_level_label(interval->level);
                // Bounds are written under the level's label, from which the reader recovers the
                // level.
                record.insert_or_assign(fmt::format("{}{}", kLowerPrefix, label), json::Value(interval->lower));
                record.insert_or_assign(fmt::format("{}{}", kUpperPrefix, label), json::Value(interval->upper));
            }
        }
        if (auto found = detail_by_key.find(key); found != detail_by_key.end()) {
            json::Value detail = forecast_detail_json(*found->second);
            // Copies only the six detail fields; the detail's series_id, timestamp, horizon and
            // model repeat the record's and are left out.
            for (std::string_view column : kDetailColumns) {
                if (const json::Value* value = detail.find(column)) record.insert_or_assign(std::string(column), *value);
            }
        }
        records.emplace_back(std::move(record));
    }
    json::Value::Array columns_array;
    for (std::string& column : columns()) columns_array.emplace_back(std::move(column));
    json::Value::Object table;
    table.emplace("columns", json::Value(std::move(columns_array)));
    table.emplace("records", json::Value(std::move(records)));
    return json::Value(std::move(table));
}

std::string ForecastResult::to_records_json() const {
    std::string out;
    json::Writer writer(out, json::Style::Indented, kForecastExponentSign);
    json::ValueKind::write(writer, to_records());
    return out;
}

ForecastResult ForecastResult::from_records_json(std::string_view text) {
    json::Value value;
    try {
        // Text that is not JSON becomes a serialization error.
        value = json::parse(text);
    } catch (const json::JsonError& error) {
        throw CoreError::serialization(error.what());
    }
    // A non-object value, or one without an array under "records", is treated as the list form.
    const json::Value* records = member(value, "records");
    if (records == nullptr || records->type() != json::Value::Type::Array) {
        ForecastResultParts parts;
        try {
            parts = from_list_form(value);
        } catch (const json::JsonError& error) {
            throw CoreError::serialization(error.what());
        }
        // The list form carries details, so it is validated through with_details, whose refusals
        // stay InvalidInput.
        return with_details(std::move(parts.predictions), std::move(parts.intervals), std::move(parts.details));
    }
    std::vector<ForecastPrediction> predictions;
    std::vector<ForecastIntervalPrediction> intervals;
    predictions.reserve(records->as_array().size());
    for (const json::Value& record : records->as_array()) {
        // A record that is not an object is refused as missing its first key.
        if (record.type() != json::Value::Type::Object) missing("series_id");
        read_record(record, predictions, intervals);
    }
    // Detail columns are not read back, so the table is assembled through with_intervals and the
    // result has no details.
    return with_intervals(std::move(predictions), std::move(intervals));
}

}  // namespace ferrolinde::core
