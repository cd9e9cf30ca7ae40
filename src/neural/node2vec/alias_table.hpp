#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ferrolinde::neural {

// Vose's alias sampler over n weighted outcomes. A draw takes a column (uniform over the n
// columns) and a unit value u: the column itself when prob[column] > u, else alias[column], so
// outcome i is drawn with probability w_i / sum(w) up to single-precision rounding.
class AliasTable {
public:
    AliasTable() = default;

    // Builds the table over `weights`. Fails with a NeuralError (InvalidArgument): "alias sampler
    // requires at least one weight", "alias sampler weights must be finite and non-negative" (-0
    // accepted), "alias sampler weights must have positive total mass" (single-precision sum).
    explicit AliasTable(std::span<const float> weights) { rebuild(weights); }

    // The same, reusing this table's storage (a walk rebuilds one table at every step).
    void rebuild(std::span<const float> weights);

    std::size_t size() const noexcept { return prob_.size(); }
    std::uint64_t sample(std::uint64_t column, float unit) const noexcept {
        return prob_[column] > unit ? column : alias_[column];
    }
    std::span<const float> prob() const noexcept { return prob_; }
    std::span<const std::uint64_t> alias() const noexcept { return alias_; }

private:
    std::vector<float> prob_;
    std::vector<std::uint64_t> alias_;
    std::vector<float> scaled_;
    std::vector<std::uint64_t> small_;
    std::vector<std::uint64_t> large_;
};

}  // namespace ferrolinde::neural
