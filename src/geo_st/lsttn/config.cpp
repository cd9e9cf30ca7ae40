/*
 * Checks a transformer configuration against its usability rules and picks the model's compute
 * backend. validate_config reports every failed rule from valid as the same InvalidFrame error.
 */
#include "geo_st/lsttn/config.hpp"

#include <cmath>
#include <string>

#include "geo_st/geo_st_error.hpp"

namespace ferrolinde::geo_st::lsttn {

namespace {

bool valid(const PaperGraphTransformerConfig& config) {
    if (config.lookback < 2) return false;
    // Heads must split hidden_size evenly: 16 with 4 heads passes, while 18 with 4 heads fails
    // because 18 % 4 is 2.
    if (config.attention_heads < 1 || config.hidden_size < config.attention_heads ||
        config.hidden_size % config.attention_heads != 0) {
        return false;
    }
    if (config.experts < 1 || config.graph_order < 1 || config.recent_window < 1 || config.periodicity < 1 ||
        config.epochs < 1) {
        return false;
    }
    // Only long_short_fusion needs the lookback to cover the recent window; other profiles accept
    // a longer recent window.
    if (config.profile == GraphTransformerProfile::LongShortFusion && config.lookback < config.recent_window) {
        return false;
    }
    if (!std::isfinite(config.learning_rate) || !(config.learning_rate > 0.0)) return false;
    // -0.0 compares equal to zero and passes.
    if (!std::isfinite(config.weight_decay) || config.weight_decay < 0.0) return false;
    return config.batch_size >= 1 && config.batch_size <= 32;
}

}  // namespace

void validate_config(const PaperGraphTransformerConfig& config) {
    if (!valid(config)) throw_invalid_frame(std::string(kInvalidConfig));
}

ComputeBackendSelection resolve_transformer_backend(std::optional<std::string_view> name) {
    return resolve_graph_backend(name, graph_operations::kPaperGraphTransformer);
}

}  // namespace ferrolinde::geo_st::lsttn
