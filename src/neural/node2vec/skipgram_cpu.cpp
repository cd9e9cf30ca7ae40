#include "neural/node2vec/skipgram_cpu.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/error.hpp"

namespace ferrolinde::neural {

namespace {

// Every update reads and writes only its own input row and context row, so updates that share no
// row can run in any order with bit-identical results. Up to kLanes consecutive pairs whose rows
// are disjoint are trained side by side: their dot products, each still summed in index order,
// form independent chains that the processor overlaps. That is where the time goes, as each dot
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
    std::size_t first = 0;  // into the block's updates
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

class CpuTrainer {
public:
    CpuTrainer(const Node2VecConfig& config, const AliasTable& negatives, Node2VecStream& stream,
               SkipGramTables& tables, std::uint64_t pair_count)
        : config_(config),
          negatives_(negatives),
          stream_(stream),
          tables_(tables),
          total_steps_(static_cast<float>(saturating_product(pair_count, config.epochs))),
          input_stamp_(tables.node_count, 0),
          context_stamp_(tables.node_count, 0) {
        updates_.reserve(kLanes * (config.negative_samples + 1));
        losses_.reserve(updates_.capacity());
    }

    float epoch(std::span<const ContextPair> pairs) {
        float total = 0.0f;
        start_block();
        for (const ContextPair& pair : pairs) {
            candidate_.clear();
            candidate_.push_back(PendingUpdate{pair.context, 1.0f});
            for (std::uint64_t draw = 0; draw < config_.negative_samples; ++draw) {
                const std::uint64_t negative = draw_negative(negatives_, tables_.node_count, stream_);
                if (negative != pair.context) candidate_.push_back(PendingUpdate{static_cast<std::uint32_t>(negative), 0.0f});
            }
            if (lane_count_ == kLanes || conflicts(pair.centre)) {
                total = run_block(total);
                start_block();
            }
            admit(pair.centre);
        }
        return run_block(total);
    }

private:
    static std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) noexcept {
        std::uint64_t product = 0;
        return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
    }

    void start_block() {
        ++block_;
        lane_count_ = 0;
        updates_.clear();
    }

    bool conflicts(std::uint32_t centre) const {
        if (input_stamp_[centre] == block_) return true;
        for (const PendingUpdate& update : candidate_) {
            if (context_stamp_[update.target] == block_) return true;
        }
        return false;
    }

    void admit(std::uint32_t centre) {
        const float rate = decayed_learning_rate(static_cast<float>(step_), total_steps_, config_.learning_rate,
                                                 config_.min_learning_rate);
        ++step_;
        lanes_[lane_count_++] = Lane{centre, rate, updates_.size(), candidate_.size()};
        input_stamp_[centre] = block_;
        for (const PendingUpdate& update : candidate_) {
            context_stamp_[update.target] = block_;
            updates_.push_back(update);
        }
    }

    // Trains the block's lanes side by side and adds their losses to `total` in pair order.
    float run_block(float total) {
        if (lane_count_ == 0) return total;
        const std::uint64_t dim = tables_.dim;
        losses_.assign(updates_.size(), 0.0f);
        std::size_t longest = 0;
        for (std::size_t lane = 0; lane < lane_count_; ++lane) longest = std::max(longest, lanes_[lane].count);
        std::array<std::size_t, kLanes> active{};
        std::array<const float*, kLanes> left{};
        std::array<const float*, kLanes> right{};
        std::array<float, kLanes> products{};
        for (std::size_t step = 0; step < longest; ++step) {
            std::size_t count = 0;
            for (std::size_t lane = 0; lane < lane_count_; ++lane) {
                if (lanes_[lane].count <= step) continue;
                active[count] = lane;
                left[count] = tables_.input_row(lanes_[lane].centre);
                right[count] = tables_.context_row(updates_[lanes_[lane].first + step].target);
                ++count;
            }
            dots(count, left, right, dim, products);
            for (std::size_t slot = 0; slot < count; ++slot) {
                const Lane& lane = lanes_[active[slot]];
                const std::size_t position = lane.first + step;
                const PendingUpdate& update = updates_[position];
                losses_[position] = apply_update(tables_.input_row(lane.centre), tables_.context_row(update.target), dim,
                                                 products[slot], update.label, lane.rate, config_.l2_regularization);
            }
        }
        for (const float loss : losses_) total += loss;
        return total;
    }

    const Node2VecConfig& config_;
    const AliasTable& negatives_;
    Node2VecStream& stream_;
    SkipGramTables& tables_;
    float total_steps_;
    std::uint64_t step_ = 0;
    std::uint64_t block_ = 0;
    std::vector<std::uint64_t> input_stamp_;
    std::vector<std::uint64_t> context_stamp_;
    std::array<Lane, kLanes> lanes_{};
    std::size_t lane_count_ = 0;
    std::vector<PendingUpdate> updates_;
    std::vector<PendingUpdate> candidate_;
    std::vector<float> losses_;
};

}  // namespace

std::vector<float> train_skipgram_cpu(const Node2VecConfig& config, std::span<ContextPair> pairs,
                                      const AliasTable& negatives, Node2VecStream& stream, SkipGramTables& tables) {
    FL_ENSURE(!pairs.empty(), "skip-gram training without context pairs");
    CpuTrainer trainer(config, negatives, stream, tables, pairs.size());
    std::vector<float> loss_curve;
    loss_curve.reserve(config.epochs);
    const auto pair_count = static_cast<float>(pairs.size());
    for (std::uint64_t epoch = 0; epoch < config.epochs; ++epoch) {
        shuffle_in_place(pairs, stream);
        loss_curve.push_back(trainer.epoch(pairs) / pair_count);
    }
    return loss_curve;
}

}  // namespace ferrolinde::neural
