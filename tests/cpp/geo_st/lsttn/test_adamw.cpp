/*
 * Checks lsttn_adamw_step against a hand-written Adam reference with coupled L2 weight decay, and
 * then its segmented mode. The reference replays the update on single values, so five whole-vector
 * steps can be compared parameter by parameter and moment by moment. The fixture builds a
 * 447-parameter state in which shared and local segments keep their own step counters. The last
 * test shows the parameter count at which a non-CPU selection leaves the CPU path.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "geo_st/lsttn/adamw.hpp"
#include "geo_st/geo_st_test_helpers.hpp"

namespace {

using namespace ferrolinde::geo_st::lsttn;
using ferrolinde::geo_st::ComputeBackendSelection;

const ComputeBackendSelection kCpu{"cpu", "cpu", {"cpu"}};

// torch.optim.Adam with weight_decay (the coupled L2 form) written out: the step size lr / bc1 and
// the denominator sqrt(v) / sqrt(bc2) + eps, as that implementation groups them.
struct TorchAdam {
    double p, m = 0.0, v = 0.0;
    void step(double grad, int t, double lr, double wd) {
        // Weight decay is added to the gradient before the moments are updated, so it also feeds m
        // and v; that is what makes the decay coupled.
        grad += wd * p;
        m = 0.9 * m + (1 - 0.9) * grad;
        v = 0.999 * v + (1 - 0.999) * grad * grad;
        const double bc1 = 1 - std::pow(0.9, t);
        const double bc2 = 1 - std::pow(0.999, t);
        // Bias corrections use the step index t, which starts at 1. At t = 1, bc1 = 0.1 and bc2 =
        // 0.001.
        p -= (lr / bc1) * m / (std::sqrt(v) / std::sqrt(bc2) + 1e-8);
    }
};

TrainableGraphTransformerState small_state(std::size_t count) {
    TrainableGraphTransformerState state;
    state.parameters.assign(count, 0.5);
    state.first_moment.assign(count, 0.0);
    state.second_moment.assign(count, 0.0);
    return state;
}

TEST(LsttnAdamW, FiveStepsMatchCoupledAdam) {
    TrainableGraphTransformerState state = small_state(3);
    state.parameters = {0.5, -1.25, 2.0};
    std::vector<TorchAdam> reference{{0.5}, {-1.25}, {2.0}};
    for (int t = 1; t <= 5; ++t) {
        // The gradients change with t: the first grows from 0.3 to 1.5 and the third shrinks from
        // 1e-3 to 2e-4.
        const std::vector<double> gradient{0.3 * t, -0.7, 1e-3 / t};
        lsttn_adamw_step(state, gradient, kCpu, 0.01, 0.05);
        for (std::size_t k = 0; k < 3; ++k) reference[k].step(gradient[k], t, 0.01, 0.05);
    }
    // Five calls advance the step counter to 5.
    EXPECT_EQ(state.steps, 5u);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(state.parameters[k], reference[k].p, 1e-12);
        EXPECT_NEAR(state.first_moment[k], reference[k].m, 1e-12);
        EXPECT_NEAR(state.second_moment[k], reference[k].v, 1e-12);
    }
}

TEST(LsttnAdamW, ZeroGradientStillDecays) {
    TrainableGraphTransformerState state = small_state(2);
    // With a zero gradient only the decay term 0.5 × 0.5 = 0.25 enters the moments, so m becomes
    // 0.1 × 0.25 and the parameter moves down.
    lsttn_adamw_step(state, std::vector<double>{0.0, 0.0}, kCpu, 0.1, 0.5);
    EXPECT_LT(state.parameters[0], 0.5);
    EXPECT_GT(state.first_moment[0], 0.0);
}

class LsttnSegmentedAdamW : public ::testing::Test {
protected:
    // N = H = Z = E = K = 1: 447 parameters, local ranges [10, 14), [62, 64), [248, 308), [333, 334).
    TrainableGraphTransformerState state_ = [] {
        TrainableGraphTransformerState state = small_state(447);
        state.nodes = state.hidden = state.horizons = state.experts = state.graph_order = 1;
        state.periodicity = 24;
        state.context_window = 2;
        state.segmented_update = true;
        // The counters start at different values (4, 2 and 7), so the tests can tell which one
        // each segment advances.
        state.steps = 4;
        state.shared_steps = 2;
        state.local_steps = 7;
        return state;
    }();
};

// In segmented mode a zero gradient leaves every parameter and first moment unchanged, unlike the
// whole-vector case above. shared_steps goes from 2 to 3 and local_steps from 7 to 8, and steps
// ends at 8, equal to local_steps, rather than 5.
TEST_F(LsttnSegmentedAdamW, ZeroGradientChangesNothingButTheCounters) {
    const auto before = state_.parameters;
    lsttn_adamw_step(state_, std::vector<double>(447, 0.0), kCpu, 0.1, 0.5);
    EXPECT_EQ(state_.parameters, before);
    EXPECT_EQ(state_.first_moment, std::vector<double>(447, 0.0));
    EXPECT_EQ(state_.shared_steps, 3u);
    EXPECT_EQ(state_.local_steps, 8u);
    EXPECT_EQ(state_.steps, 8u);
}

TEST_F(LsttnSegmentedAdamW, SharedAndLocalUseTheirOwnSteps) {
    std::vector<double> gradient(447, 0.0);
    gradient[0] = 1.0;    // shared (input_time)
    gradient[10] = 1.0;   // local
    gradient[20] = std::nan("");  // NaN is not skipped
    lsttn_adamw_step(state_, gradient, kCpu, 0.1, 0.0);
    double shared = 0.5, shared_m = 0.0, shared_v = 0.0;
    // The expected values are rebuilt from fresh moments: index 0 as the 3rd shared step and index
    // 10 as the 8th local step.
    adamw_update(shared, shared_m, shared_v, 1.0, 3, 0.1, 0.0);
    double local = 0.5, local_m = 0.0, local_v = 0.0;
    adamw_update(local, local_m, local_v, 1.0, 8, 0.1, 0.0);
    EXPECT_EQ(state_.parameters[0], shared);
    EXPECT_EQ(state_.parameters[10], local);
    EXPECT_TRUE(std::isnan(state_.parameters[20]));
    // Index 1 had a zero gradient and no decay, so it keeps its value.
    EXPECT_EQ(state_.parameters[1], 0.5);
}

// With shared_frozen set, the shared indices 0 and 446 keep their values and shared_steps stays at
// 2. The local index 10 still moves, and local_steps still advances to 8.
TEST_F(LsttnSegmentedAdamW, FrozenSharedSegmentsStay) {
    state_.shared_frozen = true;
    std::vector<double> gradient(447, 1.0);
    lsttn_adamw_step(state_, gradient, kCpu, 0.1, 0.0);
    EXPECT_EQ(state_.parameters[0], 0.5);
    EXPECT_EQ(state_.parameters[446], 0.5);
    EXPECT_NE(state_.parameters[10], 0.5);
    EXPECT_EQ(state_.shared_steps, 2u);
    EXPECT_EQ(state_.local_steps, 8u);
}

// The whole-vector form goes to the accelerator from 16384 parameters on a selection other than the
// CPU. "metal" is never available here, so reaching the accelerator shows as its refusal.
TEST(LsttnAdamW, AcceleratorThreshold) {
    const ComputeBackendSelection metal{"metal", "metal", {"cpu", "metal"}};
    TrainableGraphTransformerState below = small_state(16383);
    // One parameter below the threshold, the step runs even with this selection and counts as a
    // step.
    lsttn_adamw_step(below, std::vector<double>(16383, 1.0), metal, 0.1, 0.0);
    EXPECT_EQ(below.steps, 1u);
    TrainableGraphTransformerState at = small_state(16384);
    const std::string text = geo_st_test::error_text(
        [&] { lsttn_adamw_step(at, std::vector<double>(16384, 1.0), metal, 0.1, 0.0); });
    // rfind at position 0 checks that the message starts with the prefix.
    EXPECT_EQ(text.rfind("invalid compute backend: ", 0), 0u) << text;
    // The refusal comes before any change: the counter and the parameters keep their starting
    // values.
    EXPECT_EQ(at.steps, 0u);
    EXPECT_EQ(at.parameters[0], 0.5);
}

}  // namespace
