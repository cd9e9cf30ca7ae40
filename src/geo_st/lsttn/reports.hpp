#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ferrolinde::geo_st::lsttn {

// Which modelling techniques the configured profile uses.
struct GraphTransformerArchitectureReport {
    std::string profile;                  // the profile's record name
    std::vector<std::string> components;  // the profile's component keys, plus at most one backend key
    std::uint64_t graphon_expert_count = 0;
    bool direct_multi_horizon = true;
    bool trainable_forecast_head = false;  // the model holds a trained state

    bool operator==(const GraphTransformerArchitectureReport&) const = default;
};

// Bytes the fitted model holds or needed during its fit; every stored number counts 8 bytes.
// `activation_tape_bytes` is the fit's estimate batch_size × lookback × nodes × hidden × 16, not a
// measurement of the tapes actually recorded. Sums and products saturate at 2^64 - 1.
struct GraphTransformerMemoryTelemetry {
    std::uint64_t frame_storage_bytes = 0;
    std::uint64_t parameter_bytes = 0;
    std::uint64_t optimizer_moment_bytes = 0;
    std::uint64_t activation_tape_bytes = 0;
    std::uint64_t frozen_patch_cache_bytes = 0;
    std::uint64_t graph_diffusion_workspace_bytes = 0;
    std::uint64_t prediction_buffer_bytes = 0;
    std::uint64_t total_accounted_bytes = 0;

    bool operator==(const GraphTransformerMemoryTelemetry&) const = default;
};

}  // namespace ferrolinde::geo_st::lsttn
