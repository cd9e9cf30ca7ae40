/*
 * Validates a market structure configuration. It first resolves the requested accelerator backend
 * for dense work, turning an accelerator error into an invalid-frame error. It then checks the
 * numeric ranges and the quantile levels.
 */
#include "geo_st/market/market_config.hpp"

#include <cmath>

#include <fmt/format.h>

#include "accelerator/backend.hpp"
#include "geo_st/geo_st_error.hpp"

namespace ferrolinde::geo_st {

namespace {

bool positive_finite(double value) { return value > 0.0 && std::isfinite(value); }

bool nonnegative_finite(double value) { return value >= 0.0 && std::isfinite(value); }

}  // namespace

// context is a format string whose one placeholder takes the accelerator's message; fmt::runtime
// allows it to be chosen at run time.
std::string select_market_dense_backend(const std::string& backend, std::string_view context) {
    try {
        return accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::Dense).selected;
    } catch (const accelerator::AcceleratorError& error) {
        throw_invalid_frame(fmt::format(fmt::runtime(context), error.message()));
    }
}

void MarketStructureConfig::validate() const {
    select_market_dense_backend(backend, "invalid market accelerator backend: {}");
    check_rules();
}

void MarketStructureConfig::check_rules() const {
    // std::isfinite rejects NaN and infinities. The graph and local strengths may sum to at most
    // 1, so 0.6 and 0.5 fail.
    const bool valid = top_k >= 1 && top_k <= 8 && neural_hidden_dim >= 1 && head_epochs >= 1 &&
                       positive_finite(head_learning_rate) && positive_finite(huber_delta) &&
                       nonnegative_finite(graph_strength) && nonnegative_finite(local_strength) &&
                       graph_strength + local_strength <= 1.0 && std::isfinite(correlation_floor) &&
                       positive_finite(shift_zscore);
    if (!valid) throw_invalid_frame("invalid market structure configuration");
    // An empty list fails. Each level must lie strictly inside (0, 1) and exceed the one before
    // it, so 0.1, 0.5, 0.5 is rejected.
    bool increasing = !quantile_levels.empty();
    for (std::size_t index = 0; increasing && index < quantile_levels.size(); ++index) {
        const double level = quantile_levels[index];
        increasing = level > 0.0 && level < 1.0 && (index == 0 || level > quantile_levels[index - 1]);
    }
    if (!increasing) throw_invalid_frame("quantile levels must be strictly increasing values in (0, 1)");
}

}  // namespace ferrolinde::geo_st
