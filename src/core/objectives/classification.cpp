/*
 * Binary and multiclass log-loss objectives for gradient boosting. Each one provides starting raw
 * predictions from the target rates, per-row gradient and hessian pairs, Newton-step leaf values,
 * the link from raw margins to probabilities, and the mean log loss as training metric. The
 * multiclass one keeps one margin per class per row, in row-major order. Entry points that check
 * targets delegate to the *_checked_targets variants, which check only shapes and weights. Rows
 * are computed in parallel but stored or summed in row order, so threading never changes results.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "base/parallel.hpp"
#include "core/core_error.hpp"
#include "core/objectives/objective_support.hpp"

namespace ferrolinde::core::objective_detail {

namespace {

// Without weights, every row counts as weight 1.
double weight_at(OptionalWeights weights, std::size_t row) {
    return weights ? (*weights)[row] : 1.0;
}

// Rows are independent, so fixed chunks of rows can run on any thread without changing a bit.
constexpr std::size_t row_grain = 8192;

// The mean of the per-row losses, summed serially from -0.0 in row order: only the per-row terms
// (the costly logarithms) are computed in parallel, so the result does not depend on chunking.
double mean_of_negated(std::span<const double> losses) {
    double sum = -0.0;
    for (double loss : losses) sum -= loss;
    // Dividing by at least 1 turns an empty span into -0.0 instead of 0/0. Negating the
    // log-likelihoods makes the loss non-negative.
    return sum / static_cast<double>(std::max<std::size_t>(losses.size(), 1));
}

template <class RowLoss>
double mean_row_loss(std::size_t rows, RowLoss&& row_loss) {
    // Each row writes only its own slot, so chunks never share an element.
    std::vector<double> losses(rows);
    base::parallel_for(rows, row_grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) losses[row] = row_loss(row);
    });
    return mean_of_negated(losses);
}

// Binary log loss per row from the row's probability p of class 1: the gradient pair under weight
// w, and the row's log-likelihood (negated and averaged, the training metric).
GradientPair binary_gradient(double p, double target, double w) noexcept {
    // The gradient is w(p - y) and the hessian is p(1 - p)w. For p = 0.8, y = 1 and w = 2 this
    // gives -0.4 and 0.32. The products are grouped as written, and regrouping can change the last
    // bit.
    return {w * (p - target), (1.0 - p) * (p * w)};
}

double binary_log_likelihood(double p, double target) noexcept {
    // The clamp keeps both logarithms finite when the sigmoid rounds to exactly 0 or 1.
    const double q = std::clamp(p, 1e-15, 0.999999999999999);
    // q is clamped away from 0 and 1, so both logarithms are negative and finite: for a 0/1 label
    // the other term is -0.0 and the sum is the one logarithm, bit for bit.
    if (target == 1.0) return std::log(q);
    if (target == 0.0) return std::log(1.0 - q);
    // Targets strictly between 0 and 1 take both terms.
    return target * std::log(q) + (1.0 - target) * std::log(1.0 - q);
}

class BinaryLogLoss final : public Objective {
public:
    std::string_view name() const override { return "binary_logloss"; }
    std::uint8_t kind() const override { return objective_kind_binary; }
    std::size_t output_dim() const override { return 1; }
    std::uint8_t link() const override { return link_sigmoid; }

    std::vector<double> initial_raw_predictions(std::span<const double> targets,
                                                OptionalWeights weights) const override {
        check_binary_targets(targets);
        check_weights(weights, targets.size());
        // Unweighted, targets {1, 0, 0, 0} give rate 0.25 and a start of log(0.25/0.75) ≈ -1.099.
        double rate = 0.0;
        if (weights) {
            double weighted = 0.0;
            double total = 0.0;
            for (std::size_t row = 0; row < targets.size(); ++row) {
                weighted += (*weights)[row] * targets[row];
                total += (*weights)[row];
            }
            // A weight total of zero or less gives rate 0, which the clamp below turns into a
            // log-odds of about -27.6.
            rate = total <= 0.0 ? 0.0 : weighted / total;
        } else if (!targets.empty()) {
            double sum = 0.0;
            for (double target : targets) sum += target;
            rate = sum / static_cast<double>(targets.size());
        }
        // The clamp keeps the log-odds finite when every row belongs to one class.
        rate = std::clamp(rate, 1e-12, 0.999999999999);
        return {std::log(rate / (1.0 - rate))};
    }

    std::vector<GradientPair> gradients(std::span<const double> targets, std::span<const double> raw,
                                        OptionalWeights weights, OptionalGroups groups) const override {
        check_binary_targets(targets);
        // Targets are checked once here. The checked variant assumes they have already passed
        // check_binary_targets.
        return gradients_of_checked_targets(targets, raw, weights, groups);
    }

    std::vector<GradientPair> gradients_of_checked_targets(std::span<const double> targets,
                                                           std::span<const double> raw, OptionalWeights weights,
                                                           OptionalGroups) const override {
        check_raw_predictions(raw, targets.size(), 1);
        check_weights(weights, targets.size());
        std::vector<GradientPair> out(targets.size());
        base::parallel_for(targets.size(), row_grain, [&](std::size_t begin, std::size_t end) {
            for (std::size_t row = begin; row < end; ++row) {
                // Margins go through stable_sigmoid before the gradient, so a margin of 0 gives p
                // = 0.5.
                out[row] = binary_gradient(stable_sigmoid(raw[row]), targets[row], weight_at(weights, row));
            }
        });
        return out;
    }

    NewtonLeaf leaf_value(double gradient_sum, double hessian_sum, double lambda) const override {
        return newton_leaf_value(gradient_sum, hessian_sum, lambda);
    }

    std::vector<double> transform(std::span<const double> raw) const override {
        std::vector<double> out(raw.size());
        for (std::size_t index = 0; index < raw.size(); ++index) out[index] = stable_sigmoid(raw[index]);
        return out;
    }

    ObjectiveMetric evaluate(std::span<const double> targets, std::span<const double> raw,
                             OptionalGroups groups) const override {
        check_binary_targets(targets);
        return evaluate_checked_targets(targets, raw, groups);
    }

    ObjectiveMetric evaluate_checked_targets(std::span<const double> targets, std::span<const double> raw,
                                             OptionalGroups) const override {
        check_raw_predictions(raw, targets.size(), 1);
        // An empty target set reports 0.0 without calling mean_row_loss.
        if (targets.empty()) return {"logloss", 0.0};
        return {"logloss", mean_row_loss(targets.size(), [&](std::size_t row) {
                    return binary_log_likelihood(stable_sigmoid(raw[row]), targets[row]);
                })};
    }

    std::vector<double> negative_gradients(std::span<const double> targets,
                                           std::span<const double> raw, OptionalWeights weights,
                                           OptionalGroups groups) const override {
        // Goes through gradients, so the target checks run, then negate_gradients flips each pair.
        return negate_gradients(gradients(targets, raw, weights, groups));
    }
};

class MulticlassLogLoss final : public Objective {
public:
    explicit MulticlassLogLoss(std::uint64_t class_count) : class_count_(class_count) {}

    std::string_view name() const override { return "multiclass_logloss"; }
    std::uint8_t kind() const override { return objective_kind_multiclass; }
    std::size_t output_dim() const override { return class_count_; }
    std::uint8_t link() const override { return link_softmax; }

    std::vector<double> initial_raw_predictions(std::span<const double> targets,
                                                OptionalWeights weights) const override {
        check_class_targets(targets, class_count_);
        check_weights(weights, targets.size());
        std::vector<double> totals(class_count_, 0.0);
        double grand_total = 0.0;
        for (std::size_t row = 0; row < targets.size(); ++row) {
            const double w = weight_at(weights, row);
            // check_class_targets runs first, so each target converts to a class index below
            // class_count_. Unweighted rows add 1.
            totals[saturating_u64(targets[row])] += w;
            grand_total += w;
        }
        // !(grand_total > 0.0) also catches a NaN total. All-zero margins give equal class
        // probabilities.
        if (targets.empty() || !(grand_total > 0.0)) return std::vector<double>(class_count_, 0.0);
        std::vector<double> out(class_count_);
        // The floor keeps an absent class at a very negative but finite starting margin.
        for (std::size_t k = 0; k < class_count_; ++k) {
            // Three equally weighted rows of classes 0, 0 and 1 over three classes give log(2/3),
            // log(1/3) and log(1e-12/3).
            out[k] = std::log(std::max(totals[k], 1e-12) / grand_total);
        }
        return out;
    }

    std::vector<GradientPair> gradients(std::span<const double> targets, std::span<const double> raw,
                                        OptionalWeights weights, OptionalGroups groups) const override {
        check_class_targets(targets, class_count_);
        return gradients_of_checked_targets(targets, raw, weights, groups);
    }

    std::vector<GradientPair> gradients_of_checked_targets(std::span<const double> targets,
                                                           std::span<const double> raw, OptionalWeights weights,
                                                           OptionalGroups) const override {
        check_raw_predictions(raw, targets.size(), class_count_);
        check_weights(weights, targets.size());
        const std::size_t k_count = class_count_;
        // Pairs are row-major like raw, with row r and class k at r * k_count + k. After the shape
        // check, raw.size() equals rows * k_count.
        std::vector<GradientPair> out(raw.size());
        base::parallel_for(targets.size(), row_grain, [&](std::size_t begin, std::size_t end) {
            // One exps buffer per chunk, reused for each row in it.
            std::vector<double> exps(k_count);
            for (std::size_t row = begin; row < end; ++row) {
                const auto logits = raw.subspan(row * k_count, k_count);
                // The largest numerator is exp(0) = 1, so the sum is at least 1 and the inverse is
                // finite.
                const double inverse = 1.0 / softmax_numerators(logits, exps);
                const double w = weight_at(weights, row);
                const std::uint64_t label = saturating_u64(targets[row]);
                for (std::size_t k = 0; k < k_count; ++k) {
                    const double p = exps[k] * inverse;
                    const double indicator = k == label ? 1.0 : 0.0;
                    // The gradient is w(p_k - [k == label]) and the hessian is the diagonal term
                    // w·p_k(1 - p_k).
                    out[row * k_count + k] = {w * (p - indicator), w * p * (1.0 - p)};
                }
            }
        });
        return out;
    }

    NewtonLeaf leaf_value(double gradient_sum, double hessian_sum, double lambda) const override {
        return newton_leaf_value(gradient_sum, hessian_sum, lambda);
    }

    std::vector<double> transform(std::span<const double> raw) const override {
        // With three classes, six margins form two rows, while seven margins throw.
        if (class_count_ < 2 || raw.size() % class_count_ != 0) {
            throw_invalid_input("softmax predictions must be a row-major matrix with at least two outputs");
        }
        const std::size_t k_count = class_count_;
        std::vector<double> out(raw.size());
        std::vector<double> exps(k_count);
        for (std::size_t start = 0; start < raw.size(); start += k_count) {
            const double inverse = 1.0 / softmax_numerators(raw.subspan(start, k_count), exps);
            for (std::size_t k = 0; k < k_count; ++k) out[start + k] = exps[k] * inverse;
        }
        return out;
    }

    ObjectiveMetric evaluate(std::span<const double> targets, std::span<const double> raw,
                             OptionalGroups groups) const override {
        check_class_targets(targets, class_count_);
        return evaluate_checked_targets(targets, raw, groups);
    }

    ObjectiveMetric evaluate_checked_targets(std::span<const double> targets, std::span<const double> raw,
                                             OptionalGroups) const override {
        check_raw_predictions(raw, targets.size(), class_count_);
        const std::size_t k_count = class_count_;
        return {"logloss", mean_row_loss(targets.size(), [&](std::size_t row) {
                    // A buffer per thread keeps parallel rows apart without an allocation per row.
                    thread_local std::vector<double> exps;
                    exps.resize(k_count);
                    const double total = softmax_numerators(raw.subspan(row * k_count, k_count), exps);
                    const double p = exps[saturating_u64(targets[row])] / total;
                    // p is at most 1 after the division, and the floor keeps the logarithm no
                    // lower than about -34.5.
                    return std::log(std::min(std::max(p, 1e-15), 1.0));
                })};
    }

    std::vector<double> negative_gradients(std::span<const double> targets,
                                           std::span<const double> raw, OptionalWeights weights,
                                           OptionalGroups groups) const override {
        return negate_gradients(gradients(targets, raw, weights, groups));
    }

private:
    // e_k = exp(x_k - max) into `exps`; returns their sum in class order. Subtracting the
    // maximum keeps every exponent at or below 0, so large logits cannot overflow.
    static double softmax_numerators(std::span<const double> logits, std::vector<double>& exps) {
        // Logits {1, 2, 3} give exps {e^-2, e^-1, 1}, summing to about 1.503.
        const double maximum = row_maximum(logits);
        double sum = 0.0;
        for (std::size_t k = 0; k < logits.size(); ++k) {
            exps[k] = std::exp(logits[k] - maximum);
            sum += exps[k];
        }
        return sum;
    }

    // At least 2 when built by make_multiclass_logloss; it is also the number of margins per row.
    std::uint64_t class_count_;
};

}  // namespace

std::unique_ptr<Objective> make_binary_logloss() { return std::make_unique<BinaryLogLoss>(); }

std::unique_ptr<Objective> make_multiclass_logloss(std::uint64_t class_count) {
    // Fewer than two classes is rejected before any object is built.
    if (class_count < 2) throw_invalid_input("multiclass_logloss requires at least two classes");
    return std::make_unique<MulticlassLogLoss>(class_count);
}

}  // namespace ferrolinde::core::objective_detail

namespace ferrolinde::core {

// Returns the mean binary log loss and fills `gradients`, using one sigmoid per row and the same
// per-row formulas as BinaryLogLoss. An empty `weights` means weight 1 for every row; otherwise
// weights and raw are read at every target row. No target or shape checks are made here.
double binary_logloss_with_gradients(std::span<const double> targets, std::span<const double> raw,
                                     std::span<const double> weights, std::vector<GradientPair>& gradients) {
    using objective_detail::binary_gradient;
    using objective_detail::binary_log_likelihood;
    using objective_detail::stable_sigmoid;
    gradients.resize(targets.size());
    // `gradients` is already resized by this point, so an empty call leaves it empty.
    if (targets.empty()) return 0.0;
    std::vector<double> likelihoods(targets.size());
    base::parallel_for(targets.size(), objective_detail::row_grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            const double p = stable_sigmoid(raw[row]);
            gradients[row] = binary_gradient(p, targets[row], weights.empty() ? 1.0 : weights[row]);
            likelihoods[row] = binary_log_likelihood(p, targets[row]);
        }
    });
    // The loss is summed serially in row order, so it matches BinaryLogLoss's evaluate bit for
    // bit.
    return objective_detail::mean_of_negated(likelihoods);
}

}  // namespace ferrolinde::core
