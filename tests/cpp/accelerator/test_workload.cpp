/*
 * Checks two pieces of the accelerator front end: the gate that decides whether an operation of a
 * given size runs on the selected backend or falls back to the CPU, and the vector-add dispatch
 * report with its checksum. Each gate case is fed through workload_decision and compared field by
 * field with a full expected record. The report tests cover the closed-form checksum, its drift in
 * single precision, and how backend names resolve or fail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "accelerator/webgpu/webgpu_backend.hpp"
#include "accelerator/workload.hpp"
#include "cases.hpp"

namespace ferrolinde::accelerator {
namespace {

using testing::stored_selection;

// One expected gate outcome; reason holds text only when a non-CPU selection falls below the
// minimum.
struct GateCase {
    std::string selected;
    std::uint64_t size;
    std::uint64_t minimum;
    bool accelerated;
    std::string executed;
    std::optional<std::string> reason;
};

TEST(WorkloadDecision, AcceleratesOnlyNonCpuSelectionsAtOrAboveTheMinimum) {
    // Matches the two rows that are one short of the 16384 threshold.
    const std::string below = "workload size 16383 is below the accelerated dispatch threshold 16384";
    const std::vector<GateCase> cases = {
        {"cpu", 0, 0, false, "cpu", std::nullopt},
        {"cpu", 1u << 30, 16384, false, "cpu", std::nullopt},
        {"metal", 16383, 16384, false, "cpu", below},
        {"metal", 16384, 16384, true, "metal", std::nullopt},
        {"webgpu", 16383, 16384, false, "cpu", below},
        {"webgpu", 0, 0, true, "webgpu", std::nullopt},
        {"metal", 0, 0, true, "metal", std::nullopt},
        {"webgpu", 0, 1, false, "cpu", "workload size 0 is below the accelerated dispatch threshold 1"},
        // The gate does not ask whether the selected backend exists.
        {"cuda", 1u << 20, 16384, true, "cuda", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selected + " " + std::to_string(c.size) + " / " + std::to_string(c.minimum));
        // Requested is always "auto"; the case's name is put in as the selected backend, with only
        // "cpu" in the third field.
        BackendSelection selection{"auto", c.selected, {"cpu"}};
        const WorkloadDecision decision =
            workload_decision(selection, AcceleratorOperation::PairwiseDistance, c.size, c.minimum);
        // The operation is reported by its snake_case name, "pairwise_distance".
        EXPECT_EQ(decision, (WorkloadDecision{"auto", c.selected, c.executed, "pairwise_distance", c.size,
                                              c.minimum, c.accelerated, c.reason}));
    }
    EXPECT_EQ(default_minimum_accelerated_size, 16384u);
}

// requested_len is the length asked for; len is what the report ran, where zero is raised to one.
struct ProbeCase {
    std::uint64_t requested_len;
    std::uint64_t len;
    double checksum;
};

TEST(VectorDispatchReport, CpuChecksumsMatchTheClosedForm) {
    // Each output is 1.5i + 0.5i = 2i, so the sum is n(n - 1): n = 2 gives 2, and n = 4096 gives
    // 4096 * 4095 = 16773120.
    const std::vector<ProbeCase> cases = {
        {0, 1, 0.0},
        {1, 1, 0.0},
        {2, 2, 2.0},
        {4096, 4096, 16773120.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested_len);
        const DispatchReport report = vector_dispatch_report("cpu", c.requested_len);
        EXPECT_EQ(report.requested, "cpu");
        EXPECT_EQ(report.selected, "cpu");
        EXPECT_EQ(report.operation, "vector_add_f32");
        EXPECT_EQ(report.len, c.len);
        EXPECT_EQ(report.checksum, c.checksum);
        EXPECT_EQ(report.expected_checksum, c.checksum);
        // A single zero output must sum to positive zero, not negative zero.
        EXPECT_FALSE(std::signbit(report.checksum));
        EXPECT_GE(report.elapsed_ms, 0.0);
        EXPECT_FALSE(report.accelerated);
    }
}

TEST(VectorDispatchReport, ChecksumIsSummedInF64FromF32Outputs) {
    // Above 2^24 the f32 index loses precision, so the checksum drifts from
    // n (n - 1) while the expected value stays exact.
    const std::uint64_t n = (1u << 24) + 3;
    const DispatchReport report = vector_dispatch_report("cpu", n);
    // Adding the first +0.0 term turns -0.0 into +0.0, so the start value leaves the result
    // unchanged.
    double reference = -0.0;
    for (std::uint64_t index = 0; index < n; ++index) {
        const float position = static_cast<float>(index);
        // Each term is computed in f32, as the kernel does, and only then widened to double.
        reference += static_cast<double>(position * 1.5f + position * 0.5f);
    }
    EXPECT_EQ(report.checksum, reference);
    EXPECT_EQ(report.expected_checksum, static_cast<double>(n) * static_cast<double>(n - 1));
    EXPECT_NE(report.checksum, report.expected_checksum);
}

TEST(VectorDispatchReport, ResolutionErrorsAndAutomaticChoice) {
    const bool webgpu = webgpu_available();
    const std::string listed = webgpu ? "cpu, webgpu" : "cpu";
    const auto message_of = [](std::optional<std::string_view> name) -> std::string {
        try {
            vector_dispatch_report(name, 16);
        } catch (const AcceleratorError& error) {
            return error.what();
        }
        return "<no error>";
    };
    // "hip" is an alias and is reported as rocm.
    EXPECT_EQ(message_of("hip"),
              "requested compute backend rocm is not available in this build; available backends: " + listed);
    EXPECT_EQ(message_of("metal"),
              "requested compute backend metal is not available in this build; available backends: " + listed);
    EXPECT_EQ(message_of("bogus"),
              "unknown compute backend bogus; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu");
    // The automatic choice is checked only without WebGPU, where it must fall back to the CPU and
    // raise the length 0 to 1.
    if (!webgpu) {
        const DispatchReport report = vector_dispatch_report(std::nullopt, 0);
        EXPECT_EQ(report.requested, "auto");
        EXPECT_EQ(report.selected, "cpu");
        EXPECT_EQ(report.len, 1u);
    }
}

}  // namespace
}  // namespace ferrolinde::accelerator
