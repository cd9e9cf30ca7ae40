#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrolinde::core {

// Task kind codes reported by `Objective::kind`.
inline constexpr std::uint8_t objective_kind_binary = 1;
inline constexpr std::uint8_t objective_kind_multiclass = 2;
inline constexpr std::uint8_t objective_kind_ranking = 3;

// Link codes reported by `Objective::link`: how raw predictions become outputs.
inline constexpr std::uint8_t link_identity = 0;
inline constexpr std::uint8_t link_sigmoid = 1;
inline constexpr std::uint8_t link_softmax = 2;

// First and second derivative of the loss at one raw prediction.
struct GradientPair {
    double gradient = 0.0;
    double hessian = 0.0;
    friend bool operator==(const GradientPair&, const GradientPair&) = default;
};

// (metric name, value) reported by `Objective::evaluate`.
struct ObjectiveMetric {
    std::string name;
    double value = 0.0;
};

// (leaf value, hessian sum + lambda) of a Newton leaf.
struct NewtonLeaf {
    double value = 0.0;
    double denominator = 0.0;
};

using OptionalWeights = std::optional<std::span<const double>>;
using OptionalGroups = std::optional<std::span<const std::uint64_t>>;

// The training objective of the boosted classifier and ranker. Raw predictions are row-major,
// output_dim values per row. Every fallible operation throws CoreError::InvalidInput with its
// fixed text; the fits pass it on unchanged. Implementations are stateless apart from their
// construction arguments, so one object may serve several threads.
class Objective {
public:
    virtual ~Objective() = default;

    virtual std::string_view name() const = 0;
    virtual std::uint8_t kind() const = 0;
    virtual std::size_t output_dim() const = 0;
    virtual std::uint8_t link() const = 0;
    virtual std::vector<double> initial_raw_predictions(std::span<const double> targets,
                                                        OptionalWeights weights) const = 0;
    virtual std::vector<GradientPair> gradients(std::span<const double> targets,
                                                std::span<const double> raw, OptionalWeights weights,
                                                OptionalGroups groups) const = 0;
    virtual NewtonLeaf leaf_value(double gradient_sum, double hessian_sum, double lambda) const = 0;
    virtual std::vector<double> transform(std::span<const double> raw) const = 0;
    virtual ObjectiveMetric evaluate(std::span<const double> targets, std::span<const double> raw,
                                     OptionalGroups groups) const = 0;
    virtual std::vector<double> negative_gradients(std::span<const double> targets,
                                                   std::span<const double> raw,
                                                   OptionalWeights weights,
                                                   OptionalGroups groups) const = 0;

    // The fits' per-round entry points. A fit has already refused targets this objective would
    // refuse (its own checks are at least as strict), so implementations may skip re-checking
    // the targets every round; raw predictions and weights are still checked. The defaults run
    // the checked versions.
    virtual std::vector<GradientPair> gradients_of_checked_targets(std::span<const double> targets,
                                                                   std::span<const double> raw,
                                                                   OptionalWeights weights,
                                                                   OptionalGroups groups) const {
        return gradients(targets, raw, weights, groups);
    }
    virtual ObjectiveMetric evaluate_checked_targets(std::span<const double> targets,
                                                     std::span<const double> raw,
                                                     OptionalGroups groups) const {
        return evaluate(targets, raw, groups);
    }
};

// The Newton step every objective shares: d = H + lambda; 0 when d <= 0, else -G / d (a NaN d
// gives NaN because the comparison fails).
NewtonLeaf newton_leaf_value(double gradient_sum, double hessian_sum, double lambda) noexcept;

// The accepted objective keys, in table order: "binary_logloss", "multiclass_logloss",
// "pairwise_logit", "lambdarank".
std::span<const std::string_view> objective_names() noexcept;

// Builds the objective registered under `name` (exact match). `class_count` is used only by
// "multiclass_logloss" (at least 2). An unknown name is refused with the list of accepted keys.
std::unique_ptr<Objective> create_objective(std::string_view name, std::uint64_t class_count = 2);

// The classifier's choice of objective, as stored in models and configurations.
enum class ClassificationObjective : std::uint8_t { BinaryLogLoss, MulticlassLogLoss };
std::string_view classification_objective_name(ClassificationObjective objective);
std::optional<ClassificationObjective> parse_classification_objective(std::string_view name);

// The ranker's choice of objective, as stored in models and configurations.
enum class RankingObjective : std::uint8_t { PairwiseLogit, LambdaRank };
std::string_view ranking_objective_name(RankingObjective objective);
std::optional<RankingObjective> parse_ranking_objective(std::string_view name);

// BinaryLogLoss, or MulticlassLogLoss over `class_count` classes ("multiclass_logloss requires
// at least two classes" below 2).
std::unique_ptr<Objective> build_classification_objective(ClassificationObjective objective,
                                                          std::uint64_t class_count);
std::unique_ptr<Objective> build_ranking_objective(RankingObjective objective);

// The binary log loss's training metric of `raw` and the gradient pairs at `raw` (weights empty:
// every weight 1), from one sigmoid per row: what evaluate_checked_targets and
// gradients_of_checked_targets give, bit for bit, for a fit that needs both of every round.
double binary_logloss_with_gradients(std::span<const double> targets, std::span<const double> raw,
                                     std::span<const double> weights, std::vector<GradientPair>& gradients);

}  // namespace ferrolinde::core
