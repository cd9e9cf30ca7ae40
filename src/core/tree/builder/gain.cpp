/*
 * Computes the loss-dependent quantities of a node from a SampleView: the constant it predicts,
 * the loss of its rows around a value, and the node loss whose decrease is a split's gain. L1 and
 * Quantile use a weighted quantile of the node's targets, or of the residuals through
 * residual_view. The squared-error family and Huber use the lambda-shrunk weighted mean. node_loss
 * picks the centre for each loss and passes it to weighted_sse or loss_around.
 */
#include "core/tree/builder/gain.hpp"

#include <cmath>
#include <vector>

#include "core/loss/weighted_statistics.hpp"

namespace ferrolinde::core {

namespace {

// The quantile sees only the node's rows, gathered in row-list order.
double sample_quantile(const SampleView& sample, double level) {
    // The values are copied out by position, so value and weight stay paired whether the weights
    // are indexed by position (fuzzy-split children) or by training row.
    std::vector<double> values(sample.size());
    std::vector<double> weights(sample.size());
    for (std::size_t position = 0; position < sample.size(); ++position) {
        values[position] = sample.target(position);
        weights[position] = sample.weight(position);
    }
    return weighted_quantile(values, weights, level);
}

// A negative or NaN lambda fails the comparison and gives 0, so the leaf denominator is never
// smaller than the weight sum.
double non_negative_lambda(double lambda) noexcept { return lambda > 0.0 ? lambda : 0.0; }

}  // namespace

bool is_squared_error_loss(const LossConfig& loss) noexcept {
    return loss.is<LossConfig::L2>() || loss.is<LossConfig::LogL2>();
}

SampleView residual_view(const QuantileLeaves& leaves, const SampleView& sample) noexcept {
    // Only the targets change. Rows, weights and their indexing mode carry over, so fuzzy-split
    // weights still line up with the same positions.
    return SampleView{leaves.residuals, sample.weights, sample.rows, sample.weights_by_position};
}

double quantile_leaf_value(const QuantileLeaves& leaves, const SampleView& sample) {
    return sample_quantile(residual_view(leaves, sample), leaves.alpha);
}

BinStats sample_stats(const SampleView& sample) noexcept {
    BinStats stats;
    for (std::size_t position = 0; position < sample.size(); ++position) {
        stats.add(sample.weight(position), sample.target(position));
    }
    return stats;
}

double weighted_sse(const SampleView& sample) {
    if (sample.size() == 0) return 0.0;
    double weight_sum = 0.0;
    double weighted_targets = 0.0;
    for (std::size_t position = 0; position < sample.size(); ++position) {
        const double weight = sample.weight(position);
        weight_sum += weight;
        weighted_targets += weight * sample.target(position);
    }
    if (weight_sum <= 0.0) return 0.0;
    const double mean = weighted_targets / weight_sum;
    // Starting at -0.0, the IEEE additive identity, leaves the first term's bits unchanged.
    // Example: targets 1 and 3 with unit weights give mean 2 and total 2.
    double total = -0.0;
    for (std::size_t position = 0; position < sample.size(); ++position) {
        const double deviation = sample.target(position) - mean;
        total += sample.weight(position) * deviation * deviation;
    }
    return total;
}

double constant_leaf_value(const BoosterConfig& config, const SampleView& sample,
                           const BinStats* summary) {
    if (config.loss.is<LossConfig::L1>()) return sample_quantile(sample, 0.5);
    if (const auto* quantile = config.loss.get_if<LossConfig::Quantile>()) {
        return sample_quantile(sample, quantile->alpha);
    }
    const double lambda = non_negative_lambda(config.constant_lambda_l2);
    if (summary != nullptr) {
        // The summary saves a pass over the rows. Example: sum_w 4, sum_wy 8 and lambda 1 give 8 /
        // 5 = 1.6, where the plain mean would be 2.
        return summary->sum_w > 0.0 ? summary->sum_wy / (lambda + summary->sum_w) : 0.0;
    }
    double weighted_targets = 0.0;
    double weight_sum = 0.0;
    for (std::size_t position = 0; position < sample.size(); ++position) {
        const double weight = sample.weight(position);
        weighted_targets += weight * sample.target(position);
        weight_sum += weight;
    }
    return weight_sum > 0.0 ? weighted_targets / (lambda + weight_sum) : 0.0;
}

double loss_around(const LossConfig& loss, const SampleView& sample, double value) {
    double total = -0.0;
    if (loss.is<LossConfig::L1>()) {
        for (std::size_t p = 0; p < sample.size(); ++p) {
            total += sample.weight(p) * std::fabs(sample.target(p) - value);
        }
    } else if (const auto* quantile = loss.get_if<LossConfig::Quantile>()) {
        for (std::size_t p = 0; p < sample.size(); ++p) {
            total += sample.weight(p) * pinball_loss(sample.target(p) - value, quantile->alpha);
        }
    } else if (const auto* robust = loss.get_if<LossConfig::Huber>()) {
        for (std::size_t p = 0; p < sample.size(); ++p) {
            total += sample.weight(p) * huber_loss(sample.target(p) - value, robust->delta);
        }
    } else {
        for (std::size_t p = 0; p < sample.size(); ++p) {
            const double deviation = sample.target(p) - value;
            total += sample.weight(p) * deviation * deviation;
        }
    }
    return total;
}

double node_loss(const BoosterConfig& config, const SampleView& sample) {
    if (sample.size() == 0) return 0.0;
    const LossConfig& loss = config.loss;
    // Squared error is measured around the unshrunk weighted mean, not the lambda-shrunk leaf
    // constant. Huber and the other losses reach the last line and use the shrunk constant.
    if (is_squared_error_loss(loss)) return weighted_sse(sample);
    if (loss.is<LossConfig::L1>()) return loss_around(loss, sample, sample_quantile(sample, 0.5));
    if (const auto* quantile = loss.get_if<LossConfig::Quantile>()) {
        return loss_around(loss, sample, sample_quantile(sample, quantile->alpha));
    }
    return loss_around(loss, sample, constant_leaf_value(config, sample, nullptr));
}

}  // namespace ferrolinde::core
