/*
 * Tests the JSON row builders for Kalman step estimates, smoothed states, forecast steps, kriging
 * variogram bins and leave-one-out diagnostics, along with whole Kalman filter reports. Each row
 * is an object whose keys come out in byte order regardless of field order. Non-finite numbers are
 * written as null, integers stay integers, and the text is compact. keys_of parses a text and
 * lists its top-level keys so that order and count can be checked.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "codec/kalman_report_json.hpp"
#include "codec/utility_rows_json.hpp"

namespace ferrolinde::py::codec {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<std::string> keys_of(const std::string& text) {
    const json::Value value = json::parse(text);
    std::vector<std::string> keys;
    // Keys are collected in the order the parsed object holds them, which is what the ordering
    // tests rely on.
    for (const auto& member : value.as_object()) keys.push_back(member.first);
    return keys;
}

TEST(UtilityRows, KalmanRowsKeepTheirKeysInByteOrderAndWriteNonFiniteAsNull) {
    core::LocalLinearTrendKalmanEstimate trend;
    trend.step = 3;
    trend.observed = kNaN;
    trend.prior_level = 2.0;
    trend.innovation = 1.0;
    trend.innovation_variance = 4.0;
    // A flat four-value covariance is written as a nested 2×2 array, row by row.
    trend.covariance = {1, 0.5, 0.5, 2};
    trend.prior_covariance = {3, 1, 1, kInf};
    const std::string row = json::to_text(kalman_step_estimate_row(trend));
    // The derived fields come from the set values: fitted equals prior_level 2.0, residual equals
    // innovation 1.0, and the standardized innovation is 1.0 / sqrt(4.0) = 0.5. Fields left unset
    // write 0.0, and the NaN observed writes null.
    EXPECT_EQ(row,
              R"({"covariance":[[1.0,0.5],[0.5,2.0]],"fitted":2.0,"innovation":1.0,"innovation_variance":4.0,)"
              R"("level":0.0,"level_gain":0.0,"level_variance":0.0,"log_likelihood":0.0,"observed":null,)"
              R"("prior_covariance":[[3.0,1.0],[1.0,null]],"prior_level":2.0,"prior_level_variance":0.0,)"
              R"("prior_trend":0.0,"prior_trend_variance":0.0,"residual":1.0,"standardized_innovation":0.5,)"
              R"("step":3,"trend":0.0,"trend_gain":0.0,"trend_variance":0.0})");
    EXPECT_EQ(keys_of(row).size(), 20u);

    core::LocalLevelKalmanEstimate level;
    level.step = 1;
    level.prior_level = 5.0;
    level.innovation = -3.0;
    level.innovation_variance = 9.0;
    level.variance = kInf;
    const std::string level_row = json::to_text(local_level_step_estimate_row(level));
    // As above, the standardized innovation is -3.0 / sqrt(9.0) = -1.0. The infinite variance
    // writes as null.
    EXPECT_EQ(level_row,
              R"({"fitted":5.0,"gain":0.0,"innovation":-3.0,"innovation_variance":9.0,"level":0.0,)"
              R"("log_likelihood":0.0,"observed":0.0,"prior_level":5.0,"prior_variance":0.0,"residual":-3.0,)"
              R"("standardized_innovation":-1.0,"step":1,"variance":null})");
    EXPECT_EQ(keys_of(level_row).size(), 13u);

    EXPECT_EQ(json::to_text(kalman_smoothed_state_row({0, 1.5, -0.25, {1, 0, 0, 1}})),
              R"({"covariance":[[1.0,0.0],[0.0,1.0]],"level":1.5,"step":0,"trend":-0.25})");
    EXPECT_EQ(json::to_text(local_level_smoothed_state_row({2, 1.5, kNaN})), R"({"level":1.5,"step":2,"variance":null})");
    // The aggregate order is step, mean, variance, lower, upper, and the row lists them by key
    // instead.
    EXPECT_EQ(json::to_text(kalman_forecast_step_row({1, 2.0, 4.0, 0.0, 4.0})),
              R"({"lower":0.0,"mean":2.0,"step":1,"upper":4.0,"variance":4.0})");
}

TEST(UtilityRows, VariogramAndLeaveOneOutRows) {
    // A bin with zero pairs carries NaN distance and semivariance, and both write as null.
    EXPECT_EQ(json::to_text(KrigingVariogramBin{0.5, 1.0, 0.0, kNaN, 0, kNaN}),
              R"({"lag_center":0.5,"lag_max":1.0,"lag_min":0.0,"mean_distance":null,"pair_count":0,)"
              R"("semivariance":null})");
    EXPECT_EQ(json::to_text(KrigingLeaveOneOutDiagnostic{1.25, {}, 0.5, {}, 3.0, 4.0}),
              R"({"mean":1.25,"neighbor_indices":[],"variance":0.5,"weights":[],"x":3.0,"y":4.0})");
    // Here 1e16 is written "1e+16", unlike the "1e16" of the sequence codec. Neighbour indices
    // stay integers.
    EXPECT_EQ(json::to_text(KrigingLeaveOneOutDiagnostic{1.0, {2, 0}, kInf, {0.75, kNaN}, 0.0, 1e16}),
              R"({"mean":1.0,"neighbor_indices":[2,0],"variance":null,"weights":[0.75,null],"x":0.0,"y":1e+16})");
}

TEST(KalmanReport, OneObservationOfTheLocalLevelFilter) {
    const core::LocalLevelKalmanOutput output = core::local_level_kalman_smooth(std::vector<double>{2.0}, 0.05, 1.0);
    // With one observation there are no estimate rows and fitted_count is 0. The error metrics and
    // the NaN interval_z write as null, and the final level equals the observation 2.0.
    EXPECT_EQ(local_level_filter_report_json(output, {}, {}, kNaN),
              R"({"diagnostics":{"aic":4.0,"bic":null,"fitted_count":0,"interval_z":null,"log_likelihood":0.0,)"
              R"("mae":null,"max_abs_standardized_innovation":null,"mean_standardized_innovation":null,"mse":null,)"
              R"("observation_count":1,"rmse":null},"estimates":[],"final_state":{"level":2.0,"variance":1.0},)"
              R"("forecast":[],"forecast_distribution":[],"smoothed_states":[{"level":2.0,"step":0,"variance":1.0}]})");
}

TEST(KalmanReport, TrendFilterWithAForecast) {
    const auto config = core::LocalLinearTrendKalmanConfig::create(0.05, 0.005, 1.0);
    // Three observations give two estimate rows but three smoothed states, as the size checks
    // below show.
    const core::LocalLinearTrendKalmanOutput output = core::kalman_smooth(std::vector<double>{1.0, 2.0, 4.0}, config);
    const auto& last = output.final_state;
    const std::string text = kalman_filter_report_json(
        output, core::kalman_point_forecast(2, last.level, last.trend),
        core::kalman_forecast(last.covariance, config, 2, last.level, last.trend, 1.96), 1.96);
    EXPECT_EQ(keys_of(text), (std::vector<std::string>{"diagnostics", "estimates", "final_state", "forecast",
                                                        "forecast_distribution", "smoothed_states"}));
    const json::Value report = json::parse(text);
    EXPECT_EQ(report.find("estimates")->as_array().size(), 2u);
    EXPECT_EQ(report.find("smoothed_states")->as_array().size(), 3u);
    EXPECT_EQ(report.find("forecast")->as_array().size(), 2u);
    // The second point forecast must equal the mean of the second forecast distribution entry.
    EXPECT_EQ(report.find("forecast")->as_array()[1].as_float(),
              report.find("forecast_distribution")->as_array()[1].find("mean")->as_float());
    EXPECT_EQ(report.find("diagnostics")->find("observation_count")->as_unsigned(), 3u);
    EXPECT_EQ(keys_of(json::to_text(*report.find("final_state"))),
              (std::vector<std::string>{"covariance", "level", "trend"}));
    // The report text contains no spaces, so it is written fully compact.
    EXPECT_EQ(text.find(' '), std::string::npos);
}

}  // namespace
}  // namespace ferrolinde::py::codec
