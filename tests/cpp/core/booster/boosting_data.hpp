#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/data/matrix.hpp"

namespace ferrolinde::core::testing {

// A small deterministic generator so synthetic data sets are the same on every machine.
class SplitMix {
public:
    explicit SplitMix(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // Approximately standard normal (sum of 12 uniforms).
    double normal() {
        double sum = -6.0;
        for (int k = 0; k < 12; ++k) sum += uniform();
        return sum;
    }

private:
    std::uint64_t state_;
};

struct PlantedData {
    FeatureMatrix x;
    std::vector<double> y;
};

// y = 3 sin(2 x0) + 2 [x1 > 0.5] - x2 + noise, features uniform in [0, 2).
inline PlantedData planted_regression(std::size_t rows, std::uint64_t seed, double noise = 0.1) {
    SplitMix rng(seed);
    std::vector<double> values(rows * 3);
    std::vector<double> y(rows);
    for (std::size_t row = 0; row < rows; ++row) {
        for (int feature = 0; feature < 3; ++feature) values[row * 3 + feature] = 2.0 * rng.uniform();
        const double* v = &values[row * 3];
        y[row] = 3.0 * std::sin(2.0 * v[0]) + (v[1] > 0.5 ? 2.0 : 0.0) - v[2] + noise * rng.normal();
    }
    return {FeatureMatrix(rows, 3, std::move(values)), std::move(y)};
}

}  // namespace ferrolinde::core::testing
