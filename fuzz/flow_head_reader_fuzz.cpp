// Feeds arbitrary bytes to the conditional flow head's artifact reader and to its prediction,
// which reads the artifact again. Only ProbError may come out. A head that reads writes back to a
// text that reads to the same head, and predicts for rows of its own width, with and without
// actual values, without touching memory it does not own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "prob/flow_head.hpp"
#include "prob/flow_predict.hpp"
#include "prob/prob_error.hpp"
#include "fuzz_support.hpp"

namespace prob = ferrolinde::prob;

namespace {

using ferrolinde::harness::require;

constexpr ferrolinde::harness::Tolerating<prob::ProbError> tolerate_prob_errors{};

[[maybe_unused]] const bool cpu_only = ferrolinde::harness::without_device();

// Rows wider than this are not built: a head may declare any width.
constexpr std::size_t kWidest = 4096;
// Heads whose sample count lies between these are not asked to predict: the prediction accepts up
// to 2^24 samples in all, and making (and writing out) millions of them is honest work, not a fault.
constexpr std::uint64_t kMostSamplesTried = std::uint64_t{1} << 16;
constexpr std::uint64_t kMostSamplesAccepted = std::uint64_t{1} << 24;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tolerate_prob_errors([&] {
        const prob::ConditionalFlowDistributionHead head = prob::read_flow_head_artifact(text);
        const std::string written = prob::write_flow_head_artifact(head);
        require(prob::write_flow_head_artifact(prob::read_flow_head_artifact(written)) == written);
        const std::size_t width = head.location_weights.empty() ? 0 : head.location_weights.size() - 1;
        if (width > kWidest) return;
        if (head.sample_count > kMostSamplesTried && head.sample_count <= kMostSamplesAccepted) return;
        const std::vector<std::vector<double>> hidden{std::vector<double>(width, 0.0), std::vector<double>(width, 2.0)};
        const std::vector<double> actual{0.5, -1.0};
        tolerate_prob_errors([&] { static_cast<void>(prob::conditional_flow_predict(text, hidden, std::nullopt)); });
        tolerate_prob_errors([&] {
            static_cast<void>(prob::conditional_flow_predict(text, hidden, std::span<const double>(actual)));
        });
    });
    return 0;
}
