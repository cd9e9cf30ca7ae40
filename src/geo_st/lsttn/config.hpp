#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "geo_st/backend_selection.hpp"
#include "geo_st/lsttn/profile.hpp"

namespace ferrolinde::geo_st::lsttn {

// The thirteen settings of the long-short graph transformer; the defaults are the Python
// constructor's.
struct PaperGraphTransformerConfig {
    GraphTransformerProfile profile = GraphTransformerProfile::HeterogeneousMoE;
    std::uint64_t lookback = 12;         // input window; also the context window of the layout
    std::uint64_t hidden_size = 16;      // H, a multiple of attention_heads
    std::uint64_t attention_heads = 4;
    std::uint64_t graph_order = 2;       // K propagation orders
    std::uint64_t experts = 4;           // E
    std::uint64_t periodicity = 24;      // steps per seasonal period
    std::uint64_t recent_window = 12;    // length of the short-term branch
    std::uint64_t epochs = 80;           // supervised epochs
    double learning_rate = 0.01;
    double weight_decay = 0.00001;
    std::uint64_t batch_size = 32;       // windows per long_short_fusion mini-batch
    ComputeBackendSelection backend;     // chosen at construction

    bool operator==(const PaperGraphTransformerConfig&) const = default;
};

inline constexpr std::string_view kInvalidConfig = "invalid paper graph transformer configuration";

// Every rule of a usable configuration; any violation is InvalidFrame kInvalidConfig (one message
// for all rules). Models read from JSON pass through it too, so a fit never divides by a zero
// batch size or period.
void validate_config(const PaperGraphTransformerConfig& config);

// The operations the model's backend must serve, in the order the selection asks for them.
ComputeBackendSelection resolve_transformer_backend(std::optional<std::string_view> name);

}  // namespace ferrolinde::geo_st::lsttn
