/*
 * Cuts a forecast frame into rolling-origin folds over the frame's sorted distinct timestamps, and
 * turns chosen row positions into actuals. split builds the Timeline once, lists the origins with
 * rolling_origins, then builds the folds of the latest wanted origins in parallel through fold_at,
 * which only reads the shared Timeline and frame. Folds are gathered latest first, reversed into
 * origin order and only then given ids. All parameter checks live in create, so a splitter
 * reaching split already has a positive horizon, step and min_train_size.
 */
#include "core/forecasting/splitter.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "core/core_error.hpp"

namespace ferrolinde::core {

namespace {

// One fold is a pass over the frame's rows; a few folds per chunk keep the pool busy without
// paying its overhead for small frames.
constexpr std::size_t kFoldGrain = 4;

// Ranks turn timestamp comparisons into integer window tests: a row belongs to a window when its
// rank lies in that window's index range.
struct Timeline {
    std::vector<ForecastTimestamp> timestamps;  // distinct, ascending
    std::vector<std::uint64_t> row_rank;        // per frame row: the index of its timestamp
};

// Example: row timestamps t3, t1, t3, t2 give timestamps t1, t2, t3 and row_rank 2, 0, 2, 1.
Timeline frame_timeline(const ForecastFrame& frame) {
    const std::vector<ForecastRow>& rows = frame.rows();
    Timeline timeline;
    timeline.timestamps.reserve(rows.size());
    for (const ForecastRow& row : rows) timeline.timestamps.push_back(row.timestamp);
    std::sort(timeline.timestamps.begin(), timeline.timestamps.end());
    timeline.timestamps.erase(std::unique(timeline.timestamps.begin(), timeline.timestamps.end()),
                              timeline.timestamps.end());
    timeline.row_rank.reserve(rows.size());
    for (const ForecastRow& row : rows) {
        // lower_bound lands on the exact entry, since every row timestamp is in the deduplicated
        // list.
        const auto found = std::lower_bound(timeline.timestamps.begin(), timeline.timestamps.end(), row.timestamp);
        timeline.row_rank.push_back(static_cast<std::uint64_t>(found - timeline.timestamps.begin()));
    }
    return timeline;
}

// Origins M, M + S, M + 2S, ... with origin + H <= N. The additions are checked: an origin or an
// origin end beyond 64 bits cannot fit the timeline either, so the sequence simply stops there.
std::vector<std::uint64_t> rolling_origins(std::uint64_t min_train, std::uint64_t step, std::uint64_t horizon,
                                           std::uint64_t timestamp_count) {
    std::vector<std::uint64_t> origins;
    std::uint64_t origin = min_train;
    // Example: M 3, S 2, H 2, N 8 gives origins 3 and 5; origin 7 would end at 9, past 8.
    while (true) {
        std::uint64_t end = 0;
        if (__builtin_add_overflow(origin, horizon, &end) || end > timestamp_count) break;
        origins.push_back(origin);
        if (__builtin_add_overflow(origin, step, &origin)) break;
    }
    return origins;
}

// The fold of one origin, without its id; nullopt when it is skipped (a training window shorter
// than min_train_size or an empty position list, which a validated frame never produces).
std::optional<ForecastFold> fold_at(const RollingOriginSplitter& splitter, const ForecastFrame& frame,
                                    const Timeline& timeline, std::uint64_t origin) {
    const std::uint64_t horizon = splitter.horizon();
    // Without max_train_size the window starts at timestamp 0; with it, the window holds at most
    // max_train_size timestamps before the origin, clamped at 0. Example: origin 10 and max 4 give
    // start 6, so training ranks run 6 to 9.
    const std::uint64_t start = splitter.max_train_size() ? origin - std::min(*splitter.max_train_size(), origin) : 0;
    const std::uint64_t validation_end = origin + horizon;
    const std::vector<ForecastRow>& rows = frame.rows();
    ForecastFold fold;
    std::uint64_t series_count = 0;
    const ForecastRow* last_validation_row = nullptr;
    for (std::size_t position = 0; position < rows.size(); ++position) {
        const std::uint64_t rank = timeline.row_rank[position];
        // Rows ranked before start, or at validation_end and later, fall in neither list.
        if (rank >= start && rank < origin) {
            fold.train_indices.push_back(position);
        } else if (rank >= origin && rank < validation_end) {
            fold.validation_indices.push_back(position);
            // Rows are sorted by series id, so the validation rows of one series are adjacent.
            if (last_validation_row == nullptr || last_validation_row->series_id != rows[position].series_id) {
                ++series_count;
            }
            last_validation_row = &rows[position];
        }
    }
    if (origin - start < splitter.min_train_size() || fold.train_indices.empty() || fold.validation_indices.empty()) {
        return std::nullopt;
    }
    const std::vector<ForecastTimestamp>& timestamps = timeline.timestamps;
    // origin - 1 is a valid index because origins start at min_train_size, which is positive.
    // validation_end - 1 is below the timestamp count because rolling_origins kept origin +
    // horizon within it.
    if (!(timestamps[origin - 1] < timestamps[origin])) {
        throw_invalid_input("forecast split leakage: max(train timestamp) must be < min(validation timestamp)");
    }
    fold.train_start = timestamps[start];
    fold.train_end = timestamps[origin - 1];
    fold.validation_start = timestamps[origin];
    fold.validation_end = timestamps[validation_end - 1];
    fold.horizon = horizon;
    fold.step = splitter.step();
    // The two window counts are timestamps (origin - start and horizon), not rows; the row counts
    // are the sizes of the index lists.
    fold.metadata = ForecastFoldMetadata{timestamps[origin - 1],
                                         fold.train_indices.size(),
                                         fold.validation_indices.size(),
                                         origin - start,
                                         horizon,
                                         series_count};
    return fold;
}

}  // namespace

// Any value other than Sliding is named "expanding".
std::string_view forecast_split_window_name(ForecastSplitWindow window) {
    return window == ForecastSplitWindow::Sliding ? "sliding" : "expanding";
}

std::optional<ForecastSplitWindow> parse_forecast_split_window(std::string_view text) {
    if (text == "expanding") return ForecastSplitWindow::Expanding;
    if (text == "sliding") return ForecastSplitWindow::Sliding;
    return std::nullopt;
}

RollingOriginSplitter RollingOriginSplitter::create(std::uint64_t horizon, std::uint64_t step,
                                                    std::uint64_t min_train_size,
                                                    std::optional<std::uint64_t> max_train_size,
                                                    std::optional<std::uint64_t> n_splits, ForecastSplitWindow window) {
    if (horizon == 0) throw_invalid_input("forecast horizon must be positive");
    if (step == 0) throw_invalid_input("rolling-origin step must be positive");
    if (min_train_size == 0) throw_invalid_input("min_train_size must be positive");
    if (max_train_size && *max_train_size < min_train_size) {
        throw_invalid_input("max_train_size must be greater than or equal to min_train_size");
    }
    if (!max_train_size && window == ForecastSplitWindow::Sliding) {
        throw_invalid_input("sliding forecast windows require max_train_size");
    }
    if (n_splits && *n_splits == 0) throw_invalid_input("n_splits must be positive when provided");
    // Fields are set only after every check has passed, so a partly checked splitter is never
    // returned.
    RollingOriginSplitter splitter;
    splitter.horizon_ = horizon;
    splitter.step_ = step;
    splitter.min_train_size_ = min_train_size;
    splitter.max_train_size_ = max_train_size;
    splitter.n_splits_ = n_splits;
    splitter.window_ = window;
    return splitter;
}

RollingOriginSplitter RollingOriginSplitter::sliding(std::uint64_t horizon, std::uint64_t min_train_size,
                                                     std::uint64_t max_train_size) {
    return create(horizon, 1, min_train_size, max_train_size, std::nullopt, ForecastSplitWindow::Sliding);
}

RollingOriginSplitter RollingOriginSplitter::expanding(std::uint64_t horizon, std::uint64_t min_train_size) {
    return create(horizon, 1, min_train_size, std::nullopt, std::nullopt, ForecastSplitWindow::Expanding);
}

std::vector<ForecastFold> RollingOriginSplitter::split(const ForecastFrame& frame) const {
    const Timeline timeline = frame_timeline(frame);
    const std::uint64_t count = timeline.timestamps.size();
    // At least horizon + 1 timestamps are needed so one training timestamp can precede a horizon.
    // Example: horizon 3 with 3 distinct timestamps throws; with 4 it passes here, though
    // min_train_size may still leave no origin.
    if (count <= horizon_) {
        throw_invalid_input(fmt::format("rolling-origin split requires more than {} distinct timestamps for horizon "
                                        "{}, got {}",
                                        horizon_, horizon_, count));
    }
    const std::vector<std::uint64_t> origins = rolling_origins(min_train_size_, step_, horizon_, count);
    // Folds are made for the latest origins first, as many as n_splits keeps (all without it); a
    // skipped origin (never seen with a validated frame) widens the batch to the next earlier ones.
    const std::size_t wanted = n_splits_ ? static_cast<std::size_t>(std::min<std::uint64_t>(*n_splits_, origins.size()))
                                         : origins.size();
    std::vector<ForecastFold> folds;  // latest first
    std::size_t remaining = origins.size();
    // Example: origins 3 to 7 with n_splits 2: the first batch holds 2 origins (6 and 7, first =
    // 3), both folds are kept, and the loop ends.
    while (folds.size() < wanted && remaining > 0) {
        const std::size_t batch = std::min(wanted - folds.size(), remaining);
        const std::size_t first = remaining - batch;
        std::vector<std::optional<ForecastFold>> made(batch);
        // Each index writes only its own slot of made, while the timeline, frame and origins are
        // only read. check_interrupt lets a long split stop between folds.
        base::parallel_for(batch, kFoldGrain, [&](std::size_t begin, std::size_t end) {
            for (std::size_t index = begin; index < end; ++index) {
                base::check_interrupt();
                made[index] = fold_at(*this, frame, timeline, origins[first + index]);
            }
        });
        // Walking each batch backwards keeps folds latest first across batches, and the size test
        // drops a batch's surplus folds.
        for (std::size_t index = batch; index-- > 0;) {
            if (made[index] && folds.size() < wanted) folds.push_back(std::move(*made[index]));
        }
        remaining = first;
    }
    // Back into ascending origin order, so fold_0000 is the earliest kept origin.
    std::reverse(folds.begin(), folds.end());
    // Reached when no origin fits, e.g. min_train_size 5 and horizon 3 over 7 timestamps, since 5
    // + 3 > 7.
    if (folds.empty()) {
        throw_invalid_input(fmt::format("rolling-origin split produced no folds: {} timestamps cannot satisfy "
                                        "min_train_size {} and horizon {}",
                                        count, min_train_size_, horizon_));
    }
    // Ids are assigned after the reversal, so they follow origin order rather than build order.
    for (std::size_t number = 0; number < folds.size(); ++number) folds[number].fold_id = fmt::format("fold_{:04}", number);
    return folds;
}

std::vector<ForecastActual> validation_actuals_by_horizon(const ForecastFrame& frame,
                                                          std::span<const std::uint64_t> positions) {
    const std::vector<ForecastRow>& rows = frame.rows();
    std::vector<ForecastTimestamp> steps;
    steps.reserve(positions.size());
    // Every position is bound-checked here, before the second loop indexes rows with it.
    for (const std::uint64_t position : positions) {
        FL_ENSURE(position < rows.size(), "validation position beyond the frame");
        steps.push_back(rows[position].timestamp);
    }
    std::sort(steps.begin(), steps.end());
    steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
    std::vector<ForecastActual> actuals;
    actuals.reserve(positions.size());
    for (const std::uint64_t position : positions) {
        const ForecastRow& row = rows[position];
        // The horizon is the rank from 1 among the distinct timestamps of these positions only.
        // Example: timestamps t5, t7, t5 give horizons 1, 2, 1.
        const auto rank = std::lower_bound(steps.begin(), steps.end(), row.timestamp) - steps.begin();
        actuals.push_back(ForecastActual{row.series_id, row.timestamp, static_cast<std::uint64_t>(rank) + 1, row.target});
    }
    return actuals;
}

std::vector<ForecastActual> validation_actuals_at(const ForecastFrame& frame, std::span<const std::uint64_t> positions) {
    const std::vector<ForecastRow>& rows = frame.rows();
    std::vector<ForecastActual> actuals;
    actuals.reserve(positions.size());
    for (const std::uint64_t position : positions) {
        FL_ENSURE(position < rows.size(), "training position beyond the frame");
        const ForecastRow& row = rows[position];
        // Every actual gets horizon 1, whatever its timestamp.
        actuals.push_back(ForecastActual{row.series_id, row.timestamp, 1, row.target});
    }
    return actuals;
}

}  // namespace ferrolinde::core
