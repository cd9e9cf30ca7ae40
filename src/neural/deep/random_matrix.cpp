/*
 * Fills a matrix from the deep models' linear congruential generator. The top 53 bits of each new
 * state become a uniform draw in [0, 1), which is then mapped into [−scale, scale).
 */
#include "neural/deep/random_matrix.hpp"

namespace ferrolinde::neural {

std::vector<std::vector<double>> random_uniform_matrix(std::uint64_t rows, std::uint64_t columns,
                                                       std::uint64_t state, double scale) {
    std::vector<std::vector<double>> matrix(rows, std::vector<double>(columns));
    for (auto& row : matrix) {
        for (double& value : row) {
            state = deep_lcg_next(state);
            value = (static_cast<double>(state >> 11) * 0x1p-53 * 2.0 - 1.0) * scale;
        }
    }
    return matrix;
}

}  // namespace ferrolinde::neural
