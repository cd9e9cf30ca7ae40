// The numeric building blocks of the neural panel forecaster: the scaler, the seeded network
// initialisation and its training gates, the weighted ridge solver, the quantile rules and the
// recency ramp.

#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "neural/forecasting/panel_network.hpp"
#include "neural/forecasting/panel_quantiles.hpp"
#include "neural/forecasting/weighted_ridge.hpp"
#include "panel_fixtures.hpp"

namespace ferrolinde::neural {
namespace {

// Non-finite inputs used below to check rejection and the paths that treat such values as zero.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// fit returns the mean and the population standard deviation, dividing by n, with scale 1e-12 when
// the deviation is zero; for 1..4 the variance is (2.25 + 0.25 + 0.25 + 2.25) / 4 = 1.25.
TEST(Scaler, PopulationDeviationWithAFloor) {
    EXPECT_EQ(StandardScaler::fit(std::vector<double>{7.0}), (StandardScaler{7.0, 1e-12}));
    EXPECT_EQ(StandardScaler::fit(std::vector<double>{3.0, 3.0, 3.0}), (StandardScaler{3.0, 1e-12}));
    EXPECT_EQ(StandardScaler::fit(std::vector<double>{1.0, 2.0, 3.0, 4.0}), (StandardScaler{2.5, std::sqrt(1.25)}));
    // Two negative zeros give a negative-zero mean, and the JSON text keeps the sign.
    const StandardScaler zeros = StandardScaler::fit(std::vector<double>{-0.0, -0.0});
    EXPECT_TRUE(std::signbit(zeros.mean));
    EXPECT_EQ(json::to_text(zeros), R"({"mean":-0.0,"scale":1e-12})");
    // The inputs are finite but their sum overflows, so mean and scale come out infinite rather
    // than being rejected.
    const StandardScaler huge = StandardScaler::fit(std::vector<double>{1e308, 1e308});
    EXPECT_TRUE(std::isinf(huge.mean) && std::isinf(huge.scale));
    // Only empty input and non-finite values are refused; NaN and infinity share one message.
    EXPECT_EQ(testing::error_of([] { StandardScaler::fit(std::vector<double>{}); }),
              "invalid argument: scaler requires at least one value");
    EXPECT_EQ(testing::error_of([] { StandardScaler::fit(std::vector<double>{1.0, kNaN, kInf}); }),
              "invalid argument: scaler values must be finite");
}

// init_dense_layers builds one layer per adjacent pair of sizes, each with out-width rows of
// in-width weights and zero biases; every weight is a fixed sine formula of the seed and its flat
// position, scaled by sqrt(2 / inputs), and the loop recomputes it exactly.
TEST(Initialisation, SinesOfTheSeedAndThePosition) {
    const std::uint64_t sizes[] = {3, 2};
    const std::vector<DenseLayer> layers = init_dense_layers(sizes, 11);
    ASSERT_EQ(layers.size(), 1u);
    ASSERT_EQ(layers[0].weights.size(), 2u);
    for (std::uint64_t row = 0; row < 2; ++row) {
        for (std::uint64_t column = 0; column < 3; ++column) {
            // Seed term: 2^32 XOR seed, plus one; b is the row-major index plus one.
            const double a = static_cast<double>(((std::uint64_t{1} << 32) ^ 11)) + 1.0;
            const double b = static_cast<double>(row * 3 + column) + 1.0;
            EXPECT_EQ(layers[0].weights[row][column], ((std::sin((b * a) * 0.071) * 0.01) * std::sqrt(2.0 / 3.0)) * 100.0);
        }
    }
    EXPECT_EQ(layers[0].biases, (std::vector<double>{0.0, 0.0}));
    const std::uint64_t hidden[] = {2, 4, 1};
    // The same seed reproduces every layer bit for bit, and a different seed changes them.
    EXPECT_EQ(init_dense_layers(hidden, 5), init_dense_layers(hidden, 5));
    EXPECT_NE(init_dense_layers(hidden, 5), init_dense_layers(hidden, 6));
    const std::uint64_t empty_input[] = {0, 4};
    // With zero inputs, each of the 4 output rows is empty.
    const std::vector<DenseLayer> no_inputs = init_dense_layers(empty_input, 0);
    EXPECT_EQ(no_inputs[0].weights, std::vector<std::vector<double>>(4));
    const std::uint64_t one[] = {3};
    // A single size forms no pair, so there are no layers.
    EXPECT_TRUE(init_dense_layers(one, 0).empty());
    // Sizes whose product is 2^70 are refused with a memory-budget error.
    const std::uint64_t absurd[] = {std::uint64_t{1} << 40, std::uint64_t{1} << 30};
    EXPECT_EQ(testing::error_of([&] { init_dense_layers(absurd, 0); }),
              "invalid argument: network layer sizes exceed the memory budget");
}

// train_panel_networks initialises from the given seed over the input, hidden and output widths,
// so untrained results equal init_dense_layers of that size list.
TEST(Training, UntrainedCasesReturnTheInitialNetwork) {
    NeuralPanelConfig config = testing::cpu_config();
    const std::vector<std::uint64_t> hidden{3};
    const MlpState initial = train_panel_networks(2, 2, hidden, {}, config, 9, config.backend);
    EXPECT_EQ(initial.layers, init_dense_layers(std::vector<std::uint64_t>{2, 3, 2}, 9));
    const PanelTrainingSample sample{{1.0, 2.0}, {0.5, 0.5}, 1.0};
    // With output width 0 there is nothing to fit, and the layers from {2, 3, 0} are returned even
    // though a sample is given.
    EXPECT_EQ(train_panel_networks(2, 0, hidden, {sample}, config, 9, config.backend).layers,
              init_dense_layers(std::vector<std::uint64_t>{2, 3, 0}, 9));
    config.epochs = 0;
    // Zero epochs also return the initial network unchanged.
    EXPECT_EQ(train_panel_networks(2, 2, hidden, {sample}, config, 9, config.backend), initial);
}

// A sample with one target for three outputs updates only output 0; outputs 1 and 2, and the bias
// of output 2, keep their initial values.
TEST(Training, OnlyUnitsWithATargetMove) {
    NeuralPanelConfig config = testing::cpu_config();
    config.epochs = 3;
    const MlpState initial = train_panel_networks(2, 3, {}, {}, config, 1, config.backend);
    const MlpState trained = train_panel_networks(2, 3, {}, {{{1.0, -1.0}, {4.0}, 1.0}}, config, 1, config.backend);
    EXPECT_NE(trained.layers[0].weights[0], initial.layers[0].weights[0]);
    EXPECT_EQ(trained.layers[0].weights[1], initial.layers[0].weights[1]);
    EXPECT_EQ(trained.layers[0].weights[2], initial.layers[0].weights[2]);
    EXPECT_EQ(trained.layers[0].biases[2], 0.0);
}

// A zero-weight sample adds no loss gradient: with no decay nothing changes, but weight decay
// alone still moves the weights.
TEST(Training, ZeroWeightSamplesStillDecayTheWeights) {
    NeuralPanelConfig config = testing::cpu_config();
    const PanelTrainingSample silent{{1.0, 2.0}, {9.0}, 0.0};
    const MlpState initial = train_panel_networks(2, 1, {}, {}, config, 3, config.backend);
    EXPECT_EQ(train_panel_networks(2, 1, {}, {silent}, config, 3, config.backend), initial);
    config.weight_decay = 0.1;
    const MlpState decayed = train_panel_networks(2, 1, {}, {silent}, config, 3, config.backend);
    EXPECT_NE(decayed.layers[0].weights, initial.layers[0].weights);
    EXPECT_EQ(decayed.layers[0].biases, initial.layers[0].biases);  // biases are never decayed
}

// At a zero residual SmoothL1 gives no update, whereas Mae and the median pinball loss still push
// the bias down.
TEST(Training, ZeroResidualMovesOnlyUnderMae) {
    // Without inputs the output is the bias, 0.0, equal to the target.
    NeuralPanelConfig config = testing::cpu_config();
    config.epochs = 1;
    const PanelTrainingSample exact{{}, {0.0}, 1.0};
    config.loss = NeuralPanelLoss::SmoothL1;
    EXPECT_EQ(train_panel_networks(0, 1, {}, {exact}, config, 0, config.backend).layers[0].biases[0], 0.0);
    config.loss = NeuralPanelLoss::Mae;
    EXPECT_LT(train_panel_networks(0, 1, {}, {exact}, config, 0, config.backend).layers[0].biases[0], 0.0);
    config.loss = NeuralPanelLoss::Pinball;
    EXPECT_NEAR(train_panel_networks(0, 1, {}, {exact}, config, 0, config.backend).layers[0].biases[0], -0.01, 1e-9);
}

// The backend route depends on the largest layer's weight count: 16383 stays on the CPU and
// matches a CPU run exactly, while 16384 is sent to the selected backend.
TEST(Training, SmallNetworksStayOnTheCpuWhateverIsSelected) {
    NeuralPanelConfig config = testing::cpu_config();
    config.epochs = 1;
    const accelerator::BackendSelection metal{"metal", "metal", {"cpu", "metal"}};
    // 16383 weights in the largest layer: one-row dense calls stay on the CPU.
    const PanelTrainingSample below{std::vector<double>(16383, 0.001), {1.0}, 1.0};
    EXPECT_EQ(train_panel_networks(16383, 1, {}, {below}, config, 0, metal),
              train_panel_networks(16383, 1, {}, {below}, config, 0, config.backend));
    // 16384 weights: every forward layer goes to the selected backend, which cannot run here.
    const PanelTrainingSample at{std::vector<double>(16384, 0.001), {1.0}, 1.0};
    // Only the invalid-argument prefix is checked: rfind from position 0 returns 0 just when the
    // message starts with it.
    EXPECT_EQ(testing::error_of([&] { train_panel_networks(16384, 1, {}, {at}, config, 0, metal); }).rfind(
                  "invalid argument: ", 0),
              0u);
}

TEST(Inference, RowsAreFittedToTheInputWidth) {
    // Rows longer than the width are truncated, and shorter ones are padded with zeros.
    EXPECT_EQ(fit_row_to_width(std::vector<double>{1.0, 2.0, 3.0}, 2), (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(fit_row_to_width(std::vector<double>{1.0}, 3), (std::vector<double>{1.0, 0.0, 0.0}));
    MlpState network{2, 1, {2}, {}};
    network.layers.push_back(DenseLayer{{{1.0, -1.0}, {2.0, 0.5}}, {0.0, -1.0}});
    // Layer 1 maps 2 inputs to 2 ReLU units and layer 2 maps them to one output; the input {1, 4,
    // 99} is cut to width 2 before the pass.
    network.layers.push_back(DenseLayer{{{1.0, 3.0}}, {0.25}});
    // Hidden: relu(1 - 4) = 0, relu(2 + 2 - 1) = 3; output 0 + 9 + 0.25.
    EXPECT_EQ(mlp_forward(network, std::vector<double>{1.0, 4.0, 99.0}), (std::vector<double>{9.25}));
    // The accelerator's dense layer computes in 32-bit floats, on "cpu" too.
    const auto selection = testing::cpu_config().backend;
    // Every value in this network is exact in a 32-bit float, which is why equality still holds.
    EXPECT_EQ(mlp_forward_on_backend(network, std::vector<double>{1.0, 4.0}, selection), (std::vector<double>{9.25}));
    const auto batch = mlp_forward_batch(network, {{1.0, 4.0}, {0.0, 0.0}, {}}, selection);
    // The empty row is padded to zeros, so only the final bias, 0.25, remains.
    EXPECT_EQ(batch, (std::vector<std::vector<double>>{{9.25}, {0.25}, {0.25}}));
    EXPECT_TRUE(mlp_forward_batch(network, {}, selection).empty());
    // With false, negative zero and NaN both come back as 0.0; with true, -1.5 is kept.
    EXPECT_EQ(map_rows_to_f64({{-0.0F, std::nanf(""), 2.0F}}, false), (std::vector<std::vector<double>>{{0.0, 0.0, 2.0}}));
    const auto output = map_rows_to_f64({{-1.5F}}, true);
    EXPECT_EQ(output[0][0], -1.5);
}

// The reference solves (XᵀWX + λI)β = XᵀWy with Eigen using weights clamped at zero, so the -1
// weight on every seventh row must act as 0 in solve_weighted_ridge.
TEST(Ridge, MatchesTheNormalEquations) {
    std::vector<std::vector<double>> design;
    std::vector<double> y;
    std::vector<double> w;
    Eigen::MatrixXd x(40, 3);
    Eigen::VectorXd target(40);
    Eigen::VectorXd weight(40);
    for (int row = 0; row < 40; ++row) {
        const double t = row / 39.0;
        design.push_back({1.0, t, std::max(t - 0.5, 0.0)});
        y.push_back(2.0 + 3.0 * t - std::sin(row));
        w.push_back(row % 7 == 0 ? -1.0 : 0.5 + 0.01 * row);
        x.row(row) << 1.0, t, std::max(t - 0.5, 0.0);
        target(row) = y.back();
        weight(row) = std::max(w.back(), 0.0);
    }
    const Eigen::MatrixXd gram = x.transpose() * weight.asDiagonal() * x + 1e-6 * Eigen::MatrixXd::Identity(3, 3);
    const Eigen::VectorXd expected = gram.ldlt().solve(x.transpose() * weight.asDiagonal() * target);
    const std::vector<double> solved = solve_weighted_ridge(design, y, w, 1e-6);
    for (int index = 0; index < 3; ++index) EXPECT_NEAR(solved[index], expected(index), 1e-9);
    w[3] = kNaN;  // counts as weight 0
    std::vector<double> zeroed = w;
    zeroed[3] = 0.0;
    // The two results must be exactly equal, so a NaN weight has to behave exactly like a zero
    // weight.
    EXPECT_EQ(solve_weighted_ridge(design, y, w, 1e-6), solve_weighted_ridge(design, y, zeroed, 1e-6));
}

TEST(Ridge, DegenerateSystems) {
    // An empty design gives an empty solution.
    EXPECT_TRUE(solve_weighted_ridge({}, {1.0}, {1.0}, 1e-6).empty());
    const std::vector<std::vector<double>> design{{1.0, 0.5}, {1.0, 0.7}};
    // When every weight is zero or negative, the result is all zeros, one per design column.
    EXPECT_EQ(solve_weighted_ridge(design, {1.0, 2.0}, {0.0, -3.0}, 1e-6), (std::vector<double>{0.0, 0.0}));
    // An identically zero column without a ridge gives zeros, not a partial solution.
    EXPECT_EQ(solve_weighted_ridge({{1.0, 0.0}, {2.0, 0.0}}, {1.0, 2.0}, {1.0, 1.0}, 0.0), (std::vector<double>{0.0, 0.0}));
    // 2x + y = 3 and -2x + 3y = 1 give x = y = 1; gauss_jordan_solve returns an optional, which is
    // set here.
    const auto solved = gauss_jordan_solve({{2.0, 1.0}, {-2.0, 3.0}}, {3.0, 1.0});
    ASSERT_TRUE(solved.has_value());
    EXPECT_NEAR((*solved)[0], 1.0, 1e-15);
    EXPECT_NEAR((*solved)[1], 1.0, 1e-15);
}

// The output order puts the median first, then the other levels as given; median_index is the
// position of the 0.5 level in the level list.
TEST(Quantiles, OutputOrderAndResidualOffsets) {
    const std::vector<double> levels{0.1, 0.5, 0.9};
    EXPECT_EQ(build_quantile_output_order(levels), (std::vector<double>{0.5, 0.1, 0.9}));
    EXPECT_EQ(median_index(levels), 1u);
    // Offsets interpolate linearly on the sorted residuals -1, 0, 2 at p * (n - 1): 0.1 lands at
    // 0.2, giving -1 + 0.2 = -0.8; 0.9 lands at 1.8, giving 0 + 0.8 * 2 = 1.6; the median's offset
    // is 0.
    const std::vector<double> diffs = quantile_diffs_from_residuals(std::vector<double>{0.5, 0.1, 0.9}, {2.0, -1.0, 0.0});
    EXPECT_EQ(diffs[0], 0.0);
    EXPECT_NEAR(diffs[1], -0.8, 1e-15);
    EXPECT_NEAR(diffs[2], 1.6, 1e-15);
    // One residual, or only non-finite ones, give all-zero offsets.
    EXPECT_EQ(quantile_diffs_from_residuals(levels, {3.0}), (std::vector<double>{0.0, 0.0, 0.0}));
    EXPECT_EQ(quantile_diffs_from_residuals(levels, {kNaN, kInf}), (std::vector<double>{0.0, 0.0, 0.0}));
    // One-sided: a low level never gets a positive offset.
    EXPECT_EQ(residual_quantile_diffs(std::vector<double>{0.4, 0.6}, std::vector<double>{5.0, 5.0}, 4.0),
              (std::vector<double>{0.0, 1.0}));
}

// Without stored offsets the band is symmetric about the median, 9.6 and 10.4 around 10 at scale
// 2, and the median itself comes back unchanged.
TEST(Quantiles, FallbackSpreadAndMonotoneBand) {
    const std::vector<double> levels{0.1, 0.5, 0.9};
    const std::vector<double> order{0.5, 0.1, 0.9};
    const auto ten = quantile_values(levels, 10.0, order, {}, 2.0);
    EXPECT_NEAR(ten[0], 9.6, 1e-12);
    EXPECT_EQ(ten[1], 10.0);
    EXPECT_NEAR(ten[2], 10.4, 1e-12);
    const auto half = quantile_values(levels, 0.5, order, {}, 2.0);
    EXPECT_NEAR(half[0], 0.46, 1e-12);
    EXPECT_NEAR(half[2], 0.54, 1e-12);
    EXPECT_NEAR(quantile_from_median(0.1, 0.2, order, {}, 1.0), 0.16, 1e-12);
    // A stored offset is scaled; a NaN offset falls back to the spread; a level within 1e-12 of a
    // stored one uses its offset.
    EXPECT_EQ(quantile_from_median(0.9, 10.0, order, std::vector<double>{0.0, -1.0, 0.25}, 2.0), 10.5);
    EXPECT_NEAR(quantile_from_median(0.9, 10.0, order, std::vector<double>{0.0, -1.0, kNaN}, 2.0), 10.4, 1e-12);
    EXPECT_EQ(quantile_from_median(0.9 + 5e-13, 10.0, order, std::vector<double>{0.0, -1.0, 0.25}, 2.0), 10.5);
    // The 0.1 level gets a lower value than the 0.05 level before it, and is raised to it.
    const auto raised = quantile_values(std::vector<double>{0.05, 0.1, 0.5}, 10.0, std::vector<double>{0.5, 0.05, 0.1},
                                        std::vector<double>{0.0, -0.1, -1.0}, 1.0);
    // Level 0.05 gets 10 - 0.1 = 9.9 and level 0.1 gets 10 - 1.0 = 9.0, which is raised to 9.9, so
    // the results follow the level list and never decrease.
    EXPECT_EQ(raised, (std::vector<double>{9.9, 9.9, 10.0}));
}

// With the ramp on, weight i of n is (1 - cos(pi * i / (n - 1))) / 2, rising from 0 to 1: i = 1 of
// 5 gives (1 - cos(pi / 4)) / 2 ≈ 0.1464. With it off, every weight is 1.
TEST(Quantiles, TheRecencyRampRisesToTheNewestSample) {
    const double expected[] = {0.0, 0.14644660940672627, 0.5, 0.8535533905932737, 1.0};
    for (std::uint64_t index = 0; index < 5; ++index) {
        EXPECT_NEAR(sample_recency_weight(index, 5, true), expected[index], 1e-15);
        EXPECT_EQ(sample_recency_weight(index, 5, false), 1.0);
    }
    // A single sample, where n - 1 is 0, gets the full weight 1.
    EXPECT_EQ(sample_recency_weight(0, 1, true), 1.0);
}

}  // namespace
}  // namespace ferrolinde::neural
