/*
 * Pins the exact compact JSON written for each graph transformer report. Keys appear in field
 * order without spaces, ownership enums are written as lowercase words, and empty vectors become
 * []. The edge diagnostic case covers the number forms: NaN becomes null, whole doubles keep a
 * trailing .0, and very large or small magnitudes use exponent notation.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geo_st/graph_reports.hpp"

namespace ferrolinde::geo_st {
namespace {

TEST(GraphTransformerReports, CompactWritersInFieldOrder) {
    // The aggregate initialiser order is profile, components, expert count, then the two flags,
    // which is also the key order expected below.
    const GraphTransformerArchitectureReport architecture{"heterogeneous_mo_e", {"patch_encoder", "graph_diffusion"}, 0,
                                                          true, false};
    EXPECT_EQ(architecture_report_json(architecture),
              R"({"profile":"heterogeneous_mo_e","components":["patch_encoder","graph_diffusion"],)"
              R"("graphon_expert_count":0,"direct_multi_horizon":true,"trainable_forecast_head":false})");

    // The hash string is written exactly as given, and ownership appears twice: once for the
    // parameter and once for its optimizer state.
    const GraphTransformerParameterInventoryRow shared{"attention", {12}, 96, ParameterOwnership::Shared,
                                                       ParameterOwnership::Shared, "00ff00ff00ff00ff", false};
    const GraphTransformerParameterInventoryRow local{"local_0", {3}, 24, ParameterOwnership::Local,
                                                      ParameterOwnership::Local, "0123456789abcdef", true};
    EXPECT_EQ(parameter_inventory_json(std::vector{shared, local}),
              R"([{"name":"attention","shape":[12],"byte_size":96,"ownership":"shared","optimizer_ownership":"shared",)"
              R"("hash":"00ff00ff00ff00ff","node_count_dependent":false},{"name":"local_0","shape":[3],"byte_size":24,)"
              R"("ownership":"local","optimizer_ownership":"local","hash":"0123456789abcdef","node_count_dependent":true}])");
    EXPECT_EQ(parameter_inventory_json({}), "[]");
    EXPECT_EQ(edge_diagnostics_json({}), "[]");

    // The total is printed as given: 28 is passed in, and it happens to equal 1 + 2 + … + 7.
    EXPECT_EQ(memory_telemetry_json(GraphTransformerMemoryTelemetry{1, 2, 3, 4, 5, 6, 7, 28}),
              R"({"frame_storage_bytes":1,"parameter_bytes":2,"optimizer_moment_bytes":3,"activation_tape_bytes":4,)"
              R"("frozen_patch_cache_bytes":5,"graph_diffusion_workspace_bytes":6,"prediction_buffer_bytes":7,)"
              R"("total_accounted_bytes":28})");

    // −1.5e16 prints as -1.5e+16 and 1e-7 stays 1e-7, while 0.125 and 1.0 keep plain decimal form.
    const GraphTransformerEdgeDiagnostic edge{2, 0, 0.5, 0.25, std::nan(""), -1.5e16, 1.0, {0.125, 1e-7}};
    EXPECT_EQ(edge_diagnostics_json(std::vector{edge}),
              R"([{"source":2,"target":0,"structural_prior":0.5,"forward_diffusion":0.25,"backward_diffusion":null,)"
              R"("learned_adaptive_contribution":-1.5e+16,"normalized_attention":1.0,"horizon_sensitivity":[0.125,1e-7]}])");

    // Lower, median and upper are written as nested arrays of rows. Calibration counts print as
    // integers and the other per-horizon values as doubles.
    const GraphTransformerConformalRadii radii{{{1.0, 2.0}}, {{1.5, 2.5}}, {{2.0, 3.0}}, {0.5}, {0.9}, {10}};
    EXPECT_EQ(conformal_radii_json(radii),
              R"({"lower":[[1.0,2.0]],"median":[[1.5,2.5]],"upper":[[2.0,3.0]],"radius_by_horizon":[0.5],)"
              R"("calibration_coverage_by_horizon":[0.9],"calibration_count_by_horizon":[10]})");
}

}  // namespace
}  // namespace ferrolinde::geo_st
