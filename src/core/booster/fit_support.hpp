#pragma once

// Pieces shared by the boosting fit loops (regressor, classifier, ranker). Internal to the booster.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "accelerator/backend.hpp"
#include "base/parallel.hpp"
#include "core/booster/config.hpp"
#include "core/core_error.hpp"
#include "core/data/matrix.hpp"
#include "core/graph/csr_graph.hpp"
#include "core/objectives/objective.hpp"

namespace ferrolinde::core::fit_detail {

// Rows per chunk of the element-wise loops; chunking never changes a result.
inline constexpr std::size_t row_grain = 8192;

// Floor of a pseudo-weight: a row whose hessian underflowed still gets a usable Newton step.
inline constexpr double hessian_floor = 1e-12;

// True when some value fails `ok`; chunks stop early once any chunk has found one.
template <class Predicate>
bool any_value_fails(std::span<const double> values, Predicate ok) {
    std::atomic<bool> found{false};
    base::parallel_for(values.size(), row_grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end && !found.load(std::memory_order_relaxed); ++row) {
            if (!ok(values[row])) {
                found.store(true, std::memory_order_relaxed);
                return;
            }
        }
    });
    return found.load();
}

// Linear leaves regress on the dense columns: every estimator refuses an index outside them.
inline void check_linear_leaf_features(std::span<const std::uint64_t> features, std::size_t dense_cols) {
    for (const auto feature : features) {
        if (feature >= dense_cols) throw_invalid_input("linear_leaf_features contains an out-of-range feature index");
    }
}

// The hyperparameter checks the classifier and ranker share, in their fixed order. `Config`
// is ClassifierConfig or RankerConfig.
template <class Config>
void check_newton_settings(const Config& config, std::size_t rows, std::size_t dense_cols) {
    const auto finite_non_negative = [](double value) { return std::isfinite(value) && value >= 0.0; };
    if (config.n_estimators == 0) throw_invalid_input("n_estimators must be positive");
    if (!std::isfinite(config.learning_rate) || !(config.learning_rate > 0.0)) {
        throw_invalid_input("learning_rate must be positive and finite");
    }
    if (config.min_samples_leaf == 0) throw_invalid_input("min_samples_leaf must be positive");
    if (!finite_non_negative(config.min_gain)) throw_invalid_input("min_gain must be finite and non-negative");
    if (!finite_non_negative(config.constant_lambda_l2)) {
        throw_invalid_input("constant_lambda_l2 must be finite and non-negative");
    }
    if (!finite_non_negative(config.linear_lambda_l2)) {
        throw_invalid_input("linear_lambda_l2 must be finite and non-negative");
    }
    if (!finite_non_negative(config.fuzzy_bandwidth)) {
        throw_invalid_input("fuzzy_bandwidth must be finite and non-negative");
    }
    check_linear_leaf_features(config.linear_leaf_features, dense_cols);
}

// A graph read back from a model file has not been validated; rebuilding it through the
// validating constructor once per fit turns a malformed CSR layout into its invalid-input
// message instead of an out-of-range read inside the tree loop.
inline void check_graph_structure(const CsrGraph& graph) {
    (void)CsrGraph::create(graph.node_count, graph.indptr, graph.indices, graph.weights);
}

// Graph leaf smoothing is only defined for constant leaves reached by hard routing.
template <class Config>
void check_smoothing_settings(const Config& config, std::size_t rows) {
    if (!config.graph_leaf_smoothing) return;
    config.graph_leaf_smoothing->check_rows(rows);
    if (config.leaf_predictor != LeafPredictorKind::Constant) {
        throw_invalid_input("graph_leaf_smoothing requires constant leaves");
    }
    if (config.fuzzy) throw_invalid_input("graph_leaf_smoothing requires hard routing");
    check_graph_structure(config.graph_leaf_smoothing->graph);
}

// The growth settings of a Newton fit: squared-error trees on pseudo-targets with the
// configured splitters unresolved (the builder searches Auto like Axis), no monotone or
// interaction constraints and no split regularization.
template <class Config>
BoosterConfig newton_growth_settings(const Config& config) {
    BoosterConfig growth;
    growth.n_estimators = config.n_estimators;
    growth.learning_rate = config.learning_rate;
    growth.max_depth = config.max_depth;
    growth.min_samples_leaf = config.min_samples_leaf;
    growth.min_gain = config.min_gain;
    growth.splitters = config.splitters;
    growth.leaf_predictor = config.leaf_predictor;
    growth.linear_leaf_features = config.linear_leaf_features;
    growth.linear_lambda_l2 = config.linear_lambda_l2;
    growth.constant_lambda_l2 = config.constant_lambda_l2;
    growth.fuzzy = config.fuzzy;
    growth.fuzzy_bandwidth = config.fuzzy_bandwidth;
    growth.fuzzy_kernel = config.fuzzy_kernel;
    growth.loss = LossConfig::L2{};
    growth.monotonic_constraints.clear();
    growth.interaction_constraints.clear();
    growth.graph_split_regularization.reset();
    growth.graph_leaf_smoothing.reset();
    return growth;
}

// Newton pseudo-targets and pseudo-weights of output `output` of `dim` outputs:
// v = max(h, 1e-12) (NaN gives the floor), t = -g / v. The L2 leaf over the rows then equals
// -sum g / (sum v + lambda), the Newton step of the objective.
inline void newton_pseudo_targets(std::span<const GradientPair> gradients, std::size_t output,
                                  std::size_t dim, std::span<double> targets, std::span<double> weights) {
    base::parallel_for(targets.size(), row_grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            const GradientPair& pair = gradients[row * dim + output];
            const double weight = pair.hessian > hessian_floor ? pair.hessian : hessian_floor;
            weights[row] = weight;
            targets[row] = -pair.gradient / weight;
        }
    });
}

// A stored selection or, for a configuration assembled without one, the CPU.
inline accelerator::BackendSelection selection_or_cpu(const std::optional<accelerator::BackendSelection>& selection) {
    if (selection) return *selection;
    return accelerator::BackendSelection{"cpu", "cpu", {"cpu"}};
}

// Runs an accelerator call and turns its error into CoreError::InvalidInput with the same text.
template <class Call>
decltype(auto) with_accelerator_errors(Call&& call) {
    try {
        return std::forward<Call>(call)();
    } catch (const accelerator::AcceleratorError& error) {
        throw_invalid_input(error.message());
    }
}

// rows x columns without overflow; a product that overflows counts as large.
inline bool product_at_least(std::uint64_t a, std::uint64_t b, std::uint64_t minimum) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) return true;
    return product >= minimum;
}

inline constexpr std::uint64_t accelerated_minimum = 16384;

// Room reserved up front for per-iteration lists. Capped so that an absurd n_estimators cannot
// make reserve() throw before the first tree; the lists still grow as needed.
inline std::size_t reserve_count(std::uint64_t iterations, std::uint64_t per_iteration = 1) {
    constexpr std::uint64_t cap = 1u << 16;
    return static_cast<std::size_t>(std::min(iterations, cap) * per_iteration);
}


}  // namespace ferrolinde::core::fit_detail
