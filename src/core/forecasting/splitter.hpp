#pragma once

// The rolling-origin splitter: cuts the timeline shared by all series of a frame (its sorted
// distinct timestamps) into folds, each a training window followed by `horizon` validation
// timestamps, the origin moving forward by `step` timestamps. Series are never split on their own:
// a series without a row at some timestamp of a window simply contributes no position for it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/forecasting/frame.hpp"
#include "core/forecasting/metrics.hpp"

namespace ferrolinde::core {

// The window kind only decides whether a max_train_size is required; the training window is
// capped by max_train_size in both kinds.
enum class ForecastSplitWindow { Expanding, Sliding };

// "expanding" or "sliding".
std::string_view forecast_split_window_name(ForecastSplitWindow window);
// Exact match of the two names; nullopt for any other text.
std::optional<ForecastSplitWindow> parse_forecast_split_window(std::string_view text);

struct ForecastFoldMetadata {
    ForecastTimestamp origin_timestamp;  // the last training timestamp
    std::uint64_t train_size = 0;        // training rows
    std::uint64_t validation_size = 0;   // validation rows
    std::uint64_t train_timestamp_count = 0;
    std::uint64_t validation_timestamp_count = 0;
    std::uint64_t series_count = 0;  // distinct series among the validation rows

    friend bool operator==(const ForecastFoldMetadata&, const ForecastFoldMetadata&) = default;
};

struct ForecastFold {
    std::string fold_id;  // "fold_" and the fold number, zero-padded to at least four digits
    std::vector<std::uint64_t> train_indices;       // ascending frame row positions
    std::vector<std::uint64_t> validation_indices;  // ascending frame row positions
    ForecastTimestamp train_start;
    ForecastTimestamp train_end;
    ForecastTimestamp validation_start;
    ForecastTimestamp validation_end;
    std::uint64_t horizon = 0;
    std::uint64_t step = 0;
    ForecastFoldMetadata metadata;

    friend bool operator==(const ForecastFold&, const ForecastFold&) = default;
};

class RollingOriginSplitter {
public:
    // Checks, in order: horizon, step and min_train_size positive; max_train_size not below
    // min_train_size (or, when absent, a Sliding window refused); n_splits positive when given.
    static RollingOriginSplitter create(std::uint64_t horizon, std::uint64_t step, std::uint64_t min_train_size,
                                        std::optional<std::uint64_t> max_train_size,
                                        std::optional<std::uint64_t> n_splits, ForecastSplitWindow window);
    // Step 1, no n_splits, a Sliding window.
    static RollingOriginSplitter sliding(std::uint64_t horizon, std::uint64_t min_train_size,
                                         std::uint64_t max_train_size);
    // Step 1, no max_train_size, no n_splits, an Expanding window.
    static RollingOriginSplitter expanding(std::uint64_t horizon, std::uint64_t min_train_size);

    std::uint64_t horizon() const noexcept { return horizon_; }
    std::uint64_t step() const noexcept { return step_; }
    std::uint64_t min_train_size() const noexcept { return min_train_size_; }
    std::optional<std::uint64_t> max_train_size() const noexcept { return max_train_size_; }
    std::optional<std::uint64_t> n_splits() const noexcept { return n_splits_; }
    ForecastSplitWindow window() const noexcept { return window_; }

    // The folds in origin order, numbered from 0. Origins run M, M + S, ... while origin + H fits
    // in the timeline; origins that would overflow 64 bits end the sequence.
    std::vector<ForecastFold> split(const ForecastFrame& frame) const;

    friend bool operator==(const RollingOriginSplitter&, const RollingOriginSplitter&) = default;

private:
    RollingOriginSplitter() = default;

    std::uint64_t horizon_ = 1;
    std::uint64_t step_ = 1;
    std::uint64_t min_train_size_ = 1;
    std::optional<std::uint64_t> max_train_size_;
    std::optional<std::uint64_t> n_splits_;
    ForecastSplitWindow window_ = ForecastSplitWindow::Expanding;
};

// One actual per position, in the order given, labelled with the rank (from 1) of its timestamp
// among the distinct timestamps at those positions: the horizon of a validation row.
std::vector<ForecastActual> validation_actuals_by_horizon(const ForecastFrame& frame,
                                                          std::span<const std::uint64_t> positions);

// One actual per position, in the order given, with horizon 1 (the MASE history).
std::vector<ForecastActual> validation_actuals_at(const ForecastFrame& frame, std::span<const std::uint64_t> positions);

}  // namespace ferrolinde::core
