#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "accelerator/operations.hpp"
#include "accelerator/refusal.hpp"
#include "cases.hpp"
#include "errors.hpp"

namespace ferrolinde::accelerator {
namespace {

using namespace testing;
using Op = AcceleratorOperation;

const std::string cuda_text(cuda_unavailable_message);

// The refusal of each operation for a stored "cuda", a stored "rocm", and
// any other stored text ({} = that text).
struct Refusals {
    std::string cuda;
    std::string rocm;
    std::string other;
};

const std::map<Op, Refusals>& refusal_table() {
    static const std::map<Op, Refusals> table = {
        {Op::VectorDispatch,
         {cuda_text, "ROCm dispatch is not available in this build",
          "backend {} is selectable but does not have a verified dispatch kernel yet"}},
        {Op::Affine,
         {cuda_text, "ROCm affine scoring is not available in this build",
          "backend {} is selectable but does not have a verified affine scoring kernel yet"}},
        {Op::Dense,
         {cuda_text, "ROCm dense layer scoring is not available in this build",
          "backend {} is selectable but does not have a verified dense layer kernel yet"}},
        {Op::PairScoring,
         {cuda_text, "ROCm pair scoring is not available in this build",
          "backend {} is selectable but does not have a verified pair scoring kernel yet"}},
        {Op::PairwiseDistance,
         {cuda_text, "ROCm dense layer scoring is not available in this build",
          "backend {} is selectable but does not have a verified dense layer kernel yet"}},
        {Op::CsrDiffusion,
         {cuda_text, "backend rocm does not provide the CUDA LSTTN CSR diffusion kernel",
          "backend {} does not provide the CUDA LSTTN CSR diffusion kernel"}},
        {Op::CsrDiffusionBackward,
         {cuda_text, "backend rocm does not provide the CUDA LSTTN CSR diffusion backward kernel",
          "backend {} does not provide the CUDA LSTTN CSR diffusion backward kernel"}},
        {Op::CsrRowSoftmax,
         {cuda_text, "backend rocm does not provide the CUDA LSTTN CSR row-softmax kernel",
          "backend {} does not provide the CUDA LSTTN CSR row-softmax kernel"}},
        {Op::CsrRowSoftmaxBackward,
         {cuda_text, "backend rocm does not provide the CUDA LSTTN CSR row-softmax backward kernel",
          "backend {} does not provide the CUDA LSTTN CSR row-softmax backward kernel"}},
        {Op::AdamW,
         {cuda_text, "backend rocm does not provide the CUDA LSTTN AdamW kernel",
          "backend {} does not provide the CUDA LSTTN AdamW kernel"}},
        {Op::LayerNorm,
         {cuda_text, "backend rocm does not provide the CUDA LSTTN layer-normalization kernel",
          "backend {} does not provide the CUDA LSTTN layer-normalization kernel"}},
        {Op::ScalarGraph,
         {"backend cuda does not provide a complete scalar-graph inference kernel",
          "backend rocm does not provide a complete scalar-graph inference kernel",
          "backend {} does not provide a complete scalar-graph inference kernel"}},
        {Op::ScalarGraphTraining,
         {"backend cuda does not provide complete scalar-graph training",
          "backend rocm does not provide complete scalar-graph training",
          "backend {} does not provide complete scalar-graph training"}},
        {Op::TanhMlpTraining,
         {cuda_text, "ROCm tanh-MLP training is not available in this build",
          "backend {} does not provide an accelerated tanh-MLP training kernel"}},
    };
    return table;
}

std::string expected_refusal(Op operation, const std::string& selected) {
    const Refusals& refusals = refusal_table().at(operation);
    if (selected == "cuda") return refusals.cuda;
    if (selected == "rocm") return refusals.rocm;
    std::string text = refusals.other;
    text.replace(text.find("{}"), 2, selected);
    return text;
}

// Texts that a stored selection may hold but that no backend of this build
// runs: matched exactly, so aliases, capitals and "auto" are refused too.
const std::vector<std::string> refused_texts = {"cuda", "rocm", "directml", "hip", "dml", "auto", "CPU", "Cuda", ""};

TEST(BackendRefusals, EveryOperationRefusesStoredUnrunnableBackends) {
    const auto calls = operation_calls();
    ASSERT_EQ(calls.size(), accelerator_operation_count - 1) << "all operations but the probe";
    for (const auto& call : calls) {
        for (const auto& selected : refused_texts) {
            SCOPED_TRACE(std::string(accelerator_operation_name(call.operation)) + " on '" + selected + "'");
            EXPECT_EQ(error_of([&] { call.run(stored_selection(selected)); }),
                      expected_refusal(call.operation, selected));
        }
    }
}

TEST(BackendRefusals, TheProbeRefusalIsTheDispatchText) {
    for (const auto& selected : refused_texts) {
        EXPECT_EQ(error_of([&] { refuse_backend(Op::VectorDispatch, selected); }),
                  expected_refusal(Op::VectorDispatch, selected));
    }
}

TEST(BackendRefusals, EveryOperationRunsOnTheCpu) {
    for (const auto& call : operation_calls()) {
        SCOPED_TRACE(accelerator_operation_name(call.operation));
        EXPECT_NO_THROW(call.run(cpu_selection()));
    }
}

// Metal cannot exist in this build, but a selection stored elsewhere may name
// it: it still reaches the Metal path, which reports the missing device.
TEST(BackendRefusals, StoredMetalSelectionFailsInTheMetalPath) {
#if defined(__APPLE__)
    GTEST_SKIP() << "Metal may exist on this platform";
#endif
    for (const auto& call : operation_calls()) {
        SCOPED_TRACE(accelerator_operation_name(call.operation));
        EXPECT_EQ(error_of([&] { call.run(stored_selection("metal")); }), "no Metal device is available");
    }
    // An empty pair list needs no device.
    const auto c = pair_cases()[0];
    EXPECT_TRUE(dispatch_pair_sigmoid_scores(stored_selection("metal"), c.embeddings, {}).empty());
    // In-place operations leave the caller's state as it was.
    AdamWCase adamw = adamw_cases()[1];
    const AdamWCase before = adamw;
    EXPECT_EQ(error_of([&] {
                  dispatch_adamw_step(stored_selection("metal"), adamw.parameters, adamw.first_moment,
                                      adamw.second_moment, adamw.gradients, adamw.step, adamw.learning_rate,
                                      adamw.weight_decay);
              }),
              "no Metal device is available");
    EXPECT_EQ(adamw.parameters, before.parameters);
    EXPECT_EQ(adamw.first_moment, before.first_moment);
}

}  // namespace
}  // namespace ferrolinde::accelerator
