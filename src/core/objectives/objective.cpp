/*
 * Maps objective keys and the classifier and ranker enums to the concrete objectives, and holds
 * the input checks those objectives share. create_objective scans one constexpr table of (name,
 * factory) rows. objective_names exposes the keys in table order, and an unknown name is refused
 * with that same list. The enum helpers convert to and from fixed display names and build the
 * matching objective directly. Each check in objective_detail throws through throw_invalid_input
 * at the first bad value.
 */
#include "core/objectives/objective.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/objectives/objective_support.hpp"

namespace ferrolinde::core {

namespace {

using Factory = std::unique_ptr<Objective> (*)(std::uint64_t class_count);

// Each row pairs an exact-match key with a captureless lambda converted to a plain function
// pointer; only the multiclass factory reads class_count.
struct ObjectiveEntry {
    std::string_view name;
    Factory factory;
};

// The one table of objectives; adding an objective means adding a row here.
constexpr std::array<ObjectiveEntry, 4> objective_table{{
    {"binary_logloss", [](std::uint64_t) { return objective_detail::make_binary_logloss(); }},
    {"multiclass_logloss",
     [](std::uint64_t class_count) { return objective_detail::make_multiclass_logloss(class_count); }},
    {"pairwise_logit", [](std::uint64_t) { return objective_detail::make_pairwise_logit(); }},
    {"lambdarank", [](std::uint64_t) { return objective_detail::make_lambdarank(); }},
}};

// Copied element by element from the table so the span returned by objective_names has static
// storage and the same order as the table.
constexpr std::array<std::string_view, objective_table.size()> objective_keys{
    objective_table[0].name, objective_table[1].name, objective_table[2].name,
    objective_table[3].name};

std::string accepted_objective_list() {
    std::string list;
    for (std::size_t index = 0; index < objective_keys.size(); ++index) {
        // The separator comes before every key but the first, and ", or " before the last, giving
        // "'binary_logloss', 'multiclass_logloss', 'pairwise_logit', or 'lambdarank'".
        if (index > 0) list += index + 1 == objective_keys.size() ? ", or " : ", ";
        list += fmt::format("'{}'", objective_keys[index]);
    }
    return list;
}

}  // namespace

NewtonLeaf newton_leaf_value(double gradient_sum, double hessian_sum, double lambda) noexcept {
    const double denominator = hessian_sum + lambda;
    // A non-positive denominator yields value 0 but still reports the denominator. For example, H
    // = -1 and lambda = 0.5 give {0, -0.5}, while G = 4, H = 3 and lambda = 1 give {-1, 4}.
    if (denominator <= 0.0) return {0.0, denominator};
    return {-gradient_sum / denominator, denominator};
}

std::span<const std::string_view> objective_names() noexcept { return objective_keys; }

std::unique_ptr<Objective> create_objective(std::string_view name, std::uint64_t class_count) {
    for (const auto& entry : objective_table) {
        // Linear scan; the first row whose name equals `name` exactly builds the objective.
        if (entry.name == name) return entry.factory(class_count);
    }
    throw_invalid_input(
        fmt::format("unknown objective {}; expected one of {}", name, accepted_objective_list()));
}

std::string_view classification_objective_name(ClassificationObjective objective) {
    switch (objective) {
        case ClassificationObjective::BinaryLogLoss:
            return "BinaryLogLoss";
        case ClassificationObjective::MulticlassLogLoss:
            return "MulticlassLogLoss";
    }
    // Reached only by a value outside the enum's named members, which falls back to the binary
    // name.
    return "BinaryLogLoss";
}

std::optional<ClassificationObjective> parse_classification_objective(std::string_view name) {
    if (name == "BinaryLogLoss") return ClassificationObjective::BinaryLogLoss;
    if (name == "MulticlassLogLoss") return ClassificationObjective::MulticlassLogLoss;
    return std::nullopt;
}

std::string_view ranking_objective_name(RankingObjective objective) {
    switch (objective) {
        case RankingObjective::PairwiseLogit:
            return "PairwiseLogit";
        case RankingObjective::LambdaRank:
            return "LambdaRank";
    }
    return "PairwiseLogit";
}

std::optional<RankingObjective> parse_ranking_objective(std::string_view name) {
    if (name == "PairwiseLogit") return RankingObjective::PairwiseLogit;
    if (name == "LambdaRank") return RankingObjective::LambdaRank;
    return std::nullopt;
}

std::unique_ptr<Objective> build_classification_objective(ClassificationObjective objective,
                                                          std::uint64_t class_count) {
    // Every value other than BinaryLogLoss builds the multiclass objective.
    if (objective == ClassificationObjective::BinaryLogLoss) {
        return objective_detail::make_binary_logloss();
    }
    return objective_detail::make_multiclass_logloss(class_count);
}

std::unique_ptr<Objective> build_ranking_objective(RankingObjective objective) {
    // Every value other than LambdaRank builds pairwise logit.
    if (objective == RankingObjective::LambdaRank) return objective_detail::make_lambdarank();
    return objective_detail::make_pairwise_logit();
}

namespace objective_detail {

void check_finite_targets(std::span<const double> targets) {
    for (double target : targets) {
        if (!std::isfinite(target)) throw_invalid_input("objective targets must be finite");
    }
}

void check_binary_targets(std::span<const double> targets) {
    check_finite_targets(targets);
    for (double target : targets) {
        // Absolute tolerance 1e-12: 1e-13 counts as 0 and 0.9999999999999 as 1, while 0.5 is
        // refused.
        if (!(std::abs(target) <= 1e-12 || std::abs(target - 1.0) <= 1e-12)) {
            throw_invalid_input("binary_logloss targets must be 0 or 1");
        }
    }
}

void check_class_targets(std::span<const double> targets, std::uint64_t class_count) {
    check_finite_targets(targets);
    for (double target : targets) {
        // Checked before the saturating conversion, so 1.5 and -2.0 are refused here. With
        // class_count 3, 2.0 passes and 3.0 fails the range test; -0.0 passes, since it compares
        // equal to 0.0.
        const bool whole = target >= 0.0 && std::trunc(target) == target;
        if (!whole || saturating_u64(target) >= class_count) {
            throw_invalid_input(fmt::format(
                "multiclass_logloss targets must be integer class ids in [0, {})", class_count));
        }
    }
}

void check_raw_predictions(std::span<const double> raw, std::size_t target_count,
                           std::size_t output_dim) {
    std::size_t expected = 0;
    // The product is computed with an overflow check, so a wrapped target_count × output_dim can
    // never match raw.size() by accident. output_dim 0 is refused even when there are no targets.
    const bool overflow = __builtin_mul_overflow(target_count, output_dim, &expected);
    if (output_dim == 0 || overflow || raw.size() != expected) {
        throw_invalid_input(fmt::format(
            "raw prediction length {} does not match {} targets with output dimension {}",
            raw.size(), target_count, output_dim));
    }
    for (double value : raw) {
        if (!std::isfinite(value)) throw_invalid_input("objective raw predictions must be finite");
    }
}

void check_weights(OptionalWeights weights, std::size_t target_count) {
    // Absent weights skip every check; present weights must have one entry per target.
    if (!weights) return;
    if (weights->size() != target_count) {
        throw_invalid_input(fmt::format("objective weight length {} does not match {} targets",
                                        weights->size(), target_count));
    }
    for (double weight : *weights) {
        // NaN and infinities fail isfinite, and negatives are refused; a zero weight is accepted.
        if (!std::isfinite(weight) || weight < 0.0) {
            throw_invalid_input("objective weights must be finite and non-negative");
        }
    }
}

std::vector<double> negate_gradients(const std::vector<GradientPair>& pairs) {
    std::vector<double> out;
    out.reserve(pairs.size());
    for (const auto& pair : pairs) out.push_back(-pair.gradient);
    return out;
}

}  // namespace objective_detail

}  // namespace ferrolinde::core
