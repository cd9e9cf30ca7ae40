#pragma once

// `ForecastFrame`: the input of every forecaster. A frame holds at least one row, its rows sorted
// by series id (byte order, a prefix first) and then timestamp, at most one row per series id and
// timestamp, finite targets and covariates (NaN only where its flags allow missing values) and,
// unless it allows irregular spacing, rows of one series exactly one frequency step apart.
// `ForecastFrame::create` is the only way to make one (the builders and `take_rows` end in it,
// and so does the JSON reader), so every frame in the system holds these invariants and a copy
// keeps them. A frame never changes after it is built.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/forecasting/frequency.hpp"
#include "core/forecasting/row.hpp"
#include "json/value.hpp"

namespace ferrolinde::core {

// The rows of one series inside a frame (contiguous, since rows are sorted).
struct SeriesRows {
    std::string_view series_id;
    std::span<const ForecastRow> rows;
};

// The three fields of a frame, as stored and as written to JSON. Holding a `ForecastFrameParts`
// promises nothing; only a `ForecastFrame` is validated.
struct ForecastFrameParts {
    std::vector<ForecastRow> rows;
    ForecastFrequency frequency = ForecastFrequency::Daily;
    ForecastFrameMetadata metadata;

    friend bool operator==(const ForecastFrameParts&, const ForecastFrameParts&) = default;
};

class ForecastFrame {
public:
    // The validating constructor. Runs, in order, stopping at the first failure (all
    // CoreError::InvalidInput): an empty row list; the three covariate lists of the metadata
    // (static, known-future, historical: empty names, names repeated within a list, names in two
    // roles); every row in input order (empty series id made "__single__", infinite or disallowed
    // NaN target, empty covariate names, infinite or disallowed NaN covariates in name order); a
    // stable sort; duplicate (series id, timestamp) pairs; and, unless `allow_irregular`, steps
    // that differ from the frequency's step.
    static ForecastFrame create(std::vector<ForecastRow> rows, ForecastFrequency frequency,
                                ForecastFrameMetadata metadata);

    // `create` with the default metadata (no column names, no covariate lists, all flags off).
    static ForecastFrame from_rows(std::vector<ForecastRow> rows, ForecastFrequency frequency);

    // Parses every record's timestamp in order (the first failure ends the build), then `create`.
    static ForecastFrame from_row_records(std::vector<ForecastRowRecord> records, ForecastFrequency frequency,
                                          ForecastFrameMetadata metadata);

    // Merges the records that share a series id and timestamp into one weight-averaged row:
    // "forecast sample weights length must match rows length" first, then every timestamp is
    // parsed, then each weight must be positive and finite ("forecast sample weights must be
    // positive finite values"); groups become rows through weighted_group_rows, then `create`.
    static ForecastFrame with_sample_weights(std::vector<ForecastRowRecord> records, std::vector<double> weights,
                                             std::optional<std::string> weight_column, ForecastFrequency frequency,
                                             ForecastFrameMetadata metadata);

    // `create` of copies of the rows at `positions`, in that order, with this frame's frequency and
    // metadata. A position at or above the row count is an internal fault: callers pass positions
    // cut from this same frame.
    ForecastFrame take_rows(std::span<const std::size_t> positions) const;

    const std::vector<ForecastRow>& rows() const noexcept { return parts_->rows; }
    ForecastFrequency frequency() const noexcept { return parts_->frequency; }
    const ForecastFrameMetadata& metadata() const noexcept { return parts_->metadata; }
    const ForecastFrameParts& parts() const noexcept { return *parts_; }

    // The distinct series ids in row order (ascending).
    std::vector<std::string> series_ids() const;
    // The rows whose id equals `series_id` byte for byte, in frame order; empty when none does.
    std::vector<const ForecastRow*> rows_for_series(std::string_view series_id) const;
    // Every series with its rows, in ascending id order (views into this frame).
    std::vector<SeriesRows> series() const;

    // Copies share the rows (a frame never changes), so a fitted model keeping its training frame
    // costs a reference, not a copy of the rows; a frame that is moved from stays valid and equal.
    ForecastFrame(const ForecastFrame&) = default;
    ForecastFrame& operator=(const ForecastFrame&) = default;

    friend bool operator==(const ForecastFrame& a, const ForecastFrame& b) {
        return a.parts_ == b.parts_ || *a.parts_ == *b.parts_;
    }

private:
    explicit ForecastFrame(ForecastFrameParts parts)
        : parts_(std::make_shared<const ForecastFrameParts>(std::move(parts))) {}

    std::shared_ptr<const ForecastFrameParts> parts_;
};

// True when some series id differs from "__single__" (the "is_panel" of the summary).
bool forecast_series_ids_fold(const ForecastFrame& frame);

// The frame's summary object (ForecastFrame.metadata_json): the three column names (or null),
// "frequency", "is_panel", "n_rows", "series_ids", the three covariate lists and the three flags.
json::Value forecast_frame_schema_rows(const ForecastFrame& frame);

}  // namespace ferrolinde::core
