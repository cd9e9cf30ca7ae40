#include "neural/graphsage/link_objective.hpp"

#include <algorithm>
#include <cmath>

#include "base/interrupt.hpp"
#include "neural/graphsage/splitmix.hpp"

namespace ferrolinde::neural {

namespace {

constexpr float kProbabilityFloor = 0x1p-23F;
constexpr float kProbabilityCeiling = 0.9999999F;
constexpr int kRejectionsBeforeScan = 32;

bool is_target(std::span<const std::uint64_t> sorted_targets, std::uint64_t node) {
    return std::binary_search(sorted_targets.begin(), sorted_targets.end(), node);
}

// The smallest node id that is not among the sorted targets.
std::uint64_t first_non_target(std::span<const std::uint64_t> sorted_targets) {
    std::uint64_t candidate = 0;
    for (const std::uint64_t target : sorted_targets) {
        if (target != candidate) break;
        ++candidate;
    }
    return candidate;
}

std::uint64_t draw_negative(std::uint64_t node_count, std::span<const std::uint64_t> sorted_targets,
                            std::uint64_t& generator_state) {
    for (int rejections = 0; rejections < kRejectionsBeforeScan; ++rejections) {
        const std::uint64_t candidate = negative_candidate(splitmix64_next(generator_state), node_count);
        if (sorted_targets.empty() || !is_target(sorted_targets, candidate)) return candidate;
    }
    return first_non_target(sorted_targets);
}

void add_pair_gradient(FloatRowList& gradient, const FloatRowList& embeddings, std::uint64_t first,
                       std::uint64_t second, float factor) {
    std::vector<float>& first_gradient = gradient[first];
    std::vector<float>& second_gradient = gradient[second];
    const std::vector<float>& first_row = embeddings[first];
    const std::vector<float>& second_row = embeddings[second];
    // Interleaved per value, so that a self pair (first == second) adds both terms in that order.
    for (std::size_t value = 0; value < first_gradient.size(); ++value) {
        first_gradient[value] = first_gradient[value] + second_row[value] * factor;
        second_gradient[value] = second_gradient[value] + first_row[value] * factor;
    }
}

}  // namespace

std::uint64_t negative_candidate(std::uint64_t draw, std::uint64_t node_count) noexcept {
    // The remainder of the whole 64-bit draw. Rounding the draw to a double first would drop its
    // low bits: almost every draw is then a multiple of 2^11 or more, whose remainders modulo an
    // even node count fall on a few residues only (modulo 100, the multiples of 4).
    return draw % node_count;
}

LinkObjective link_objective(std::uint64_t node_count, std::uint64_t edge_count, std::uint64_t negative_samples) {
    LinkObjective objective;
    objective.node_count = node_count;
    objective.negatives_per_edge = node_count < 2 ? 0 : negative_samples;
    // Formed in wrapping 64-bit arithmetic, rounded once to single precision and inverted there.
    const std::uint64_t pairs = edge_count * (objective.negatives_per_edge + 1);
    objective.scale = 1.0F / static_cast<float>(pairs);
    return objective;
}

float stable_sigmoid(float score) noexcept {
    if (score >= 0.0F) return 1.0F / (1.0F + std::exp(-score));
    const float grown = std::exp(score);
    return grown / (1.0F + grown);
}

float embedding_dot(const std::vector<float>& a, const std::vector<float>& b) noexcept {
    const std::size_t count = std::min(a.size(), b.size());
    float sum = 0.0F;
    for (std::size_t value = 0; value < count; ++value) sum = sum + a[value] * b[value];
    return sum;
}

float accumulate_link_objective(const LinkObjective& objective, const FloatRowList& embeddings,
                                std::span<const GraphSageEdge> edges, const NeighbourLists& targets,
                                std::uint64_t& generator_state, FloatRowList& gradient) {
    float loss = 0.0F;
    // Counted in pairs, negatives included: the count of negatives per edge has no bound, so an
    // edge alone can be arbitrarily long work.
    std::uint64_t pairs = 0;
    const auto visit_pair = [&pairs] {
        if (pairs++ % kInterruptRows == 0) base::check_interrupt();
    };
    for (const auto& [source, target] : edges) {
        visit_pair();
        const float positive = stable_sigmoid(embedding_dot(embeddings[source], embeddings[target]));
        // fmin and fmax return the number when the other operand is NaN, so a NaN score is clamped too.
        loss = loss - std::log(std::fmin(kProbabilityCeiling, std::fmax(positive, kProbabilityFloor)));
        add_pair_gradient(gradient, embeddings, source, target, (positive - 1.0F) * objective.scale);

        const auto source_targets = targets.of(source);
        if (objective.negatives_per_edge == 0 || source_targets.size() >= objective.node_count) continue;
        for (std::uint64_t draw = 0; draw < objective.negatives_per_edge; ++draw) {
            visit_pair();
            const std::uint64_t negative = draw_negative(objective.node_count, source_targets, generator_state);
            const float probability = stable_sigmoid(embedding_dot(embeddings[source], embeddings[negative]));
            loss = loss - std::log(std::fmax(1.0F - probability, kProbabilityFloor));
            add_pair_gradient(gradient, embeddings, source, negative, probability * objective.scale);
        }
    }
    return loss;
}

}  // namespace ferrolinde::neural
