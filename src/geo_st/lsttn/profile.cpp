/*
 * Maps each profile to its record name and to its constructor spelling, and parses the constructor
 * spelling back by trying each profile in kAllProfiles in turn.
 */
#include "geo_st/lsttn/profile.hpp"

namespace ferrolinde::geo_st::lsttn {

std::string_view profile_name(GraphTransformerProfile profile) {
    switch (profile) {
        case GraphTransformerProfile::HeterogeneousMoE:
            return "heterogeneous_mo_e";
        case GraphTransformerProfile::EfficientHighOrder:
            return "efficient_high_order";
        case GraphTransformerProfile::LongShortFusion:
            return "long_short_fusion";
        case GraphTransformerProfile::GatedGraphTemporal:
            return "gated_graph_temporal";
        case GraphTransformerProfile::SpatialShiftGraphonMoE:
            return "spatial_shift_graphon_mo_e";
    }
    // Reached only for a value outside the enumerators, which falls back to the first profile's
    // name.
    return "heterogeneous_mo_e";
}

std::string_view profile_option_value(GraphTransformerProfile profile) {
    switch (profile) {
        case GraphTransformerProfile::HeterogeneousMoE:
            return "heterogeneous_moe";
        case GraphTransformerProfile::SpatialShiftGraphonMoE:
            return "spatial_shift_graphon_moe";
        default:
            return profile_name(profile);
    }
}

std::optional<GraphTransformerProfile> parse_profile_option(std::string_view text) {
    for (const GraphTransformerProfile profile : kAllProfiles) {
        // Record names such as "heterogeneous_mo_e" do not parse here; only option spellings
        // match.
        if (profile_option_value(profile) == text) return profile;
    }
    return std::nullopt;
}

}  // namespace ferrolinde::geo_st::lsttn
