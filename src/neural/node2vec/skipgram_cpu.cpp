#include "neural/node2vec/skipgram_cpu.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <new>

#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "base/prefetch.hpp"
#include "neural/node2vec/skipgram_lanes.hpp"
#include "neural/node2vec/skipgram_window.hpp"

namespace ferrolinde::neural {

namespace {

constexpr std::size_t kWindowPairs = std::size_t{1} << 16;
// A window holds at most this many updates (pairs x (negative samples + 1)).
constexpr std::size_t kWindowUpdates = std::size_t{1} << 20;
constexpr std::size_t kPrepareGrain = 1024;
// Pairs read back from the walks are fetched this many pairs ahead.
constexpr std::size_t kPrefetchPairs = 16;
// The likelihood slot of an update a pair does not have (its negative equalled its context).
constexpr float kUnused = std::numeric_limits<float>::infinity();

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

// The tables as the trainer keeps them: every row starts a 64-byte line and fills whole lines, so
// the kernels' vector loads and stores never straddle two lines (a row of 128 values at an 8-byte
// offset would cost a split access on nearly every load and store). Copied in before training and
// back after it.
class AlignedTables {
public:
    explicit AlignedTables(const SkipGramTables& tables)
        : dim_(tables.dim), stride_((tables.dim + kLineFloats - 1) / kLineFloats * kLineFloats) {
        const std::uint64_t values = saturating_product(tables.node_count, stride_);
        const std::uint64_t bytes = saturating_product(saturating_product(values, 2), sizeof(float));
        if (bytes > std::numeric_limits<std::size_t>::max() / 2) throw std::bad_alloc();
        storage_.reset(static_cast<float*>(::operator new(bytes, std::align_val_t{kLineBytes})));
        std::fill(storage_.get(), storage_.get() + 2 * values, 0.0f);
        context_ = storage_.get() + values;
        for (std::uint64_t node = 0; node < tables.node_count; ++node) {
            std::copy_n(tables.input.data() + node * dim_, dim_, input_row(node));
            std::copy_n(tables.context.data() + node * dim_, dim_, context_row(node));
        }
    }

    float* input_row(std::uint64_t node) const noexcept { return storage_.get() + node * stride_; }
    float* context_row(std::uint64_t node) const noexcept { return context_ + node * stride_; }

    void prefetch_row(const float* values) const noexcept {
        const char* row = reinterpret_cast<const char*>(values);
        for (std::uint64_t offset = 0; offset < stride_ * sizeof(float); offset += kLineBytes) {
            base::prefetch(row + offset);
        }
    }

    void copy_back(SkipGramTables& tables) const {
        for (std::uint64_t node = 0; node < tables.node_count; ++node) {
            std::copy_n(input_row(node), dim_, tables.input.data() + node * dim_);
            std::copy_n(context_row(node), dim_, tables.context.data() + node * dim_);
        }
    }

private:
    static constexpr std::size_t kLineBytes = 64;
    static constexpr std::uint64_t kLineFloats = kLineBytes / sizeof(float);

    struct Release {
        void operator()(float* values) const noexcept { ::operator delete(values, std::align_val_t{kLineBytes}); }
    };

    std::uint64_t dim_;
    std::uint64_t stride_;
    std::unique_ptr<float[], Release> storage_;
    float* context_ = nullptr;
};

// Stored pairs, shuffled in place.
struct StoredPairs {
    std::span<ContextPair> pairs;

    std::uint64_t size() const noexcept { return pairs.size(); }
    ContextPair at(std::uint64_t position) const noexcept { return pairs[position]; }
    void prefetch(std::uint64_t) const noexcept {}
    void shuffle(Node2VecStream& stream) { shuffle_in_place(pairs, stream); }
};

template <class Pairs>
class CpuTrainer {
public:
    CpuTrainer(const Node2VecConfig& config, const AliasTable& negatives, Node2VecStream& stream,
               const AlignedTables& tables, std::uint64_t node_count, std::uint64_t pair_count, SkipGramKernel kernel)
        : config_(config),
          negatives_(negatives),
          stream_(stream),
          tables_(tables),
          node_count_(node_count),
          kernel_(kernel),
          total_steps_(static_cast<float>(saturating_product(pair_count, config.epochs))),
          stride_(static_cast<std::size_t>(config.negative_samples) + 1),
          window_pairs_(std::clamp<std::size_t>(kWindowUpdates / stride_, 1, kWindowPairs)),
          marks_(node_count),
          windows_{SkipGramWindow(window_pairs_, stride_), SkipGramWindow(window_pairs_, stride_)},
          losses_{std::vector<float>(window_pairs_ * stride_), std::vector<float>(window_pairs_ * stride_)} {}

    // While a window trains, the previous window's losses are summed and the next window, already
    // drawn, is scheduled: the serial parts of the route run beside its parallel part. Every part
    // still reads and writes what it would one window after another.
    float epoch(const Pairs& pairs) {
        const std::uint64_t windows = (pairs.size() + window_pairs_ - 1) / window_pairs_;
        const std::size_t workers = base::current_parallelism();
        float total = 0.0f;
        std::size_t previous_count = 0;  // pairs of the window before the current one
        prepare(pairs, 0, windows_[0]);
        windows_[0].schedule(marks_);
        for (std::uint64_t window = 0; window < windows; ++window) {
            SkipGramWindow& current = windows_[window % 2];
            SkipGramWindow& next = windows_[(window + 1) % 2];
            const bool more = window + 1 < windows;
            if (more) prepare(pairs, (window + 1) * window_pairs_, next);
            std::vector<float>& losses = losses_[window % 2];
            const std::vector<float>& previous_losses = losses_[(window + 1) % 2];
            base::parallel_invoke(
                [&] { current.run(workers, [&](std::size_t group) { train_group(current, group, losses); }); },
                [&] {
                    total = sum_losses(total, previous_losses, previous_count);
                    if (more) next.schedule(marks_);
                });
            previous_count = current.count();
        }
        return sum_losses(total, losses_[(windows + 1) % 2], previous_count);
    }

private:
    // Each pair's rate, positive update and negative draws. The draws of pair p of a window start
    // 2 x negative_samples x p draws into the window's part of the main stream, so the pairs are
    // prepared in parallel and the stream ends as if they had been drawn in pair order.
    void prepare(const Pairs& pairs, std::uint64_t first, SkipGramWindow& window) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(window_pairs_, pairs.size() - first));
        window.set_count(count);
        const std::uint64_t draws_per_pair = saturating_product(config_.negative_samples, 2);
        const Node2VecStream start = stream_;
        const std::uint64_t step = step_;
        base::parallel_for(count, kPrepareGrain, [&](std::size_t begin, std::size_t end) {
            base::check_interrupt();
            for (std::size_t pair = begin; pair < std::min(end, begin + kPrefetchPairs); ++pair) pairs.prefetch(first + pair);
            for (std::size_t pair = begin; pair < end; ++pair) {
                if (pair + kPrefetchPairs < end) pairs.prefetch(first + pair + kPrefetchPairs);
                const ContextPair context_pair = pairs.at(first + pair);
                Node2VecStream draws = start;
                draws.skip(pair * draws_per_pair);
                std::uint32_t* targets = window.targets(pair);
                std::uint32_t updates = 0;
                targets[updates++] = context_pair.context;
                for (std::uint64_t draw = 0; draw < config_.negative_samples; ++draw) {
                    const std::uint64_t negative = draw_negative(negatives_, node_count_, draws);
                    if (negative != context_pair.context) targets[updates++] = static_cast<std::uint32_t>(negative);
                }
                const float rate = decayed_learning_rate(static_cast<float>(step + pair), total_steps_,
                                                         config_.learning_rate, config_.min_learning_rate);
                window.plan(pair) = PairPlan{context_pair.centre, updates, rate};
            }
        });
        stream_.skip(count * draws_per_pair);
        step_ += count;
    }

    // The window's losses in pair order and update order, from the likelihoods the updates left.
    // On several threads this runs beside the next window's training, which so spends no time on
    // logarithms. A pair's slots beyond its updates hold +inf, which no likelihood is, so the sum
    // needs no plan (the plans are by then the next window's).
    float sum_losses(float total, const std::vector<float>& likelihoods, std::size_t count) const noexcept {
        for (std::size_t slot = 0; slot < count * stride_; ++slot) {
            const float likelihood = likelihoods[slot];
            if (likelihood != kUnused) total += skipgram_loss(likelihood);
        }
        return total;
    }

    // The group's updates, step by step: update `step` of every pair that has one, side by side.
    void train_group(const SkipGramWindow& window, std::size_t group, std::vector<float>& losses) const {
        const std::span<const std::uint32_t> pairs = window.group(group);
        std::uint32_t longest = 0;
        for (const std::uint32_t pair : pairs) longest = std::max(longest, window.plan(pair).count);
        std::array<LaneUpdate, kSkipGramLanes> updates{};
        for (std::uint32_t step = 0; step < longest; ++step) {
            std::size_t lanes = 0;
            for (const std::uint32_t pair : pairs) {
                const PairPlan& plan = window.plan(pair);
                if (plan.count <= step) continue;
                const std::uint32_t* targets = window.targets(pair);
                float* likelihood = losses.data() + std::size_t{pair} * stride_ + step;
                updates[lanes++] = LaneUpdate{tables_.input_row(plan.centre), tables_.context_row(targets[step]),
                                              step == 0 ? 1.0f : 0.0f, plan.rate, likelihood};
                // The next step's context row is a random row of a table larger than the caches.
                if (step + 1 < plan.count) tables_.prefetch_row(tables_.context_row(targets[step + 1]));
            }
            apply_lane_updates(kernel_, updates.data(), lanes, config_.dim, config_.l2_regularization);
        }
        for (const std::uint32_t pair : pairs) {
            float* loss = losses.data() + std::size_t{pair} * stride_;
            std::fill(loss + window.plan(pair).count, loss + stride_, kUnused);
        }
    }

    const Node2VecConfig& config_;
    const AliasTable& negatives_;
    Node2VecStream& stream_;
    const AlignedTables& tables_;
    std::uint64_t node_count_;
    SkipGramKernel kernel_;
    float total_steps_;
    std::size_t stride_;
    std::size_t window_pairs_;
    std::uint64_t step_ = 0;
    RowMarks marks_;
    std::array<SkipGramWindow, 2> windows_;
    std::array<std::vector<float>, 2> losses_;  // likelihoods, stride_ per pair, by window parity
};

template <class Pairs>
std::vector<float> train(const Node2VecConfig& config, Pairs pairs, const AliasTable& negatives, Node2VecStream& stream,
                         SkipGramTables& tables, SkipGramKernel kernel) {
    FL_ENSURE(pairs.size() != 0, "skip-gram training without context pairs");
    FL_ENSURE(tables.dim == config.dim, "skip-gram tables of another width");
    const AlignedTables aligned(tables);
    CpuTrainer<Pairs> trainer(config, negatives, stream, aligned, tables.node_count, pairs.size(), kernel);
    std::vector<float> loss_curve;
    const auto pair_count = static_cast<float>(pairs.size());
    for (std::uint64_t epoch = 0; epoch < config.epochs; ++epoch) {
        pairs.shuffle(stream);
        loss_curve.push_back(trainer.epoch(pairs) / pair_count);
    }
    aligned.copy_back(tables);
    return loss_curve;
}

// The order's shuffle works on the order itself, so it is passed by reference.
struct OrderedPairs {
    ContextPairOrder* order;

    std::uint64_t size() const noexcept { return order->size(); }
    ContextPair at(std::uint64_t position) const noexcept { return order->at(position); }
    void prefetch(std::uint64_t position) const noexcept { order->prefetch(position); }
    void shuffle(Node2VecStream& stream) { order->shuffle(stream); }
};

}  // namespace

std::vector<float> train_skipgram_cpu(const Node2VecConfig& config, std::span<ContextPair> pairs,
                                      const AliasTable& negatives, Node2VecStream& stream, SkipGramTables& tables,
                                      SkipGramKernel kernel) {
    return train(config, StoredPairs{pairs}, negatives, stream, tables, kernel);
}

std::vector<float> train_skipgram_cpu(const Node2VecConfig& config, ContextPairOrder& pairs,
                                      const AliasTable& negatives, Node2VecStream& stream, SkipGramTables& tables,
                                      SkipGramKernel kernel) {
    return train(config, OrderedPairs{&pairs}, negatives, stream, tables, kernel);
}

}  // namespace ferrolinde::neural
