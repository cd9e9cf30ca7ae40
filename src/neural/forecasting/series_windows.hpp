#pragma once

// The series-window loader of the block-stack forecasters (N-BEATS, N-HiTS): the sliding windows
// of past targets of every series of a frame, the last `input_size` targets of each series (the
// seed of recursive forecasting) and the frame's frequency. Targets are taken as stored; the
// forecasters' scaler refuses non-finite ones afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/forecasting/frame.hpp"
#include "neural/forecasting/panel_config.hpp"

namespace ferrolinde::neural {

struct SeriesWindow {
    std::string series_id;
    std::vector<double> inputs;  // input_size consecutive targets, oldest first
    double target = 0.0;         // the target of the row that follows the inputs

    bool operator==(const SeriesWindow&) const = default;
};

struct SeriesWindowSet {
    std::vector<SeriesWindow> windows;        // series in frame order, each in time order
    NameMap<std::vector<double>> tails;       // series id -> its last input_size raw targets
    core::ForecastFrequency frequency = core::ForecastFrequency::Daily;
};

// Refuses an `input_size` of 0 ("input_size must be positive") before reading any series, then the
// first series of at most `input_size` rows ("series '{}' needs more than {} rows"), both
// NeuralError::InvalidArgument. A series of n rows gives n - input_size windows.
SeriesWindowSet series_windows(const core::ForecastFrame& frame, std::uint64_t input_size);

// The series id paired with a copy of its last (latest) row; nothing when the series has no rows.
std::optional<std::pair<std::string, core::ForecastRow>> last_rows_by_series(const core::ForecastFrame& frame,
                                                                            std::string series_id);

// `last_rows_by_series` over every series of the frame, by id.
NameMap<core::ForecastRow> last_rows_of(const core::ForecastFrame& frame);

}  // namespace ferrolinde::neural
