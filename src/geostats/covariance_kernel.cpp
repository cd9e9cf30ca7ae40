/*
 * Maps kernel spellings to the four correlation families, names each family, and evaluates its
 * correlation at a range-scaled distance. Each name parses back to its own kernel, because parsing
 * strips the underscores the names carry: "matern_3_2" becomes "matern32".
 */
#include "geostats/covariance_kernel.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "geostats/geostats_error.hpp"

namespace ferrolinde::geostats {

namespace {

constexpr double sqrt3 = 1.7320508075688772;
constexpr double sqrt5 = 2.23606797749979;

}  // namespace

CovarianceKernel parse_covariance_kernel(std::string_view text) {
    std::string normalised;
    normalised.reserve(text.size());
    for (char character : text) {
        if (character == '-' || character == '_') continue;
        // Only ASCII capitals change; every other byte, non-ASCII included, is kept, so
        // "Matern-3/2" becomes "matern3/2".
        normalised.push_back(character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a') : character);
    }
    if (normalised == "exp" || normalised == "exponential") return CovarianceKernel::Exponential;
    if (normalised == "rbf" || normalised == "gaussian" || normalised == "squaredexponential") {
        return CovarianceKernel::Gaussian;
    }
    if (normalised == "matern32" || normalised == "matern3/2" || normalised == "matern1.5") {
        return CovarianceKernel::Matern32;
    }
    if (normalised == "matern52" || normalised == "matern5/2" || normalised == "matern2.5") {
        return CovarianceKernel::Matern52;
    }
    throw_invalid_input(fmt::format("unknown covariance kernel {}", normalised));
}

std::string_view covariance_kernel_name(CovarianceKernel kernel) {
    switch (kernel) {
        case CovarianceKernel::Exponential:
            return "exponential";
        case CovarianceKernel::Gaussian:
            return "squared_exponential";
        case CovarianceKernel::Matern32:
            return "matern_3_2";
        case CovarianceKernel::Matern52:
            return "matern_5_2";
    }
    // Reached only for a value outside the four enumerators, such as one cast from a stored byte.
    return "exponential";
}

double correlation(CovarianceKernel kernel, double scaled_distance) {
    const double d = scaled_distance;
    switch (kernel) {
        case CovarianceKernel::Exponential:
            return std::exp(-d);
        case CovarianceKernel::Gaussian:
            // At d = 1 this matches the exponential kernel (e⁻¹ ≈ 0.368), but at d = 2 it falls to
            // e⁻⁴ ≈ 0.018 against e⁻² ≈ 0.135.
            return std::exp(-(d * d));
        case CovarianceKernel::Matern32: {
            const double s = sqrt3 * d;
            // At d = 1: s ≈ 1.732, giving e^−1.732 × 2.732 ≈ 0.483.
            return std::exp(-s) * (s + 1.0);
        }
        case CovarianceKernel::Matern52: {
            const double s = sqrt5 * d;
            // At d = 1: s ≈ 2.236 and s²/3 = 5/3, giving e^−2.236 × 4.903 ≈ 0.524.
            return std::exp(-s) * (s * s / 3.0 + (s + 1.0));
        }
    }
    return std::exp(-d);
}

}  // namespace ferrolinde::geostats
