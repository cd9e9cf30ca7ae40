#pragma once

#include <span>

#include "json/record.hpp"

// The one-variable standardiser of the neural forecasters: fitted once over every training target,
// then used as (x - mean) / scale and restored as s * scale + mean by its users.
namespace ferrolinde::neural {

struct StandardScaler {
    double mean = 0.0;
    double scale = 1.0;  // population deviation, floored at 1e-12 by `fit`

    // Refuses an empty list ("scaler requires at least one value") before a non-finite value
    // ("scaler values must be finite"), both NeuralError::InvalidArgument. Both sums run strictly
    // left to right from -0.0: the saved models store the result, and a refit must reproduce it bit
    // for bit. Sums that overflow give an infinite mean and scale without an error.
    static StandardScaler fit(std::span<const double> values);

    bool operator==(const StandardScaler&) const = default;
};

}  // namespace ferrolinde::neural

namespace ferrolinde::json {

// {"mean": number, "scale": number}, or [mean, scale]; null reads as NaN (the writer's form of a
// non-finite number), nothing else is checked while reading.
template <>
struct Codec<neural::StandardScaler> {
    using S = neural::StandardScaler;
    static constexpr auto record =
        json::record<S>("StandardScaler", field("mean", &S::mean), field("scale", &S::scale));
};

}  // namespace ferrolinde::json
