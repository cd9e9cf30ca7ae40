#pragma once

#include "json/error.hpp"

namespace ferrolinde::codec {

// Turns a reading or writing error into the codec's error: a file that cannot be opened, created
// or replaced is core::CoreError::Io ("model IO error: {}"), everything else
// core::CoreError::Serialization carrying the JSON error's text with its position.
[[noreturn]] void rethrow_as_core_error(const json::JsonError& error);

}  // namespace ferrolinde::codec
