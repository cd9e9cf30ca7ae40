#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "accelerator/backend.hpp"
#include "accelerator/webgpu/webgpu_backend.hpp"

namespace ferrolinde::accelerator {
namespace {

using List = std::vector<std::string>;

// Message of the AcceleratorError thrown by `body`, or "<no error>".
template <class F>
std::string error_of(F&& body) {
    try {
        body();
    } catch (const AcceleratorError& error) {
        EXPECT_EQ(error.kind(), AcceleratorError::Kind::InvalidArgument);
        return error.what();
    }
    return "<no error>";
}

const std::string parse_message_prefix = "unknown compute backend ";
const std::string parse_message_suffix = "; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu";

struct ParseCase {
    std::optional<std::string> text;
    std::optional<ComputeBackend> expected;  // nullopt: parse error
    std::string placeholder;                 // the error's {} when it fails
};

TEST(ParseComputeBackend, AcceptsCanonicalNamesAliasesAndAsciiCapitals) {
    const std::vector<ParseCase> cases = {
        {std::nullopt, ComputeBackend::Auto, ""},
        {"auto", ComputeBackend::Auto, ""},
        {"AUTO", ComputeBackend::Auto, ""},
        {"Auto", ComputeBackend::Auto, ""},
        {"cpu", ComputeBackend::Cpu, ""},
        {"CPU", ComputeBackend::Cpu, ""},
        {"cuda", ComputeBackend::Cuda, ""},
        {"directml", ComputeBackend::DirectMl, ""},
        {"DirectML", ComputeBackend::DirectMl, ""},
        {"dml", ComputeBackend::DirectMl, ""},
        {"rocm", ComputeBackend::Rocm, ""},
        {"hip", ComputeBackend::Rocm, ""},
        {"HIP", ComputeBackend::Rocm, ""},
        {"metal", ComputeBackend::Metal, ""},
        {"WebGPU", ComputeBackend::WebGpu, ""},
        {" cpu", std::nullopt, " cpu"},
        {"cpu ", std::nullopt, "cpu "},
        {"Foo", std::nullopt, "foo"},
        {"", std::nullopt, ""},
        {"web-gpu", std::nullopt, "web-gpu"},
        {"gpu", std::nullopt, "gpu"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("<missing>"));
        const std::optional<std::string_view> name =
            c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
        if (c.expected) {
            EXPECT_EQ(parse_compute_backend(name), *c.expected);
        } else {
            EXPECT_EQ(error_of([&] { parse_compute_backend(name); }),
                      parse_message_prefix + c.placeholder + parse_message_suffix);
        }
    }
}

TEST(ComputeBackendName, IsTheLowerCaseVariantName) {
    const std::vector<std::pair<ComputeBackend, std::string>> names = {
        {ComputeBackend::Auto, "auto"},   {ComputeBackend::Cpu, "cpu"},     {ComputeBackend::Cuda, "cuda"},
        {ComputeBackend::DirectMl, "directml"}, {ComputeBackend::Rocm, "rocm"}, {ComputeBackend::Metal, "metal"},
        {ComputeBackend::WebGpu, "webgpu"},
    };
    for (const auto& [backend, name] : names) {
        EXPECT_EQ(compute_backend_name(backend), name);
        EXPECT_EQ(parse_compute_backend(name), backend);
    }
}

TEST(AcceleratorOperationName, FourteenNamesInIndexOrder) {
    const std::vector<std::string> expected = {
        "vector_dispatch", "affine", "dense", "pair_scoring", "pairwise_distance", "csr_diffusion",
        "csr_diffusion_backward", "csr_row_softmax", "csr_row_softmax_backward", "adamw", "layer_norm",
        "scalar_graph", "scalar_graph_training", "tanh_mlp_training",
    };
    ASSERT_EQ(expected.size(), accelerator_operation_count);
    for (std::size_t index = 0; index < expected.size(); ++index) {
        const auto operation = static_cast<AcceleratorOperation>(index);
        EXPECT_EQ(accelerator_operation_name(operation), expected[index]);
        EXPECT_EQ(parse_accelerator_operation(expected[index]), operation);
    }
    EXPECT_EQ(parse_accelerator_operation("Dense"), std::nullopt);
    EXPECT_EQ(parse_accelerator_operation("vector_add_f32"), std::nullopt);
}

TEST(IsKnownBackendName, ExactTextsOnly) {
    for (const char* name : {"cpu", "cuda", "directml", "dml", "rocm", "hip", "metal", "webgpu"}) {
        EXPECT_TRUE(is_known_backend_name(name)) << name;
    }
    for (const char* name : {"auto", "CPU", "Metal", "", " cpu", "vulkan", "opencl"}) {
        EXPECT_FALSE(is_known_backend_name(name)) << name;
    }
}

std::string not_available(const std::string& name, const std::string& list) {
    return "requested compute backend " + name + " is not available in this build; available backends: " + list;
}

struct ResolveCase {
    std::optional<std::string> name;
    List available;
    std::string requested;  // empty: expect `error`
    std::string selected;
    std::string error;
};

std::optional<std::string_view> view(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

const List cpu_only{"cpu"};
const List cpu_webgpu{"cpu", "webgpu"};
const List cpu_metal{"cpu", "metal"};
const List all_three{"cpu", "metal", "webgpu"};

TEST(ResolveBackendSelection, FollowsTheAvailableList) {
    const std::vector<ResolveCase> cases = {
        {std::nullopt, cpu_only, "auto", "cpu", ""},
        {"auto", cpu_only, "auto", "cpu", ""},
        {"AUTO", cpu_webgpu, "auto", "webgpu", ""},
        {std::nullopt, cpu_metal, "auto", "metal", ""},
        {"Auto", all_three, "auto", "metal", ""},
        {"CPU", cpu_only, "cpu", "cpu", ""},
        {"cpu", List{}, "cpu", "cpu", ""},
        {"webgpu", cpu_webgpu, "webgpu", "webgpu", ""},
        {"webgpu", cpu_only, "", "", not_available("webgpu", "cpu")},
        {"webgpu", cpu_metal, "", "", not_available("webgpu", "cpu, metal")},
        {"metal", cpu_only, "", "", not_available("metal", "cpu")},
        {"metal", cpu_webgpu, "", "", not_available("metal", "cpu, webgpu")},
        {"metal", cpu_metal, "metal", "metal", ""},
        {"hip", all_three, "", "", not_available("rocm", "cpu, metal, webgpu")},
        {"dml", cpu_only, "", "", not_available("directml", "cpu")},
        {"DirectML", cpu_only, "", "", not_available("directml", "cpu")},
        {"cuda", cpu_webgpu, "", "", not_available("cuda", "cpu, webgpu")},
        {" cpu", cpu_only, "", "", parse_message_prefix + " cpu" + parse_message_suffix},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.value_or("<missing>") + " over " + std::to_string(c.available.size()));
        if (c.requested.empty()) {
            EXPECT_EQ(error_of([&] { detail::resolve_backend_selection_in(view(c.name), c.available); }), c.error);
            continue;
        }
        const BackendSelection selection = detail::resolve_backend_selection_in(view(c.name), c.available);
        EXPECT_EQ(selection.requested, c.requested);
        EXPECT_EQ(selection.selected, c.selected);
        EXPECT_EQ(selection.available, c.available);
    }
}

struct OperationCase {
    std::optional<std::string> name;
    List available;
    std::string selected;  // empty: expect `error`
    std::string error;
};

TEST(SelectBackendForOperation, AutoTakesTheFirstKnownAcceleratorElseCpu) {
    const auto op = AcceleratorOperation::CsrDiffusion;
    const std::vector<OperationCase> cases = {
        {"auto", cpu_only, "cpu", ""},
        {std::nullopt, cpu_webgpu, "webgpu", ""},
        {"AUTO", all_three, "metal", ""},
        {"auto", List{"cpu", "vulkan", "webgpu"}, "webgpu", ""},
        {"auto", List{"vulkan", "cpu"}, "cpu", ""},
        {"auto", List{}, "", "no available backend implements operation csr_diffusion"},
        {"auto", List{"vulkan"}, "", "no available backend implements operation csr_diffusion"},
        {"cpu", List{}, "cpu", ""},
        {"WEBGPU", cpu_webgpu, "webgpu", ""},
        {"metal", cpu_webgpu, "", not_available("metal", "cpu, webgpu")},
        {"hip", all_three, "", not_available("rocm", "cpu, metal, webgpu")},
        {"opencl", all_three, "", parse_message_prefix + "opencl" + parse_message_suffix},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.value_or("<missing>"));
        if (c.selected.empty()) {
            EXPECT_EQ(error_of([&] { detail::select_backend_for_operation_in(view(c.name), op, c.available); }),
                      c.error);
            continue;
        }
        const auto selection = detail::select_backend_for_operation_in(view(c.name), op, c.available);
        const std::string requested(compute_backend_name(parse_compute_backend(view(c.name))));
        EXPECT_EQ(selection, (BackendSelection{requested, c.selected, c.available}));
    }
}

TEST(SelectBackendForOperations, EmptySetResolvesAndNonEmptyAutoMatchesTheSingleOperation) {
    const std::vector<AcceleratorOperation> none;
    const std::vector<AcceleratorOperation> several = {AcceleratorOperation::Dense,
                                                       AcceleratorOperation::CsrDiffusion,
                                                       AcceleratorOperation::Dense};
    const std::vector<List> lists = {cpu_only, cpu_webgpu, cpu_metal, all_three, List{"vulkan", "cpu"}};
    for (const auto& list : lists) {
        for (const std::optional<std::string>& name :
             {std::optional<std::string>(), std::optional<std::string>("auto"), std::optional<std::string>("cpu")}) {
            SCOPED_TRACE(name.value_or("<missing>") + " over " + std::to_string(list.size()));
            EXPECT_EQ(detail::select_backend_for_operations_in(view(name), none, list),
                      detail::resolve_backend_selection_in(view(name), list));
            EXPECT_EQ(detail::select_backend_for_operations_in(view(name), several, list),
                      detail::select_backend_for_operation_in(view(name), AcceleratorOperation::Dense, list));
        }
    }
    EXPECT_EQ(error_of([&] { detail::select_backend_for_operations_in("auto", several, List{}); }),
              "no available backend implements complete operation set: dense, csr_diffusion, dense");
    EXPECT_EQ(error_of([&] { detail::select_backend_for_operations_in("metal", several, cpu_webgpu); }),
              not_available("metal", "cpu, webgpu"));
    EXPECT_EQ(error_of([&] { detail::select_backend_for_operations_in("Foo", none, cpu_only); }),
              parse_message_prefix + "foo" + parse_message_suffix);
    EXPECT_EQ(detail::select_backend_for_operations_in("webgpu", several, cpu_webgpu),
              (BackendSelection{"webgpu", "webgpu", cpu_webgpu}));
}

// This build has no Metal: "metal" is never listed, an explicit request for
// it fails at selection, and "auto" takes WebGPU when its probe succeeded.
TEST(AvailableBackends, CpuFirstNoMetalAndWebGpuOnlyWhenProbed) {
    const bool webgpu = webgpu_available();
    const List expected = webgpu ? cpu_webgpu : cpu_only;
    EXPECT_EQ(available_backends(), expected);
    EXPECT_EQ(available_backends(), expected) << "the probe's outcome holds for the process";

    const std::string listed = webgpu ? "cpu, webgpu" : "cpu";
    EXPECT_EQ(error_of([] { resolve_backend_selection("metal"); }), not_available("metal", listed));
    EXPECT_EQ(error_of([] { select_backend_for_operation("metal", AcceleratorOperation::Dense); }),
              not_available("metal", listed));
    EXPECT_EQ(error_of([] { resolve_backend_selection("hip"); }), not_available("rocm", listed));

    const std::string automatic = webgpu ? "webgpu" : "cpu";
    for (const std::optional<std::string_view> name :
         {std::optional<std::string_view>(), std::optional<std::string_view>("auto"),
          std::optional<std::string_view>("AUTO"), std::optional<std::string_view>("Auto")}) {
        EXPECT_EQ(resolve_backend_selection(name), (BackendSelection{"auto", automatic, expected}));
    }
    EXPECT_EQ(default_backend_selection(), (BackendSelection{"auto", automatic, expected}));
    EXPECT_EQ(resolve_backend_selection("CPU"), (BackendSelection{"cpu", "cpu", expected}));
    if (webgpu) {
        EXPECT_EQ(resolve_backend_selection("webgpu"), (BackendSelection{"webgpu", "webgpu", expected}));
    } else {
        EXPECT_EQ(error_of([] { resolve_backend_selection("webgpu"); }), not_available("webgpu", "cpu"));
    }
}

TEST(AcceleratorError, DebugFormQuotesTheMessage) {
    const AcceleratorError error(AcceleratorError::Kind::InvalidArgument, "bad \"x\"");
    EXPECT_STREQ(error.what(), "bad \"x\"");
    EXPECT_EQ(error.debug_string(), "InvalidArgument(\"bad \\\"x\\\"\")");
}

}  // namespace
}  // namespace ferrolinde::accelerator
