/*
 * Wraps a flat value vector into a named block after checking that it splits into whole rows of
 * dim values.
 */
#include "neural/embedding_block.hpp"

#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

EmbeddingBlock embedding_block_from_values(const std::string& name, std::uint64_t dim, std::vector<float> values) {
    if (dim == 0) throw_invalid_argument("embedding dimension must be greater than zero");
    const std::uint64_t count = values.size();
    // For example, ten values at dim 4 report 8 and 10.
    if (count % dim != 0) throw NeuralError::invalid_row_count(count - count % dim, count);
    return EmbeddingBlock{name, std::move(values), dim};
}

}  // namespace ferrolinde::neural
