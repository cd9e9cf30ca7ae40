/*
 * Builds Vose's alias table: the weights are validated and scaled to mean 1, then each under-full
 * column is filled from an over-full donor, which goes back on the stack that matches its
 * remainder, until one stack is empty.
 */
#include "neural/node2vec/alias_table.hpp"

#include <cmath>

#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

void AliasTable::rebuild(std::span<const float> weights) {
    const std::size_t count = weights.size();
    if (count == 0) throw_invalid_argument("alias sampler requires at least one weight");
    float total = 0.0f;
    for (const float weight : weights) {
        if (!std::isfinite(weight) || weight < 0.0f) {
            throw_invalid_argument("alias sampler weights must be finite and non-negative");
        }
        total += weight;
    }
    // Zero-sum weights fail here, so the scaling below never divides by zero.
    if (!(total > 0.0f)) throw_invalid_argument("alias sampler weights must have positive total mass");

    const auto outcomes = static_cast<float>(count);
    prob_.assign(count, 0.0f);
    alias_.resize(count);
    scaled_.resize(count);
    small_.clear();
    large_.clear();
    for (std::size_t index = 0; index < count; ++index) {
        alias_[index] = index;
        // Weights 1 and 3 over 2 outcomes scale to 0.5 and 1.5, so outcome 0 goes on small_ and
        // outcome 1 on large_.
        scaled_[index] = weights[index] * outcomes / total;
        (scaled_[index] < 1.0f ? small_ : large_).push_back(index);
    }
    while (!small_.empty() && !large_.empty()) {
        const std::uint64_t less = small_.back();
        small_.pop_back();
        const std::uint64_t more = large_.back();
        large_.pop_back();
        prob_[less] = scaled_[less];
        alias_[less] = more;
        // The donor gives up 1 - scaled[less]: in the example column 0 keeps prob 0.5 with alias
        // 1, and outcome 1 drops to 1.5 + 0.5 - 1 = 1, a full column of its own.
        scaled_[more] = scaled_[more] + scaled_[less] - 1.0f;
        (scaled_[more] < 1.0f ? small_ : large_).push_back(more);
    }
    // What remains on either stack is a full column of its own (rounding left it at about 1).
    for (const std::uint64_t index : small_) prob_[index] = 1.0f;
    for (const std::uint64_t index : large_) prob_[index] = 1.0f;
}

}  // namespace ferrolinde::neural
