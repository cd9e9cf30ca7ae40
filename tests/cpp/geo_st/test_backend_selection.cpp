/*
 * Checks how a requested compute backend name resolves to a ComputeBackendSelection of requested
 * name, selected backend and available list. The detail::…_in forms take the available list as an
 * argument, so the table can cover builds with Metal or WebGPU; the public forms read the process
 * list from graph_st_available_backends. Names match without regard to case and are recorded in
 * lower case. No name means cpu, and "auto" takes the second listed backend or else cpu.
 * prediction_backend_for_workload moves small read-outs from an accelerator to the CPU.
 */
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geo_st/backend_selection.hpp"
#include "geo_st_test_helpers.hpp"

namespace ferrolinde::geo_st {
namespace {

using geo_st_test::error_text;
using List = std::vector<std::string>;

// Each list starts with "cpu", as the process list does, so available[1] is the first accelerator.
const List kCpu{"cpu"};
const List kMetal{"cpu", "metal"};
const List kWebGpu{"cpu", "webgpu"};

struct ResolveCase {
    std::optional<std::string> name;
    List available;
    ComputeBackendSelection expected;
};

class ResolveGraphBackend : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveGraphBackend, Selects) {
    const ResolveCase& c = GetParam();
    // The view points into the parameter's own string, which lives for the whole call.
    const std::optional<std::string_view> name = c.name ? std::optional<std::string_view>(*c.name) : std::nullopt;
    EXPECT_EQ(detail::resolve_graph_backend_in(name, graph_operations::kDcrnn, c.available), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResolveGraphBackend,
    ::testing::Values(ResolveCase{std::nullopt, kMetal, {"cpu", "cpu", kMetal}},
                      ResolveCase{"cpu", kMetal, {"cpu", "cpu", kMetal}},
                      ResolveCase{"CPU", kWebGpu, {"cpu", "cpu", kWebGpu}},
                      ResolveCase{"cPu", kCpu, {"cpu", "cpu", kCpu}},
                      ResolveCase{"auto", kMetal, {"auto", "metal", kMetal}},
                      ResolveCase{"AuTo", kWebGpu, {"auto", "webgpu", kWebGpu}},
                      ResolveCase{"auto", kCpu, {"auto", "cpu", kCpu}},
                      // Nothing serves the set: "auto" falls back to the CPU selection.
                      ResolveCase{"auto", List{}, {"cpu", "cpu", List{}}},
                      ResolveCase{"WebGPU", kWebGpu, {"webgpu", "webgpu", kWebGpu}},
                      ResolveCase{"metal", kMetal, {"metal", "metal", kMetal}}));

TEST(ResolveGraphBackend, RefusalsCarryTheAcceleratorMessage) {
    // "cuda" is a name the accelerator knows but this list lacks, so the message lists the
    // available backends, joined by ", ".
    EXPECT_EQ(error_text([] { detail::resolve_graph_backend_in("cuda", graph_operations::kDcrnn, kMetal); }),
              "invalid compute backend: requested compute backend cuda is not available in this build; available "
              "backends: cpu, metal");
    // No trimming: a blank before "cpu" makes a name the accelerator does not know.
    EXPECT_EQ(error_text([] { resolve_graph_backend(" cpu", graph_operations::kStaeformer); }),
              "invalid compute backend: unknown compute backend  cpu; expected auto, cpu, cuda, directml, rocm (or "
              "hip), metal, or webgpu");
    // The name is printed as given, so the trailing blank survives in the message.
    EXPECT_EQ(error_text([] { resolve_graph_backend("cpu ", graph_operations::kStaeformer); }),
              "invalid compute backend: unknown compute backend cpu ; expected auto, cpu, cuda, directml, rocm (or "
              "hip), metal, or webgpu");
    // Linux builds have no Metal.
    EXPECT_EQ(error_text([] { resolve_graph_backend("metal", graph_operations::kGraphWaveNet); }).rfind(
                  "invalid compute backend: requested compute backend metal is not available in this build", 0),
              0u);
}

TEST(ResolveGraphBackend, PublicFormUsesTheProcessList) {
    const List available = graph_st_available_backends();
    ASSERT_FALSE(available.empty());
    EXPECT_EQ(available.front(), "cpu");
    EXPECT_EQ(std::count(available.begin(), available.end(), "metal"), 0);
    EXPECT_EQ(resolve_graph_backend(std::nullopt, graph_operations::kPaperGraphTransformer),
              (ComputeBackendSelection{"cpu", "cpu", available}));
    const ComputeBackendSelection automatic = resolve_graph_backend("auto", graph_operations::kPropagationDelay);
    // When only cpu is available, "auto" selects cpu, matching the table case with no accelerator.
    EXPECT_EQ(automatic.selected, available.size() > 1 ? available[1] : "cpu");
}

TEST(DefaultComputeBackendSelection, IsTheReadingMachinesAutomaticChoice) {
    const List available = graph_st_available_backends();
    const ComputeBackendSelection selection = default_compute_backend_selection();
    EXPECT_EQ(selection.requested, "auto");
    EXPECT_EQ(selection.selected, available.size() > 1 ? available[1] : "cpu");
    EXPECT_EQ(selection.available, available);
}

TEST(PredictionBackendForWorkload, SmallReadOutsMoveToTheCpu) {
    const ComputeBackendSelection metal{"metal", "metal", kMetal};
    // 128 by 128 keeps the accelerator, while 127 by 129 falls back even though its second size
    // exceeds 128.
    EXPECT_EQ(detail::prediction_backend_for_workload_in(metal, 128, 128, kMetal), metal);
    EXPECT_EQ(detail::prediction_backend_for_workload_in(metal, 127, 129, kMetal),
              (ComputeBackendSelection{"cpu", "cpu", kMetal}));
    const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
    // The largest u64 sizes in both places still keep the accelerator.
    EXPECT_EQ(detail::prediction_backend_for_workload_in(metal, big, big, kMetal), metal);
    EXPECT_EQ(detail::prediction_backend_for_workload_in(metal, 0, 5, kMetal),
              (ComputeBackendSelection{"cpu", "cpu", kMetal}));
    // A CPU model keeps its selection as it is, even one recorded with other names.
    const ComputeBackendSelection cpu{"auto", "cpu", List{"x"}};
    EXPECT_EQ(prediction_backend_for_workload(cpu, 1, 1), cpu);
    // The public form does not recheck availability: a Metal selection is returned unchanged on a
    // build without Metal.
    EXPECT_EQ(prediction_backend_for_workload(metal, 200, 200), metal);
}

}  // namespace
}  // namespace ferrolinde::geo_st
