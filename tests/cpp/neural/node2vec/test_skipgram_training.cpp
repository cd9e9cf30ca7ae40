/*
 * Checks several skip-gram training routes against a sequential definition written out in this
 * file. sequential_reference shuffles the pairs once per epoch with Node2VecStream, updates one
 * pair and its negatives at a time on copies of the rows, and records the mean loss per epoch. The
 * CPU route is compared with it bit for bit, across every available kernel and several worker
 * counts, including the final stream state. This means the route must consume random draws in
 * exactly the same order. Other tests pin down the learning-rate decay and the first minibatch
 * loss of the accelerated route. They also check the scalar graph's node layout, the 32-bit index
 * limit, and that the WebGPU and CPU accelerated backends agree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/parallel.hpp"
#include "neural/embedding_kernels.hpp"
#include "neural/node2vec/skipgram_accelerated.hpp"
#include "neural/node2vec/skipgram_cpu.hpp"
#include "neural/node2vec/skipgram_lanes.hpp"
#include "node2vec_test_helpers.hpp"

namespace ferrolinde::neural {
namespace {

using testing::neural_error_of;

// The CPU route exactly as written: one update after another, rows copied before each update.
std::vector<float> sequential_reference(const Node2VecConfig& config, std::vector<ContextPair> pairs,
                                        const AliasTable& negatives, Node2VecStream& stream, SkipGramTables& tables) {
    // The decay runs over every update of every epoch. For example, with 500 pairs and 3 epochs
    // the rate halves at step 750, unless the floor is higher.
    const auto total = static_cast<float>(pairs.size() * config.epochs);
    std::vector<std::uint64_t> order(pairs.size());
    for (std::size_t index = 0; index < order.size(); ++index) order[index] = index;
    const auto update = [&](std::uint64_t centre, std::uint64_t target, float label, float rate) {
        // Both rows are copied first, so the context update uses the input row as it was before
        // this update changed it.
        const std::vector<float> a(tables.input_row(centre), tables.input_row(centre) + tables.dim);
        const std::vector<float> b(tables.context_row(target), tables.context_row(target) + tables.dim);
        // Starting from -0.0f makes the sum exactly the sum of the products, because -0 is the
        // exact identity of float addition.
        float dot = -0.0f;
        for (std::uint64_t k = 0; k < tables.dim; ++k) dot += a[k] * b[k];
        // Each branch only takes exp of a non-positive number, so large |dot| cannot overflow.
        const float sigma = dot >= 0.0f ? 1.0f / (1.0f + std::exp(-dot)) : std::exp(dot) / (1.0f + std::exp(dot));
        const float gradient = (label - sigma) * rate;
        for (std::uint64_t k = 0; k < tables.dim; ++k) {
            tables.input_row(centre)[k] += gradient * b[k];
            tables.context_row(target)[k] += gradient * a[k];
        }
        // Decay is applied to both rows after the gradient step, and only when the coefficient is
        // positive.
        if (config.l2_regularization > 0.0f) {
            for (std::uint64_t k = 0; k < tables.dim; ++k) {
                tables.input_row(centre)[k] *= 1.0f - rate * config.l2_regularization;
                tables.context_row(target)[k] *= 1.0f - rate * config.l2_regularization;
            }
        }
        // The floor keeps the log finite when sigma rounds to exactly 0 or 1.
        const float floor = 1.1920929e-7f;
        return label == 1.0f ? -std::log(std::fmax(sigma, floor)) : -std::log(std::fmax(1.0f - sigma, floor));
    };
    std::vector<float> curve;
    std::uint64_t step = 0;
    for (std::uint64_t epoch = 0; epoch < config.epochs; ++epoch) {
        // This is a Fisher-Yates shuffle driven by the stream. The order is never reset, so each
        // epoch shuffles the previous epoch's order.
        for (std::uint64_t i = order.size(); i >= 2; --i) std::swap(order[i - 1], order[stream.next() % i]);
        float sum = 0.0f;
        for (const std::uint64_t index : order) {
            const ContextPair pair = pairs[index];
            // step is not reset between epochs, so the decay continues across them.
            const float rate =
                std::fmax((1.0f - static_cast<float>(step) / total) * config.learning_rate, config.min_learning_rate);
            sum += update(pair.centre, pair.context, 1.0f, rate);
            for (std::uint64_t draw = 0; draw < config.negative_samples; ++draw) {
                // Every negative draw consumes two stream values: a column, then a uniform in [0,
                // 1) that picks either the column or its alias.
                const std::uint64_t column = stream.next() % tables.node_count;
                const float unit = static_cast<float>(stream.next()) * 0x1p-64f;
                const std::uint64_t negative = negatives.prob()[column] > unit ? column : negatives.alias()[column];
                // A draw equal to the context is skipped, but its stream values have already been
                // used, so the stream state is still affected.
                if (negative != pair.context) sum += update(pair.centre, negative, 0.0f, rate);
            }
            ++step;
        }
        // Each entry is the summed loss of a pair and its negatives, averaged over the pairs.
        curve.push_back(sum / static_cast<float>(pairs.size()));
    }
    return curve;
}

SkipGramTables seeded_tables(std::uint64_t nodes, std::uint64_t dim, bool random_context) {
    // The context table starts at zero unless random values are asked for.
    SkipGramTables tables{nodes, dim, std::vector<float>(nodes * dim), std::vector<float>(nodes * dim, 0.0f)};
    Node2VecStream stream(17);
    // Seed 17 fixes the input table, so copies made from it start training identically.
    for (float& value : tables.input) value = stream.unit() - 0.5f;
    if (random_context) {
        for (float& value : tables.context) value = stream.unit() - 0.5f;
    }
    return tables;
}

std::vector<ContextPair> pairs_over(std::uint64_t nodes, std::uint64_t count) {
    std::vector<ContextPair> pairs;
    Node2VecStream stream(23);
    for (std::uint64_t index = 0; index < count; ++index) {
        // The centre and context come from two separate draws, so a pair can join a node with
        // itself.
        pairs.push_back(ContextPair{static_cast<std::uint32_t>(stream.next() % nodes),
                                    static_cast<std::uint32_t>(stream.next() % nodes)});
    }
    return pairs;
}

struct RouteCase {
    std::uint64_t nodes;
    std::uint64_t dim;
    std::uint64_t negatives;
    float l2;
    float min_rate;
    std::vector<float> negative_weights;  // empty: uniform
    std::uint64_t pair_count = 500;
};

Node2VecConfig route_config(const RouteCase& route, std::uint64_t epochs) {
    // Only the fields that vary between cases are set; everything else comes from small_config.
    Node2VecConfig config = node2vec_testing::small_config();
    config.dim = route.dim;
    config.negative_samples = route.negatives;
    config.l2_regularization = route.l2;
    config.min_learning_rate = route.min_rate;
    config.epochs = epochs;
    return config;
}

// Uniform negatives unless the case gives its own weights.
AliasTable route_negatives(const RouteCase& route) {
    // The weights are copied so that an empty case can be filled with ones without changing the
    // case.
    std::vector<float> weights = route.negative_weights;
    if (weights.empty()) weights.assign(route.nodes, 1.0f);
    return AliasTable(weights);
}

class CpuRoute : public ::testing::TestWithParam<RouteCase> {};

// Pairs trained side by side must give exactly the tables and losses of one update after another,
// also when a few hub nodes make consecutive pairs collide often.
TEST_P(CpuRoute, EqualsTheSequentialDefinitionBitForBit) {
    const RouteCase route = GetParam();
    const Node2VecConfig config = route_config(route, 3);
    const AliasTable negatives = route_negatives(route);
    const std::vector<ContextPair> pairs = pairs_over(route.nodes, route.pair_count);

    SkipGramTables fast = seeded_tables(route.nodes, route.dim, false);
    // slow starts as an exact copy of fast, and both streams use seed 5, so any difference comes
    // from training.
    SkipGramTables slow = fast;
    Node2VecStream fast_stream(5);
    Node2VecStream slow_stream(5);
    // The route takes the pairs as mutable, so it gets a copy, while the reference receives the
    // original order.
    std::vector<ContextPair> shuffled = pairs;
    const auto fast_curve = train_skipgram_cpu(config, shuffled, negatives, fast_stream, fast);
    const auto slow_curve = sequential_reference(config, pairs, negatives, slow_stream, slow);
    EXPECT_EQ(fast_curve, slow_curve);
    EXPECT_EQ(fast.input, slow.input);
    EXPECT_EQ(fast.context, slow.context);
    // Equal stream states show that both routes made the same number of draws.
    EXPECT_EQ(fast_stream.state(), slow_stream.state());
}

// The one-node case makes every negative equal the context, so all negatives are skipped. The
// 30-node case puts weight 50 on nodes 0 and 1, so most negatives land on those two rows.
INSTANTIATE_TEST_SUITE_P(
    Node2VecTraining, CpuRoute,
    ::testing::Values(RouteCase{50, 8, 5, 0.0f, 0.0001f, {}}, RouteCase{400, 16, 3, 0.01f, 0.0f, {}},
                      RouteCase{6, 5, 7, 0.0f, 0.0001f, {}},
                      RouteCase{30, 4, 5, 0.0f, 0.5f, {50.0f, 50.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
                                                         1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
                                                         1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}},
                      RouteCase{1, 3, 2, 0.0f, 0.0001f, {}},
                      // More pairs than one training window, on many threads at once.
                      RouteCase{300, 4, 2, 0.001f, 0.0001f, {}, 150000},
                      // Widths around the vector kernels' blocks of 8 and 16 columns, and enough
                      // distinct rows that a level fills all sixteen lanes.
                      RouteCase{3000, 7, 2, 0.0f, 0.0001f, {}, 4000}, RouteCase{3000, 17, 3, 0.01f, 0.0001f, {}, 4000},
                      RouteCase{3000, 37, 5, 0.0f, 0.0001f, {}, 3000}, RouteCase{2000, 128, 5, 0.0f, 0.0001f, {}, 1500}));

// Every kernel this processor runs, on any number of workers, gives the tables, losses and stream
// of one update after another. With many distinct rows a window has few levels and many groups per
// level, so several workers train groups of one level at once and wait for the groups they follow.
TEST_P(CpuRoute, EveryKernelAndThreadCountEqualsTheSequentialDefinition) {
    const RouteCase route = GetParam();
    const Node2VecConfig config = route_config(route, 2);
    const AliasTable negatives = route_negatives(route);
    const std::vector<ContextPair> pairs = pairs_over(route.nodes, route.pair_count);

    // A random context table makes the first dot products nonzero, so the first updates differ
    // between rows.
    SkipGramTables expected = seeded_tables(route.nodes, route.dim, true);
    const SkipGramTables initial = expected;
    Node2VecStream expected_stream(8);
    const auto expected_curve = sequential_reference(config, pairs, negatives, expected_stream, expected);
    for (const SkipGramKernel kernel : available_skipgram_kernels()) {
        for (const std::size_t threads : {std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
            SCOPED_TRACE(::testing::Message() << skipgram_kernel_name(kernel) << ", " << threads << " threads");
            // Each kernel and worker count starts from fresh copies of the same tables, stream
            // seed and pair order.
            SkipGramTables tables = initial;
            Node2VecStream stream(8);
            std::vector<ContextPair> order = pairs;
            std::vector<float> curve;
            base::WorkerPool pool(threads);
            // Training runs inside the pool, which lets the route spread groups over that many
            // workers.
            pool.run([&] { curve = train_skipgram_cpu(config, order, negatives, stream, tables, kernel); });
            EXPECT_EQ(curve, expected_curve);
            EXPECT_EQ(tables.input, expected.input);
            EXPECT_EQ(tables.context, expected.context);
            EXPECT_EQ(stream.state(), expected_stream.state());
        }
    }
}

// A window of many distinct rows trained by several workers: most groups of a level run at once.
TEST(Node2VecTraining, ManyWorkersOnWideLevelsEqualTheSequentialDefinition) {
    Node2VecConfig config = node2vec_testing::small_config();
    config.dim = 24;
    config.negative_samples = 2;
    config.epochs = 1;
    const std::uint64_t nodes = 60000;
    // Negatives are uniform over 60000 nodes, so a window rarely touches the same row twice.
    const AliasTable negatives(std::vector<float>(nodes, 1.0f));
    const std::vector<ContextPair> pairs = pairs_over(nodes, 150000);
    SkipGramTables expected = seeded_tables(nodes, config.dim, true);
    const SkipGramTables initial = expected;
    Node2VecStream expected_stream(31);
    const auto expected_curve = sequential_reference(config, pairs, negatives, expected_stream, expected);
    SkipGramTables tables = initial;
    Node2VecStream stream(31);
    std::vector<ContextPair> order = pairs;
    std::vector<float> curve;
    base::WorkerPool pool(8);
    pool.run([&] { curve = train_skipgram_cpu(config, order, negatives, stream, tables); });
    EXPECT_EQ(curve, expected_curve);
    EXPECT_EQ(tables.input, expected.input);
    EXPECT_EQ(tables.context, expected.context);
    EXPECT_EQ(stream.state(), expected_stream.state());
}

TEST(Node2VecTraining, LearningRateDecaysLinearlyWithAFloor) {
    EXPECT_EQ(decayed_learning_rate(0.0f, 10.0f, 0.5f, 0.1f), 0.5f);
    // The rate after 5 of 10 steps is (1 - 0.5) x 0.5 = 0.25. At 9 of 10 it is 0.05, which the
    // floor raises to 0.1.
    EXPECT_EQ(decayed_learning_rate(5.0f, 10.0f, 0.5f, 0.1f), 0.25f);
    EXPECT_EQ(decayed_learning_rate(9.0f, 10.0f, 0.5f, 0.1f), 0.1f);
    EXPECT_EQ(decayed_learning_rate(0.0f, 10.0f, 0.5f, 0.9f), 0.9f);  // a floor above the rate wins throughout
    // fmax returns its non-NaN argument, so a NaN rate falls back to the floor.
    EXPECT_EQ(decayed_learning_rate(INFINITY, INFINITY, 0.5f, 0.1f), 0.1f);  // NaN product
}

// The scalar graph of a minibatch is the mean of (sigmoid(a . b) - y)^2; the first step reports it
// before updating, which a direct double-precision evaluation reproduces.
TEST(Node2VecTraining, AcceleratedFirstMinibatchLossIsTheMeanSquaredSigmoidError) {
    Node2VecConfig config = node2vec_testing::small_config();
    config.dim = 6;
    config.negative_samples = 3;
    config.epochs = 1;
    const std::uint64_t nodes = 20;
    const AliasTable negatives(std::vector<float>(nodes, 1.0f));
    // 25 pairs with 3 negatives each give at most 100 samples.
    std::vector<ContextPair> pairs = pairs_over(nodes, 25);  // 100 samples or fewer: one minibatch
    SkipGramTables tables = seeded_tables(nodes, config.dim, true);
    const SkipGramTables initial = tables;

    // The samples as the route draws them.
    Node2VecStream replay(9);
    std::vector<ContextPair> order = pairs;
    // The route is given seed 9 too, so this replay makes the same shuffle and the same negative
    // draws in the same order.
    shuffle_in_place(std::span<ContextPair>(order), replay);
    double expected = 0.0;
    std::size_t samples = 0;
    const auto add = [&](std::uint64_t centre, std::uint64_t context, double label) {
        double dot = 0.0;
        for (std::uint64_t k = 0; k < config.dim; ++k) {
            // The dot product is taken in double from the initial tables, because the first loss
            // is reported before any update.
            dot += static_cast<double>(initial.input[centre * config.dim + k]) * initial.context[context * config.dim + k];
        }
        const double error = 1.0 / (1.0 + std::exp(-dot)) - label;
        expected += error * error;
        ++samples;
    };
    for (const ContextPair& pair : order) {
        add(pair.centre, pair.context, 1.0);
        for (std::uint64_t draw = 0; draw < config.negative_samples; ++draw) {
            const std::uint64_t negative = draw_negative(negatives, nodes, replay);
            // A negative equal to the context adds no sample, but its draw has still advanced the
            // replay stream.
            if (negative != pair.context) add(pair.centre, negative, 0.0);
        }
    }
    // If the samples overflowed one minibatch, later batches would see updated tables and this
    // expected value would be wrong.
    ASSERT_LE(samples, skipgram_minibatch_size);
    Node2VecStream stream(9);
    const auto curve = train_skipgram_accelerated(node2vec_testing::training_selection("cpu"), config, pairs, negatives,
                                                  stream, tables);
    ASSERT_EQ(curve.size(), 1u);
    // One epoch gives one entry, and that entry is the loss of the single minibatch.
    EXPECT_NEAR(curve[0], expected / static_cast<double>(samples), 1e-6);
    EXPECT_NE(tables.input, initial.input);
    EXPECT_NE(tables.context, initial.context);
    // Equal states show the route drew nothing beyond the shuffle and the negatives.
    EXPECT_EQ(stream.state(), replay.state());
}

TEST(Node2VecTraining, ScalarGraphLayout) {
    const std::vector<SkipGramSample> samples = {{1, 0, 1.0f}, {2, 2, 0.0f}};
    SkipGramScalarGraph graph;
    // The call covers two samples (centre, context, label) over 3 nodes with 2 columns.
    build_skipgram_scalar_graph(samples, 3, 2, graph);
    // The layout is one leading node, 4 x dim + 5 = 13 nodes per sample, and 2 closing nodes: 1 +
    // 26 + 2 = 29.
    ASSERT_EQ(graph.values.size(), 2 * (4 * 2 + 5) + 3);
    EXPECT_EQ(graph.opcodes[0], 0);
    // First sample: parameters of input row 1 and context row 0 (after the 3 input rows).
    EXPECT_EQ(graph.parameter_ids[1], 2u);
    // The context parameter for row r, column k is 3 x 2 + r x 2 + k, so row 0, column 0 is 6.
    EXPECT_EQ(graph.parameter_ids[2], 6u);
    EXPECT_EQ(graph.opcodes[3], 3);
    EXPECT_EQ(graph.left[4], 0u);  // the first sum starts from node 0
    EXPECT_EQ(graph.values[10], -1.0f);  // the constant -y after the sigmoid
    // A sample whose centre is its context reads one input and one context parameter.
    EXPECT_EQ(graph.parameter_ids[14], 4u);
    EXPECT_EQ(graph.parameter_ids[15], 10u);
    // The second-to-last value is 2.0, which here equals the number of samples.
    EXPECT_EQ(graph.values[graph.values.size() - 2], 2.0f);
    EXPECT_EQ(graph.opcodes.back(), 4);
    EXPECT_EQ(graph.output(), graph.values.size() - 1);
}

TEST(Node2VecTraining, AcceleratedIndicesMustFit32Bits) {
    Node2VecConfig config = node2vec_testing::small_config();
    config.dim = 3;
    // With this layout, context parameter ids start at node_count x dim = 3 x 2^31, which is
    // already past 2^32.
    SkipGramTables tables{std::uint64_t{1} << 31, 3, {}, {}};  // only the sizes are read before the refusal
    std::vector<ContextPair> pairs = {{0, 1}};
    const AliasTable negatives(std::vector<float>{1.0f});
    Node2VecStream stream(1);
    EXPECT_EQ(neural_error_of([&] {
                  train_skipgram_accelerated(node2vec_testing::training_selection("cpu"), config, pairs, negatives, stream,
                                             tables);
              }),
              "invalid argument: graph node index exceeds u32");
}

TEST(Node2VecTraining, AcceleratedRouteOnWebGpuAgreesWithItsCpuKernel) {
    // Without a WebGPU adapter there is nothing to compare, so the test skips.
    if (!testing::webgpu_available_for_tests()) GTEST_SKIP() << "no WebGPU adapter";
    Node2VecConfig config = node2vec_testing::small_config();
    config.dim = 4;
    config.negative_samples = 2;
    config.epochs = 2;
    const std::uint64_t nodes = 12;
    const AliasTable negatives(std::vector<float>(nodes, 1.0f));
    const std::vector<ContextPair> pairs = pairs_over(nodes, 60);
    const auto run = [&](const char* backend) {
        SkipGramTables tables = seeded_tables(nodes, config.dim, true);
        std::vector<ContextPair> order = pairs;
        Node2VecStream stream(4);
        const auto curve =
            train_skipgram_accelerated(node2vec_testing::training_selection(backend), config, order, negatives, stream, tables);
        return std::pair(curve, tables);
    };
    const auto [cpu_curve, cpu_tables] = run("cpu");
    const auto [gpu_curve, gpu_tables] = run("webgpu");
    // The curve tolerance is 1e-4 and the input-table tolerance is 1e-3; the context table is not
    // compared.
    for (std::size_t epoch = 0; epoch < cpu_curve.size(); ++epoch) EXPECT_NEAR(gpu_curve[epoch], cpu_curve[epoch], 1e-4);
    for (std::size_t index = 0; index < cpu_tables.input.size(); ++index) {
        EXPECT_NEAR(gpu_tables.input[index], cpu_tables.input[index], 1e-3);
    }
}

}  // namespace
}  // namespace ferrolinde::neural
