#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "geo_st/graph_temporal_frame.hpp"
#include "geo_st/propagation_delay.hpp"

// The report records the graph forecasters return to Python as compact JSON (keys in declaration
// order, non-finite numbers as null). Reports are written only, never read back. The backtest
// report's writer is `backtest_diagnostics_json` (geo_st/records_json.hpp).
namespace ferrolinde::geo_st {

// {"graph_signal_coefficient": …, "delay_counts": [[delay, count], …]}.
std::string edge_delay_sensitivity_json(const EdgeDelaySensitivity& sensitivity);

// The reports of the long-short graph transformer; its forecaster fills them.

struct GraphTransformerArchitectureReport {
    std::string profile;                  // the profile's name as its configuration writes it
    std::vector<std::string> components;  // the architecture components the profile uses
    std::uint64_t graphon_expert_count = 0;
    bool direct_multi_horizon = true;
    bool trainable_forecast_head = false;
};

enum class ParameterOwnership { Shared, Local };

struct GraphTransformerParameterInventoryRow {
    std::string name;                  // a shared segment's name, or "local_{n}"
    std::vector<std::uint64_t> shape;  // one element: the number of values
    std::uint64_t byte_size = 0;       // 8 bytes per value
    ParameterOwnership ownership = ParameterOwnership::Shared;
    ParameterOwnership optimizer_ownership = ParameterOwnership::Shared;
    std::string hash;  // 16 lower-case hexadecimal digits
    bool node_count_dependent = false;
};

struct GraphTransformerMemoryTelemetry {
    std::uint64_t frame_storage_bytes = 0;
    std::uint64_t parameter_bytes = 0;
    std::uint64_t optimizer_moment_bytes = 0;
    std::uint64_t activation_tape_bytes = 0;
    std::uint64_t frozen_patch_cache_bytes = 0;
    std::uint64_t graph_diffusion_workspace_bytes = 0;
    std::uint64_t prediction_buffer_bytes = 0;
    std::uint64_t total_accounted_bytes = 0;
};

struct GraphTransformerEdgeDiagnostic {
    std::uint64_t source = 0;
    std::uint64_t target = 0;
    double structural_prior = 0.0;
    double forward_diffusion = 0.0;
    double backward_diffusion = 0.0;
    double learned_adaptive_contribution = 0.0;
    double normalized_attention = 0.0;
    std::vector<double> horizon_sensitivity;  // by forecast step
};

struct GraphTransformerConformalRadii {
    Rows lower;   // [step][node]
    Rows median;  // [step][node]
    Rows upper;   // [step][node]
    std::vector<double> radius_by_horizon;
    std::vector<double> calibration_coverage_by_horizon;
    std::vector<std::uint64_t> calibration_count_by_horizon;
};

std::string architecture_report_json(const GraphTransformerArchitectureReport& report);
// A top-level array of row objects ("[]" for none).
std::string parameter_inventory_json(std::span<const GraphTransformerParameterInventoryRow> rows);
std::string memory_telemetry_json(const GraphTransformerMemoryTelemetry& telemetry);
// A top-level array of row objects ("[]" for none).
std::string edge_diagnostics_json(std::span<const GraphTransformerEdgeDiagnostic> rows);
std::string conformal_radii_json(const GraphTransformerConformalRadii& radii);

}  // namespace ferrolinde::geo_st
