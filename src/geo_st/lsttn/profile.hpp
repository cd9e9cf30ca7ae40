#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ferrolinde::geo_st::lsttn {

// The five model profiles of the long-short graph transformer. The order is the profile's code,
// which the forward pass and the fit branch on.
enum class GraphTransformerProfile : std::uint8_t {
    HeterogeneousMoE = 0,
    EfficientHighOrder = 1,
    LongShortFusion = 2,
    GatedGraphTemporal = 3,
    SpatialShiftGraphonMoE = 4,
};

inline constexpr GraphTransformerProfile kAllProfiles[] = {
    GraphTransformerProfile::HeterogeneousMoE, GraphTransformerProfile::EfficientHighOrder,
    GraphTransformerProfile::LongShortFusion, GraphTransformerProfile::GatedGraphTemporal,
    GraphTransformerProfile::SpatialShiftGraphonMoE};

// The name records, reports and fingerprints carry ("heterogeneous_mo_e").
std::string_view profile_name(GraphTransformerProfile profile);

// The spelling the Python constructor accepts ("heterogeneous_moe"); it differs from the record
// name for the two mixture-of-experts profiles.
std::string_view profile_option_value(GraphTransformerProfile profile);

// Exact, case-sensitive matches; nothing is trimmed.
std::optional<GraphTransformerProfile> parse_profile_option(std::string_view text);

}  // namespace ferrolinde::geo_st::lsttn
