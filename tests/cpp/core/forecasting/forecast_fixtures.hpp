/*
 * Shared test helpers: short builders for timestamps, rows, predictions, intervals and details,
 * plus checks that a callable throws CoreError of a given kind with an exact detail message.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_error.hpp"
#include "core/forecasting/frame.hpp"
#include "core/forecasting/result.hpp"
#include "core/core_test_helpers.hpp"

namespace ferrolinde::core::testing {

// The time of day defaults to midnight with zero nanoseconds.
inline ForecastTimestamp ts(std::int64_t year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0,
                            unsigned second = 0, std::uint32_t nanosecond = 0) {
    return ForecastTimestamp::at(year, month, day, hour, minute, second, nanosecond);
}

inline ForecastRow row(std::string series, ForecastTimestamp timestamp, double target, Covariates covariates = {}) {
    return ForecastRow::create(std::move(series), timestamp, target, std::move(covariates));
}

inline ForecastPrediction prediction(std::string series, ForecastTimestamp timestamp, std::uint64_t horizon,
                                     std::string model, double mean) {
    return ForecastPrediction{std::move(series), timestamp, horizon, std::move(model), mean};
}

// The series, timestamp, horizon and model are copied from the prediction, so the interval lines
// up with that prediction's key.
inline ForecastIntervalPrediction interval(const ForecastPrediction& of, double level, double lower, double upper) {
    return ForecastIntervalPrediction{of.series_id, of.timestamp, of.horizon, of.model, level, lower, upper};
}

// Only the key fields and the model are copied. Every other field is left at its default for the
// test to fill in.
inline ForecastPredictionDetail detail(const ForecastPrediction& of) {
    ForecastPredictionDetail out;
    out.series_id = of.series_id;
    out.timestamp = of.timestamp;
    out.horizon = of.horizon;
    out.model = of.model;
    return out;
}

// Runs `body` and checks that it throws CoreError of `kind` with exactly `detail`.
inline void expect_core_error(const std::function<void()>& body, CoreError::Kind kind, const std::string& detail) {
    // A body that returns normally records a failure and the test continues. An exception that is
    // not a CoreError is not caught here.
    try {
        body();
        ADD_FAILURE() << "expected CoreError: " << detail;
    } catch (const CoreError& error) {
        EXPECT_EQ(error.kind(), kind) << error.what();
        EXPECT_EQ(error.detail(), detail);
    }
}

// A shorthand for the Serialization kind.
inline void expect_serialization(const std::function<void()>& body, const std::string& detail) {
    expect_core_error(body, CoreError::Kind::Serialization, detail);
}

}  // namespace ferrolinde::core::testing
