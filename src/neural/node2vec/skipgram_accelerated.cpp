/*
 * Trains the node2vec skip-gram tables on an accelerator backend instead of the CPU.
 * train_skipgram_accelerated checks the index range, then AcceleratedTrainer copies the input and
 * context tables into one flat parameter vector with zeroed AdamW moments. Each epoch shuffles the
 * pairs and turns them into samples; every full minibatch is rebuilt as a scalar graph by
 * build_skipgram_scalar_graph and sent as one training step. The caller's tables are unchanged
 * until finish copies the parameters back, so epochs must all run before finish.
 */
#include "neural/node2vec/skipgram_accelerated.hpp"

#include <limits>

#include "accelerator/error.hpp"
#include "accelerator/operations.hpp"
#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

namespace opcode = accelerator::scalar_opcode;

// Clamps to the largest u64 on overflow instead of wrapping, so the workload and step counts only
// ever overestimate.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

// The positive sample and the negative draws of one pair (saturating).
std::uint64_t samples_per_pair(const Node2VecConfig& config) noexcept {
    // Without this guard, max + 1 would wrap to 0 and the pair would count no samples.
    return config.negative_samples == std::numeric_limits<std::uint64_t>::max() ? config.negative_samples
                                                                                : config.negative_samples + 1;
}

// Pushes one node onto all five parallel arrays, keeping them the same length; the returned
// position is what later nodes name as an operand.
struct NodeWriter {
    SkipGramScalarGraph& graph;

    std::uint32_t append(float value, std::uint8_t code, std::uint32_t left, std::uint32_t right,
                         std::uint32_t parameter) {
        const auto index = static_cast<std::uint32_t>(graph.values.size());
        graph.values.push_back(value);
        graph.opcodes.push_back(code);
        graph.left.push_back(left);
        graph.right.push_back(right);
        graph.parameter_ids.push_back(parameter);
        return index;
    }
};

// Parameter and scalar-graph indices are 32-bit on the accelerator.
void check_index_range(std::uint64_t node_count, std::uint64_t dim) {
    // 2^32 indices, 0 .. 2^32 - 1, so a count equal to kIndices still fits.
    constexpr unsigned __int128 kIndices = static_cast<unsigned __int128>(std::numeric_limits<std::uint32_t>::max()) + 1;
    // Both tables, input then context, share one index space.
    const unsigned __int128 parameters = static_cast<unsigned __int128>(2) * node_count * dim;
    // Worst case is a full minibatch: 4 x dim nodes and 5 more per sample, plus node 0, the size
    // constant and the output. For dim 128 that is 128 x 517 + 3 = 66179.
    const unsigned __int128 graph_nodes =
        static_cast<unsigned __int128>(skipgram_minibatch_size) * (static_cast<unsigned __int128>(4) * dim + 5) + 3;
    if (parameters > kIndices || graph_nodes > kIndices) throw_invalid_argument("graph node index exceeds u32");
}

class AcceleratedTrainer {
public:
    AcceleratedTrainer(const accelerator::BackendSelection& backend, const Node2VecConfig& config,
                       SkipGramTables& tables, std::uint64_t pair_count)
        : backend_(backend), config_(config), tables_(tables) {
        // The planned schedule length: 1000 pairs with 5 negatives gives 6000 samples, 47 batches
        // (the last holding 112), and 141 steps over 3 epochs. Negatives equal to the context are
        // dropped, so fewer steps may actually run.
        const std::uint64_t samples = saturating_product(pair_count, samples_per_pair(config));
        const std::uint64_t batches = samples / skipgram_minibatch_size + (samples % skipgram_minibatch_size != 0);
        const std::uint64_t steps = saturating_product(batches, config.epochs);
        // Zero pairs or epochs give 1, so the schedule has a positive length.
        total_steps_ = static_cast<float>(steps == 0 ? 1 : steps);
        // The layout here is the one build_skipgram_scalar_graph indexes into: input rows first,
        // then context rows from node_count x dim.
        parameters_.reserve(tables.input.size() + tables.context.size());
        parameters_.insert(parameters_.end(), tables.input.begin(), tables.input.end());
        parameters_.insert(parameters_.end(), tables.context.begin(), tables.context.end());
        // The moments live across all epochs, as does steps_.
        first_moment_.assign(parameters_.size(), 0.0f);
        second_moment_.assign(parameters_.size(), 0.0f);
        batch_.reserve(skipgram_minibatch_size);
    }

    // The epoch's samples, drawn pair by pair and trained a minibatch at a time. The steps draw
    // nothing, so the stream advances exactly as if the whole sample list were drawn first.
    float epoch(std::span<const ContextPair> pairs, const AliasTable& negatives, Node2VecStream& stream) {
        weighted_loss_ = 0.0f;
        sample_count_ = 0;
        for (const ContextPair& pair : pairs) {
            base::check_interrupt();
            add(SkipGramSample{pair.centre, pair.context, 1.0f});
            // Every draw consumes the stream even when its negative is dropped, so a pair gives
            // between 1 and negative_samples + 1 samples.
            for (std::uint64_t draw = 0; draw < config_.negative_samples; ++draw) {
                const std::uint64_t negative = draw_negative(negatives, tables_.node_count, stream);
                if (negative != pair.context) add(SkipGramSample{pair.centre, static_cast<std::uint32_t>(negative), 0.0f});
            }
        }
        // Flushes the partial batch, so no minibatch spans two epochs.
        if (!batch_.empty()) step();
        return sample_count_ == 0 ? 0.0f : weighted_loss_ / static_cast<float>(sample_count_);
    }

    void finish() {
        const std::size_t half = tables_.input.size();
        // Splits the flat vector back at the input table's size.
        std::copy(parameters_.begin(), parameters_.begin() + static_cast<std::ptrdiff_t>(half), tables_.input.begin());
        std::copy(parameters_.begin() + static_cast<std::ptrdiff_t>(half), parameters_.end(), tables_.context.begin());
    }

private:
    void add(const SkipGramSample& sample) {
        batch_.push_back(sample);
        if (batch_.size() == skipgram_minibatch_size) step();
    }

    void step() {
        // The graph's vectors are cleared and refilled each step, reusing their capacity.
        build_skipgram_scalar_graph(batch_, tables_.node_count, tables_.dim, graph_);
        // The rate uses the steps already taken, while the step number passed below counts from 1.
        const float rate = decayed_learning_rate(static_cast<float>(steps_), total_steps_, config_.learning_rate,
                                                 config_.min_learning_rate);
        float loss = 0.0f;
        try {
            loss = accelerator::dispatch_scalar_graph_train_step(
                backend_, graph_.values, graph_.opcodes, graph_.left, graph_.right, graph_.parameter_ids,
                graph_.output(), parameters_, first_moment_, second_moment_, steps_ + 1, rate,
                config_.l2_regularization);
        } catch (const accelerator::AcceleratorError& error) {
            // Rethrown as InvalidArgument with the accelerator's message; the batch and step count
            // stay as they were.
            throw_invalid_argument(error.message());
        }
        ++steps_;
        // The step returns the batch mean, so it is weighted by batch size to give the per-sample
        // mean at the end of the epoch.
        weighted_loss_ += loss * static_cast<float>(batch_.size());
        sample_count_ += batch_.size();
        batch_.clear();
    }

    const accelerator::BackendSelection& backend_;
    const Node2VecConfig& config_;
    SkipGramTables& tables_;
    float total_steps_ = 1.0f;
    std::uint64_t steps_ = 0;
    std::vector<float> parameters_;
    std::vector<float> first_moment_;
    std::vector<float> second_moment_;
    std::vector<SkipGramSample> batch_;
    SkipGramScalarGraph graph_;
    float weighted_loss_ = 0.0f;
    std::uint64_t sample_count_ = 0;
};

}  // namespace

bool skipgram_takes_accelerated_route(std::string_view selected, std::uint64_t pair_count,
                                      const Node2VecConfig& config) noexcept {
    // With 6 samples per pair, 1000 pairs over 1 epoch (6000) stay on the CPU, while 3 epochs
    // (18000) exceed this.
    constexpr std::uint64_t kLargestCpuWorkload = 16383;
    const std::uint64_t workload =
        saturating_product(saturating_product(pair_count, samples_per_pair(config)), config.epochs);
    return selected != "cpu" && workload > kLargestCpuWorkload;
}

void build_skipgram_scalar_graph(std::span<const SkipGramSample> samples, std::uint64_t node_count,
                                 std::uint64_t dim, SkipGramScalarGraph& graph) {
    graph.values.clear();
    graph.opcodes.clear();
    graph.left.clear();
    graph.right.clear();
    graph.parameter_ids.clear();
    NodeWriter writer{graph};
    // Node 0 also serves as each sample's starting sum, so the first add is 0 + product.
    std::uint32_t total = writer.append(0.0f, opcode::constant, 0, 0, 0);
    for (const SkipGramSample& sample : samples) {
        std::uint32_t sum = 0;  // node 0, the constant 0
        const std::uint64_t input_base = sample.centre * dim;
        // Context rows sit after the node_count x dim input values.
        const std::uint64_t context_base = (node_count + sample.context) * dim;
        for (std::uint64_t index = 0; index < dim; ++index) {
            const std::uint32_t a = writer.append(0.0f, opcode::parameter, 0, 0, static_cast<std::uint32_t>(input_base + index));
            const std::uint32_t b =
                writer.append(0.0f, opcode::parameter, 0, 0, static_cast<std::uint32_t>(context_base + index));
            const std::uint32_t product = writer.append(0.0f, opcode::multiply, a, b, 0);
            sum = writer.append(0.0f, opcode::add, sum, product, 0);
        }
        // Sigmoid is unary; both operands name the sum.
        const std::uint32_t probability = writer.append(0.0f, opcode::sigmoid, sum, sum, 0);
        // The negated label lets the add below give probability - label.
        const std::uint32_t label = writer.append(-sample.label, opcode::constant, 0, 0, 0);
        const std::uint32_t error = writer.append(0.0f, opcode::add, probability, label, 0);
        const std::uint32_t square = writer.append(0.0f, opcode::multiply, error, error, 0);
        total = writer.append(0.0f, opcode::add, total, square, 0);
    }
    const std::uint32_t size = writer.append(static_cast<float>(samples.size()), opcode::constant, 0, 0, 0);
    // The last node appended, which output() returns: the summed squared errors over the sample
    // count.
    writer.append(0.0f, opcode::divide, total, size, 0);
}

std::vector<float> train_skipgram_accelerated(const accelerator::BackendSelection& backend,
                                              const Node2VecConfig& config, std::span<ContextPair> pairs,
                                              const AliasTable& negatives, Node2VecStream& stream,
                                              SkipGramTables& tables) {
    // Checked before any parameters are copied.
    check_index_range(tables.node_count, tables.dim);
    AcceleratedTrainer trainer(backend, config, tables, pairs.size());
    std::vector<float> loss_curve;
    for (std::uint64_t epoch = 0; epoch < config.epochs; ++epoch) {
        // Shuffling and negative draws share one stream, in this order, so a fixed seed repeats
        // the whole run.
        shuffle_in_place(pairs, stream);
        loss_curve.push_back(trainer.epoch(pairs, negatives, stream));
    }
    trainer.finish();
    return loss_curve;
}

}  // namespace ferrolinde::neural
