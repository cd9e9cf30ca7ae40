#pragma once

// Texts shared by every forecasting model, built once here:
//  - forecast_float_text: a 64-bit float as the forecast JSON documents write it (the records
//    table, frames, fitted states, folds, metric sets): the shortest digits that read back to the
//    same value, plain notation for magnitudes from 1e-5 up to below 1e16 with a fractional part
//    kept for whole values ("3.0", "0.00001"), exponent form otherwise without a '+' ("1e16",
//    "2.5e-7"); "null" for NaN and the infinities. `json::Writer` writes exactly this when built
//    with json::ExponentSign::NegativeOnly (kForecastExponentSign).
//  - message_float_text: a float inside a message, as every library's messages show one
//    (base::number_text): the shortest digits in plain notation, never an exponent, no fraction
//    for whole values ("0.8", "3", "0.0000001", "-0"); "NaN", "inf", "-inf".
//  - quoted_text: the "quoted form" of a text in refusal messages: in double quotes, with '"' and
//    '\' escaped by a backslash, tab, carriage return, line feed and NUL as \t \r \n \0, and other
//    control characters (and bytes that are not UTF-8) as \u{hex}.

#include <string>
#include <string_view>

#include "json/float_text.hpp"

namespace ferrolinde::core {

inline constexpr json::ExponentSign kForecastExponentSign = json::ExponentSign::NegativeOnly;

std::string forecast_float_text(double value);
std::string message_float_text(double value);
std::string quoted_text(std::string_view text);

}  // namespace ferrolinde::core
