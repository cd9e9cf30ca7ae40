/*
 * Turns option texts into the piecewise model's enum values through one shared table matcher. Each
 * parser passes rows of accepted spellings, each row paired with one value. match_option
 * normalises the input once and returns the first row's value for an empty text. Otherwise it
 * scans rows, then spellings, in order. A text that matches nothing raises ValueError, with the
 * normalised text put into the message.
 */
#include "py/forecasting/piecewise_options.hpp"

#include <initializer_list>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "py/kit/exceptions.hpp"
#include "py/kit/options.hpp"

namespace ferrolinde::py::forecasting {

namespace {

// The value of the first row whose texts hold the normalised text (the empty text selects the
// first row), else ValueError with `message` filled with the normalised text.
template <class E>
E match_option(std::string_view text, std::initializer_list<std::pair<std::initializer_list<std::string_view>, E>> rows,
               std::string_view message) {
    const std::string name = kit::normalize_option_name(text);
    // An empty normalised name picks the first row, so each parser's default is the value it lists
    // first: Linear, Squared, Auto and Laplace.
    if (name.empty()) return rows.begin()->second;
    for (const auto& [texts, value] : rows) {
        for (std::string_view accepted : texts) {
            if (name == accepted) return value;
        }
    }
    // fmt::runtime is needed because message is a runtime string, not a compile-time format
    // string; its single {} receives the normalised name.
    kit::throw_value_error(fmt::format(fmt::runtime(message), name));
}

}  // namespace

core::PiecewiseLinearGrowth parse_growth(std::string_view text) {
    using G = core::PiecewiseLinearGrowth;
    return match_option<G>(text, {{{"linear"}, G::Linear}, {{"flat"}, G::Flat}, {{"logistic"}, G::Logistic}},
                           "growth must be 'linear', 'flat', or 'logistic', got {}");
}

core::PiecewiseLinearFitLoss parse_fit_loss(std::string_view text) {
    using L = core::PiecewiseLinearFitLoss;
    // Several spellings can map to one value; for example "L2" normalises to "l2" and yields
    // Squared.
    return match_option<L>(text, {{{"squared", "l2", "least_squares"}, L::Squared}, {{"huber", "robust"}, L::Huber}},
                           "fit_loss must be 'squared' or 'huber', got {}");
}

core::PiecewiseLinearRegressorStandardization parse_regressor_standardization(std::string_view text) {
    using S = core::PiecewiseLinearRegressorStandardization;
    return match_option<S>(text, {{{"auto"}, S::Auto}, {{"none", "off", "false"}, S::None}},
                           "regressor_standardization must be 'auto' or 'none', got {}");
}

core::PiecewiseLinearTrendUncertaintyPolicy parse_trend_uncertainty_policy(std::string_view text) {
    using P = core::PiecewiseLinearTrendUncertaintyPolicy;
    return match_option<P>(text, {{{"laplace"}, P::Laplace}, {{"normal", "gaussian"}, P::Normal}},
                           "trend_uncertainty_policy must be 'laplace' or 'normal', got {}");
}

}  // namespace ferrolinde::py::forecasting
