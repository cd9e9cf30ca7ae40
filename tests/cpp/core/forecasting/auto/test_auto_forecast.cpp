/*
 * Covers the automatic forecaster from its parts up to the fitted model: trimming candidate lag
 * configurations to the available history, parsing candidate keys, deciding which candidates the
 * data makes eligible, combining validation scores, and how AutoForecastModel refuses bad configs,
 * fits, predicts and checks horizons. Eligibility and config preparation are checked both on a
 * frame and on AutoFrameFacts gathered once, and the two must agree. Fitted state is held behind a
 * pointer, so tests compare fitted() before and after failed fits and backtests to show it stays
 * untouched. Backtests are run with different worker-pool sizes to show the result does not depend
 * on thread count.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/parallel.hpp"
#include "core/forecasting/auto/auto_candidates.hpp"
#include "core/forecasting/auto/auto_forecast_model.hpp"
#include "core/forecasting/auto/auto_validation.hpp"
#include "core/forecasting/backtest/rolling_origin_backtest.hpp"
#include "core/forecasting/lag_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::daily_frame;
using testing::daily_series;
using testing::expect_invalid_input;
using testing::lags_only;
using testing::small_booster;
using testing::weekly_value;

// Lags 1, 2 and 7, small_booster(10), and by default a cap of one candidate; std::nullopt removes
// the cap.
AutoForecastConfig quick_config(std::optional<std::uint64_t> candidates = 1) {
    AutoForecastConfig config;
    config.lag_features = lags_only({1, 2, 7});
    config.booster = small_booster(10);
    config.max_candidate_count = candidates;
    return config;
}

// Series s0, s1, ... of lengths shortest, shortest + 2, shortest + 4, so s0 is always the
// shortest.
ForecastFrame panel(std::size_t shortest, std::size_t series_count = 3) {
    std::vector<std::vector<ForecastRow>> series;
    for (std::size_t one = 0; one < series_count; ++one) {
        series.push_back(daily_series("s" + std::to_string(one), shortest + 2 * one,
                                      [one](std::size_t index) { return weekly_value(one, index); }));
    }
    return daily_frame(std::move(series));
}

// One series "a" whose target equals its row index.
std::vector<ForecastRow> rows_of(std::size_t length) {
    return daily_series("a", length, [](std::size_t i) { return static_cast<double>(i); });
}

TEST(AutoCandidates, LimitToHistory) {
    LagFeatureConfig config;
    config.lags = {7, 1, 3, 3};
    config.difference_lags = {5, 1};
    config.rolling_std_windows = {1, 2, 5, 6};
    config.partial_rolling_mean_windows = {0, 9};
    // With history 5, lags are sorted, deduplicated and kept only below 5; difference lag 5 goes
    // as well; std windows keep 2 and 5 but lose 1 and 6; partial rolling mean windows lose 0 but
    // keep 9.
    const LagFeatureConfig five = limit_lag_config_to_history(config, 5);
    EXPECT_EQ(five.lags, (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(five.difference_lags, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(five.rolling_std_windows, (std::vector<std::uint64_t>{2, 5}));
    EXPECT_EQ(five.partial_rolling_mean_windows, (std::vector<std::uint64_t>{9}));

    // History 0 empties every list, including the partial window 9 that history 5 kept.
    const LagFeatureConfig zero = limit_lag_config_to_history(config, 0);
    EXPECT_TRUE(zero.lags.empty() && zero.difference_lags.empty() && zero.rolling_std_windows.empty() &&
                zero.partial_rolling_mean_windows.empty());

    // When every lag is dropped, lag 1 is kept as a fallback; once calendar features are present
    // there is no fallback and the lag list stays empty.
    EXPECT_EQ(limit_lag_config_to_history(lags_only({30}), 10).lags, (std::vector<std::uint64_t>{1}));
    LagFeatureConfig calendar = lags_only({30});
    calendar.calendar_features = {CalendarFeature::of(CalendarFeature::Kind::DayOfWeek)};
    EXPECT_TRUE(limit_lag_config_to_history(calendar, 10).lags.empty());
}

TEST(AutoCandidates, SharedConfigAddsSeasonalMultiples) {
    AutoForecastConfig config = quick_config(std::nullopt);
    config.max_candidate_count = 3;  // no lag_plus: L = n - 1
    config.lag_features = lags_only({1});
    // The third argument is the validation window, stored as 3. With 21 rows L = 20, so seasonal
    // multiples 7 and 14 are added to lags, trend windows and difference lags, but 21 is not.
    const AutoForecastConfig twenty = shared_candidate_config(config, rows_of(21), 3);
    EXPECT_EQ(twenty.validation_window, 3u);
    EXPECT_EQ(twenty.lag_features.lags, (std::vector<std::uint64_t>{1, 7, 14}));
    EXPECT_EQ(twenty.lag_features.rolling_trend_windows, (std::vector<std::uint64_t>{7, 14}));
    EXPECT_EQ(twenty.lag_features.difference_lags, (std::vector<std::uint64_t>{7, 14}));
    EXPECT_TRUE(twenty.lag_features.partial_rolling_mean_windows.empty());
    // With 7 rows L = 6, and no seasonal multiple fits.
    EXPECT_EQ(shared_candidate_config(config, rows_of(7), 3).lag_features.lags, (std::vector<std::uint64_t>{1}));
    // With lag_plus among the candidates one more holdout is reserved: L = 21 - 3 - 1 = 17.
    config.max_candidate_count.reset();
    config.lag_features = lags_only({17, 18});
    // Lag 18 exceeds L = 17 and is dropped; 17 stays alongside the added 7 and 14.
    EXPECT_EQ(shared_candidate_config(config, rows_of(21), 3).lag_features.lags, (std::vector<std::uint64_t>{7, 14, 17}));
}

TEST(AutoCandidates, MultiHorizonCandidatesKeepHistoryForTheirHoldouts) {
    AutoForecastConfig config = quick_config();
    config.validation_window = 7;
    config.validation_origin_count = 2;
    config.max_direct_horizon = 28;
    config.lag_features = lags_only({1, 68, 69, 72, 73});
    // With window 7, 2 origins and reach 28 on 100 rows, the direct candidate drops lag 73, the
    // rectified one every lag above 68, and ferrolinde_lag keeps its lags untouched.
    EXPECT_EQ(prepare_candidate_config("ferrolinde_direct", config, rows_of(100)).lag_features.lags,
              (std::vector<std::uint64_t>{1, 68, 69, 72}));
    EXPECT_EQ(prepare_candidate_config("ferrolinde_rectified_recursive", config, rows_of(100)).lag_features.lags,
              (std::vector<std::uint64_t>{1, 68}));
    EXPECT_EQ(prepare_candidate_config("ferrolinde_lag", config, rows_of(100)).lag_features.lags,
              config.lag_features.lags);
}

TEST(AutoCandidates, ParserBuildsEveryKeyAndRefusesNearMisses) {
    const AutoForecastConfig config = quick_config();
    // Every default key builds a forecaster at horizon 3.
    for (const std::string_view key : default_auto_candidates()) {
        EXPECT_NE(parse_auto_candidate(key, config, 3), nullptr) << key;
    }
    EXPECT_EQ(parse_auto_candidate("classical_expert_bank", config, 1)->name(), "classical_expert_bank");
    EXPECT_EQ(parse_auto_candidate("log1p_scaled_lag", config, 1)->name(), "log1p_scaled_lag");
    EXPECT_EQ(parse_auto_candidate("scaled_lag", config, 1)->name(), "scaled_lag");
    // delta_lag builds a model that reports its name as ferrolinde_lag.
    EXPECT_EQ(parse_auto_candidate("delta_lag", config, 1)->name(), "ferrolinde_lag");
    // Keys must match exactly: a capital letter, a leading or trailing space, or a hyphen is
    // refused.
    for (const char* key : {"Ferrolinde_lag", " ferrolinde_lag", "ferrolinde-lag", "lag_plus "}) {
        expect_invalid_input([&] { parse_auto_candidate(key, config, 1); },
                             std::string("unknown auto forecast candidate '") + key + "'");
    }
    // Horizon 0 is refused for the direct candidate but accepted for ferrolinde_lag.
    expect_invalid_input([&] { parse_auto_candidate("ferrolinde_direct", config, 0); },
                         "auto direct fit horizon must be positive");
    EXPECT_NE(parse_auto_candidate("ferrolinde_lag", config, 0), nullptr);
}

TEST(AutoCandidates, EwmAndRecencySettings) {
    AutoForecastConfig config = quick_config();
    config.lag_features.ewm_alpha_percents = {50, 90, 20};
    const auto ewm = [&] {
        const auto model = parse_auto_candidate("ewm_lag", config, 1);
        return dynamic_cast<const FerrolindeLagForecaster&>(*model).metadata().as_object().at("lag_config").as_object().at(
            "ewm_alpha_percents");
    };
    // The ewm candidate sorts its alpha percents, and with none set it falls back to 90 alone.
    EXPECT_EQ(ewm(), json::Value(json::Value::Array{20u, 50u, 90u}));
    config.lag_features.ewm_alpha_percents.clear();
    EXPECT_EQ(ewm(), json::Value(json::Value::Array{90u}));

    const auto half_life = [&] {
        const auto model = parse_auto_candidate("recency_weighted_lag", config, 1);
        return dynamic_cast<const FerrolindeLagForecaster&>(*model).sample_weight_mode().half_life;
    };
    // The half-life comes out as 2 with season length 1, and as 12 with season 7 and validation
    // window 12.
    config.season_length = 1;
    EXPECT_EQ(half_life(), 2u);
    config.season_length = 7;
    config.validation_window = 12;
    EXPECT_EQ(half_life(), 12u);
}

TEST(AutoCandidates, ClassicalExpertList) {
    // 13 experts without seasonality and 7 more with season 7; entries 3 and 4 are Theta with
    // alpha 0.3 and 0.5, and the last is AutoEts carrying the season length.
    EXPECT_EQ(auto_classical_experts(1).size(), 13u);
    const auto seasonal = auto_classical_experts(7);
    ASSERT_EQ(seasonal.size(), 20u);
    EXPECT_EQ(std::get<expert::Theta>(seasonal[3]).alpha, 0.3);
    EXPECT_EQ(std::get<expert::Theta>(seasonal[4]).alpha, 0.5);
    EXPECT_EQ(std::get<expert::AutoEts>(seasonal[19]).season_length, 7u);
}

ForecastFrame one_series(std::size_t length, const std::function<double(std::size_t)>& target) {
    return daily_frame({daily_series("a", length, target)});
}

// Eligibility of one candidate key, with no candidate cap and the given validation window; origins
// default to none.
bool eligible(std::string_view key, const ForecastFrame& frame, std::uint64_t window = 1,
              std::span<const AutoValidationOrigin> origins = {}) {
    AutoForecastConfig shared = quick_config(std::nullopt);
    shared.validation_window = window;
    return auto_candidate_eligible(key, frame, shared, origins);
}

TEST(AutoValidation, EligibilityRules) {
    const ForecastFrame negative = one_series(40, [](std::size_t i) { return i == 3 ? -1.0 : 5.0 + i; });
    // A single negative target rules out the log and intermittent candidates but not scaled_lag.
    EXPECT_FALSE(eligible("log1p_scaled_lag", negative));
    EXPECT_FALSE(eligible("intermittent_demand", negative));
    EXPECT_TRUE(eligible("scaled_lag", negative));

    // Exactly a quarter of zeros: the intermittent model in, the multi-horizon models out.
    const ForecastFrame quarter = one_series(40, [](std::size_t i) { return i % 4 == 0 ? 0.0 : 3.0; });
    EXPECT_TRUE(eligible("intermittent_demand", quarter));
    EXPECT_FALSE(eligible("ferrolinde_direct", quarter));
    EXPECT_FALSE(eligible("ferrolinde_rectified_recursive", quarter));
    // One zero in five, 8 of 40, is too few for the intermittent candidate.
    EXPECT_FALSE(eligible("intermittent_demand", one_series(40, [](std::size_t i) { return i % 5 == 0 ? 0.0 : 3.0; })));

    // max_direct_horizon 28: 28 rows rule out both, 30 still the rectified one, 31 neither.
    const auto level = [](std::size_t i) { return 10.0 + static_cast<double>(i % 7); };
    EXPECT_FALSE(eligible("ferrolinde_direct", one_series(28, level)));
    EXPECT_FALSE(eligible("ferrolinde_rectified_recursive", one_series(28, level)));
    EXPECT_TRUE(eligible("ferrolinde_direct", one_series(30, level)));
    EXPECT_FALSE(eligible("ferrolinde_rectified_recursive", one_series(30, level)));
    EXPECT_TRUE(eligible("ferrolinde_rectified_recursive", one_series(31, level)));

    // An origin whose shortest training series holds one season rules out the seasonal deltas.
    const ForecastFrame frame = one_series(12, level);
    // The single origin trains on 7 rows, one season of 7, while the full frame has 12 rows.
    const std::vector<AutoValidationOrigin> origins{
        AutoValidationOrigin{one_series(7, level), daily_series("a", 12, level)}};
    EXPECT_FALSE(eligible("seasonal_delta_lag", frame, 1, origins));
    EXPECT_FALSE(eligible("scaled_seasonal_delta_lag", frame, 1, origins));
    EXPECT_TRUE(eligible("delta_lag", frame, 1, origins));
}

// q = 7: series of 14 rows count; a shifted one moves its last 7 values by 10 on a level of 10.
TEST(AutoValidation, LevelShiftRuleOfTheRecencyCandidate) {
    // Builds counted series of 14 rows, the first shifted of them stepping from 10 to 20 at row 7,
    // plus a 13-row series too short to be counted.
    const auto panel_with = [](std::size_t counted, std::size_t shifted) {
        std::vector<std::vector<ForecastRow>> series;
        for (std::size_t one = 0; one < counted; ++one) {
            const bool moves = one < shifted;
            series.push_back(daily_series("s" + std::to_string(one), 14,
                                          [moves](std::size_t i) { return moves && i >= 7 ? 20.0 : 10.0; }));
        }
        series.push_back(daily_series("short", 13, [](std::size_t) { return 1.0; }));
        return daily_frame(std::move(series));
    };
    // 1 shifted of 4 counted keeps the candidate eligible, 1 of 5 does not, and with no counted
    // series it is not eligible either.
    EXPECT_TRUE(eligible("recency_weighted_lag", panel_with(4, 1)));
    EXPECT_FALSE(eligible("recency_weighted_lag", panel_with(5, 1)));
    EXPECT_FALSE(eligible("recency_weighted_lag", panel_with(0, 0)));
}

// The facts of a fit, gathered once: series lengths of the frame and of each origin, sign and zero
// share of the targets, and the level-shift rule (here: 2 of 3 long-enough series moved).
TEST(AutoValidation, FrameFactsAreThoseOfTheFrameAndOrigins) {
    const auto flat = [](double level) { return [level](std::size_t) { return level; }; };
    const auto moved = [](std::size_t i) { return i >= 7 ? 30.0 : 10.0; };
    const ForecastFrame frame = daily_frame({daily_series("a", 14, moved), daily_series("b", 16, moved),
                                             daily_series("c", 14, flat(0.0)), daily_series("d", 10, flat(-2.0))});
    const std::vector<AutoValidationOrigin> origins{
        AutoValidationOrigin{daily_frame({daily_series("a", 6, moved), daily_series("b", 9, moved)}),
                             daily_series("b", 3, moved)},
        AutoValidationOrigin{daily_frame({daily_series("a", 11, moved)}),
                             [&] {
                                 std::vector<ForecastRow> held = daily_series("a", 2, moved);
                                 const auto more = daily_series("b", 4, moved);
                                 held.insert(held.end(), more.begin(), more.end());
                                 return held;
                             }()}};
    const AutoFrameFacts facts = AutoFrameFacts::gather(frame, origins, 7, 1);
    EXPECT_TRUE(facts.has_rows);
    // The shortest series is d with 10 rows, and d's -2 targets make any_negative true.
    EXPECT_EQ(facts.shortest, 10u);
    EXPECT_TRUE(facts.any_negative);
    // 14 of 54 is about 26 %, above a quarter.
    EXPECT_TRUE(facts.mostly_zero);  // 14 zeros of 54 targets
    EXPECT_TRUE(facts.level_shifted);
    ASSERT_EQ(facts.origins.size(), 2u);
    // For each origin: the shortest training series (a with 6, then a with 11) and the longest
    // held-out run of a single series, so the second origin's 2 + 4 held rows give 4, not 6.
    EXPECT_EQ(facts.origins[0].shortest_training, 6u);
    EXPECT_EQ(facts.origins[0].longest_held_out, 3u);
    EXPECT_EQ(facts.origins[1].shortest_training, 11u);
    EXPECT_EQ(facts.origins[1].longest_held_out, 4u);
    // Each rule reads the facts exactly as it read the frame before.
    AutoForecastConfig shared = quick_config(std::nullopt);
    shared.validation_window = 1;
    for (const std::string_view key : default_auto_candidates()) {
        // Both overloads of auto_candidate_eligible must give the same answer for every default
        // key.
        EXPECT_EQ(auto_candidate_eligible(key, facts, shared), auto_candidate_eligible(key, frame, shared, origins))
            << key;
    }
    // The shortest length alone yields the same lag features as the frame's rows.
    EXPECT_EQ(prepare_candidate_config("ferrolinde_direct", shared, facts.shortest).lag_features,
              prepare_candidate_config("ferrolinde_direct", shared, frame.rows()).lag_features);
}

TEST(AutoValidation, ObjectiveScores) {
    ForecastMetricSet metrics;
    metrics.rmse = 2.0;
    metrics.normalized_rmse = 0.4;
    metrics.wape = 0.2;
    // RmseWape is the mean of normalised RMSE and WAPE, (0.4 + 0.2) / 2 = 0.3, and ignores raw
    // RMSE; Rmse and Wape return their metric unchanged.
    EXPECT_DOUBLE_EQ(auto_objective_score(metrics, ForecastObjective::RmseWape), 0.3);
    EXPECT_EQ(auto_objective_score(metrics, ForecastObjective::Rmse), 2.0);
    EXPECT_EQ(auto_objective_score(metrics, ForecastObjective::Wape), 0.2);
    // An empty set of series counts as length 1.
    EXPECT_EQ(longest_series_length({}), 1u);
}

TEST(AutoForecastModel, ConstructionRefusalsInOrder) {
    AutoForecastConfig config = quick_config();
    config.season_length = 0;
    config.validation_window = 0;
    config.validation_origin_count = 0;
    config.max_direct_horizon = 0;
    config.baseline_displacement_gain = 1.0000001;
    config.hard_winner_relative_gain = NAN;
    config.min_blend_weight = 0.9;
    config.max_blend_weight = 0.85;
    config.max_candidate_count = 0;
    // Every field starts invalid; each step expects the message for the first field still wrong,
    // then mends it, which pins the order of the checks. The mended values mark the bounds: gain
    // 1.0 and relative gain 0.0 pass, equal min and max blend weights pass, and an unset window or
    // candidate cap passes where 0 did not.
    const std::vector<std::pair<std::function<void(AutoForecastConfig&)>, std::string>> steps{
        {[](AutoForecastConfig& c) { c.season_length = 7; }, "auto forecast season_length must be positive"},
        {[](AutoForecastConfig& c) { c.validation_window.reset(); }, "auto forecast validation_window must be positive"},
        {[](AutoForecastConfig& c) { c.validation_origin_count = 2; },
         "auto forecast validation_origin_count must be positive"},
        {[](AutoForecastConfig& c) { c.max_direct_horizon = 28; }, "auto forecast max_direct_horizon must be positive"},
        {[](AutoForecastConfig& c) { c.baseline_displacement_gain = 1.0; },
         "auto forecast baseline_displacement_gain must be between 0 and 1"},
        {[](AutoForecastConfig& c) { c.hard_winner_relative_gain = 0.0; },
         "auto forecast hard_winner_relative_gain must be between 0 and 1"},
        {[](AutoForecastConfig& c) { c.min_blend_weight = 0.5, c.max_blend_weight = 0.5; },
         "auto forecast blend weights must satisfy 0 <= min <= max <= 1"},
        {[](AutoForecastConfig& c) { c.max_candidate_count.reset(); }, "auto forecast max_candidate_count must be positive"},
    };
    for (const auto& [mend, message] : steps) {
        expect_invalid_input([&] { AutoForecastModel::create(config); }, message);
        mend(config);
    }
    EXPECT_NO_THROW(AutoForecastModel::create(config));
}

// One refused fit: the panel's shortest series length, the validation window (unset lets the model
// choose), the origin count and the expected message.
struct FitRefusal {
    std::size_t shortest;
    std::optional<std::uint64_t> window;
    std::uint64_t origins;
    std::string message;
};

class AutoFitRefusals : public ::testing::TestWithParam<FitRefusal> {};

TEST_P(AutoFitRefusals, RowCountAndWindowChecks) {
    AutoForecastConfig config = quick_config();
    config.validation_window = GetParam().window;
    config.validation_origin_count = GetParam().origins;
    auto model = AutoForecastModel::create(config);
    expect_invalid_input([&] { model.fit(panel(GetParam().shortest)); }, GetParam().message);
    // A refused first fit leaves the model unfitted.
    EXPECT_EQ(model.fitted(), nullptr);
}

// Each case must keep 4 training rows per series: 4 rows cannot fit at all; 12 rows allow a window
// of at most 12 - 4 = 8; window 4 on 12 rows leaves room for 8 / 4 = 2 origins, so 3 is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, AutoFitRefusals,
    ::testing::Values(
        FitRefusal{4, std::nullopt, 2,
                   "auto forecast requires more than 4 rows per series for a real holdout; minimum history is 4"},
        FitRefusal{12, 9, 2,
                   "auto forecast validation_window must be <= 8 to retain 4 training rows per series; got 9"},
        FitRefusal{12, 4, 3,
                   "auto forecast validation_origin_count must be <= 2 for validation_window=4 while retaining 4 "
                   "training rows per series; got 3"}));

TEST(AutoForecastModel, WindowChosenFromTheShortestSeries) {
    // The window follows the shortest series: 40 rows give 8 and 12 rows give 2, while the origin
    // count stays at 2.
    for (const auto& [shortest, window] : std::vector<std::pair<std::size_t, std::uint64_t>>{{40, 8}, {12, 2}}) {
        auto model = AutoForecastModel::create(quick_config());
        model.fit(panel(shortest));
        EXPECT_EQ(model.fitted()->validation_window, window);
        EXPECT_EQ(model.metadata().as_object().at("validation_origin_count").as_unsigned(), 2u);
    }
}

TEST(AutoForecastModel, OneCandidateValidatesOnlyTheLagModel) {
    auto model = AutoForecastModel::create(quick_config(1));
    // Before a fit the fit-dependent metadata entries are null, while config values such as season
    // length 7 and reach 28 are already present.
    const json::Value before = model.metadata();
    for (const char* key : {"validation_window", "weights", "members", "nonnegative_output"}) {
        EXPECT_TRUE(before.as_object().at(key).is_null()) << key;
    }
    EXPECT_EQ(before.as_object().at("season_length").as_unsigned(), 7u);
    EXPECT_EQ(before.as_object().at("max_direct_horizon").as_unsigned(), 28u);

    model.fit(panel(30));
    const AutoForecastModel::Fitted& state = *model.fitted();
    // With a cap of 1 only ferrolinde_lag is scored; the first score carries no horizon and no
    // series id.
    for (const ValidationScore& score : state.validation_scores) EXPECT_EQ(score.expert, "ferrolinde_lag");
    EXPECT_EQ(state.validation_scores.front().horizon, std::nullopt);
    EXPECT_EQ(state.validation_scores.front().series_id, std::nullopt);
    ASSERT_EQ(state.members.size(), 1u);
    // The single member carries the whole weight, and series_weights holds one entry per series in
    // the panel.
    EXPECT_EQ(state.weights, (WeightMap{{"ferrolinde_lag", 1.0}}));
    EXPECT_EQ(state.series_weights.size(), 3u);
    const ForecastResult forecast = model.predict(5);
    // 3 series times horizon 5 gives 15 predictions; each equals the member's mean, relabelled
    // with the auto model's name.
    EXPECT_EQ(forecast.predictions().size(), 15u);
    const ForecastResult member = state.members.front().model->predict(5);
    for (std::size_t index = 0; index < member.predictions().size(); ++index) {
        EXPECT_EQ(forecast.predictions()[index].model, "ferrolinde_auto_forecast");
        EXPECT_DOUBLE_EQ(forecast.predictions()[index].mean, member.predictions()[index].mean);
    }
    // Horizon 0 is refused, and so is predict on a model that was never fitted.
    expect_invalid_input([&] { model.predict(0); }, "forecast horizon must be positive");
    expect_invalid_input([&] { AutoForecastModel::create(quick_config()).predict(1); },
                         "auto forecast model must be fitted");
}

// The position of each scored candidate in the default list, in score order.
std::vector<std::size_t> scored_positions(const AutoForecastModel& model) {
    // A key missing from the default list would map to keys.size().
    std::vector<std::size_t> positions;
    const auto keys = default_auto_candidates();
    for (const ValidationScore& score : model.fitted()->validation_scores) {
        positions.push_back(static_cast<std::size_t>(std::find(keys.begin(), keys.end(), score.expert) - keys.begin()));
    }
    return positions;
}

TEST(AutoForecastModel, EveryDefaultCandidateTakesPart) {
    AutoForecastConfig config = quick_config(std::nullopt);
    // No cap lets every default candidate in, and a reach of 5 leaves the multi-horizon candidates
    // usable on 60-row series.
    config.max_direct_horizon = 5;
    auto model = AutoForecastModel::create(config);
    model.fit(testing::weekly_panel(3, 60));
    const std::vector<std::size_t> positions = scored_positions(model);
    // Scores come out in the order of the default candidate list.
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    std::set<std::string> experts;
    for (const ValidationScore& score : model.fitted()->validation_scores) experts.insert(score.expert);
    // Smooth positive data: no intermittent model; the level-shift rule keeps recency weighting out.
    EXPECT_EQ(experts, (std::set<std::string>{"delta_lag", "ewm_lag", "ferrolinde_direct", "ferrolinde_lag",
                                              "ferrolinde_rectified_recursive", "lag_plus", "log1p_scaled_lag",
                                              "scaled_delta_lag", "scaled_lag", "scaled_seasonal_delta_lag",
                                              "seasonal_delta_lag"}));
    const ForecastResult forecast = model.predict(5);
    EXPECT_EQ(forecast.predictions().size(), 15u);
    // Every blend member is one of the scored candidates.
    for (const AutoForecastModel::Member& member : model.fitted()->members) EXPECT_TRUE(experts.count(member.name));
}

TEST(AutoForecastModel, ZeroHeavyNegativeFreePanelsValidateTheIntermittentModel) {
    // A cap of 13 reaches intermittent_demand, and a reach of 3 matches the horizon predicted
    // below.
    AutoForecastConfig config = quick_config(13);
    config.max_direct_horizon = 3;
    auto model = AutoForecastModel::create(config);
    // Series a is zero on every third row (14 of 40) and b on every second (20 of 40); on this
    // zero-heavy data the multi-horizon candidates drop out.
    model.fit(daily_frame({daily_series("a", 40, [](std::size_t i) { return i % 3 == 0 ? 0.0 : 2.0 + i % 5; }),
                           daily_series("b", 40, [](std::size_t i) { return i % 2 == 0 ? 0.0 : 4.0; })}));
    std::set<std::string> experts;
    for (const ValidationScore& score : model.fitted()->validation_scores) experts.insert(score.expert);
    EXPECT_TRUE(experts.count("intermittent_demand"));
    EXPECT_FALSE(experts.count("ferrolinde_direct"));
    EXPECT_FALSE(experts.count("ferrolinde_rectified_recursive"));
    const ForecastResult forecast = model.predict(3);
    // No target is negative, so every forecast is at least 0.
    for (const ForecastPrediction& one : forecast.predictions()) EXPECT_GE(one.mean, 0.0);
}

TEST(AutoForecastModel, NonnegativeTargetsGiveNonnegativeForecasts) {
    AutoForecastConfig config = quick_config();
    config.target_mode = LagTargetMode::delta_from_last();
    auto model = AutoForecastModel::create(config);
    // One series without an id, falling to 0: the delta model keeps falling below it.
    const ForecastFrame frame =
        daily_frame({daily_series("", 30, [](std::size_t i) { return 29.0 - static_cast<double>(i); })});
    model.fit(frame);
    EXPECT_TRUE(model.fitted()->nonnegative_output);
    // The empty id leaves series_weights empty; the lone delta-mode member ends below 0 at step
    // 10, yet the blended forecast stays at 0 or above.
    EXPECT_TRUE(model.fitted()->series_weights.empty());
    const ForecastResult member = model.fitted()->members.front().model->predict(10);
    EXPECT_LT(member.predictions().back().mean, 0.0);
    const ForecastResult blended = model.predict(10);
    for (const ForecastPrediction& one : blended.predictions()) EXPECT_GE(one.mean, 0.0);
}

TEST(AutoForecastModel, NonnegativeOutputFollowsTheSignOfEveryTarget) {
    // (target at step 17, whether the fitted model clips its forecasts at 0): zero and negative zero are
    // not negative; one negative target anywhere turns the rule off.
    const std::vector<std::pair<double, bool>> cases = {{5.0, true}, {0.0, true}, {-0.0, true}, {-1e-9, false}};
    for (const auto& [target, expected] : cases) {
        const double value = target;  // a lambda may not capture a structured binding in clang 14
        auto model = AutoForecastModel::create(quick_config());
        model.fit(daily_frame({daily_series("a", 30, [](std::size_t i) { return 10.0 + static_cast<double>(i % 7); }),
                               daily_series("b", 30, [&](std::size_t i) { return i == 17 ? value : 4.0; })}));
        EXPECT_EQ(model.fitted()->nonnegative_output, expected) << value;
    }
}

TEST(AutoForecastModel, AFailedFitKeepsThePreviousState) {
    auto model = AutoForecastModel::create(quick_config());
    model.fit(panel(30));
    const auto state = model.fitted();
    // The refit on 4-row series fails and fitted() still points to the same state object; an
    // unfitted clone shares none of it.
    EXPECT_THROW(model.fit(panel(4)), CoreError);
    EXPECT_EQ(model.fitted(), state);
    EXPECT_EQ(model.clone_unfitted().fitted(), nullptr);
}

TEST(AutoForecastModel, BacktestFoldsStartUnfittedAndAgreeOnThreadCounts) {
    auto model = AutoForecastModel::create(quick_config());
    model.fit(panel(30));
    const auto state = model.fitted();
    // Two expanding folds; each fold fits its own unfitted clone, so folds share no fitted state
    // with each other or with model.
    const RollingOriginBacktester backtester = RollingOriginBacktester::create(
        RollingOriginSplitter::create(3, 3, 20, std::nullopt, 2, ForecastSplitWindow::Expanding), std::nullopt);
    const ForecastFrame frame = testing::weekly_panel(3, 34);
    const AutoForecastModel run_copy = model.clone_unfitted();
    const FoldForecast fold_forecast = [&run_copy](const ForecastFrame& training, std::uint64_t horizon) {
        AutoForecastModel fold = run_copy.clone_unfitted();
        fold.fit(training);
        return fold.predict(horizon);
    };
    const auto run = [&] { return run_backtest_folds(backtester, frame, fold_forecast); };
    BacktestResult one;
    BacktestResult eight;
    // Running the folds with 1 worker and with 8 workers must give identical results.
    base::WorkerPool(1).run([&] { one = run(); });
    base::WorkerPool(8).run([&] { eight = run(); });
    EXPECT_EQ(one, eight);
    EXPECT_EQ(one.folds.size(), 2u);
    // The backtest leaves the original model's fitted state as it was.
    EXPECT_EQ(model.fitted(), state);
}

// Three smooth series of `length` rows each, every `zero_every`-th target 0 (none when 0).
ForecastFrame zero_panel(std::size_t length, std::size_t zero_every) {
    std::vector<std::vector<ForecastRow>> series;
    for (std::size_t one = 0; one < 3; ++one) {
        series.push_back(daily_series("s" + std::to_string(one), length, [=](std::size_t index) {
            // With zero_every 3 each 40-row series has 14 zeros, with 4 it has 10.
            return zero_every != 0 && index % zero_every == 0 ? 0.0 : weekly_value(one, index);
        }));
    }
    return daily_frame(std::move(series));
}

// label names the instantiated test; candidates caps the default list, and unset means no cap.
struct HorizonReachCase {
    const char* label;
    std::optional<std::uint64_t> candidates;
    std::uint64_t max_direct_horizon;
    ForecastFrame training;
    std::uint64_t horizon;
    std::string refusal;  // empty: accepted
};

class AutoHorizonReach : public ::testing::TestWithParam<HorizonReachCase> {};

// The direct candidate (position 9) comes before the rectified one (10): with both eligible its
// message is the one predict would give first, members being ordered by name.
TEST_P(AutoHorizonReach, RefusedOnlyWhileTheDataLeavesAMultiHorizonCandidateEligible) {
    const HorizonReachCase& one = GetParam();
    // Caps count from the start of the default list: 9 includes the direct candidate but not the
    // rectified one, and 8 includes neither, so horizon 1000 then passes.
    AutoForecastConfig config = quick_config(one.candidates);
    config.max_direct_horizon = one.max_direct_horizon;
    const AutoForecastModel model = AutoForecastModel::create(config);
    if (one.refusal.empty()) {
        EXPECT_NO_THROW(model.check_forecast_horizon(one.training, one.horizon));
    } else {
        expect_invalid_input([&] { model.check_forecast_horizon(one.training, one.horizon); }, one.refusal);
    }
}

// The refusal given when 48 steps meet a reach of 28 and the direct candidate is eligible.
const std::string kTooFar = "direct forecaster was fitted for 28 horizons but 48 were requested";

// 40 rows per series: window 8, two origins, 24 training rows at the earliest.
INSTANTIATE_TEST_SUITE_P(
    Cases, AutoHorizonReach,
    ::testing::Values(
        HorizonReachCase{"within_reach", std::nullopt, 28, zero_panel(40, 0), 28, ""},
        HorizonReachCase{"smooth", std::nullopt, 28, zero_panel(40, 0), 48, kTooFar},
        HorizonReachCase{"direct_alone", 9, 28, zero_panel(40, 0), 29,
                         "direct forecaster was fitted for 28 horizons but 29 were requested"},
        HorizonReachCase{"no_multi_horizon_candidate", 8, 28, zero_panel(40, 0), 1000, ""},
        HorizonReachCase{"raised_reach", std::nullopt, 48, zero_panel(40, 0), 48, ""},
        HorizonReachCase{"small_reach", 13, 5, zero_panel(40, 0), 6,
                         "direct forecaster was fitted for 5 horizons but 6 were requested"},
        // 35 % zeros, then exactly a quarter (30 of 120), then one zero fewer (29 of 120).
        HorizonReachCase{"zero_heavy", std::nullopt, 28, zero_panel(40, 3), 48, ""},
        HorizonReachCase{"quarter_zeros", std::nullopt, 28, zero_panel(40, 4), 48, ""},
        HorizonReachCase{"under_a_quarter", std::nullopt, 28,
                         [] {
                             // Setting row 0 of s0, a zero, to 1 leaves 29 zeros of 120, under a
                             // quarter, so the direct candidate is eligible again and 48 is
                             // refused.
                             std::vector<ForecastRow> rows = zero_panel(40, 4).rows();
                             rows.front().target = 1.0;
                             return ForecastFrame::create(std::move(rows), ForecastFrequency::Daily, {});
                         }(),
                         48, kTooFar},
        // The shortest series against max_direct_horizon: 28 rows leave neither candidate, 30 the
        // direct one alone.
        HorizonReachCase{"as_long_as_the_reach", std::nullopt, 28, zero_panel(28, 0), 48, ""},
        HorizonReachCase{"longer_than_the_reach", std::nullopt, 28, zero_panel(30, 0), 48, kTooFar},
        // Beyond the reach, a frame the fit refuses is refused with the fit's message; within it the
        // fit is left to say so.
        HorizonReachCase{"too_short_to_fit", std::nullopt, 28, zero_panel(4, 0), 48,
                         "auto forecast requires more than 4 rows per series for a real holdout; minimum history is 4"},
        HorizonReachCase{"too_short_within_reach", std::nullopt, 28, zero_panel(4, 0), 28, ""}),
    [](const ::testing::TestParamInfo<HorizonReachCase>& info) { return std::string(info.param.label); });

// Expanding folds of 28 and 31 training days at horizon 29 with max_direct_horizon 28: the first
// fold's data rules the direct candidate out, the second's does not, and any fold decides.
TEST(AutoForecastModel, BacktestsJudgeEveryFoldsTrainingRows) {
    const AutoForecastModel model = AutoForecastModel::create(quick_config(std::nullopt));
    // Builds the expanding backtester used below; every call passes std::nullopt as the splits
    // argument.
    const auto backtester = [](std::optional<std::uint64_t> splits) {
        return RollingOriginBacktester::create(
            RollingOriginSplitter::create(29, 3, 28, std::nullopt, splits, ForecastSplitWindow::Expanding),
            std::nullopt);
    };
    const ForecastFrame frame = testing::weekly_panel(2, 60);
    // On 60 rows one fold has enough training rows for the direct candidate, so the whole backtest
    // is refused at horizon 29.
    expect_invalid_input([&] { backtest_auto_forecast_folds(backtester(std::nullopt), model, frame); },
                         "direct forecaster was fitted for 28 horizons but 29 were requested");

    const ForecastFrame shorter = testing::weekly_panel(2, 57);
    // On 57 rows a single fold remains, and its training rows rule the direct candidate out, so
    // the backtest runs.
    const BacktestResult result = backtest_auto_forecast_folds(backtester(std::nullopt), model, shorter);
    ASSERT_EQ(result.folds.size(), 1u);
    AutoForecastModel by_hand = model.clone_unfitted();
    by_hand.fit(shorter.take_rows(result.folds.front().fold.train_indices));
    // The fold's predictions equal those of a fresh clone fitted by hand on that fold's training
    // rows.
    EXPECT_EQ(result.folds.front().predictions, by_hand.predict(29).predictions());
}

TEST(AutoCandidates, OnlyMultiHorizonCandidatesLimitTheHorizon) {
    AutoForecastConfig config = quick_config(std::nullopt);
    const struct {
        std::string_view key;
        std::string refusal;
    } cases[] = {
        {"ferrolinde_direct", "direct forecaster was fitted for 4 horizons but 5 were requested"},
        {"ferrolinde_rectified_recursive", "rectified recursive forecaster was fitted for 4 horizons but 5 were requested"},
        {"ferrolinde_lag", ""},
        {"lag_plus", ""},
        {"classical_expert_bank", ""},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(std::string(one.key));
        // Built with a fit horizon of 4, every candidate accepts 4; only the direct and rectified
        // ones refuse 5, naming the 4 they were fitted for.
        const std::unique_ptr<Forecaster> candidate = parse_auto_candidate(one.key, config, 4);
        EXPECT_NO_THROW(candidate->check_forecast_horizon(4));
        if (one.refusal.empty()) {
            EXPECT_NO_THROW(candidate->check_forecast_horizon(5));
        } else {
            expect_invalid_input([&] { candidate->check_forecast_horizon(5); }, one.refusal);
        }
    }
}

}  // namespace
}  // namespace ferrolinde::core
