#include "neural/node2vec/skipgram_cpu.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "base/parallel.hpp"

namespace ferrolinde::neural {

namespace {

// Every update reads and writes only its own input row and context row, so updates that share no
// row can run in any order, or at once, with bit-identical results. Up to kLanes independent pairs
// are trained side by side: their dot products, each still summed in index order, form
// independent chains that the processor overlaps. That is where the time goes, as each dot
// product is a chain of dependent single-precision additions.
constexpr std::size_t kLanes = 8;

constexpr float kLossFloor = 0x1p-23f;

struct PendingUpdate {
    std::uint32_t target = 0;  // context row
    float label = 0.0f;
};

struct Lane {
    std::uint32_t centre = 0;
    float rate = 0.0f;
    std::size_t first = 0;  // into the window's updates
    std::size_t count = 0;
};

template <std::size_t N>
void lane_dots(const std::array<const float*, kLanes>& left, const std::array<const float*, kLanes>& right,
               std::uint64_t dim, std::array<float, kLanes>& out) {
    std::array<float, N> sums;
    sums.fill(-0.0f);
    for (std::uint64_t index = 0; index < dim; ++index) {
        for (std::size_t lane = 0; lane < N; ++lane) sums[lane] += left[lane][index] * right[lane][index];
    }
    for (std::size_t lane = 0; lane < N; ++lane) out[lane] = sums[lane];
}

void dots(std::size_t active, const std::array<const float*, kLanes>& left,
          const std::array<const float*, kLanes>& right, std::uint64_t dim, std::array<float, kLanes>& out) {
    switch (active) {
        case 1: return lane_dots<1>(left, right, dim, out);
        case 2: return lane_dots<2>(left, right, dim, out);
        case 3: return lane_dots<3>(left, right, dim, out);
        case 4: return lane_dots<4>(left, right, dim, out);
        case 5: return lane_dots<5>(left, right, dim, out);
        case 6: return lane_dots<6>(left, right, dim, out);
        case 7: return lane_dots<7>(left, right, dim, out);
        case 8: return lane_dots<8>(left, right, dim, out);
        default: FL_ENSURE(false, "skip-gram lane count out of range");
    }
}

float sigmoid(float value) noexcept {
    if (value >= 0.0f) return 1.0f / (1.0f + std::exp(-value));
    const float power = std::exp(value);
    return power / (1.0f + power);
}

// The gradient step of one update after its dot product is known; returns its loss.
float apply_update(float* __restrict input, float* __restrict context, std::uint64_t dim, float dot, float label,
                   float rate, float l2) noexcept {
    const float probability = sigmoid(dot);
    const float gradient = (label - probability) * rate;
    for (std::uint64_t index = 0; index < dim; ++index) {
        const float before = input[index];
        input[index] += gradient * context[index];
        context[index] += gradient * before;
    }
    if (l2 > 0.0f) {
        const float keep = 1.0f - rate * l2;
        for (std::uint64_t index = 0; index < dim; ++index) {
            input[index] *= keep;
            context[index] *= keep;
        }
    }
    const float likelihood = label == 1.0f ? probability : 1.0f - probability;
    return -std::log(std::fmax(likelihood, kLossFloor));
}

// The pairs of one epoch are trained in windows. Within a window every pair gets a level: one
// more than the highest level of the window's earlier pairs that share an input or context row
// with it. Pairs of one level share no row, so they run on any number of threads, eight side by
// side per thread, and still give the tables of the one-after-another order: every pair comes
// after each earlier pair it shares a row with. The losses are kept by position and summed in
// pair order.
constexpr std::size_t kWindowPairs = 1 << 16;
constexpr std::size_t kLevelGrain = 64;

class CpuTrainer {
public:
    CpuTrainer(const Node2VecConfig& config, const AliasTable& negatives, Node2VecStream& stream,
               SkipGramTables& tables, std::uint64_t pair_count)
        : config_(config),
          negatives_(negatives),
          stream_(stream),
          tables_(tables),
          total_steps_(static_cast<float>(saturating_product(pair_count, config.epochs))),
          input_level_(tables.node_count, 0),
          context_level_(tables.node_count, 0) {}

    float epoch(std::span<const ContextPair> pairs) {
        float total = 0.0f;
        for (std::size_t first = 0; first < pairs.size(); first += kWindowPairs) {
            const std::span<const ContextPair> window = pairs.subspan(first, std::min(kWindowPairs, pairs.size() - first));
            draw_window(window);
            schedule_window();
            for (std::size_t level = 0; level + 1 < level_offsets_.size(); ++level) run_level(level);
            for (const float loss : losses_) total += loss;
        }
        return total;
    }

private:
    static std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) noexcept {
        std::uint64_t product = 0;
        return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
    }

    // Each pair's rate, positive update and negative draws, in pair order on the main stream.
    void draw_window(std::span<const ContextPair> window) {
        lanes_.clear();
        updates_.clear();
        for (const ContextPair& pair : window) {
            base::check_interrupt();
            const float rate = decayed_learning_rate(static_cast<float>(step_), total_steps_, config_.learning_rate,
                                                     config_.min_learning_rate);
            ++step_;
            const std::size_t first = updates_.size();
            updates_.push_back(PendingUpdate{pair.context, 1.0f});
            for (std::uint64_t draw = 0; draw < config_.negative_samples; ++draw) {
                const std::uint64_t negative = draw_negative(negatives_, tables_.node_count, stream_);
                if (negative != pair.context) {
                    updates_.push_back(PendingUpdate{static_cast<std::uint32_t>(negative), 0.0f});
                }
            }
            lanes_.push_back(Lane{pair.centre, rate, first, updates_.size() - first});
        }
        losses_.assign(updates_.size(), 0.0f);
    }

    // Levels from the rows each pair touches, then the pairs grouped by level in pair order.
    void schedule_window() {
        levels_.resize(lanes_.size());
        std::uint32_t deepest = 0;
        for (std::size_t index = 0; index < lanes_.size(); ++index) {
            const Lane& lane = lanes_[index];
            std::uint32_t level = input_level_[lane.centre];
            for (std::size_t update = lane.first; update < lane.first + lane.count; ++update) {
                level = std::max(level, context_level_[updates_[update].target]);
            }
            ++level;
            input_level_[lane.centre] = level;
            for (std::size_t update = lane.first; update < lane.first + lane.count; ++update) {
                context_level_[updates_[update].target] = level;
            }
            levels_[index] = level - 1;
            deepest = std::max(deepest, level);
        }
        for (const Lane& lane : lanes_) {
            input_level_[lane.centre] = 0;
            for (std::size_t update = lane.first; update < lane.first + lane.count; ++update) {
                context_level_[updates_[update].target] = 0;
            }
        }
        level_offsets_.assign(static_cast<std::size_t>(deepest) + 1, 0);
        for (const std::uint32_t level : levels_) ++level_offsets_[level + 1];
        for (std::size_t level = 0; level < deepest; ++level) level_offsets_[level + 1] += level_offsets_[level];
        order_.resize(lanes_.size());
        std::vector<std::size_t> next(level_offsets_.begin(), level_offsets_.end() - 1);
        for (std::size_t index = 0; index < lanes_.size(); ++index) order_[next[levels_[index]]++] = index;
    }

    void run_level(std::size_t level) {
        base::check_interrupt();
        const std::size_t begin = level_offsets_[level];
        const std::size_t end = level_offsets_[level + 1];
        if (end - begin <= kLanes) {
            run_lanes(begin, end);
            return;
        }
        base::parallel_for(end - begin, kLevelGrain, [&](std::size_t first, std::size_t last) {
            for (std::size_t group = first; group < last; group += kLanes) {
                run_lanes(begin + group, begin + std::min(last, group + kLanes));
            }
        });
    }

    // Trains up to kLanes pairs of one level side by side.
    void run_lanes(std::size_t begin, std::size_t end) {
        const std::uint64_t dim = tables_.dim;
        std::size_t longest = 0;
        for (std::size_t slot = begin; slot < end; ++slot) longest = std::max(longest, lanes_[order_[slot]].count);
        std::array<const Lane*, kLanes> active{};
        std::array<const float*, kLanes> left{};
        std::array<const float*, kLanes> right{};
        std::array<float, kLanes> products{};
        for (std::size_t step = 0; step < longest; ++step) {
            std::size_t count = 0;
            for (std::size_t slot = begin; slot < end; ++slot) {
                const Lane& lane = lanes_[order_[slot]];
                if (lane.count <= step) continue;
                active[count] = &lane;
                left[count] = tables_.input_row(lane.centre);
                right[count] = tables_.context_row(updates_[lane.first + step].target);
                ++count;
            }
            dots(count, left, right, dim, products);
            for (std::size_t slot = 0; slot < count; ++slot) {
                const Lane& lane = *active[slot];
                const std::size_t position = lane.first + step;
                const PendingUpdate& update = updates_[position];
                losses_[position] = apply_update(tables_.input_row(lane.centre), tables_.context_row(update.target), dim,
                                                 products[slot], update.label, lane.rate, config_.l2_regularization);
            }
        }
    }

    const Node2VecConfig& config_;
    const AliasTable& negatives_;
    Node2VecStream& stream_;
    SkipGramTables& tables_;
    float total_steps_;
    std::uint64_t step_ = 0;
    std::vector<std::uint32_t> input_level_;
    std::vector<std::uint32_t> context_level_;
    std::vector<Lane> lanes_;  // one per pair of the window, in pair order
    std::vector<PendingUpdate> updates_;
    std::vector<float> losses_;
    std::vector<std::uint32_t> levels_;
    std::vector<std::size_t> level_offsets_;
    std::vector<std::size_t> order_;
};

}  // namespace

std::vector<float> train_skipgram_cpu(const Node2VecConfig& config, std::span<ContextPair> pairs,
                                      const AliasTable& negatives, Node2VecStream& stream, SkipGramTables& tables) {
    FL_ENSURE(!pairs.empty(), "skip-gram training without context pairs");
    CpuTrainer trainer(config, negatives, stream, tables, pairs.size());
    std::vector<float> loss_curve;
    const auto pair_count = static_cast<float>(pairs.size());
    for (std::uint64_t epoch = 0; epoch < config.epochs; ++epoch) {
        shuffle_in_place(pairs, stream);
        loss_curve.push_back(trainer.epoch(pairs) / pair_count);
    }
    return loss_curve;
}

}  // namespace ferrolinde::neural
