// The series-window loader, the block stack and the N-BEATS / N-HiTS forecasters built on them:
// windows and tails, initial weights and the CPU update order against a hand-written step, the
// accelerator gate, pooling, and the fit's swap on success.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/parallel.hpp"
#include "neural/forecasting/block_stack.hpp"
#include "neural/forecasting/memory_budget.hpp"
#include "neural/forecasting/nbeats.hpp"
#include "neural/forecasting/nhits.hpp"
#include "neural/forecasting/series_windows.hpp"
#include "panel_fixtures.hpp"

namespace ferrolinde::neural {
namespace {

using testing::daily_frame;
using testing::error_of;
using testing::series_rows;

accelerator::BackendSelection cpu() { return {"cpu", "cpu", {"cpu"}}; }

core::ForecastFrame counting_frame(int a_rows, int b_rows) {
    return daily_frame({series_rows("a", a_rows, [](int t) { return t; }),
                        series_rows("b", b_rows, [](int t) { return 100.0 + t; })});
}

// With input_size 3 a series of n rows gives n - 3 windows, each pairing three consecutive values
// with the next value as target: "a" (5 rows) gives 2 and "b" (4 rows) gives 1. The tail is the
// last three values, which the last window never covers as inputs.
TEST(SeriesWindows, WindowsTailsAndRowCounts) {
    const SeriesWindowSet set = series_windows(counting_frame(5, 4), 3);
    ASSERT_EQ(set.windows.size(), 3u);
    EXPECT_EQ(set.windows[0], (SeriesWindow{"a", {0, 1, 2}, 3}));
    EXPECT_EQ(set.windows[1], (SeriesWindow{"a", {1, 2, 3}, 4}));
    EXPECT_EQ(set.windows[2], (SeriesWindow{"b", {100, 101, 102}, 103}));
    EXPECT_EQ(set.tails.at("a"), (std::vector<double>{2, 3, 4}));
    EXPECT_EQ(set.tails.at("b"), (std::vector<double>{101, 102, 103}));
    EXPECT_EQ(set.frequency, core::ForecastFrequency::Daily);

    // A series must hold more than input_size rows: "b" with exactly 3 rows yields no window and
    // is refused. A zero input_size is refused even for a tiny frame.
    EXPECT_EQ(error_of([] { series_windows(counting_frame(5, 3), 3); }),
              "invalid argument: series 'b' needs more than 3 rows");
    EXPECT_EQ(error_of([] { series_windows(counting_frame(2, 2), 0); }), "invalid argument: input_size must be positive");

    // The match is returned with the series' final row: "b" ends at 100 + 3 = 103. An id absent
    // from the frame gives an empty optional rather than an error.
    const auto last = last_rows_by_series(counting_frame(5, 4), "b");
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->first, "b");
    EXPECT_EQ(last->second.target, 103.0);
    EXPECT_FALSE(last_rows_by_series(counting_frame(5, 4), "c").has_value());
}

TEST(SeriesWindows, ALookbackBeyondMemoryIsRefusedBeforeCopying) {
    // 150000 windows of 150000 inputs would need about 180 GB; the estimate refuses them before
    // any window is copied.
    if (memory_budget_bytes() / 1000000000 > 150) GTEST_SKIP() << "the machine could hold the windows";
    // 300000 rows less a lookback of 150000 leave the 150000 windows; 150000 x 150000 doubles of 8
    // bytes is 1.8e11 bytes.
    const core::ForecastFrame frame = daily_frame({series_rows("a", 300000, [](int t) { return t; })});
    EXPECT_EQ(error_of([&] { series_windows(frame, 150000); }),
              "invalid argument: 150000 training windows of 150000 inputs exceed the memory budget");
}

TEST(BlockStack, InitialWeightsAreClosedForm) {
    // The first argument is the input width and the second the hidden width: 2 x 3 gives six input
    // weights, three output weights and three hidden biases. Input weights are divided by the
    // input width 2 and output weights by the hidden width 3. Output weight i uses cos((i + 3) *
    // 0.017), so 0.051, 0.068 and 0.085 for i = 0, 1, 2. All biases start at zero.
    const BlockStackParameters parameters = init_block_parameters(2, 3, cpu(), 0.017);
    std::vector<double> expected_input;
    for (int flat = 1; flat <= 6; ++flat) expected_input.push_back(std::sin(flat * 0.017) / 2.0);
    EXPECT_EQ(parameters.input_weights, expected_input);
    EXPECT_EQ(parameters.output_weights,
              (std::vector<double>{std::cos(0.051) / 3.0, std::cos(0.068) / 3.0, std::cos(0.085) / 3.0}));
    EXPECT_EQ(parameters.hidden_bias, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(parameters.output_bias, 0.0);
}

TEST(BlockStack, OneCpuStepUpdatesTheOutputFirstWithTheOldWeights) {
    BlockStackParameters parameters = init_block_parameters(2, 2, cpu(), 0.5);
    const BlockStackParameters before = parameters;
    const std::vector<double> x{0.3, -1.2};
    const double y = 0.7;
    const double lr = 0.1;
    // The step written out by hand.
    std::vector<double> h(2);
    for (int i = 0; i < 2; ++i) {
        // The sums begin at -0.0, the IEEE additive identity. Every comparison below is exact, so
        // the hand step adds in the same order, k and then i ascending.
        double s = -0.0;
        for (int k = 0; k < 2; ++k) s += x[k] * before.input_weights[i * 2 + k];
        h[i] = std::tanh(before.hidden_bias[i] + s);
    }
    double d = -0.0;
    for (int i = 0; i < 2; ++i) d += h[i] * before.output_weights[i];
    // The derivative of the squared error (prediction - y)^2 with respect to the prediction.
    const double e = (before.output_bias + d - y) * 2.0;
    const double v = lr * e;
    const std::vector<BlockTrainingSample> samples{{x, y}};
    train_block_stack(parameters, samples, 1, lr);
    for (int i = 0; i < 2; ++i) {
        // The output weights move by h * lr * e using the old weights, as in an ordinary gradient
        // step.
        EXPECT_EQ(parameters.output_weights[i], before.output_weights[i] - h[i] * v);
        // The hidden gradient reads before.output_weights, the weights as they were before their
        // own update. This holds even though the output layer is updated first, and the test
        // checks exactly that order.
        const double g = e * before.output_weights[i] * (1.0 - h[i] * h[i]) * lr;
        EXPECT_EQ(parameters.hidden_bias[i], before.hidden_bias[i] - g);
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(parameters.input_weights[i * 2 + k], before.input_weights[i * 2 + k] - x[k] * g);
        }
    }
    EXPECT_EQ(parameters.output_bias, before.output_bias - v);

    // A refused accelerated training leaves the parameters as they were.
    BlockStackParameters elsewhere = init_block_parameters(2, 2, {"auto", "nowhere", {"cpu"}}, 0.5);
    const BlockStackParameters initial = elsewhere;
    EXPECT_NE(error_of([&] { train_block_stack(elsewhere, samples, 1, lr); }), "ok");
    EXPECT_EQ(elsewhere, initial);

    BlockStackParameters untouched = before;
    // Zero epochs, or an empty sample list with five epochs, leave every parameter bit-identical.
    train_block_stack(untouched, samples, 0, lr);
    train_block_stack(untouched, {}, 5, lr);
    EXPECT_EQ(untouched, before);
}

TEST(BlockStack, ForecastWindowsAndTheAcceleratorGate) {
    const BlockStackParameters parameters = init_block_parameters(2, 3, cpu(), 0.017);
    // Only the first input_size values are read, so a trailing 99 changes nothing; a window
    // shorter than input_size is refused.
    EXPECT_EQ(forecast_block_window(parameters, std::vector<double>{1.0, 2.0, 99.0}),
              forecast_block_window(parameters, std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(error_of([&] { forecast_block_window(parameters, std::vector<double>{1.0}); }),
              "invalid argument: NBEATS input is shorter than input_size");

    // 63 windows of 16 x 16 stay below the gate and run on the CPU loop even when the selection
    // names an accelerator; 64 reach it and go to the accelerator, which refuses an unknown name.
    BlockStackParameters gated = init_block_parameters(16, 16, {"auto", "nowhere", {"cpu"}}, 0.017);
    const std::vector<std::vector<double>> windows(63, std::vector<double>(16, 0.25));
    EXPECT_EQ(block_stack_forecast(gated, windows).size(), 63u);
    const std::vector<std::vector<double>> more(64, std::vector<double>(16, 0.25));
    EXPECT_NE(error_of([&] { block_stack_forecast(gated, more); }), "ok");
    // One short window among 64 is reported by the length check rather than by the accelerator
    // refusal. The lengths are therefore checked before dispatch.
    std::vector<std::vector<double>> short_windows = more;
    short_windows[10].pop_back();
    EXPECT_EQ(error_of([&] { block_stack_forecast(gated, short_windows); }),
              "invalid argument: NBEATS input is shorter than input_size");
}

TEST(NHiTS, AveragePoolAveragesAShortLastChunkOverItsOwnValues) {
    // Chunks of 2 give (1 + 2) / 2, (3 + 4) / 2 and then 5 / 1 for the lone last value, not 5 / 2.
    // A pool of 5 covers the whole input, with mean 3.
    EXPECT_EQ(average_pool(std::vector<double>{1, 2, 3, 4, 5}, 2), (std::vector<double>{1.5, 3.5, 5}));
    EXPECT_EQ(average_pool(std::vector<double>{1, 2, 3, 4, 5}, 5), (std::vector<double>{3}));
    // A pool of 1 must keep the sign of negative zero, which a sum started at +0.0 would turn into
    // +0.0.
    EXPECT_EQ(average_pool(std::vector<double>{-0.0, -0.0}, 1), (std::vector<double>{-0.0, -0.0}));
    EXPECT_TRUE(std::signbit(average_pool(std::vector<double>{-0.0}, 1)[0]));
}

// One row of construction arguments with the error text expected from them, "ok" when construction
// succeeds.
struct ConstructionCase {
    std::uint64_t input_size, hidden_size, epochs;
    double learning_rate;
    std::uint64_t pooling_size;
    std::string message;
};

class BlockConstruction : public ::testing::TestWithParam<ConstructionCase> {};

TEST_P(BlockConstruction, ChecksInOrder) {
    const ConstructionCase& c = GetParam();
    EXPECT_EQ(error_of([&] {
                  NHiTSForecaster::create({cpu(), c.input_size, c.hidden_size, c.epochs, c.learning_rate, c.pooling_size});
              }),
              c.message);
    // N-BEATS takes no pooling size, so only the non-pooling messages are also checked against it.
    if (c.message.find("pooling") == std::string::npos) {
        EXPECT_EQ(error_of([&] { NBeatsForecaster::create({cpu(), c.input_size, c.hidden_size, c.epochs, c.learning_rate}); }),
                  c.message);
    }
}

// Each case makes one more field valid, so the message shows the order of the checks: input_size,
// hidden_size, epochs, learning_rate, then pooling_size. NaN fails like zero. Pooling 0 and 5
// (above input 4) are refused, and 4, equal to the input, is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockConstruction,
    ::testing::Values(ConstructionCase{0, 0, 0, 0.0, 0, "invalid argument: input_size must be positive"},
                      ConstructionCase{4, 0, 0, 0.0, 0, "invalid argument: hidden_size must be positive"},
                      ConstructionCase{4, 2, 0, 0.0, 0, "invalid argument: epochs must be positive"},
                      ConstructionCase{4, 2, 1, 0.0, 0, "invalid argument: learning_rate must be finite and positive"},
                      ConstructionCase{4, 2, 1, std::numeric_limits<double>::quiet_NaN(), 0,
                                       "invalid argument: learning_rate must be finite and positive"},
                      ConstructionCase{4, 2, 1, 0.1, 0, "invalid argument: pooling_size must be between 1 and input_size"},
                      ConstructionCase{4, 2, 1, 0.1, 5, "invalid argument: pooling_size must be between 1 and input_size"},
                      ConstructionCase{4, 2, 1, 0.1, 4, "ok"}));

TEST(NHiTS, TheNetworkSeesThePooledWidth) {
    // The pooled width rounds up because a short last chunk still counts: 12 / 2 = 6, 9 / 2 gives
    // 5, and 9 / 9 = 1.
    EXPECT_EQ(NHiTSForecaster::create({cpu(), 12, 4, 1, 0.1, 2}).state().parameters.input_size, 6u);
    EXPECT_EQ(NHiTSForecaster::create({cpu(), 9, 4, 1, 0.1, 2}).state().parameters.input_size, 5u);
    EXPECT_EQ(NHiTSForecaster::create({cpu(), 9, 4, 1, 0.1, 9}).state().parameters.input_size, 1u);
}

TEST(NBeats, FitPredictAndAFailedFitKeepsThePreviousModel) {
    NBeatsForecaster model = NBeatsForecaster::create({cpu(), 3, 4, 5, 0.05});
    // Before a fit the horizon is checked first: a zero horizon gets the horizon message, not the
    // fit message.
    EXPECT_EQ(error_of([&] { model.predict(0); }), "invalid input: forecast horizon must be positive");
    EXPECT_EQ(error_of([&] { model.predict(2); }), "invalid input: NBeatsForecaster must be fit before predict");

    const core::ForecastFrame frame = counting_frame(10, 8);
    // "a" has 10 rows and "b" has 8. So with horizon 3, "a" forecasts from day 10, and "b" from
    // day 8 through day 10; six predictions in all.
    model.fit(frame);
    ASSERT_TRUE(model.is_fitted());
    const core::ForecastResult first = model.predict(3);
    ASSERT_EQ(first.predictions().size(), 6u);
    EXPECT_EQ(first.predictions()[0].timestamp, testing::day(10));
    EXPECT_EQ(first.predictions()[5].timestamp, testing::day(10));  // sorted by series, timestamp, horizon
    EXPECT_EQ(first.predictions()[3].series_id, "b");
    EXPECT_EQ(first.predictions()[3].timestamp, testing::day(8));
    EXPECT_EQ(first.predictions()[0].model, "nbeats");

    // The loader's error reaches the caller wrapped as invalid input. Parameters and forecasts
    // stay those of the earlier fit.
    const NBeatsForecaster before = model;
    EXPECT_EQ(error_of([&] { model.fit(counting_frame(10, 3)); }),
              "invalid input: invalid argument: series 'b' needs more than 3 rows");
    EXPECT_EQ(model.state().parameters, before.state().parameters);
    EXPECT_EQ(model.predict(3).predictions(), first.predictions());

    // A refit starts from the same initial weights: identical parameters and forecasts.
    model.fit(frame);
    EXPECT_EQ(model.predict(3).predictions(), first.predictions());

    // A horizon of 2^62 is refused as too large before any forecast is built.
    EXPECT_EQ(error_of([&] { model.predict(std::uint64_t{1} << 62); }), "invalid input: forecast horizon is too large");
}

TEST(NBeats, ResultsDoNotDependOnThePoolSize) {
    const core::ForecastFrame frame = counting_frame(30, 25);
    std::vector<core::ForecastPrediction> one;
    std::vector<core::ForecastPrediction> eight;
    // Each pass builds, fits and forecasts a model inside a pool of 1 and then of 8 workers. Equal
    // outputs show that training and forecasting give the same values whatever the worker count.
    for (auto [pool, out] : {std::pair{1, &one}, std::pair{8, &eight}}) {
        base::WorkerPool(pool).run([&, target = out] {  // clang 14 cannot capture a structured binding
            NHiTSForecaster model = NHiTSForecaster::create({cpu(), 6, 5, 10, 0.01, 2});
            model.fit(frame);
            *target = model.predict(4).predictions();
        });
    }
    EXPECT_EQ(one, eight);
}

}  // namespace
}  // namespace ferrolinde::neural
