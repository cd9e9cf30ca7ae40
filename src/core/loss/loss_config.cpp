/*
 * Implements the regression losses: each variant's negative gradient, its starting raw prediction
 * and its JSON form. Starting predictions are the weighted mean (L2, LogL2 and Huber), the
 * weighted median (L1) or the weighted alpha-quantile (Quantile), all over targets checked to be
 * finite, with failures raised as CoreError::InvalidInput. The variant's index selects its name,
 * so the name table follows the variant order.
 */
#include "core/loss/loss_config.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/json_value_form.hpp"
#include "core/loss/weighted_statistics.hpp"

namespace ferrolinde::core {

namespace {

void check_targets_finite(std::span<const double> targets) {
    for (double target : targets) {
        if (!std::isfinite(target)) throw_invalid_input("objective targets must be finite");
    }
}

void check_objective_weights(std::span<const double> targets, std::span<const double> weights) {
    if (weights.size() != targets.size()) {
        throw_invalid_input(fmt::format("objective weight length {} does not match {} targets", weights.size(),
                                        targets.size()));
    }
    for (double weight : weights) {
        // NaN fails isfinite and is rejected too; zero weights pass.
        if (!std::isfinite(weight) || weight < 0.0) throw_invalid_input("objective weights must be finite and non-negative");
    }
}

}  // namespace

std::string_view loss_config_name(const LossConfig& loss) {
    static constexpr std::string_view names[] = {"L2", "L1", "Huber", "LogL2", "Quantile"};
    // The table is indexed by variant position, so it must list names in the Variant's order or
    // names and kinds drift apart.
    return names[loss.kind.index()];
}

double LossConfig::negative_gradient(double target, double prediction) const noexcept {
    if (const auto* huber = get_if<HuberLossConfig>()) {
        // The residual is clipped to [-delta, delta]: delta 1 and residual 3 give 1.
        return std::clamp(target - prediction, -huber->delta, huber->delta);
    }
    if (const auto* quantile = get_if<QuantileLossConfig>()) {
        // Ties count as below: alpha 0.9 gives 0.9 when the target exceeds the prediction and -0.1
        // otherwise, equality included.
        return target > prediction ? quantile->alpha : quantile->alpha - 1.0;
    }
    return target - prediction;
}

std::vector<double> mean_initial_raw_predictions(std::span<const double> targets,
                                                 std::optional<std::span<const double>> weights) {
    check_targets_finite(targets);
    if (weights) {
        check_objective_weights(targets, *weights);
        double weighted = 0.0;
        double total = 0.0;
        for (std::size_t index = 0; index < targets.size(); ++index) {
            weighted += targets[index] * (*weights)[index];
            total += (*weights)[index];
        }
        // All-zero weights, including the no-target case, give 0 instead of dividing by zero.
        return {total == 0.0 ? 0.0 : weighted / total};
    }
    if (targets.empty()) return {0.0};
    double sum = 0.0;
    for (double target : targets) sum += target;
    return {sum / static_cast<double>(targets.size())};
}

std::vector<double> quantile_initial_raw_predictions(double alpha, std::span<const double> targets,
                                                     std::optional<std::span<const double>> weights) {
    check_targets_finite(targets);
    if (weights) {
        check_objective_weights(targets, *weights);
        return {weighted_quantile(targets, *weights, alpha)};
    }
    // Unit weights send weighted_quantile down its selection path.
    const std::vector<double> ones(targets.size(), 1.0);
    return {weighted_quantile(targets, ones, alpha)};
}

double LossConfig::initial_prediction(std::span<const double> targets,
                                      std::optional<std::span<const double>> weights) const {
    check_targets_finite(targets);
    // LogL2 starts from the same plain weighted mean of the targets as L2; its offset is not
    // involved.
    if (is<L2>() || is<LogL2LossConfig>()) return mean_initial_raw_predictions(targets, weights).front();
    // The weights go straight to weighted_median, which pairs targets and weights up to the
    // shorter length and skips zero-weight or non-finite pairs.
    if (is<L1>()) return weighted_median(targets, weights);
    if (is<HuberLossConfig>()) {
        if (!weights) {
            if (targets.empty()) return 0.0;
            double sum = 0.0;
            for (double target : targets) sum += target;
            return sum / static_cast<double>(targets.size());
        }
        // The weighted Huber start is a weighted mean over the first min(targets, weights) pairs,
        // with a zero total giving 0.
        const std::size_t count = std::min(targets.size(), weights->size());
        double weighted = 0.0;
        double total = 0.0;
        for (std::size_t index = 0; index < count; ++index) {
            weighted += targets[index] * (*weights)[index];
            total += (*weights)[index];
        }
        return total == 0.0 ? 0.0 : weighted / total;
    }
    // Only Quantile remains after the four returns above, so get_if cannot be null here; alpha is
    // checked only on this path.
    const double alpha = get_if<QuantileLossConfig>()->alpha;
    if (!std::isfinite(alpha) || alpha <= 0.0 || alpha >= 1.0) {
        throw_invalid_input("quantile alpha must be finite and in (0, 1)");
    }
    return quantile_initial_raw_predictions(alpha, targets, weights).front();
}

}  // namespace ferrolinde::core

namespace ferrolinde::core {

json::Value HuberLossConfig::to_json_value() const {
    return detail::single_key("delta", detail::number_or_null(delta));
}

json::Value LogL2LossConfig::to_json_value() const {
    return detail::single_key("offset", detail::number_or_null(offset));
}

json::Value QuantileLossConfig::to_json_value() const {
    return detail::single_key("alpha", detail::number_or_null(alpha));
}

json::Value LossConfig::to_json_value() const {
    const std::string name(loss_config_name(*this));
    if (const auto* huber = get_if<HuberLossConfig>()) return detail::single_key(name, huber->to_json_value());
    if (const auto* log = get_if<LogL2LossConfig>()) return detail::single_key(name, log->to_json_value());
    if (const auto* quantile = get_if<QuantileLossConfig>()) return detail::single_key(name, quantile->to_json_value());
    // L2 and L1 carry no parameters and are written as a bare name string.
    return json::Value(name);
}

}  // namespace ferrolinde::core
