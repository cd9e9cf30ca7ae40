/*
 * Checks three things: MarketPanelFrame::create and MarketStructureConfig::validate by the first
 * message each reports, and how MarketStructureForecaster::create resolves an "auto" backend. Each
 * case applies one or two changes to a valid ten-row, five-lane frame or to a default config.
 * Cases that change two things at once fix the order in which the checks run, since only the first
 * failure is reported. The string "ok" stands for acceptance.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "geo_st/geo_st_test_helpers.hpp"
#include "accelerator/backend.hpp"
#include "geo_st/market/market_config.hpp"
#include "market_fixtures.hpp"

namespace ferrolinde::geo_st {
namespace {

using geo_st_test::error_text;
using geo_st_test::invalid_frame;
using market_test::five_lane_frame;
using market_test::kNaN;

// Messages passed through invalid_frame before comparison. kTargets covers both targets, so the
// case name tells which value triggered it.
const std::string kShape = "market frame requires lanes and more rows than a positive horizon";
const std::string kNames = "market frame requires two distinct nonempty target names";
const std::string kDimensions = "market frame dimensions do not agree";
const std::string kTargets =
    "primary observations must be positive or NaN and secondary target nonnegative with shape [time, lane]";
const std::string kMixShape = "mix must have shape [time, lane, feature]";
const std::string kMixValues = "mix features must be nonempty, finite, and rectangular";
const std::string kPriors = "expert priors must reference known lanes with a nonnegative finite weight and version";
const std::string kLabels = "expert labels must reference a known lane, observed timestamp, and version";

// A mix of rows by lanes by features, with every value 0.5.
MarketMix mix_of(std::size_t rows, std::size_t lanes, std::size_t features) {
    return MarketMix(rows, std::vector<std::vector<double>>(lanes, std::vector<double>(features, 0.5)));
}

struct FrameCase {
    std::string name;
    std::function<void(MarketPanelFrame&)> change;
    std::string message;  // "ok" when the frame is accepted
};

class MarketFrameValidation : public testing::TestWithParam<FrameCase> {};

TEST_P(MarketFrameValidation, FirstFailingCheckIsReported) {
    MarketPanelFrame frame = five_lane_frame(10);
    GetParam().change(frame);
    // Accepted inputs are compared as "ok", which error_text yields when nothing throws. Refusals
    // are compared as the full text that invalid_frame builds.
    const std::string expected = GetParam().message == "ok" ? "ok" : invalid_frame(GetParam().message);
    EXPECT_EQ(error_text([&] { MarketPanelFrame::create(frame); }), expected);
}

// The horizon must lie in [1, rows - 1]: with 10 rows, 9 passes while 10 and 0 fail. Primary
// values must be positive, with NaN marking a missing observation. The secondary target must be
// nonnegative and not NaN, and -0.0 passes because it compares equal to zero. A forbidding prior
// with weight -0.0 passes the same checks.
const FrameCase kFrameCases[] = {
    {"Valid", [](MarketPanelFrame&) {}, "ok"},
    {"HorizonTMinusOne", [](MarketPanelFrame& f) { f.horizon = 9; }, "ok"},
    {"HorizonT", [](MarketPanelFrame& f) { f.horizon = 10; }, kShape},
    {"HorizonZero", [](MarketPanelFrame& f) { f.horizon = 0; }, kShape},
    {"NoLanesWhateverElse",
     [](MarketPanelFrame& f) {
         // Clearing the lanes while keeping one target name still reports the shape message, so
         // shape is checked before names.
         f.lane_ids.clear();
         f.target_names = {"x"};
     },
     kShape},
    // A repeated id would make every lookup by id pick one of the lanes.
    {"DuplicateLaneIds", [](MarketPanelFrame& f) { f.lane_ids[3] = "A-B"; }, "lane ids must be unique"},
    {"DuplicateLaneIdsBeforeNames",
     [](MarketPanelFrame& f) {
         // Duplicate lane ids are reported before equal target names.
         f.lane_ids[1] = "A-B";
         f.target_names = {"x", "x"};
     },
     "lane ids must be unique"},
    {"ThreeNamesBeforeData",
     [](MarketPanelFrame& f) {
         // Three names and a missing secondary row report the names message, so names are checked
         // before dimensions.
         f.target_names.push_back("z");
         f.secondary.pop_back();
     },
     kNames},
    {"EqualNames", [](MarketPanelFrame& f) { f.target_names = {"p", "p"}; }, kNames},
    {"EmptyName", [](MarketPanelFrame& f) { f.target_names = {"p", ""}; }, kNames},
    {"SecondaryRowsMissing", [](MarketPanelFrame& f) { f.secondary.pop_back(); }, kDimensions},
    {"CalendarRowsMissing", [](MarketPanelFrame& f) { f.calendar.pop_back(); }, kDimensions},
    {"CoordinatesShort", [](MarketPanelFrame& f) { f.coordinates.pop_back(); }, kDimensions},
    {"GroupsShort", [](MarketPanelFrame& f) { f.hierarchy_groups.pop_back(); }, kDimensions},
    {"RepeatedTimestamp", [](MarketPanelFrame& f) { f.timestamps[4] = f.timestamps[3]; },
     "market timestamps must be strictly increasing"},
    {"RaggedCalendar", [](MarketPanelFrame& f) { f.calendar[6].push_back(1.0); },
     "calendar features must be finite and rectangular"},
    {"InfiniteCalendar", [](MarketPanelFrame& f) { f.calendar[2][0] = INFINITY; },
     "calendar features must be finite and rectangular"},
    {"EmptyCalendarRows",
     [](MarketPanelFrame& f) {
         // A calendar with zero features per row is accepted.
         for (auto& row : f.calendar) row.clear();
     },
     "ok"},
    // Check 3 counts rows only: a row one lane too long is the target check's.
    {"PrimaryRowTooLong", [](MarketPanelFrame& f) { f.primary[2].push_back(1.0); }, kTargets},
    {"PrimaryZero", [](MarketPanelFrame& f) { f.primary[2][1] = 0.0; }, kTargets},
    {"PrimaryNegative", [](MarketPanelFrame& f) { f.primary[2][1] = -1.0; }, kTargets},
    {"PrimaryInfinite", [](MarketPanelFrame& f) { f.primary[2][1] = INFINITY; }, kTargets},
    {"PrimaryNaN", [](MarketPanelFrame& f) { f.primary[2][1] = kNaN; }, "ok"},
    {"SecondaryNaN", [](MarketPanelFrame& f) { f.secondary[2][1] = kNaN; }, kTargets},
    {"SecondaryNegative", [](MarketPanelFrame& f) { f.secondary[2][1] = -0.5; }, kTargets},
    {"SecondaryNegativeZero", [](MarketPanelFrame& f) { f.secondary[2][1] = -0.0; }, "ok"},
    {"UnobservedLaneWithGroup",
     [](MarketPanelFrame& f) {
         // Lane 3 may have no observed primary values because it has a hierarchy group. Lane 4
         // ('X-Y') has none, so blanking it is refused.
         for (auto& row : f.primary) row[3] = kNaN;
     },
     "ok"},
    {"UnobservedLaneWithoutGroup",
     [](MarketPanelFrame& f) {
         for (auto& row : f.primary) row[4] = kNaN;
     },
     "lane 'X-Y' has no observed primary values and no hierarchy group for partial pooling"},
    {"CoordinateNaN", [](MarketPanelFrame& f) { f.coordinates[1][2] = kNaN; }, "lane coordinates must be finite"},
    {"MixValid", [](MarketPanelFrame& f) { f.mix = mix_of(10, 5, 2); }, "ok"},
    {"MixRowsShort", [](MarketPanelFrame& f) { f.mix = mix_of(9, 5, 2); }, kMixShape},
    {"MixLanesShort", [](MarketPanelFrame& f) { f.mix = mix_of(10, 4, 2); }, kMixShape},
    {"MixNoFeatures", [](MarketPanelFrame& f) { f.mix = mix_of(10, 5, 0); }, kMixValues},
    {"MixRagged",
     [](MarketPanelFrame& f) {
         // Row 7, lane 2 gets a third feature, making the mix ragged.
         f.mix = mix_of(10, 5, 2);
         (*f.mix)[7][2].push_back(1.0);
     },
     kMixValues},
    {"MixNaN",
     [](MarketPanelFrame& f) {
         // A single NaN feature is enough to refuse the mix.
         f.mix = mix_of(10, 5, 2);
         (*f.mix)[7][2][1] = kNaN;
     },
     kMixValues},
    {"ForbiddingPriorIsValidatedAlike",
     [](MarketPanelFrame& f) { f.expert_priors = {{"v1", "A-B", "X-Y", false, -0.0}}; }, "ok"},
    {"PriorUnknownTarget", [](MarketPanelFrame& f) { f.expert_priors = {{"v1", "A-B", "Q", true, 1.0}}; }, kPriors},
    {"PriorNegativeWeight", [](MarketPanelFrame& f) { f.expert_priors = {{"v1", "A-B", "B-A", true, -1.0}}; },
     kPriors},
    {"PriorInfiniteWeight", [](MarketPanelFrame& f) { f.expert_priors = {{"v1", "A-B", "B-A", true, INFINITY}}; },
     kPriors},
    {"PriorNoVersion", [](MarketPanelFrame& f) { f.expert_priors = {{"", "A-B", "B-A", true, 1.0}}; }, kPriors},
    {"LabelAtUnobservedPoint",
     [](MarketPanelFrame& f) { f.expert_labels = {{"A-C", 3, ExpertShiftKind::Market, "v"}}; }, "ok"},
    {"LabelBetweenTimestamps",
     [](MarketPanelFrame& f) {
         // With even timestamps, 3 is not among them, so the same label that passes with the
         // default timestamps is refused.
         f.timestamps = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18};
         f.expert_labels = {{"A-C", 3, ExpertShiftKind::Market, "v"}};
     },
     kLabels},
    {"LabelUnknownLane", [](MarketPanelFrame& f) { f.expert_labels = {{"Q", 3, ExpertShiftKind::Market, "v"}}; },
     kLabels},
    {"LabelNoVersion", [](MarketPanelFrame& f) { f.expert_labels = {{"A-B", 3, ExpertShiftKind::Market, ""}}; },
     kLabels},
};

INSTANTIATE_TEST_SUITE_P(Market, MarketFrameValidation, testing::ValuesIn(kFrameCases),
                         [](const auto& info) { return info.param.name; });

struct ConfigCase {
    std::string name;
    std::function<void(MarketStructureConfig&)> change;
    std::string message;
};

class MarketConfigValidation : public testing::TestWithParam<ConfigCase> {};

// Starts from a default config, which validates as is (see the Defaults case).
TEST_P(MarketConfigValidation, FirstFailingCheckIsReported) {
    MarketStructureConfig config;
    GetParam().change(config);
    // Config errors are wrapped the same way as frame errors.
    const std::string expected = GetParam().message == "ok" ? "ok" : invalid_frame(GetParam().message);
    EXPECT_EQ(error_text([&] { config.validate(); }), expected);
}

const std::string kConfig = "invalid market structure configuration";
const std::string kLevels = "quantile levels must be strictly increasing values in (0, 1)";

// top_k must lie in [1, 8]. neural_epochs may be zero, but head_epochs and neural_hidden_dim may
// not. The rate must be positive, huber_delta finite, and shift_zscore positive. correlation_floor
// may be any non-NaN value, including a negative one.
const ConfigCase kConfigCases[] = {
    {"Defaults", [](MarketStructureConfig&) {}, "ok"},
    {"TopKZero", [](MarketStructureConfig& c) { c.top_k = 0; }, kConfig},
    {"TopKNine", [](MarketStructureConfig& c) { c.top_k = 9; }, kConfig},
    {"TopKOne", [](MarketStructureConfig& c) { c.top_k = 1; }, "ok"},
    {"TopKEight", [](MarketStructureConfig& c) { c.top_k = 8; }, "ok"},
    {"HiddenZero", [](MarketStructureConfig& c) { c.neural_hidden_dim = 0; }, kConfig},
    {"HeadEpochsZero", [](MarketStructureConfig& c) { c.head_epochs = 0; }, kConfig},
    {"NeuralEpochsZero", [](MarketStructureConfig& c) { c.neural_epochs = 0; }, "ok"},
    {"RateZero", [](MarketStructureConfig& c) { c.head_learning_rate = 0.0; }, kConfig},
    {"DeltaInfinite", [](MarketStructureConfig& c) { c.huber_delta = INFINITY; }, kConfig},
    {"StrengthsSumToOne",
     [](MarketStructureConfig& c) {
         // Graph and local strength summing to exactly one are accepted.
         c.graph_strength = 0.6;
         c.local_strength = 0.4;
     },
     "ok"},
    {"StrengthsAboveOne",
     [](MarketStructureConfig& c) {
         // A sum of 1.1 is refused.
         c.graph_strength = 0.6;
         c.local_strength = 0.5;
     },
     kConfig},
    {"NegativeZeroStrengths",
     [](MarketStructureConfig& c) {
         // -0.0 counts as nonnegative for both strengths.
         c.graph_strength = -0.0;
         c.local_strength = -0.0;
     },
     "ok"},
    {"NegativeFloor", [](MarketStructureConfig& c) { c.correlation_floor = -0.5; }, "ok"},
    {"NaNFloor", [](MarketStructureConfig& c) { c.correlation_floor = kNaN; }, kConfig},
    {"ZscoreZero", [](MarketStructureConfig& c) { c.shift_zscore = 0.0; }, kConfig},
    {"LevelsEmpty", [](MarketStructureConfig& c) { c.quantile_levels = {}; }, kLevels},
    {"LevelsRepeated", [](MarketStructureConfig& c) { c.quantile_levels = {0.5, 0.5}; }, kLevels},
    {"LevelsDecreasing", [](MarketStructureConfig& c) { c.quantile_levels = {0.9, 0.1}; }, kLevels},
    {"LevelZero", [](MarketStructureConfig& c) { c.quantile_levels = {0.0, 0.5}; }, kLevels},
    {"LevelOne", [](MarketStructureConfig& c) { c.quantile_levels = {0.5, 1.0}; }, kLevels},
    {"OneLevel", [](MarketStructureConfig& c) { c.quantile_levels = {0.5}; }, "ok"},
    {"NumbersBeforeLevels",
     [](MarketStructureConfig& c) {
         // Numeric fields are checked before quantile levels.
         c.top_k = 0;
         c.quantile_levels = {};
     },
     kConfig},
    {"BackendBeforeNumbers",
     [](MarketStructureConfig& c) {
         // The backend name is checked before numeric fields, and its message lists every accepted
         // name.
         c.backend = "tpu";
         c.top_k = 0;
     },
     "invalid market accelerator backend: unknown compute backend tpu; expected auto, cpu, cuda, directml, rocm "
     "(or hip), metal, or webgpu"},
    {"UnavailableBackend", [](MarketStructureConfig& c) { c.backend = "cuda"; },
     "invalid market accelerator backend: requested compute backend cuda is not available in this build; available "
     "backends: " +
         [] {
             // Joins the backends present in this build with ", " as the message spells them. The
             // case expects cuda to be absent from that list.
             std::string list;
             for (const auto& name : accelerator::available_backends()) list += (list.empty() ? "" : ", ") + name;
             return list;
         }()},
};

INSTANTIATE_TEST_SUITE_P(Market, MarketConfigValidation, testing::ValuesIn(kConfigCases),
                         [](const auto& info) { return info.param.name; });

TEST(MarketForecasterCreate, AutoStoresTheSelectedBackend) {
    MarketStructureConfig config;
    // Backend names are matched regardless of case, so "AUTO" is accepted.
    config.backend = "AUTO";
    const auto model = MarketStructureForecaster::create(config);
    // The model stores the concrete backend selected for dense operations, never "auto" itself.
    EXPECT_NE(model.backend(), "auto");
    EXPECT_EQ(model.backend(), accelerator::select_backend_for_operation("auto", accelerator::AcceleratorOperation::Dense).selected);
    EXPECT_FALSE(model.is_fitted());
    // An unfitted model starts with a calibration multiplier of exactly 1.0.
    EXPECT_EQ(model.interval_calibration_multiplier, 1.0);
}

}  // namespace
}  // namespace ferrolinde::geo_st
