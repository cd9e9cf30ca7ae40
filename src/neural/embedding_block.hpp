#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ferrolinde::neural {

// A named row-major block of embedding values, `dim` values per row.
struct EmbeddingBlock {
    std::string name;
    std::vector<float> values;
    std::uint64_t dim = 1;
};

// The block of whole rows of `dim` values. Fails with a NeuralError: InvalidArgument "embedding
// dimension must be greater than zero" for dim 0; InvalidRowCount (the largest multiple of dim not
// above the value count, then the value count) when the values do not fill whole rows.
EmbeddingBlock embedding_block_from_values(const std::string& name, std::uint64_t dim, std::vector<float> values);

}  // namespace ferrolinde::neural
