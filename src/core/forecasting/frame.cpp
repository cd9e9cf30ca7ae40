/*
 * Validates, orders and summarises forecast frames. Every builder (plain rows, text-timestamp
 * records, sample-weighted records and `take_rows`) ends in `ForecastFrame::create`. `create`
 * checks the metadata lists, then each row, then sorts, then rejects duplicate keys and, unless
 * irregular spacing is allowed, uneven steps. The duplicate and spacing checks compare only
 * neighbouring rows, so they depend on the sort that runs before them. The finished parts are held
 * behind a shared pointer to const, and `series()` and `rows_for_series()` hand out views into
 * that shared storage.
 */
#include "core/forecasting/frame.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "core/core_error.hpp"

namespace ferrolinde::core {

namespace {

// Lists are scanned in the order static, known-future, historical. A name repeated inside one list
// is reported as a duplicate of that list. A name already seen in an earlier list is reported as a
// role conflict when the later list is scanned.
void check_covariate_lists(const ForecastFrameMetadata& metadata) {
    const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
        {"static_covariates", &metadata.static_covariates},
        {"known_future_covariates", &metadata.known_future_covariates},
        {"historical_covariates", &metadata.historical_covariates},
    };
    // Holds views into the metadata's strings, which outlive this call.
    std::unordered_set<std::string_view> earlier_lists;
    for (const auto& [list_name, names] : lists) {
        std::unordered_set<std::string_view> this_list;
        this_list.reserve(names->size());
        for (const std::string& name : *names) {
            if (name.empty()) throw_invalid_input(fmt::format("{} must not contain empty column names", list_name));
            if (!this_list.insert(name).second) {
                throw_invalid_input(fmt::format("{} must not contain duplicate column names", list_name));
            }
            if (earlier_lists.contains(name)) {
                throw_invalid_input("forecast covariate columns must belong to only one role");
            }
        }
        // Merged only after the list is done, so a repeat inside the current list is never
        // mistaken for a role conflict.
        earlier_lists.insert(this_list.begin(), this_list.end());
    }
}

// Changes the row: an empty series id becomes `kSingleSeriesId` before any message or sort uses
// it. Infinity is refused under any flag, while NaN passes only when the matching allow flag is
// set.
void check_row(ForecastRow& row, const ForecastFrameMetadata& metadata) {
    if (row.series_id.empty()) row.series_id = kSingleSeriesId;
    if (std::isinf(row.target)) throw_invalid_input("forecast targets must not be infinite");
    if (std::isnan(row.target) && !metadata.allow_missing_targets) {
        throw_invalid_input("forecast targets must be finite unless allow_missing_targets is enabled");
    }
    for (const auto& [name, value] : row.covariates) {
        if (name.empty()) throw_invalid_input("forecast covariate names must not be empty");
        if (std::isinf(value)) {
            throw_invalid_input(fmt::format("forecast covariate {} for series {} at {} must not be infinite", name,
                                            row.series_id, timestamp_message_text(row.timestamp)));
        }
        if (std::isnan(value) && !metadata.allow_missing_covariates) {
            throw_invalid_input(fmt::format(
                "forecast covariate {} for series {} at {} must be finite unless allow_missing_covariates is enabled",
                name, row.series_id, timestamp_message_text(row.timestamp)));
        }
    }
}

// `std::string::compare` orders ids byte by byte, with a prefix before its longer forms ("a"
// before "ab"); rows of one id are then ordered by timestamp.
bool row_before(const ForecastRow& a, const ForecastRow& b) {
    const int order = a.series_id.compare(b.series_id);
    if (order != 0) return order < 0;
    return a.timestamp < b.timestamp;
}

// Rows are sorted, so equal (series id, timestamp) pairs are neighbours and the first pair met is
// the smallest duplicate in sort order.
void check_duplicates(const std::vector<ForecastRow>& rows) {
    for (std::size_t index = 1; index < rows.size(); ++index) {
        const ForecastRow& previous = rows[index - 1];
        const ForecastRow& current = rows[index];
        if (current.series_id == previous.series_id && current.timestamp == previous.timestamp) {
            throw_invalid_input(fmt::format("duplicate forecast timestamp {} for series {}",
                                            timestamp_message_text(current.timestamp), current.series_id));
        }
    }
}

// Needs sorted, duplicate-free rows. Only neighbours within one series are compared, so the first
// row of each series and any single-row series always pass. A series with one missing step shows
// twice the expected delta and is refused with both timestamps.
void check_regular(const std::vector<ForecastRow>& rows, ForecastFrequency frequency) {
    const TimeDelta expected = TimeDelta::from_seconds(frequency_step_seconds(frequency));
    for (std::size_t index = 1; index < rows.size(); ++index) {
        const ForecastRow& previous = rows[index - 1];
        const ForecastRow& current = rows[index];
        if (current.series_id != previous.series_id) continue;
        const TimeDelta observed = current.timestamp - previous.timestamp;
        if (observed != expected) {
            throw_invalid_input(fmt::format(
                "irregular forecast frequency for series {} between {} and {}; expected {}, observed {}",
                current.series_id, timestamp_message_text(previous.timestamp),
                timestamp_message_text(current.timestamp), duration_message_text(expected),
                duration_message_text(observed)));
        }
    }
}

// An absent column name becomes JSON null.
json::Value optional_name(const std::optional<std::string>& name) {
    return name ? json::Value(*name) : json::Value(nullptr);
}

json::Value name_list(const std::vector<std::string>& names) {
    json::Value::Array array;
    array.reserve(names.size());
    for (const std::string& name : names) array.emplace_back(name);
    return json::Value(std::move(array));
}

}  // namespace

// The order of the checks matters. Ids are normalised in `check_row` before the sort, so "" and
// "__single__" land in the same series. The duplicate and spacing checks only compare neighbours,
// so they need the sorted order.
ForecastFrame ForecastFrame::create(std::vector<ForecastRow> rows, ForecastFrequency frequency,
                                    ForecastFrameMetadata metadata) {
    if (rows.empty()) throw_invalid_input("forecast frame must contain at least one row");
    check_covariate_lists(metadata);
    for (ForecastRow& row : rows) check_row(row, metadata);
    // A single row needs no sort. Stability only affects rows with equal keys, and those are
    // refused next anyway.
    if (rows.size() > 1) std::stable_sort(rows.begin(), rows.end(), row_before);
    check_duplicates(rows);
    if (!metadata.allow_irregular) check_regular(rows, frequency);
    return ForecastFrame(ForecastFrameParts{std::move(rows), frequency, std::move(metadata)});
}

ForecastFrame ForecastFrame::from_rows(std::vector<ForecastRow> rows, ForecastFrequency frequency) {
    return create(std::move(rows), frequency, ForecastFrameMetadata{});
}

ForecastFrame ForecastFrame::from_row_records(std::vector<ForecastRowRecord> records, ForecastFrequency frequency,
                                              ForecastFrameMetadata metadata) {
    std::vector<ForecastRow> rows;
    rows.reserve(records.size());
    for (ForecastRowRecord& record : records) {
        // The timestamp text is parsed here, and a parse failure ends the build before `create`
        // runs.
        rows.push_back(ForecastRow::from_timestamp_text(std::move(record.series_id), record.timestamp, record.target,
                                                        std::move(record.covariates)));
    }
    return create(std::move(rows), frequency, std::move(metadata));
}

// All timestamps are parsed before any weight is checked, so a bad timestamp is reported ahead of
// a bad weight anywhere in the input.
ForecastFrame ForecastFrame::with_sample_weights(std::vector<ForecastRowRecord> records, std::vector<double> weights,
                                                 std::optional<std::string> weight_column,
                                                 ForecastFrequency frequency, ForecastFrameMetadata metadata) {
    if (records.size() != weights.size()) throw_invalid_input("forecast sample weights length must match rows length");
    std::vector<ForecastRow> rows;
    rows.reserve(records.size());
    for (ForecastRowRecord& record : records) {
        rows.push_back(ForecastRow::from_timestamp_text(std::move(record.series_id), record.timestamp, record.target,
                                                        std::move(record.covariates)));
    }
    // Groups in ascending (series id, timestamp) order.
    std::map<std::pair<std::string, ForecastTimestamp>, WeightedRowGroup> groups;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const double weight = weights[index];
        // `!(weight > 0.0)` refuses zero, negatives and NaN; `isfinite` then refuses positive
        // infinity.
        if (!(weight > 0.0) || !std::isfinite(weight)) {
            throw_invalid_input("forecast sample weights must be positive finite values");
        }
        ForecastRow& row = rows[index];
        // Records with the same (series id, timestamp) share one group. Example: targets 2 and 4
        // with weights 0.5 and 1.5 give total_weight 2.0 and weighted_target_sum 7.0.
        auto [entry, inserted] = groups.try_emplace(std::make_pair(row.series_id, row.timestamp));
        WeightedRowGroup& group = entry->second;
        if (inserted) {
            group.series_id = row.series_id;
            group.timestamp = row.timestamp;
        }
        group.total_weight += weight;
        group.weighted_target_sum += row.target * weight;
        // A covariate adds to its sum only in records that carry it, while `total_weight` counts
        // every record of the group.
        for (const auto& [name, value] : row.covariates) {
            auto sum = group.covariate_sums.try_emplace(name, 0.0).first;
            sum->second += value * weight;
        }
    }
    std::vector<WeightedRowGroup> ordered;
    ordered.reserve(groups.size());
    // Map iteration hands the groups over in ascending (series id, timestamp) order.
    for (auto& [key, group] : groups) ordered.push_back(std::move(group));
    return create(weighted_group_rows(std::move(ordered), weight_column), frequency, std::move(metadata));
}

// The copied rows go back through `create`, so they are re-sorted and re-checked. A repeated
// position fails as a duplicate timestamp. Dropping interior rows of a series fails the spacing
// check unless the metadata allows irregular steps.
ForecastFrame ForecastFrame::take_rows(std::span<const std::size_t> positions) const {
    std::vector<ForecastRow> picked;
    picked.reserve(positions.size());
    for (const std::size_t position : positions) {
        FL_ENSURE(position < rows().size(), "forecast frame row position is out of range");
        picked.push_back(rows()[position]);
    }
    return create(std::move(picked), frequency(), metadata());
}

std::vector<std::string> ForecastFrame::series_ids() const {
    std::vector<std::string> ids;
    for (const SeriesRows& series : series()) ids.emplace_back(series.series_id);
    return ids;
}

// Linear scan over all rows. The pointers stay valid while this frame, or any copy sharing its
// parts, is alive.
std::vector<const ForecastRow*> ForecastFrame::rows_for_series(std::string_view series_id) const {
    std::vector<const ForecastRow*> matching;
    for (const ForecastRow& row : rows()) {
        if (row.series_id == series_id) matching.push_back(&row);
    }
    return matching;
}

// `index` runs up to `size()` so the last run is flushed too, and `create` never yields an empty
// frame, so `all[start]` always exists. Example ids a, a, b: flushes ("a", 2 rows) at index 2 and
// ("b", 1 row) at index 3.
std::vector<SeriesRows> ForecastFrame::series() const {
    const std::vector<ForecastRow>& all = rows();
    std::vector<SeriesRows> out;
    std::size_t start = 0;
    for (std::size_t index = 1; index <= all.size(); ++index) {
        if (index == all.size() || all[index].series_id != all[start].series_id) {
            out.push_back(SeriesRows{all[start].series_id,
                                     std::span<const ForecastRow>(all.data() + start, index - start)});
            start = index;
        }
    }
    return out;
}

// Stops at the first series whose id differs from `kSingleSeriesId`.
bool forecast_series_ids_fold(const ForecastFrame& frame) {
    for (const SeriesRows& series : frame.series()) {
        if (series.series_id != kSingleSeriesId) return true;
    }
    return false;
}

json::Value forecast_frame_schema_rows(const ForecastFrame& frame) {
    const ForecastFrameMetadata& metadata = frame.metadata();
    json::Value::Object summary;
    summary.emplace("timestamp_col", optional_name(metadata.timestamp_col));
    summary.emplace("target_col", optional_name(metadata.target_col));
    summary.emplace("series_id_col", optional_name(metadata.series_id_col));
    summary.emplace("frequency", json::Value(frequency_name(frame.frequency())));
    summary.emplace("is_panel", json::Value(forecast_series_ids_fold(frame)));
    summary.emplace("n_rows", json::Value(static_cast<std::uint64_t>(frame.rows().size())));
    summary.emplace("series_ids", name_list(frame.series_ids()));
    summary.emplace("static_covariates", name_list(metadata.static_covariates));
    summary.emplace("known_future_covariates", name_list(metadata.known_future_covariates));
    summary.emplace("historical_covariates", name_list(metadata.historical_covariates));
    summary.emplace("allow_irregular", json::Value(metadata.allow_irregular));
    summary.emplace("allow_missing_targets", json::Value(metadata.allow_missing_targets));
    summary.emplace("allow_missing_covariates", json::Value(metadata.allow_missing_covariates));
    return json::Value(std::move(summary));
}

}  // namespace ferrolinde::core
