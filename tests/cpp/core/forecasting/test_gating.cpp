/*
 * Exercises expert gating. It covers the score table checks and the option checks in
 * GatingConfig::create. It also covers compute_gating_weights, which takes the gating metric's
 * scores at the most specific level matching the query and inverts them with an error floor. It
 * may then keep top_k experts, keep the baseline, give all weight to a clear winner, or project
 * into weight bounds, returning weights that sum to one. relative_gain, normalize_gating_weights
 * and validation_ensemble_weights are tested alongside.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/ensemble_weights.hpp"
#include "core/forecasting/gating.hpp"
#include "forecast_fixtures.hpp"
#include "json/json.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;
using testing::with;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every entry is an overall rmse score, with no series or horizon.
ValidationScoreTable overall(std::initializer_list<std::pair<const char*, double>> scores) {
    ValidationScoreTable table;
    for (const auto& [expert, value] : scores) table.push_back(ValidationScore::overall(expert, "rmse", value));
    return table;
}

// Uses metric "rmse"; with no series and no horizon the query falls to the overall scores.
WeightMap gate(ValidationScoreTable table, const GatingOptions& options = {},
               const std::optional<std::string>& series = std::nullopt, std::optional<std::uint64_t> horizon = std::nullopt) {
    return compute_gating_weights(GatingConfig::create("rmse", std::move(table), options), series, horizon);
}

// Key sets must match exactly, and weights must match within 1e-12, since normalised inverse
// errors are not exact in binary.
void expect_weights_near(const WeightMap& actual, const WeightMap& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (const auto& [name, weight] : expected) {
        ASSERT_TRUE(actual.contains(name)) << name;
        EXPECT_NEAR(actual.at(name), weight, 1e-12) << name;
    }
}

TEST(ValidationScores, RefusalsInTableOrder) {
    const struct {
        ValidationScoreTable table;
        std::string message;
    } cases[] = {
        {{}, "validation score table requires at least one score"},
        {{ValidationScore::overall(" \t", "rmse", 1.0)}, "validation score experts must be non-empty"},
        {{ValidationScore::overall("a", "\u3000", 1.0)}, "validation score metrics must be non-empty"},
        {{ValidationScore::overall("a", "rmse", -1e-300)}, "validation scores must be finite and non-negative"},
        {{ValidationScore::overall("a", "rmse", kInf)}, "validation scores must be finite and non-negative"},
        {{ValidationScore::for_horizon("a", 0, "rmse", 1.0)}, "validation score horizon must be positive"},
        {{ValidationScore::for_series("a", "s", "rmse", 1.0), ValidationScore::for_series("a", "s", "rmse", 2.0)},
         "duplicate validation score entry"},
    };
    // Each case breaks one rule. Whitespace-only names count as empty, including the ideographic
    // space U+3000, and -1e-300 is refused while -0.0 below passes.
    for (const auto& c : cases) expect_invalid_input([&] { validate_validation_scores(c.table); }, c.message);
    // Negative zero is a non-negative score; the same expert on another series is no duplicate.
    validate_validation_scores(ValidationScoreTable{ValidationScore::overall("a", "rmse", -0.0),
                                                    ValidationScore::for_series("a", "s", "rmse", 1.0),
                                                    ValidationScore::for_series("a", "t", "rmse", 1.0)});
}

TEST(ValidationScores, JsonObjectSortsItsKeys) {
    // A horizon-only score writes series_id as null and lists its keys alphabetically.
    const std::string text = json::to_text(validation_score_json(ValidationScore::for_horizon("a", 3, "rmse", 0.5)));
    EXPECT_EQ(text, R"({"expert":"a","horizon":3,"metric":"rmse","series_id":null,"value":0.5})");
}

TEST(GatingConfig, RefusalsInOrder) {
    // Every call uses a valid one-expert table, so only the metric or the options can fail.
    const auto refuse = [](std::string metric, GatingOptions options, const std::string& message) {
        expect_invalid_input([&] { GatingConfig::create(metric, overall({{"a", 1.0}}), options); }, message);
    };
    // This call also has a zero error_floor, yet the metric error is reported. Together with the
    // top_k call below, this shows the checks run in a fixed order.
    refuse(" ", with<GatingOptions>([&](auto& o) { o.error_floor = 0.0; }), "gating metric must be non-empty");
    refuse("rmse", with<GatingOptions>([&](auto& o) { o.error_floor = 0.0; }), "gating error_floor must be finite and positive");
    refuse("rmse", with<GatingOptions>([&](auto& o) { o.error_floor = kNaN; }), "gating error_floor must be finite and positive");
    refuse("rmse", with<GatingOptions>([&](auto& o) { o.top_k = 0; o.hard_winner_relative_gain = 2.0; }), "gating top_k must be positive when provided");
    refuse("rmse", with<GatingOptions>([&](auto& o) { o.hard_winner_relative_gain = 1.5; }),
           "gating hard_winner_relative_gain must be finite and between 0 and 1");
    // Covers min above max, a negative min, a zero max, a max above one, and non-finite values.
    const std::pair<double, double> bad_bounds[] = {{0.6, 0.5}, {-0.1, 0.5}, {0.0, 0.0}, {0.0, 1.1}, {kNaN, 0.5}, {0.1, kInf}};
    for (const auto& bounds : bad_bounds) {
        refuse("rmse", with<GatingOptions>([&](auto& o) { o.weight_bounds = bounds; }), "gating weight bounds must satisfy 0 <= min <= max <= 1");
    }
    refuse("rmse", with<GatingOptions>([&](auto& o) { o.baseline = "  "; }), "gating baseline must be non-empty");
    // The baseline is set so that the NaN gain itself is what fails.
    refuse("rmse", with<GatingOptions>([&](auto& o) { o.baseline_displacement_gain = kNaN; o.baseline = "a"; }),
           "gating baseline_displacement_gain must be finite and between 0 and 1");
    refuse("rmse", with<GatingOptions>([&](auto& o) { o.baseline_displacement_gain = 0.1; }), "baseline_displacement_gain requires a baseline");
}

TEST(GatingWeights, SingleExpertAndInfeasibleBounds) {
    expect_weights_near(gate(overall({{"a", 2.0}})), {{"a", 1.0}});
    // A lone expert must take weight 1, which the 0.5 upper bound forbids.
    expect_invalid_input([] { gate(overall({{"a", 2.0}}), with<GatingOptions>([&](auto& o) { o.weight_bounds = std::pair{0.2, 0.5}; })); },
                         "gating weight bounds cannot satisfy the number of selected experts");
}

TEST(GatingWeights, InverseErrorWithFloorAndTopK) {
    // 1/1 and 1/4 normalise to 0.8 and 0.2; a zero score is inverted at the floor.
    expect_weights_near(gate(overall({{"b", 4.0}, {"a", 1.0}})), {{"a", 0.8}, {"b", 0.2}});
    // With floor 0.5 the zero score counts as 0.5, so the inverses are 2 and 1 and normalise to
    // 2/3 and 1/3.
    expect_weights_near(gate(overall({{"a", 0.0}, {"b", 1.0}}), with<GatingOptions>([&](auto& o) { o.error_floor = 0.5; })),
                        {{"a", 2.0 / 3.0}, {"b", 1.0 / 3.0}});
    // Equal scores order by name: top_k 1 keeps the first name.
    expect_weights_near(gate(overall({{"b", 1.0}, {"a", 1.0}}), with<GatingOptions>([&](auto& o) { o.top_k = 1; })), {{"a", 1.0}});
}

TEST(GatingWeights, QueryFallsBackToCoarserScores) {
    ValidationScoreTable table = {
        ValidationScore::overall("overall", "rmse", 1.0),
        ValidationScore::for_series("series", "s", "rmse", 1.0),
        ValidationScore::for_horizon("step", 2, "rmse", 1.0),
        ValidationScore{"both", std::string("s"), 2, "rmse", 1.0},
        ValidationScore::overall("other_metric", "mae", 1.0),
    };
    // With series "s" and step 2, the entry matching both wins. When one part does not match, the
    // horizon-only score is preferred over the series-only one, and overall is the last resort.
    // The "mae" entry never takes part.
    expect_weights_near(gate(table, {}, "s", 2), {{"both", 1.0}});
    expect_weights_near(gate(table, {}, "t", 2), {{"step", 1.0}});
    expect_weights_near(gate(table, {}, "s", 3), {{"series", 1.0}});
    expect_weights_near(gate(table, {}, "t", 3), {{"overall", 1.0}});
    // A series query without a step goes straight to the overall scores.
    table.push_back(ValidationScore::for_horizon("step_only", 7, "rmse", 1.0));
    expect_weights_near(gate(table, {}, "t", std::nullopt), {{"overall", 1.0}});
    // An unknown metric passes create and is refused only when weights are computed.
    expect_invalid_input(
        [&] { compute_gating_weights(GatingConfig::create("wape", table, {}), std::nullopt, std::nullopt); },
        "no validation scores found for gating metric 'wape'");
}

TEST(GatingWeights, BaselineKeepsWeightUnlessClearlyBeaten) {
    const auto options = with<GatingOptions>([&](auto& o) { o.baseline_displacement_gain = 0.1; o.baseline = "base"; });
    // x improves on base by (1.0 − 0.95) / 1.0 = 0.05, below the 0.1 gain, so base keeps
    // everything. At 0.8 the gain is 0.2, and the plain inverses 1 and 1.25 apply, summing to
    // 2.25.
    expect_weights_near(gate(overall({{"base", 1.0}, {"x", 0.95}}), options), {{"base", 1.0}});
    expect_weights_near(gate(overall({{"base", 1.0}, {"x", 0.8}}), options), {{"base", 1.0 / 2.25}, {"x", 1.25 / 2.25}});
    // Two zero scores give a relative gain of 0, so base again keeps all the weight.
    expect_weights_near(gate(overall({{"base", 0.0}, {"x", 0.0}}), options), {{"base", 1.0}});
    expect_invalid_input([&] { gate(overall({{"x", 1.0}}), options); },
                         "gating baseline 'base' has no validation score for metric 'rmse'");
    // A baseline without a displacement gain has no effect.
    expect_weights_near(gate(overall({{"base", 1.0}, {"x", 1.0}}), with<GatingOptions>([&](auto& o) { o.baseline = "base"; })),
                        {{"base", 0.5}, {"x", 0.5}});
}

TEST(GatingWeights, HardWinnerTakesAll) {
    const auto options = with<GatingOptions>([&](auto& o) { o.hard_winner_relative_gain = 0.2; });
    // a beats b by (1.0 − 0.5) / 1.0 = 0.5 ≥ 0.2 and takes all the weight. Against 0.55 the gain
    // is 0.05 / 0.55 ≈ 0.09, so the weights follow the inverses 2 and 1/0.55, a ratio of 1.1 to 1.
    expect_weights_near(gate(overall({{"a", 0.5}, {"b", 1.0}}), options), {{"a", 1.0}});
    expect_weights_near(gate(overall({{"a", 0.5}, {"b", 0.55}}), options), {{"a", 1.1 / 2.1}, {"b", 1.0 / 2.1}});
    expect_weights_near(gate(overall({{"a", 0.5}}), options), {{"a", 1.0}});
    // Baseline and hard-winner results skip the bounds.
    expect_weights_near(gate(overall({{"a", 0.5}, {"b", 1.0}}),
                             with<GatingOptions>([&](auto& o) { o.hard_winner_relative_gain = 0.2; o.weight_bounds = std::pair{0.3, 0.7}; })),
                        {{"a", 1.0}});
}

TEST(GatingWeights, BoundedProjection) {
    // Raw inverse errors proportional to 0.7, 0.2, 0.1.
    const auto table = overall({{"a", 1.0 / 0.7}, {"b", 1.0 / 0.2}, {"c", 1.0 / 0.1}});
    expect_weights_near(gate(table, with<GatingOptions>([&](auto& o) { o.weight_bounds = std::pair{0.0, 1.0}; })), {{"a", 0.7}, {"b", 0.2}, {"c", 0.1}});
    // The expected weights fit adding 0.1 to each raw weight and clipping to [0.15, 0.5]. 0.8
    // clips to 0.5, 0.2 becomes 0.3 and 0.1 becomes 0.2, which sum to 1.
    expect_weights_near(gate(table, with<GatingOptions>([&](auto& o) { o.weight_bounds = std::pair{0.15, 0.5}; })), {{"a", 0.5}, {"b", 0.3}, {"c", 0.2}});
    // Three experts capped at 0.3 reach only 0.9, so no weights can sum to one.
    expect_invalid_input([&] { gate(table, with<GatingOptions>([&](auto& o) { o.weight_bounds = std::pair{0.3, 0.3}; })); },
                         "gating weight bounds cannot satisfy the number of selected experts");
    ValidationScoreTable ten;
    for (int expert = 0; expert < 10; ++expert) {
        ten.push_back(ValidationScore::overall("e" + std::to_string(expert), "rmse", 1.0 + expert));
    }
    // With min equal to max, the only feasible answer for ten experts is exactly 0.1 each,
    // whatever their scores.
    for (const auto& [name, weight] : gate(ten, with<GatingOptions>([&](auto& o) { o.weight_bounds = std::pair{0.1, 0.1}; }))) EXPECT_EQ(weight, 0.1);
}

TEST(GatingWeights, RelativeGain) {
    // The gain is the drop from the reference to the candidate as a fraction of the reference, and
    // a worse candidate gives 0.
    EXPECT_EQ(relative_gain(1.0, 0.8), (1.0 - 0.8) / 1.0);
    EXPECT_EQ(relative_gain(1.0, 1.2), 0.0);
    EXPECT_EQ(relative_gain(0.0, 0.0), 0.0);
    EXPECT_EQ(relative_gain(0.0, 0.1), -kInf);
    // Two infinities give 0 rather than NaN.
    EXPECT_EQ(relative_gain(kInf, kInf), 0.0);
}

TEST(EnsembleWeights, Normalisation) {
    // Tiny and huge inputs still normalise to their exact ratios, 1:3 and 1:1.
    expect_weights_near(normalize_gating_weights({{"a", 1e-300}, {"b", 3e-300}}), {{"a", 0.25}, {"b", 0.75}});
    expect_weights_near(normalize_gating_weights({{"a", 1e300}, {"b", 1e300}}), {{"a", 0.5}, {"b", 0.5}});
    expect_invalid_input([] { normalize_gating_weights({}); }, "gating produced no positive expert weights");
    // Negative zero counts as zero, so no positive weight remains.
    expect_invalid_input([] { normalize_gating_weights({{"a", 0.0}, {"b", -0.0}}); },
                         "gating produced no positive expert weights");
    const WeightMap bad[] = {{{"", 1.0}}, {{"a", -1.0}}, {{"a", kInf}}};
    for (const WeightMap& raw : bad) {
        expect_invalid_input([&] { normalize_gating_weights(raw); },
                             "gating weights must have non-empty expert names and finite non-negative values");
    }
}

TEST(EnsembleWeights, ValidationEnsemble) {
    // Zero scores share all the weight equally, and c drops out. With scores 1 and 2, the weights
    // 0.8 and 0.2 match 1/score², that is 1 and 0.25, rather than plain inverses.
    expect_weights_near(validation_ensemble_weights({{"a", 0.0}, {"b", 0.0}, {"c", 1.0}}), {{"a", 0.5}, {"b", 0.5}});
    expect_weights_near(validation_ensemble_weights({{"a", 1.0}, {"b", 2.0}}), {{"a", 0.8}, {"b", 0.2}});
    const WeightMap six = {{"a", 6.0}, {"b", 5.0}, {"c", 4.0}, {"d", 3.0}, {"e", 2.0}, {"f", 1.0}};
    const WeightMap weights = validation_ensemble_weights(six);
    // Four of the six candidates are kept, and the two dropped, a and b, have the highest scores.
    EXPECT_EQ(weights.size(), 4u);
    EXPECT_FALSE(weights.contains("a"));
    EXPECT_FALSE(weights.contains("b"));
    expect_invalid_input([] { validation_ensemble_weights({}); }, "validation ensemble requires at least one candidate score");
    expect_invalid_input([] { validation_ensemble_weights({{" ", 1.0}}); },
                         "validation ensemble candidate names must be non-empty");
    // The message names the candidate whose score is bad.
    expect_invalid_input([] { validation_ensemble_weights({{"a", 1.0}, {"b", kNaN}}); },
                         "validation ensemble score for 'b' must be finite and non-negative");
}

}  // namespace
}  // namespace ferrolinde::core
