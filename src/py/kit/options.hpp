#pragma once

// Option names given as strings. Most parsers match the normalised text: surrounding Unicode white
// space trimmed, ASCII letters lower-cased, '-' mapped to '_' (so " Exponential", "EXP" and "exp"
// name one option, and "universal-linear" is "universal_linear"). A few match the shorter form
// that keeps '-'. The kriging option refusals show the normalised text as it is; the component mode
// refusal shows it quoted.

#include <string>
#include <string_view>

#include "core/forecasting/kriging/config.hpp"
#include "core/forecasting/piecewise/config.hpp"

namespace ferrolinde::py::kit {

// Trim, lower-case ASCII, '-' to '_'.
std::string normalize_option_name(std::string_view text);

// Trim and lower-case ASCII only.
std::string trim_lower_option_name(std::string_view text);

// Unicode White_Space removed from both ends of UTF-8 text; interior white space stays.
std::string_view trim_unicode_whitespace(std::string_view text);

// The text in double quotes with '"' and '\' escaped and control characters as escapes
// (\t, \r, \n, \0, others as \u{hex}).
std::string quoted(std::string_view text);

// "exponential"/"exp", "gaussian"/"gauss", "spherical"/"sphere", "linear"; ValueError
// "unsupported kriging variogram_model {}; expected exponential, gaussian, spherical, or linear"
// with the normalised text, unquoted.
core::VariogramModel parse_variogram_model(std::string_view text);

// "additive" (also the empty or blank text), "multiplicative"; ValueError otherwise.
core::PiecewiseLinearComponentMode parse_component_mode(std::string_view text);

}  // namespace ferrolinde::py::kit
