/*
 * Validation and quantile normalisation for the neural panel configuration. validate checks the
 * settings in a fixed order and throws NeuralError invalid argument at the first failure; its last
 * step replaces the quantile levels with their normalised form. Normalisation prints each level to
 * twelve decimals, adds the median, drops duplicates through a string set and parses the texts
 * back, giving sorted, unique levels that include 0.5. lagged_input_width sums the lag counts of
 * the lagged regressors.
 */
#include "neural/forecasting/panel_config.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include "json/json.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

constexpr std::string_view kQuantileRule = "quantiles must be finite values in (0, 1)";

// NaN and the infinities fail isfinite, and the strict bounds exclude 0 and 1 themselves.
bool inside_unit_interval(double value) { return std::isfinite(value) && value > 0.0 && value < 1.0; }

// The decimal text of a double by the usual rules: an optional sign, digits with an optional point
// and exponent, or the names of infinity and NaN in any letter case.
double parse_float_text(const std::string& text) {
    if (text.empty()) throw_invalid_argument("cannot parse float from empty string");
    const char* begin = text.c_str();
    // strtod also skips leading blanks and takes hexadecimal forms, which are not decimal texts.
    const char first = text.front();
    const bool plain_start = first == '+' || first == '-' || first == '.' || (first >= '0' && first <= '9') ||
                             first == 'i' || first == 'I' || first == 'n' || first == 'N';
    // An x or X anywhere in the text is refused, so a form such as 0x10 cannot slip through
    // strtod.
    const bool hexadecimal = text.find_first_of("xX") != std::string::npos;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(begin, &end);
    // end must reach the end of the text: "0.5abc" stops parsing at 'a' and is refused, as is any
    // text with a leading blank.
    if (!plain_start || hexadecimal || end != begin + text.size()) throw_invalid_argument("invalid float literal");
    return value;
}

}  // namespace

void NeuralPanelConfig::validate(NeuralPanelConfig& config) {
    if (config.n_forecasts == 0) throw_invalid_argument("n_forecasts must be positive");
    // The range is written as a negation so that NaN fails too, since every comparison with NaN is
    // false.
    if (!(config.changepoints_range > 0.0 && config.changepoints_range <= 1.0)) {
        throw_invalid_argument("changepoints_range must be in (0, 1]");
    }
    if (!std::isfinite(config.local_l2) || config.local_l2 < 0.0) {
        throw_invalid_argument("local_l2 must be finite and non-negative");
    }
    if (config.epochs == 0) throw_invalid_argument("epochs must be positive");
    if (!std::isfinite(config.learning_rate) || config.learning_rate <= 0.0) {
        throw_invalid_argument("learning_rate must be finite and positive");
    }
    if (!std::isfinite(config.weight_decay) || config.weight_decay < 0.0) {
        throw_invalid_argument("weight_decay must be finite and non-negative");
    }
    // Both layer lists follow the same positive-size rule.
    for (const auto* layers : {&config.ar_layers, &config.lagged_reg_layers}) {
        for (const std::uint64_t size : *layers) {
            if (size == 0) throw_invalid_argument("network layer sizes must be positive");
        }
    }
    for (const auto& [name, seasonality] : config.custom_seasonalities) {
        if (name.empty()) throw_invalid_argument("custom seasonality names must not be empty");
        const auto& [period, order] = seasonality;
        if (!std::isfinite(period) || period <= 0.0 || order == 0) {
            throw_invalid_argument(fmt::format("custom seasonality '{}' must have positive period and order", name));
        }
    }
    for (const auto& [name, condition] : config.custom_seasonality_conditions) {
        if (name.empty()) throw_invalid_argument("custom seasonality condition names must not be empty");
        if (condition.has_value() && condition->empty()) {
            throw_invalid_argument(fmt::format("custom seasonality '{}' condition name must not be empty", name));
        }
    }
    for (const auto& [name, lags] : config.lagged_regressors) {
        if (name.empty() || lags == 0) throw_invalid_argument("lagged regressors require non-empty names and positive lags");
        // In the history decomposition the covariate network runs only from row n_lags on. Keeping
        // lags at or below n_lags makes each window start at or after row 0.
        if (lags > config.n_lags) {
            throw_invalid_argument(
                fmt::format("lagged regressor '{}' lag count {} exceeds n_lags {}", name, lags, config.n_lags));
        }
    }
    // Normalisation comes last, so a config that fails an earlier check keeps its original levels.
    config.quantiles = normalize_quantiles(config.quantiles);
}

std::uint64_t NeuralPanelConfig::lagged_input_width() const {
    std::uint64_t width = 0;
    for (const auto& [name, lags] : lagged_regressors) {
        // Saturates: a width beyond memory is refused where it would be allocated.
        width = lags > std::numeric_limits<std::uint64_t>::max() - width ? std::numeric_limits<std::uint64_t>::max()
                                                                          : width + lags;
    }
    return width;
}

std::vector<double> normalize_quantiles(const std::vector<double>& quantiles) {
    for (const double level : quantiles) {
        if (!inside_unit_interval(level)) throw_invalid_argument(std::string(kQuantileRule));
    }
    // Every text has the form "0." and twelve digits (or "1." and twelve zeros), so the set's byte
    // order is the numeric order.
    std::set<std::string> texts;
    // Levels 0.1, 0.9 and 0.1000000000001 give the texts 0.100000000000, 0.900000000000 and
    // 0.500000000000. The near-duplicate collapses into the first, and the levels come back as
    // 0.1, 0.5, 0.9.
    for (const double level : quantiles) texts.insert(fmt::format("{:.12f}", level));
    texts.insert(fmt::format("{:.12f}", 0.5));
    std::vector<double> levels = parse_quantile_texts(std::vector<std::string>(texts.begin(), texts.end()));
    // The second check catches levels that round to 0 or 1 at twelve decimals: 1e-13 prints as
    // 0.000000000000 and is refused.
    for (const double level : levels) {
        if (!inside_unit_interval(level)) throw_invalid_argument(std::string(kQuantileRule));
    }
    return levels;
}

std::vector<double> parse_quantile_texts(const std::vector<std::string>& texts) {
    std::vector<double> values;
    values.reserve(texts.size());
    // Each text must be a whole decimal literal. The first bad text throws, and no partial list is
    // returned.
    for (const std::string& text : texts) values.push_back(parse_float_text(text));
    return values;
}

json::Value config_value(const NeuralPanelConfig& config) { return json::to_value(config); }

}  // namespace ferrolinde::neural
