/*
 * Builds daily frames and seeded synthetic panels for the local forecaster tests, and compares
 * predicted means with expected values. daily_frame places each series on consecutive steps of the
 * chosen frequency from 2024-01-01. synthetic_panel feeds it random series, and fit_predict_on
 * fits and predicts a fresh clone inside a worker pool of the requested size.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/parallel.hpp"
#include "core/forecasting/forecaster.hpp"
#include "core/forecasting/frame.hpp"
#include "core/forecasting/forecast_fixtures.hpp"

namespace ferrolinde::core::testing {

struct SeriesValues {
    std::string id;
    std::vector<double> targets;
};

// Daily rows from 2024-01-01 for every series; `metadata` as given.
inline ForecastFrame daily_frame(const std::vector<SeriesValues>& series, ForecastFrameMetadata metadata = {},
                                 ForecastFrequency frequency = ForecastFrequency::Daily) {
    std::vector<ForecastRow> rows;
    for (const SeriesValues& one : series) {
        for (std::size_t index = 0; index < one.targets.size(); ++index) {
            // Row index i sits i steps of frequency_step_seconds after the start, so index 2 on a
            // daily frame falls on 2024-01-03.
            const auto timestamp =
                *ts(2024, 1, 1).checked_add(TimeDelta::from_seconds(static_cast<std::int64_t>(index) *
                                                                    frequency_step_seconds(frequency)));
            rows.push_back(row(one.id, timestamp, one.targets[index]));
        }
    }
    return ForecastFrame::create(std::move(rows), frequency, std::move(metadata));
}

inline ForecastFrame single(std::vector<double> targets) { return daily_frame({{"s", std::move(targets)}}); }

inline std::vector<double> means(const ForecastResult& result) {
    std::vector<double> out;
    for (const ForecastPrediction& p : result.predictions()) out.push_back(p.mean);
    return out;
}

inline void expect_means_near(const ForecastResult& result, const std::vector<double>& expected, double tolerance = 1e-12) {
    const std::vector<double> got = means(result);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t index = 0; index < got.size(); ++index) EXPECT_NEAR(got[index], expected[index], tolerance) << index;
}

inline void expect_values_near(const std::vector<double>& got, const std::vector<double>& expected,
                               double tolerance = 1e-12) {
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t index = 0; index < got.size(); ++index) EXPECT_NEAR(got[index], expected[index], tolerance) << index;
}

// A seeded panel: level, trend, weekly season and noise per series (a 64-bit LCG, so the data is
// the same everywhere).
inline ForecastFrame synthetic_panel(std::size_t series_count, std::size_t length, std::uint64_t seed = 7) {
    std::uint64_t state = seed;
    // Each draw advances the 64-bit state and keeps its top 53 bits, scaled by 2^-53 into [0, 1).
    auto uniform = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) * 0x1.0p-53;
    };
    std::vector<SeriesValues> series;
    for (std::size_t index = 0; index < series_count; ++index) {
        SeriesValues one{"series_" + std::to_string(1000 + index), {}};
        // Per series, level is drawn in [50, 100), per-step trend in [-0.3, 0.7), amplitude in [0,
        // 10), and per-point noise in [-2, 2). All draws share one state in a fixed order, so
        // adding a draw shifts every later series.
        const double level = 50.0 + 50.0 * uniform();
        const double trend = uniform() - 0.3;
        const double amplitude = 10.0 * uniform();
        for (std::size_t t = 0; t < length; ++t) {
            const double season = amplitude * std::sin(2.0 * 3.141592653589793 * static_cast<double>(t % 7) / 7.0);
            one.targets.push_back(level + trend * static_cast<double>(t) + season + 4.0 * (uniform() - 0.5));
        }
        series.push_back(std::move(one));
    }
    return daily_frame(series);
}

// `model` fitted on `frame` and asked for `horizon`, inside a pool of `threads` workers.
inline ForecastResult fit_predict_on(std::size_t threads, const Forecaster& prototype, const ForecastFrame& frame,
                                     std::uint64_t horizon) {
    base::WorkerPool pool(threads);
    // Fitting a clone leaves the prototype unfitted, so one prototype can run at several thread
    // counts.
    std::unique_ptr<Forecaster> model = prototype.clone();
    std::optional<ForecastResult> result;
    pool.run([&] {
        model->fit(frame);
        result = model->predict(horizon);
    });
    return *result;
}

}  // namespace ferrolinde::core::testing
