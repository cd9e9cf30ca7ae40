/*
 * Guards a boosting fit against unusable results: the weight total is checked once before the
 * rounds, then each round's tree leaves, raw predictions and training metric are scanned for
 * values that are not finite. Every failure throws CoreError::InvalidInput, and the per-round
 * checks put the round number in the message.
 */
#include "core/booster/fit_checks.hpp"

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/parallel.hpp"
#include "core/core_error.hpp"

namespace ferrolinde::core::fit_detail {

namespace {

// 65536 entries per chunk of the parallel raw-prediction scan.
constexpr std::size_t check_grain = 1 << 16;

// Called only on nodes that are not branches, so anything other than a constant leaf is read as a
// linear leaf, whose intercept and every coefficient must be finite.
bool leaf_is_finite(const Node& node) {
    if (const auto* leaf = node.get_if<Node::Leaf>()) return std::isfinite(leaf->value);
    const auto& model = node.get_if<Node::LinearLeaf>()->model;
    if (!std::isfinite(model.intercept)) return false;
    for (const double coefficient : model.coefficients) {
        if (!std::isfinite(coefficient)) return false;
    }
    return true;
}

}  // namespace

void check_weight_total(std::span<const double> weights, std::string_view name, std::string_view zero_message) {
    // The weights are finite and non-negative here, so the sum in index order is zero exactly
    // when every weight is, and infinite exactly when the weights cannot be added up.
    double total = 0.0;
    for (const double weight : weights) total += weight;
    if (total == 0.0) throw_invalid_input(std::string(zero_message));
    if (!std::isfinite(total)) throw_invalid_input(fmt::format("the sum of the {} overflows", name));
}

void check_initial_values(std::span<const double> values) {
    for (const double value : values) {
        if (!std::isfinite(value)) throw_invalid_input("the initial prediction overflowed");
    }
}

void check_tree_leaves(const Tree& tree, std::uint64_t round) {
    // An explicit stack replaces recursion, so a deep tree does not deepen the call stack; the
    // first leaf that is not finite throws.
    std::vector<const Node*> pending{&tree.root};
    while (!pending.empty()) {
        const Node* node = pending.back();
        pending.pop_back();
        if (const auto* branch = node->get_if<Node::Branch>()) {
            pending.push_back(branch->left.get());
            pending.push_back(branch->right.get());
        } else if (!leaf_is_finite(*node)) {
            throw_invalid_input(fmt::format("leaf values overflowed in boosting round {}", round));
        }
    }
}

void check_raw_predictions(std::span<const double> raw, std::uint64_t round) {
    // A chunk stops at its own first non-finite entry, and the flag is read only after
    // parallel_for returns.
    std::atomic<bool> overflowed{false};
    base::parallel_for(raw.size(), check_grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t index = begin; index < end; ++index) {
            if (!std::isfinite(raw[index])) {
                overflowed.store(true, std::memory_order_relaxed);
                return;
            }
        }
    });
    if (overflowed.load()) throw_invalid_input(fmt::format("raw predictions overflowed in boosting round {}", round));
}

void check_training_metric(std::string_view name, double value, std::uint64_t round) {
    if (!std::isfinite(value)) {
        throw_invalid_input(fmt::format("training metric {} overflowed in boosting round {}", name, round));
    }
}

}  // namespace ferrolinde::core::fit_detail
