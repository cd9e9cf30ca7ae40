#pragma once

// The JSON form of a variogram bin: one compact object with the five keys in field order
// ({"lag_start":0.0,"lag_end":1.0,"lag_center":0.5,"semivariance":2.0,"pair_count":3}); a list of
// bins is an array of them.

#include "geostats/variogram.hpp"
#include "json/record.hpp"

namespace ferrolinde::json {

template <>
struct Codec<geostats::VariogramBin> {
    using B = geostats::VariogramBin;
    static constexpr auto record =
        json::record<B>("VariogramBin", field("lag_start", &B::lag_start), field("lag_end", &B::lag_end),
                        field("lag_center", &B::lag_center), field("semivariance", &B::semivariance),
                        field("pair_count", &B::pair_count));
};

}  // namespace ferrolinde::json
