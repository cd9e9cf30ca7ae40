/*
 * Guards lag-model training against series too short for the configured features, recognises the
 * message of an insufficient-history error, and precomputes exponentially weighted prefix means
 * for each EWM alpha.
 */
#include "core/forecasting/lag_features/history_checks.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <string>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/lag_features/rows.hpp"

namespace ferrolinde::core {

void check_lag_history(std::string_view model, std::span<const ForecastRow> rows, const LagFeatureConfig& config,
                       std::uint64_t horizon) {
    // Keys view the rows' series_id strings, so the map is valid only while `rows` is.
    std::map<std::string_view, std::uint64_t> lengths;
    for (const ForecastRow& row : rows) ++lengths[row.series_id];
    std::uint64_t shortest = 0;
    bool first = true;
    for (const auto& [series_id, length] : lengths) {
        shortest = first ? length : std::min(shortest, length);
        first = false;
    }
    // Example: shortest series 30, horizon 7, required 28 gives 23 available, which throws. With
    // no rows, `shortest` stays 0, and the check passes only when nothing is required.
    const std::uint64_t available = shortest >= horizon ? shortest - horizon : 0;
    const std::uint64_t required = config.required_history();
    if (available < required) {
        throw_invalid_input(fmt::format(
            "{} lag configuration requires at least {} prior observations per training row, but the shortest series "
            "can provide at most {}",
            model, required, available));
    }
}

bool is_insufficient_history_error(std::string_view text) {
    // Detection is by substring, so it depends on the exact wording of that error message.
    return text.find("does not have enough prior history") != std::string_view::npos;
}

std::vector<std::vector<double>> ewm_prefix_means(std::span<const std::uint8_t> percents, std::span<const double> y) {
    std::vector<std::vector<double>> out;
    out.reserve(percents.size());
    for (std::uint8_t percent : percents) {
        const double alpha = static_cast<double>(percent) / 100.0;
        // means[k] is the EWM of the first k values. means[0] stays NaN because no value precedes
        // it. Example: alpha 0.5 and y = {2, 4} give means[1] = 2 and means[2] = 3.
        std::vector<double> means(y.size() + 1, std::numeric_limits<double>::quiet_NaN());
        if (!y.empty()) means[1] = y[0];
        for (std::size_t k = 2; k <= y.size(); ++k) means[k] = means[k - 1] * (1.0 - alpha) + y[k - 1] * alpha;
        out.push_back(std::move(means));
    }
    return out;
}

}  // namespace ferrolinde::core
