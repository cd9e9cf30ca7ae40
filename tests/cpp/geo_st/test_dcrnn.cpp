/*
 * Tests the DCRNN graph forecaster: the teacher-forcing ratio derived from a config, the diffusion
 * and cell-step features on a three-node chain, the config checks in create, fitting, forecasting
 * and backtesting on ring frames, and the JSON and file round trips. Most tests build models
 * through default_config, which pins the CPU backend, and fitted, which creates a model and fits
 * it on a ring frame. Whole models are compared with equality, so a refused fit or a backtest can
 * be shown to leave the state exactly as it was. Errors are compared as exact text through
 * error_text and invalid_frame, and "ok" is what error_text yields when nothing is thrown.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geo_st/dcrnn.hpp"
#include "geo_st/dcrnn_cell.hpp"
#include "geo_st/graph_numerics.hpp"
#include "geo_st/records_json.hpp"
#include "geo_st_test_helpers.hpp"
#include "graph_forecaster_fixtures.hpp"

namespace ferrolinde::geo_st {
namespace {

using geo_st_test::cpu_backend;
using geo_st_test::error_text;
using geo_st_test::invalid_frame;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Keeps every default except the backend, which is fixed to the CPU one; a state read without a
// backend takes the machine's automatic choice instead (see DefaultsAndOptionalKeys).
DcrnnConfig default_config() {
    DcrnnConfig config;
    config.backend = cpu_backend();
    return config;
}

// The defaults give a 30-time, 5-node ring frame with horizon 3; the shape checks in
// FitIsDeterministic (3 read-out rows of 14 values, 30 history rows) follow from these numbers.
DcrnnForecaster fitted(std::size_t times = 30, std::size_t nodes = 5, std::uint64_t horizon = 3) {
    DcrnnForecaster model = DcrnnForecaster::create(default_config());
    model.fit(geo_st_test::ring_frame(times, nodes, horizon));
    return model;
}

// One row of the ratio table: the schedule's point count, its two ends, and the ratio expected
// exactly.
struct RatioCase {
    std::uint64_t epochs;
    double start;
    double end;
    double ratio;
};

class TeacherForcingRatio : public ::testing::TestWithParam<RatioCase> {};

// The ratio is the mean of a schedule running from start to end over `epochs` points, clamped into
// [0, 1]; for example, 3 points from 0 to 1 are 0, 0.5 and 1 with mean 0.5, and 5 points from 3 to
// 2 average 2.5, which clamps to 1.
TEST_P(TeacherForcingRatio, MeanOfTheScheduleClamped) {
    DcrnnConfig config = default_config();
    config.epochs = GetParam().epochs;
    config.teacher_forcing_start = GetParam().start;
    config.teacher_forcing_end = GetParam().end;
    EXPECT_EQ(dcrnn_teacher_forcing_ratio(config), GetParam().ratio);
}

// EXPECT_EQ compares exactly, so the default row expects the rounding of a 160-term mean
// (0.5999999999999999), while 2^40 points give exactly (1.0 + 0.2) / 2 = 0.6.
INSTANTIATE_TEST_SUITE_P(Table, TeacherForcingRatio,
                         ::testing::Values(RatioCase{160, 1.0, 0.2, 0.5999999999999999},  // the defaults
                                           RatioCase{1, 1.0, 0.2, 0.2},                   // one point: the end
                                           RatioCase{1, 1.0, 1.7, 1.0},                   // clamped above
                                           RatioCase{1, 1.0, -0.5, 0.0},                  // clamped below
                                           RatioCase{5, 3.0, 2.0, 1.0}, RatioCase{4, 0.0, 0.0, 0.0},
                                           RatioCase{3, 0.0, 1.0, 0.5},
                                           // Far too many points to sum: the closed-form mean.
                                           RatioCase{std::uint64_t{1} << 40, 1.0, 0.2, 0.6}));

// Neither the mean nor the clamp turns NaN into a number; an empty schedule also yields NaN.
TEST(TeacherForcingRatio, NotANumberStays) {
    DcrnnConfig config = default_config();
    config.teacher_forcing_start = kNaN;
    EXPECT_TRUE(std::isnan(dcrnn_teacher_forcing_ratio(config)));
    config.teacher_forcing_start = 1.0;
    config.epochs = 0;  // only a state read from a document could hold it
    EXPECT_TRUE(std::isnan(dcrnn_teacher_forcing_ratio(config)));
}

// The chain 0 -> 1 (weight 2) -> 2 (weight 1): node 2 has no outgoing edge, node 0 no incoming one.
struct Chain {
    // Row offsets {0, 1, 2, 2} put one edge in row 0 and one in row 1 and leave row 2 empty; after
    // normalising each row, both edges weigh 1.
    CsrAdjacency forward = CsrAdjacency{{0, 1, 2, 2}, {1, 2}, {2.0, 1.0}}.row_normalized();
    // The transpose over 3 nodes holds the reverse edges 1 -> 0 and 2 -> 1, again weighing 1 after
    // normalising, so node 0 has an empty row here.
    CsrAdjacency reverse = forward.transpose_row_normalized(3);
};

TEST(DcrnnCell, DiffusionFeaturesHoldBothChainsAndTheConstant) {
    const Chain chain;
    DcrnnForecaster model = DcrnnForecaster::create(default_config());
    const DcrnnGraphs graphs{DiffusionGraph(chain.forward, model.config.backend),
                             DiffusionGraph(chain.reverse, model.config.backend)};
    // Trace for x = [1, 2, 3]: A x = [2, 3, 0], because node 0 reads node 1, node 1 reads node 2
    // and node 2 reads nothing; A² x = [3, 0, 0]; Aᵀ x = [0, 1, 2]; (Aᵀ)² x = [0, 0, 1]. The
    // features are laid out node-major, with six per node for diffusion_steps 2.
    const std::vector<double> features = dcrnn_diffusion_convolution(model, std::vector<double>{1.0, 2.0, 3.0}, graphs);
    // [x, A x, A² x, Aᵀ x, (Aᵀ)² x, 1] per node.
    EXPECT_EQ(features, (std::vector<double>{1, 2, 3, 0, 0, 1,  //
                                             2, 3, 0, 1, 0, 1,  //
                                             3, 0, 0, 2, 1, 1}));
}

// With both input and hidden state zero, every diffusion feature except the trailing constant 1 is
// zero, so each unit comes out as tanh of its encoder weight on feature 5, and the recurrent
// weights have nothing to act on.
TEST(DcrnnCell, ZeroInputReadsOnlyTheConstantFeature) {
    const Chain chain;
    DcrnnForecaster model = DcrnnForecaster::create(default_config());
    std::uint64_t state = 7;
    // hidden_size 8 gives 8 encoder rows, each with one weight for each of the 6 diffusion
    // features.
    model.encoder_weights = seeded_uniform_rows(8, 6, state, 0.5);
    model.recurrent_weights = seeded_uniform_rows(8, 8, state, 0.5);
    const DcrnnGraphs graphs{DiffusionGraph(chain.forward, model.config.backend),
                             DiffusionGraph(chain.reverse, model.config.backend)};
    const std::vector<double> next =
        dcrnn_cell_step(model, std::vector<double>(3 * 8, 0.0), std::vector<double>(3, 0.0), graphs);
    ASSERT_EQ(next.size(), 3u * 8u);
    for (std::size_t node = 0; node < 3; ++node) {
        for (std::size_t unit = 0; unit < 8; ++unit) {
            EXPECT_EQ(next[node * 8 + unit], std::tanh(model.encoder_weights[unit][5]));
        }
    }
    // Read-out features: the six diffusion features, then the node's hidden row (F = 14).
    std::vector<double> hidden(3 * 8);
    // The values 0 … 23 make each node's hidden row recognisable: node 1 holds 8 … 15.
    for (std::size_t index = 0; index < hidden.size(); ++index) hidden[index] = static_cast<double>(index);
    const std::vector<double> features = dcrnn_readout_features(model, std::vector<double>{1.0, 2.0, 3.0}, hidden, graphs);
    ASSERT_EQ(features.size(), 3u * 14u);
    // Node 1's block starts at 14; its diffusion features equal node 1's row in the previous test,
    // [2, 3, 0, 1, 0, 1].
    EXPECT_EQ(std::vector<double>(features.begin() + 14, features.begin() + 20), (std::vector<double>{2, 3, 0, 1, 0, 1}));
    EXPECT_EQ(std::vector<double>(features.begin() + 20, features.begin() + 28),
              std::vector<double>(hidden.begin() + 8, hidden.begin() + 16));
}

// With one diffusion step, K·N reaches 16384 only at 16384 nodes, where the expected text is the
// CUDA refusal; one node fewer runs without error, which places the threshold exactly.
TEST(DcrnnCell, AcceleratedDiffusionFromKTimesN16384) {
    DcrnnConfig config = default_config();
    config.diffusion_steps = 1;
    config.backend = geo_st_test::cuda_backend();
    const DcrnnForecaster model = DcrnnForecaster::create(config);
    for (const std::size_t nodes : {16383u, 16384u}) {
        // A graph with no edges: N + 1 zero row offsets and no indices or weights, so only the
        // node count matters.
        const CsrAdjacency empty{std::vector<std::uint64_t>(nodes + 1, 0), {}, {}};
        const DcrnnGraphs graphs{DiffusionGraph(empty, model.config.backend), DiffusionGraph(empty, model.config.backend)};
        const std::string text =
            error_text([&] { dcrnn_diffusion_convolution(model, std::vector<double>(nodes, 1.0), graphs); });
        EXPECT_EQ(text, nodes == 16384 ? geo_st_test::kCudaRefusal : "ok") << nodes;
    }
}

struct ConfigCase {
    std::uint64_t diffusion_steps;
    std::uint64_t hidden_size;
    std::uint64_t epochs;
    double learning_rate;
    const char* message;  // nullptr: accepted
};

class DcrnnCreate : public ::testing::TestWithParam<ConfigCase> {};

// Each row breaks one rule or none. ridge and teacher_forcing_end are given values outside their
// usual ranges, so a row is refused only by the fields create does check. The first refused row
// breaks both the count rule and the rate rule and gets the count message, which shows the order
// of the checks.
TEST_P(DcrnnCreate, ChecksInOrder) {
    DcrnnConfig config = default_config();
    config.diffusion_steps = GetParam().diffusion_steps;
    config.hidden_size = GetParam().hidden_size;
    config.epochs = GetParam().epochs;
    config.learning_rate = GetParam().learning_rate;
    config.ridge = -5.0;  // never checked
    config.teacher_forcing_end = 3.0;
    const std::string text = error_text([&] { DcrnnForecaster::create(config); });
    EXPECT_EQ(text, GetParam().message ? invalid_frame(GetParam().message) : "ok");
}

// A rate of 1e-300 passes because any finite positive rate does; infinity and NaN fail the same
// check as zero; a hidden_size of 2^40 passes the positivity check and then fails the size check.
INSTANTIATE_TEST_SUITE_P(
    Table, DcrnnCreate,
    ::testing::Values(ConfigCase{2, 8, 160, 0.03, nullptr}, ConfigCase{2, 8, 1, 1e-300, nullptr},
                      ConfigCase{0, 8, 160, 0.0, "diffusion_steps, hidden_size, and epochs must be positive"},
                      ConfigCase{2, 0, 160, 0.03, "diffusion_steps, hidden_size, and epochs must be positive"},
                      ConfigCase{2, 8, 0, 0.03, "diffusion_steps, hidden_size, and epochs must be positive"},
                      ConfigCase{2, 8, 160, 0.0, "learning_rate must be positive"},
                      ConfigCase{2, 8, 160, -1.0, "learning_rate must be positive"},
                      ConfigCase{2, 8, 160, kInf, "learning_rate must be positive"},
                      ConfigCase{2, 8, 160, kNaN, "learning_rate must be positive"},
                      ConfigCase{2, std::uint64_t{1} << 40, 160, 0.03, "diffusion_steps or hidden_size is too large"}));

TEST(DcrnnForecast, FitIsDeterministicAndIndependentOfThePoolSize) {
    const GraphTemporalFrame frame = geo_st_test::ring_frame(30, 5, 3);
    geo_st_test::expect_same_in_pools_of_1_and_8<DcrnnForecaster>([&] {
        DcrnnForecaster model = DcrnnForecaster::create(default_config());
        model.fit(frame);
        return model;
    });
    const DcrnnForecaster model = fitted();
    // Three read-out rows, one per horizon step, each holding 14 = 6 diffusion features + 8 hidden
    // values; the intercepts stay zero after the fit.
    EXPECT_EQ(model.weights.size(), 3u);
    EXPECT_EQ(model.weights[0].size(), 14u);
    EXPECT_EQ(model.intercepts, std::vector<double>(3, 0.0));
    EXPECT_EQ(model.encoder_weights.size(), 8u);
    EXPECT_EQ(model.encoder_weights[0].size(), 6u);
    EXPECT_EQ(model.recurrent_weights[0].size(), 8u);
    EXPECT_EQ(model.history.size(), 30u);
    EXPECT_EQ(model.frequency, "H");
    // predict works on a const model and gives the same rows on every call.
    EXPECT_EQ(model.predict(4), model.predict(4));
}

// Bounds are the minimum and maximum of the training target; every value across a 40-step forecast
// must fall inside them, give or take 1e-9.
TEST(DcrnnForecast, ForecastsStayWithinTheTargetRange) {
    const GraphTemporalFrameParts parts = geo_st_test::ring_parts(30, 5, 3);
    double low = kInf;
    double high = -kInf;
    for (const auto& row : parts.target) {
        for (const double value : row) {
            low = std::min(low, value);
            high = std::max(high, value);
        }
    }
    for (const auto& row : fitted().predict(40)) {
        for (const double value : row) {
            EXPECT_GE(value, low - 1e-9);
            EXPECT_LE(value, high + 1e-9);
        }
    }
}

TEST(DcrnnForecast, MaskedNonFiniteCellsAreLeftOutOfTheScaling) {
    GraphTemporalFrameParts parts = geo_st_test::ring_parts(30, 5, 3);
    // Every cell is marked valid except the two that are then set to NaN and infinity.
    parts.target_mask = BoolRows(30, std::vector<bool>(5, true));
    (*parts.target_mask)[4][2] = false;
    (*parts.target_mask)[9][0] = false;
    parts.target[4][2] = kNaN;
    parts.target[9][0] = kInf;
    DcrnnForecaster model = DcrnnForecaster::create(default_config());
    model.fit(GraphTemporalFrame::create(parts));
    double sum = 0.0;
    for (const auto& row : parts.target) {
        for (const double value : row) sum += std::isfinite(value) ? value : 0.0;
    }
    // The 30 × 5 = 150 cells minus the two masked ones leave 148; the loop adds 0 for the
    // non-finite cells, so the expected mean is the sum of the other 148 divided by 148.
    EXPECT_DOUBLE_EQ(model.target_mean, sum / 148.0);
    // History holds scaled values, so a cell filled with the mean reads 0.
    EXPECT_EQ(model.history[4][2], 0.0);  // taken as the mean
    for (const auto& row : model.predict(5)) {
        for (const double value : row) EXPECT_TRUE(std::isfinite(value));
    }
}

TEST(DcrnnForecast, FailedFitLeavesThePreviousModelWhole) {
    DcrnnForecaster model = fitted();
    const DcrnnForecaster before = model;
    // Finite values whose sum overflows: the scaling is not finite and no read-out can be fitted.
    GraphTemporalFrameParts parts = geo_st_test::ring_parts(12, 3, 2);
    // Each value is finite, but the 36 of them sum past the largest double.
    for (auto& row : parts.target) row.assign(3, 1.7e308);
    EXPECT_EQ(error_text([&] { model.fit(GraphTemporalFrame::create(parts)); }),
              invalid_frame("fit produced non-finite coefficients"));
    // Equality with the copy shows that a failed fit commits nothing to the model.
    EXPECT_EQ(model, before);
    // A NaN teacher-forcing ratio poisons every unrolled read-out the same way.
    DcrnnConfig config = default_config();
    config.teacher_forcing_start = kNaN;
    DcrnnForecaster poisoned = DcrnnForecaster::create(config);
    EXPECT_EQ(error_text([&] { poisoned.fit(geo_st_test::ring_frame(12, 3, 2)); }),
              invalid_frame("fit produced non-finite coefficients"));
    // A fit that fails on a fresh model leaves it unfitted, so predict would still refuse it.
    EXPECT_FALSE(poisoned.is_fitted());
}

TEST(DcrnnForecast, PredictRefusals) {
    const DcrnnForecaster unfitted = DcrnnForecaster::create(default_config());
    // Horizon 0 is refused before the fitted state is checked, which is why an unfitted model gets
    // the horizon message here and the fit message for horizon 1.
    EXPECT_EQ(error_text([&] { unfitted.predict(0); }), invalid_frame("prediction horizon must be positive"));
    EXPECT_EQ(error_text([&] { unfitted.predict(1); }), "model must be fit before prediction");
    const DcrnnForecaster model = fitted(12, 3, 2);
    EXPECT_EQ(error_text([&] { model.predict(std::uint64_t{1} << 62); }), invalid_frame("prediction horizon is too large"));
}

struct BacktestCase {
    std::uint64_t train_size;
    const char* message;  // nullptr: accepted
};

class DcrnnBacktest : public ::testing::TestWithParam<BacktestCase> {};

// Valid train sizes run from 4 to 17 = 20 - 3. At 18 the remaining rows are short of a full
// horizon. The largest uint64 is refused rather than wrapping. At 3, the prefix is refused by the
// refit itself, since a target of 3 rows cannot exceed a horizon of 3.
TEST_P(DcrnnBacktest, TrainSizeLeavesAFullHorizon) {
    // T = 20, H = 3.
    const GraphTemporalFrame frame = geo_st_test::ring_frame(20, 4, 3);
    const DcrnnForecaster model = DcrnnForecaster::create(default_config());
    const std::string text = error_text([&] { model.backtest(frame, GetParam().train_size); });
    EXPECT_EQ(text, GetParam().message ? invalid_frame(GetParam().message) : "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Table, DcrnnBacktest,
    ::testing::Values(BacktestCase{17, nullptr}, BacktestCase{4, nullptr},
                      BacktestCase{0, "train_size must leave a full forecast horizon"},
                      BacktestCase{18, "train_size must leave a full forecast horizon"},
                      BacktestCase{std::numeric_limits<std::uint64_t>::max(), "train_size must leave a full forecast horizon"},
                      BacktestCase{3, "target length must exceed a positive horizon"}));

TEST(DcrnnBacktestReport, RefitsAFreshModelOnThePrefix) {
    const GraphTemporalFrame frame = geo_st_test::ring_frame(20, 4, 3);
    // The model is fitted on a different shape (14 times, 2 steps) from the backtest frame, and
    // the backtest leaves it unchanged, so the backtest relies on a separate model fitted afresh.
    DcrnnForecaster model = fitted(14, 4, 2);
    const DcrnnForecaster before = model;
    const GraphBacktestDiagnostics report = model.backtest(frame, 17);
    EXPECT_EQ(model, before);
    // The forecast of a model fitted on the first 17 rows, against rows 17 … 19.
    DcrnnForecaster fresh = DcrnnForecaster::create(default_config());
    GraphTemporalFrameParts prefix = geo_st_test::ring_parts(17, 4, 3);
    fresh.fit(GraphTemporalFrame::create(prefix));
    const Rows forecast = fresh.predict(3);
    const Rows actual(frame.target().begin() + 17, frame.target().end());
    // The report must equal graph_residual_report applied to that fresh forecast against rows 17
    // to 19, with the frame's node ids and adjacency.
    EXPECT_EQ(report, graph_residual_report(forecast, actual, frame.node_ids(), frame.adjacency()));
    ASSERT_EQ(report.by_horizon.size(), 3u);
    EXPECT_EQ(report.by_node.size(), 4u);

    // Per-time fields are cut with the target; the fit reads none of them.
    GraphTemporalFrameParts weighted = geo_st_test::ring_parts(20, 4, 3);
    weighted.target_weights = Rows(20, std::vector<double>(4, 2.0));
    weighted.target_mask = BoolRows(20, std::vector<bool>(4, true));
    weighted.covariates = CovariateTensor{20, 4, 1, std::vector<double>(80, 1.0)};
    weighted.covariate_roles = std::vector<std::string>{"price"};
    // Doubled weights, a mask, and a covariate with a role give the same report as the plain
    // frame.
    EXPECT_EQ(model.backtest(GraphTemporalFrame::create(weighted), 17), report);
}

TEST(DcrnnJson, UnfittedDefaults) {
    const DcrnnForecaster model = DcrnnForecaster::create(default_config());
    const std::string text = model.to_json();
    // Config keys come first, in field order, then the state; an unfitted model writes null
    // adjacencies and empty arrays, with target_scale 1.0.
    EXPECT_EQ(text,
              R"({"config":{"diffusion_steps":2,"hidden_size":8,"epochs":160,"learning_rate":0.03,)"
              R"("teacher_forcing_start":1.0,"teacher_forcing_end":0.2,"ridge":0.0001,)"
              R"("backend":{"requested":"cpu","selected":"cpu","available":["cpu"]}},"node_ids":[],"frequency":"",)"
              R"("horizon":0,"adjacency":null,"reverse_adjacency":null,"weights":[],"intercepts":[],)"
              R"("encoder_weights":[],"recurrent_weights":[],"history":[],"target_mean":0.0,"target_scale":1.0})");
    // Reading the text back gives an equal model that is still unfitted.
    const DcrnnForecaster back = DcrnnForecaster::from_json(text);
    EXPECT_EQ(back, model);
    EXPECT_EQ(error_text([&] { back.predict(1); }), "model must be fit before prediction");
}

TEST(DcrnnJson, FittedStateRoundTripsBitForBit) {
    const DcrnnForecaster model = fitted();
    const DcrnnForecaster back = DcrnnForecaster::from_json(model.to_json());
    EXPECT_EQ(back, model);
    // Equal state gives equal forecasts to the bit.
    EXPECT_EQ(back.predict(6), model.predict(6));
    // A NaN ridge (never checked) is written as null and reads back as NaN.
    DcrnnConfig config = default_config();
    // create accepts a NaN ridge; JSON has no NaN literal, so the value is written as null.
    config.ridge = kNaN;
    const DcrnnForecaster odd = DcrnnForecaster::create(config);
    EXPECT_NE(odd.to_json().find(R"("ridge":null)"), std::string::npos);
    EXPECT_TRUE(std::isnan(DcrnnForecaster::from_json(odd.to_json()).config.ridge));
}

TEST(DcrnnJson, DefaultsAndOptionalKeys) {
    const DcrnnForecaster model = fitted(12, 3, 2);
    json::Value value = json::parse(model.to_json());
    // A state without a reverse adjacency reads as unfitted.
    std::string text = model.to_json();
    const std::string reverse_key = R"("reverse_adjacency":)";
    const std::size_t start = text.find(reverse_key);
    const std::size_t stop = text.find(R"(,"weights")");
    // Replaces the whole reverse-adjacency value, up to the "weights" key, with null and keeps the
    // rest of the text.
    const std::string without_reverse = text.substr(0, start) + R"("reverse_adjacency":null)" + text.substr(stop);
    const DcrnnForecaster unfitted = DcrnnForecaster::from_json(without_reverse);
    EXPECT_FALSE(unfitted.is_fitted());
    EXPECT_EQ(error_text([&] { unfitted.predict(1); }), "model must be fit before prediction");

    // A config without "backend" takes the reading machine's automatic choice; the array form may
    // stop after "ridge".
    const DcrnnForecaster defaulted = DcrnnForecaster::from_json(
        R"({"config":[2,8,160,0.03,1,0.2,0.0001],"node_ids":[],"frequency":"","horizon":0,"weights":[],)"
        R"("intercepts":[],"encoder_weights":[],"recurrent_weights":[],"history":[],"target_mean":0,"target_scale":1,"x":{}})");
    EXPECT_EQ(defaulted.config.backend, default_compute_backend_selection());
    EXPECT_EQ(defaulted.config.teacher_forcing_start, 1.0);
}

struct ReadCase {
    const char* name;
    std::string text;
    const char* message;
};

class DcrnnRead : public ::testing::TestWithParam<ReadCase> {};

// Every refusal carries the "serialization error: " prefix. Reader errors give a line and column,
// while state-check errors read "invalid DCRNN state: …".
TEST_P(DcrnnRead, RefusedWithTheReaderOrTheStateCheck) {
    EXPECT_EQ(error_text([&] { DcrnnForecaster::from_json(GetParam().text); }),
              std::string("serialization error: ") + GetParam().message)
        << GetParam().name;
}

// Edits the first match in the JSON of a model fitted on 12 times, 3 nodes and horizon 2. If the
// text is not found, a marker string is returned, which from_json refuses with a different
// message, so the case fails.
std::string edited(const std::string& from, const std::string& to) {
    std::string text = fitted(12, 3, 2).to_json();
    const std::size_t at = text.find(from);
    if (at == std::string::npos) return "no such text: " + from;
    return text.replace(at, from.size(), to);
}

const std::string kConfig =
    R"({"diffusion_steps":2,"hidden_size":8,"epochs":160,"learning_rate":0.03,"teacher_forcing_start":1.0,)"
    R"("teacher_forcing_end":0.2,"ridge":0.0001})";

// In "null scale", the original scale value is moved under the ignored key "x". "short weight row"
// adds a 15th value to a 14-value row. "dropped intercept" leaves one intercept for two trained
// steps. "adjacency index" points an edge at node 9 of 3.
INSTANTIATE_TEST_SUITE_P(
    Table, DcrnnRead,
    ::testing::Values(
        ReadCase{"missing ridge",
                 R"({"config":{"diffusion_steps":2,"hidden_size":8,"epochs":160,"learning_rate":0.03,)"
                 R"("teacher_forcing_start":1,"teacher_forcing_end":0.2}})",
                 "missing field `ridge` at line 1 column 133"},
        ReadCase{"missing history", R"({"config":)" + kConfig + R"(,"node_ids":[],"frequency":"","horizon":0,)"
                 R"("weights":[],"intercepts":[],"encoder_weights":[],"recurrent_weights":[],"target_mean":0,"target_scale":1})",
                 "missing field `history` at line 1 column 298"},
        ReadCase{"short array", R"([)" + kConfig + R"(,[],"",0,null,null,[],[],[],[],[],0.0])",
                 "invalid length 12, expected struct DcrnnForecaster with 13 elements at line 1 column 179"},
        ReadCase{"horizon as 2.0", edited(R"("horizon":2)", R"("horizon":2.0)"),
                 "invalid type: floating point `2.0`, expected usize at line 1 column 275"},
        ReadCase{"duplicate", edited(R"("frequency":"H")", R"("frequency":"H","frequency":"H")"),
                 "duplicate field `frequency` at line 1 column 273"},
        ReadCase{"epochs 0", edited(R"("epochs":160)", R"("epochs":0)"),
                 "invalid DCRNN state: diffusion_steps, hidden_size, and epochs must be positive"},
        ReadCase{"negative learning rate", edited(R"("learning_rate":0.03)", R"("learning_rate":-0.03)"),
                 "invalid DCRNN state: learning_rate must be positive"},
        ReadCase{"adjacency index", edited(R"("indices":[1,2,2,0)", R"("indices":[1,9,2,0)"),
                 "invalid DCRNN state: adjacency: CSR edge index exceeds node count"},
        ReadCase{"null scale", edited(R"("target_scale":)", R"("target_scale":null,"x":)"),
                 "invalid DCRNN state: target_scale must be finite and positive"},
        ReadCase{"short weight row", edited(R"("weights":[[)", R"("weights":[[0.5,)"),
                 "invalid DCRNN state: weights rows must hold 14 values"},
        ReadCase{"dropped intercept", edited(R"("intercepts":[0.0,0.0])", R"("intercepts":[0.0])"),
                 "invalid DCRNN state: weights and intercepts must hold one entry per trained step"},
        ReadCase{"history row", edited(R"("history":[[)", R"("history":[[1.0,)"),
                 "invalid DCRNN state: history rows must hold one value per node"},
        ReadCase{"null encoder value", edited(R"("encoder_weights":[[)", R"("encoder_weights":[[null,)"),
                 "invalid DCRNN state: encoder_weights must hold 8 rows of 6 values"}),
    [](const auto& info) {
        // GoogleTest parameter names must be alphanumeric or underscores, so every other character
        // becomes '_'.
        std::string name = info.param.name;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

TEST(DcrnnFile, SaveAndLoadTheIndentedState) {
    const geo_st_test::TempFolder folder;
    const DcrnnForecaster model = fitted(12, 3, 2);
    const std::string path = folder.file("dcrnn.json");
    model.save_artifact_file(path);
    const std::string text = geo_st_test::read_file(path);
    // The file is indented with two spaces, unlike the compact to_json text, yet both parse to the
    // same value and from_json reads either.
    EXPECT_EQ(text.rfind("{\n  \"config\": {\n    \"diffusion_steps\": 2,", 0), 0u);
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(json::parse(text), json::parse(model.to_json()));
    EXPECT_EQ(DcrnnForecaster::load_artifact_file(path), model);
    EXPECT_EQ(DcrnnForecaster::from_json(text), model);
    // A missing file on load, and a missing folder on save, are both reported with the "io error:
    // " prefix.
    EXPECT_EQ(error_text([&] { DcrnnForecaster::load_artifact_file(folder.file("missing.json")); })
                  .rfind("io error: ", 0),
              0u);
    EXPECT_EQ(error_text([&] { model.save_artifact_file(folder.file("no/such/folder.json")); }).rfind("io error: ", 0),
              0u);
    // Only dcrnn.json exists afterwards, so the failed save created nothing in the folder.
    EXPECT_EQ(folder.entry_count(), 1u);
}

}  // namespace
}  // namespace ferrolinde::geo_st
