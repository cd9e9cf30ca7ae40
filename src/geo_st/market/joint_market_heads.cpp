/*
 * Fits the joint market heads: linear models trained by online gradient descent on what the
 * structural one-step forecast leaves unexplained. fit_joint_market_heads sizes the feature row,
 * and head_samples builds every feature row and both residual targets once. train_heads groups the
 * heads into blocks of four, which train_head_block fits in parallel. It then splits the
 * interleaved weights back into one vector per head. The column order set by
 * append_joint_head_features is also read by head_samples, which takes the signals from columns 2
 * and 4, so the two must change together.
 */
#include "geo_st/market/joint_market_heads.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "geo_st/geo_st_error.hpp"
#include "geo_st/memory_budget.hpp"

namespace ferrolinde::geo_st {

namespace {

// Strength of the L1 shrinkage that l1_sign applies to every weight at every sample update.
constexpr double kL1Penalty = 1e-5;

double calendar_effect(std::span<const double> weights, std::span<const double> row) {
    return joint_head_output(weights, row);
}

// +1 for +0.0 and positive values, -1 for -0.0 and negative values, NaN for NaN.
double l1_sign(double weight) { return std::isnan(weight) ? weight : std::copysign(1.0, weight); }

// The fixed training data: one feature row and both targets per one-step sample, in sample order
// (t ascending, then lanes). Neither depends on the weights, so every epoch reuses them.
struct HeadSamples {
    // Columns per feature row; features holds count() rows of this many values back to back.
    std::size_t width = 0;
    std::vector<double> features;  // samples × width
    std::vector<double> primary_targets;
    std::vector<double> secondary_targets;

    // One sample per target; the three vectors grow together.
    std::size_t count() const noexcept { return primary_targets.size(); }
};

HeadSamples head_samples(const JointHeadTraining& training, std::size_t width) {
    const MarketPanelFrame& frame = training.frame;
    const MarketStructureConfig& config = training.config;
    const std::size_t lanes = frame.lane_ids.size();
    const std::size_t rows = frame.timestamps.size();
    std::uint64_t count = 0;
    // This first pass only counts samples, so the budget check and the reservations happen before
    // any row is built. Row 0 has no previous step, so it is never a target.
    for (std::size_t row = 1; row < rows; ++row) {
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            if (training.observed[row][lane] && training.observed[row - 1][lane]) ++count;
        }
    }
    if (count == 0) throw_invalid_frame("market joint heads require at least one observed one-step training target");
    // The budget is checked against the total number of feature values, count × width.
    check_value_budget(saturating_product({count, width}), "market joint head training");

    const RelationshipSignal signal(training.relationships, frame.lane_ids);
    HeadSamples samples;
    samples.width = width;
    samples.features.reserve(count * width);
    samples.primary_targets.reserve(count);
    samples.secondary_targets.reserve(count);
    std::vector<double> mix_values;
    const double graph = config.graph_strength;
    const double local = config.local_strength;
    for (std::size_t row = 1; row < rows; ++row) {
        const std::int64_t timestamp = frame.timestamps[row];
        const std::size_t weekday = market_weekday(timestamp);
        const std::vector<double>& calendar = frame.calendar[row];
        // mix_values is reused across rows, so it is cleared each time; without mix it stays empty
        // and every lane's mix feature is 0.
        mix_values.clear();
        if (frame.mix.has_value()) {
            // Only the first entry of each lane's mix data becomes a feature.
            for (const auto& entry : (*frame.mix)[row]) mix_values.push_back(entry.front());
        }
        const double primary_calendar = calendar_effect(training.primary_calendar_weights, calendar);
        const double secondary_calendar = calendar_effect(training.secondary_calendar_weights, calendar);
        const auto& previous_primary = training.primary_history[row - 1];
        const auto& previous_secondary = training.secondary_history[row - 1];
        // Features read the previous step's levels with the previous step's observed flags, so
        // unobserved neighbours drop out of the primary signal.
        const HeadFeatureInputs inputs{previous_primary, previous_secondary, training.primary_means,
                                       training.secondary_means, signal, &training.observed[row - 1]};
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            // Same condition as the counting pass, so the reserved sizes are met exactly.
            if (!training.observed[row][lane] || !training.observed[row - 1][lane]) continue;
            const std::size_t start = samples.features.size();
            append_joint_head_features(samples.features, inputs, lane, timestamp, calendar, mix_values,
                                       training.embeddings);
            // A lane with no embedding row or a different-length one would change the width and
            // shift every later sample; this check stops that.
            FL_ENSURE(samples.features.size() - start == width, "joint head feature rows differ in width");
            // Columns 2 and 4 hold the primary and secondary relationship signals in the
            // append_joint_head_features layout.
            const double primary_signal = samples.features[start + 2];
            const double secondary_signal = samples.features[start + 4];
            const double primary_mean = training.primary_means[lane];
            const double secondary_mean = training.secondary_means[lane];
            const double primary_deviation = previous_primary[lane] - primary_mean;
            // The primary residual subtracts the graph-weighted signal, the local-weighted
            // previous deviation, the weekday effect, the mean and the calendar effect from the
            // actual value.
            samples.primary_targets.push_back(
                training.primary_history[row][lane] -
                (graph * primary_signal + local * primary_deviation + training.weekly_primary[weekday][lane] +
                 primary_mean + primary_calendar));
            // The secondary residual also removes the cross-target coupling times the primary's
            // previous deviation.
            samples.secondary_targets.push_back(
                training.secondary_history[row][lane] -
                (graph * secondary_signal + training.weekly_secondary[weekday][lane] + secondary_mean +
                 local * (previous_secondary[lane] - secondary_mean) + secondary_calendar +
                 training.cross_target_couplings[lane] * primary_deviation));
        }
    }
    return samples;
}

// One head's role: which target it fits, with which loss.
struct HeadRole {
    // Padding slots keep a zero loss gradient, so only the L1 term moves their weights, and they
    // are dropped afterwards.
    enum class Loss : std::uint8_t { Huber, Pinball, Padding } loss = Loss::Padding;
    bool secondary = false;
    // Quantile level of a pinball head; the other losses ignore it.
    double level = 0.0;
};

// The heads train in blocks of four, each block's weights interleaved (weight i of slot b at
// i × 4 + b). Every head keeps its own chain of updates (the heads share no weights), so training
// them side by side changes no value, while the four dot products advance together and vectorise,
// and the blocks train in parallel. A block's unused slots are padding and are dropped.
constexpr std::size_t kHeadBlock = 4;
using HeadBlock = std::array<HeadRole, kHeadBlock>;

std::vector<double> train_head_block(const HeadSamples& samples, const HeadBlock& roles,
                                     const MarketStructureConfig& config) {
    const std::size_t width = samples.width;
    // Every weight starts at zero; slot b's weight for column i sits at i × 4 + b.
    std::vector<double> weights(width * kHeadBlock, 0.0);
    const double rate = config.head_learning_rate;
    const double delta = config.huber_delta;
    // Every epoch visits the samples in the same stored order, t ascending and then lanes.
    for (std::uint64_t epoch = 0; epoch < config.head_epochs; ++epoch) {
        for (std::size_t sample = 0; sample < samples.count(); ++sample) {
            // A sample is a few dozen multiply-adds: look for an interrupt every 1024 of them.
            if (sample % 1024 == 0) base::check_interrupt();
            const double* row = samples.features.data() + sample * width;
            std::array<double, kHeadBlock> outputs{};
            for (std::size_t position = 0; position < width; ++position) {
                const double value = row[position];
                const double* slot_weights = weights.data() + position * kHeadBlock;
                // Advances all four dot products together over the interleaved layout.
                for (std::size_t slot = 0; slot < kHeadBlock; ++slot) outputs[slot] += slot_weights[slot] * value;
            }
            std::array<double, kHeadBlock> gradients{};
            for (std::size_t slot = 0; slot < kHeadBlock; ++slot) {
                const HeadRole& role = roles[slot];
                const double target =
                    role.secondary ? samples.secondary_targets[sample] : samples.primary_targets[sample];
                if (role.loss == HeadRole::Loss::Huber) {
                    // Huber gradient: the error clipped to ±delta; for example, delta 1, output 3
                    // and target 0.5 give 1 rather than 2.5.
                    gradients[slot] = std::clamp(outputs[slot] - target, -delta, delta);
                } else if (role.loss == HeadRole::Loss::Pinball) {
                    // Pinball gradient: 1 − level when the output exceeds the target, otherwise
                    // −level, ties included. For example, at level 0.9 an output above the target
                    // steps down by 0.1·rate·x, while one below steps up by 0.9·rate·x.
                    gradients[slot] = target < outputs[slot] ? 1.0 - role.level : -role.level;
                }
            }
            for (std::size_t position = 0; position < width; ++position) {
                const double value = row[position];
                double* slot_weights = weights.data() + position * kHeadBlock;
                for (std::size_t slot = 0; slot < kHeadBlock; ++slot) {
                    const double weight = slot_weights[slot];
                    // The L1 subgradient uses the weight read before the step, so it shrinks the
                    // weight by rate × 1e-5 per sample. A weight near zero can cross zero rather
                    // than stop there.
                    slot_weights[slot] = weight - rate * (gradients[slot] * value + kL1Penalty * l1_sign(weight));
                }
            }
        }
    }
    return weights;
}

JointMarketHeads train_heads(const HeadSamples& samples, const MarketStructureConfig& config) {
    // Head order: the primary and the secondary Huber heads, then per level its primary and its
    // secondary pinball head.
    std::vector<HeadRole> roles{{HeadRole::Loss::Huber, false, 0.0}, {HeadRole::Loss::Huber, true, 0.0}};
    for (const double level : config.quantile_levels) {
        roles.push_back({HeadRole::Loss::Pinball, false, level});
        roles.push_back({HeadRole::Loss::Pinball, true, level});
    }
    // Ceiling division: two quantile levels give 6 heads and 2 blocks, with the last two slots
    // left as padding.
    const std::size_t blocks = (roles.size() + kHeadBlock - 1) / kHeadBlock;
    std::vector<HeadBlock> block_roles(blocks);
    // Head h goes to block h / 4, slot h % 4; slots never assigned keep the default Padding role.
    for (std::size_t head = 0; head < roles.size(); ++head) block_roles[head / kHeadBlock][head % kHeadBlock] = roles[head];
    // A grain of 1 makes each block its own task; blocks only read the shared samples and config.
    const std::vector<std::vector<double>> trained = base::parallel_map<std::vector<double>>(
        blocks, 1, [&](std::size_t block) { return train_head_block(samples, block_roles[block], config); });

    const std::size_t width = samples.width;
    // Copies one head's column out of its block's interleaved weights, undoing the layout.
    const auto head = [&](std::size_t index) {
        const std::vector<double>& block = trained[index / kHeadBlock];
        std::vector<double> out(width);
        for (std::size_t position = 0; position < width; ++position) {
            out[position] = block[position * kHeadBlock + index % kHeadBlock];
        }
        return out;
    };
    JointMarketHeads result;
    result.primary_huber = head(0);
    result.secondary_huber = head(1);
    for (std::size_t level = 0; level < config.quantile_levels.size(); ++level) {
        // Indices follow the role order above: level k's primary head is 2 + 2k and its secondary
        // head is 3 + 2k.
        result.primary_quantiles.push_back(head(2 + 2 * level));
        result.secondary_quantiles.push_back(head(3 + 2 * level));
    }
    return result;
}

}  // namespace

void append_joint_head_features(std::vector<double>& out, const HeadFeatureInputs& inputs, std::size_t lane,
                                std::int64_t timestamp, std::span<const double> calendar_row,
                                std::span<const double> mix_values, const EmbeddingRows& embeddings) {
    out.push_back(1.0);
    out.push_back(inputs.primary_levels[lane] - inputs.primary_means[lane]);
    // The primary signal honours the observed flags; the secondary call passes none, so every
    // neighbour counts there.
    out.push_back(inputs.signal(lane, inputs.primary_levels, inputs.primary_means, timestamp, inputs.observed));
    out.push_back(inputs.secondary_levels[lane] - inputs.secondary_means[lane]);
    out.push_back(inputs.signal(lane, inputs.secondary_levels, inputs.secondary_means, timestamp));
    // A lane beyond the mix values, as with no mix at all, gets 0.
    out.push_back(lane < mix_values.size() ? mix_values[lane] : 0.0);
    out.insert(out.end(), calendar_row.begin(), calendar_row.end());
    // Lanes past the embedding rows get no embedding columns, which makes their row narrower than
    // the fitted width.
    if (lane < embeddings.size()) {
        for (const float value : embeddings[lane]) out.push_back(static_cast<double>(value));
    }
}

std::vector<double> joint_head_feature_row(const HeadFeatureInputs& inputs, std::size_t lane, std::int64_t timestamp,
                                           std::span<const double> calendar_row, std::span<const double> mix_values,
                                           const EmbeddingRows& embeddings) {
    std::vector<double> row;
    append_joint_head_features(row, inputs, lane, timestamp, calendar_row, mix_values, embeddings);
    return row;
}

double joint_head_output(std::span<const double> weights, std::span<const double> row) {
    // Positions past the shorter of the two spans are ignored rather than rejected.
    const std::size_t length = std::min(weights.size(), row.size());
    double sum = 0.0;
    for (std::size_t position = 0; position < length; ++position) sum += weights[position] * row[position];
    return sum;
}

JointMarketHeads fit_joint_market_heads(const JointHeadTraining& training) {
    const MarketPanelFrame& frame = training.frame;
    // Frames with fewer than two timestamps or no lanes have no one-step pair; they get the same
    // message the sample count would give.
    if (frame.timestamps.size() < 2 || frame.lane_ids.empty()) {
        throw_invalid_frame("market joint heads require at least one observed one-step training target");
    }
    // Embedding width is taken from the first lane's row.
    const std::size_t embedding_width = training.embeddings.empty() ? 0 : training.embeddings.front().size();
    // Six fixed columns (bias, two deviations, two signals, mix) plus the calendar and embedding
    // widths; for example, 3 calendar columns and 8-wide embeddings give 17.
    const std::size_t width = 6 + frame.calendar_width() + embedding_width;
    return train_heads(head_samples(training, width), training.config);
}

}  // namespace ferrolinde::geo_st
