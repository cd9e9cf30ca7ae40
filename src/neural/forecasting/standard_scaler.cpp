/*
 * Fits a mean and a population standard deviation in two passes over the values: the first sums
 * for the mean, and the second sums squared deviations from that mean.
 */
#include "neural/forecasting/standard_scaler.hpp"

#include <cmath>

#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

StandardScaler StandardScaler::fit(std::span<const double> values) {
    if (values.empty()) throw_invalid_argument("scaler requires at least one value");
    double sum = -0.0;
    for (const double value : values) {
        if (!std::isfinite(value)) throw_invalid_argument("scaler values must be finite");
        sum += value;
    }
    const double count = static_cast<double>(values.size());
    const double mean = sum / count;
    double squares = -0.0;
    for (const double value : values) {
        const double deviation = value - mean;
        squares += deviation * deviation;
    }
    // Dividing by count rather than count - 1 gives the population deviation; for example, values
    // 1 and 3 give mean 2 and scale 1.
    const double deviation = std::sqrt(squares / count);
    // A NaN deviation (overflowed sums) fails the comparison and takes the floor as well.
    return StandardScaler{mean, deviation > 1e-12 ? deviation : 1e-12};
}

}  // namespace ferrolinde::neural
