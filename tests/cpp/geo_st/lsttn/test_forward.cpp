/*
 * Tests lsttn_forward, which records one forward pass on a tape and returns prediction node ids
 * per node and horizon. For HeterogeneousMoE it also returns gate lists. Pass owns a state, a ring
 * graph and a wave window, and fills a ForwardInput pointing at them. Tests over each tape profile
 * and four shapes check that forward_tape_nodes gives the tape size, that deferred values record
 * the same graph, and that reused storage gives a fresh tape. Single tests cover graphon noise,
 * held-out gradients and the hop bias of unreachable pairs.
 */
#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "geo_st/lsttn/forward.hpp"
#include "geo_st/lsttn/gradients.hpp"
#include "geo_st/lsttn/tape_size.hpp"
#include "geo_st/lsttn/lsttn_test_helpers.hpp"

namespace {

using namespace ferrolinde::geo_st::lsttn;
using lsttn_test::kTapeProfiles;
namespace geo_st = ferrolinde::geo_st;

// Sizes for one pass: steps is the window length and order the graph order.
struct Shape {
    std::uint64_t nodes, hidden, heads, horizons, experts, order, steps;
};

// A forward input over a state, a graph and a window the object owns (it is never copied, so the
// input's pointers stay valid).
struct Pass {
    TrainableGraphTransformerState state;
    geo_st::CsrAdjacency adjacency;
    geo_st::Rows rows;
    ForwardInput input;

    // Members initialise in declaration order, so state, adjacency and rows all exist before the
    // body stores the address of adjacency in input.
    Pass(GraphTransformerProfile profile, const Shape& shape, bool held_out = false)
        : state(init_trainable_state({shape.nodes, shape.hidden, shape.heads, 24, 2, shape.steps, shape.horizons,
                                      shape.experts, shape.order})),
          adjacency(lsttn_test::ring_adjacency(shape.nodes).row_normalized()),
          rows(lsttn_test::wave_targets(shape.steps, shape.nodes)) {
        input.profile = profile;
        input.window_rows = rows;
        input.window_length = shape.steps;
        input.adjacency = &adjacency;
        input.origin_step = 3;
        input.held_out_active = held_out;
        input.held_out_environment = 0;
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
};

class LsttnForwardShapes : public ::testing::TestWithParam<std::tuple<GraphTransformerProfile, int>> {};

// The first shape is all ones, the smallest case. The third is the largest and is also used below
// as the larger earlier recording.
const Shape kShapes[] = {{1, 1, 1, 1, 1, 1, 1}, {3, 4, 2, 2, 2, 2, 3}, {4, 6, 3, 3, 3, 3, 4}, {5, 4, 4, 1, 1, 1, 2}};

// The estimate the budget checks is the exact node count of the recorded tape.
TEST_P(LsttnForwardShapes, EstimateEqualsRecordedNodes) {
    const auto [profile, shape_index] = GetParam();
    const Shape& shape = kShapes[shape_index];
    // Run both with and without the held-out environment, since it changes the size of the
    // recorded tape.
    for (const bool held_out : {false, true}) {
        Pass pass(profile, shape, held_out);
        const ForwardOutput output = lsttn_forward(pass.state, pass.input);
        TapeShape estimate;
        estimate.profile = profile;
        estimate.nodes = shape.nodes;
        estimate.hidden = shape.hidden;
        estimate.horizons = shape.horizons;
        estimate.experts = shape.experts;
        estimate.graph_order = shape.order;
        estimate.heads = shape.heads;
        estimate.steps = shape.steps;
        estimate.edges = pass.adjacency.edge_count();
        estimate.parameter_count = pass.state.parameters.size();
        estimate.held_out_active = held_out;
        EXPECT_EQ(forward_tape_nodes(estimate), output.tape.size()) << "held out " << held_out;
        ASSERT_EQ(output.predictions.size(), shape.nodes);
        for (const NodeIds& node : output.predictions) EXPECT_EQ(node.size(), shape.horizons);
        // HeterogeneousMoE records two gate lists per node, each with one entry per expert. The
        // other profiles record none.
        EXPECT_EQ(output.gate_lists.size(), profile == GraphTransformerProfile::HeterogeneousMoE ? 2 * shape.nodes : 0);
        for (const NodeIds& gates : output.gate_lists) EXPECT_EQ(gates.size(), shape.experts);
    }
}

// With values deferred the same graph is recorded, every computed value 0.
TEST_P(LsttnForwardShapes, DeferredTapeHasTheSameStructure) {
    const auto [profile, shape_index] = GetParam();
    Pass pass(profile, kShapes[shape_index]);
    const ForwardOutput evaluated = lsttn_forward(pass.state, pass.input);
    pass.input.defer_values = true;
    const ForwardOutput deferred = lsttn_forward(pass.state, pass.input);
    ASSERT_EQ(evaluated.tape.size(), deferred.tape.size());
    EXPECT_EQ(evaluated.predictions, deferred.predictions);
    for (std::size_t index = 0; index < evaluated.tape.size(); ++index) {
        const TapeNode& a = evaluated.tape[index];
        const TapeNode& b = deferred.tape[index];
        ASSERT_EQ(a.opcode, b.opcode);
        ASSERT_EQ(a.left, b.left);
        ASSERT_EQ(a.right, b.right);
        // Constants and parameters keep their values when deferred, and every computed node must
        // hold 0.
        if (a.code() == TapeOpcode::Constant || a.code() == TapeOpcode::Parameter) {
            ASSERT_EQ(a.value, b.value);
        } else {
            ASSERT_EQ(b.value, 0.0);
        }
    }
    // Parameter k is node k.
    for (std::size_t k = 0; k < pass.state.parameters.size(); ++k) {
        ASSERT_EQ(evaluated.tape[k].code(), TapeOpcode::Parameter);
        ASSERT_EQ(evaluated.tape[k].left, k);
    }
}

// A tape recorded into storage that held another recording (deferred or not, larger or smaller) is
// the tape a fresh recording makes: the storage is emptied and takes the input's defer flag.
TEST_P(LsttnForwardShapes, RecordingIntoUsedStorageEqualsAFreshTape) {
    const auto [profile, shape_index] = GetParam();
    Pass pass(profile, kShapes[shape_index]);
    // Its tape storage starts larger than the one pass records.
    Pass larger(profile, kShapes[2]);
    for (const bool defer : {false, true}) {
        pass.input.defer_values = defer;
        const ForwardOutput fresh = lsttn_forward(pass.state, pass.input);
        for (Pass* earlier : {&pass, &larger}) {
            // The earlier recording uses the opposite defer flag, so the reused storage starts
            // with the wrong flag.
            earlier->input.defer_values = !defer;
            ForwardOutput used = lsttn_forward(earlier->state, earlier->input);
            earlier->input.defer_values = defer;
            // Records pass's input into the moved storage. The flag, predictions, gates and every
            // node must match the fresh tape.
            const ForwardOutput again = lsttn_forward(pass.state, pass.input, std::move(used.tape));
            EXPECT_EQ(again.tape.defer_values(), defer);
            EXPECT_EQ(again.predictions, fresh.predictions);
            EXPECT_EQ(again.gate_lists, fresh.gate_lists);
            ASSERT_EQ(again.tape.size(), fresh.tape.size());
            EXPECT_TRUE(std::equal(again.tape.nodes().begin(), again.tape.nodes().end(), fresh.tape.nodes().begin()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ProfilesAndShapes, LsttnForwardShapes,
                         ::testing::Combine(::testing::ValuesIn(kTapeProfiles), ::testing::Range(0, 4)),
                         [](const auto& info) {
                             return lsttn_test::profile_label(std::get<0>(info.param)) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

// The graphon noise is a function of the state's step counter: fixed for a state, resampled when
// it changes.
TEST(LsttnForward, GraphonNoiseFollowsTheStepCounter) {
    Pass pass(GraphTransformerProfile::SpatialShiftGraphonMoE, {3, 4, 2, 2, 2, 1, 3});
    // Collects every Constant value on the tape, the graphon noise included.
    const auto constants = [&](const TrainableGraphTransformerState& state) {
        const ForwardOutput output = lsttn_forward(state, pass.input);
        std::vector<double> values;
        for (const TapeNode& node : output.tape.nodes()) {
            if (node.code() == TapeOpcode::Constant) values.push_back(node.value);
        }
        return values;
    };
    const auto first = constants(pass.state);
    EXPECT_EQ(first, constants(pass.state));
    TrainableGraphTransformerState advanced = pass.state;
    // Only the step counter changes, and the constants must then differ.
    advanced.steps += 1;
    EXPECT_NE(first, constants(advanced));
}

// In a held-out step the graphon states enter only through Detach copies: the graphon coordinates
// and offsets get no gradient, and the held-out expert's logit carries the Constant -30.
TEST(LsttnForward, HeldOutStepStopsTheGraphonGradient) {
    const Shape shape{3, 4, 2, 2, 2, 1, 3};
    for (const bool held_out : {false, true}) {
        Pass pass(GraphTransformerProfile::SpatialShiftGraphonMoE, shape, held_out);
        ForwardOutput output = lsttn_forward(pass.state, pass.input);
        // Summing every prediction into one loss sends gradient to each parameter that feeds any
        // prediction.
        NodeId loss = tape_constant(output.tape, 0.0);
        for (const NodeIds& node : output.predictions) {
            for (const NodeId prediction : node) loss = tape_add(output.tape, loss, prediction);
        }
        const auto gradient = tape_gradients(output.tape, loss, pass.state.parameters.size());
        const LsttnParameterLayout layout = pass.state.layout();
        double graphon = 0.0;
        // Adds up gradient magnitudes from layout entry 28 up to entry 30, the graphon coordinates
        // and offsets named above.
        for (std::uint64_t index = layout[28]; index < layout[30]; ++index) graphon += std::abs(gradient[index]);
        if (held_out) {
            EXPECT_EQ(graphon, 0.0);
        } else {
            EXPECT_GT(graphon, 0.0);
        }
        bool has_penalty = false;
        for (const TapeNode& node : output.tape.nodes()) {
            has_penalty = has_penalty || (node.code() == TapeOpcode::Constant && node.value == -30.0);
        }
        EXPECT_EQ(has_penalty, held_out);
    }
}

// Unreachable pairs share the hop bias of distance N.
TEST(LsttnForward, HopBiasOfUnreachablePairs) {
    // A path 0 -> 1 -> 2 -> 3: node 0 reaches everything, node 3 nothing.
    Pass pass(GraphTransformerProfile::SpatialShiftGraphonMoE, {4, 4, 1, 1, 1, 1, 2});
    // Replaces the ring after construction. input.adjacency points at this member, so the pass
    // sees the path. Offsets {0,1,2,3,3} give nodes 0 to 2 one edge each and node 3 none.
    pass.adjacency = geo_st::CsrAdjacency{{0, 1, 2, 3, 3}, {1, 2, 3}, {1.0, 1.0, 1.0}};
    ForwardOutput output = lsttn_forward(pass.state, pass.input);
    NodeId loss = tape_constant(output.tape, 0.0);
    // The loss uses each node's first horizon only.
    for (const NodeIds& node : output.predictions) loss = tape_add(output.tape, loss, node[0]);
    const auto gradient = tape_gradients(output.tape, loss, pass.state.parameters.size());
    const std::uint64_t bias = pass.state.layout()[11];
    EXPECT_NE(gradient[bias + 0], 0.0);  // the diagonal
    EXPECT_NE(gradient[bias + 3], 0.0);  // 0 -> 3
    EXPECT_NE(gradient[bias + 4], 0.0);  // unreachable: row N
}

}  // namespace
