/*
 * Converts a json::JsonError into a thrown core::CoreError, chosen only by the error's kind and
 * keeping its text.
 */
#include "codec/codec_error.hpp"

#include "core/core_error.hpp"

namespace ferrolinde::codec {

void rethrow_as_core_error(const json::JsonError& error) {
    if (error.kind() == json::JsonError::Kind::Open) throw core::CoreError::io(error.what());
    throw core::CoreError::serialization(error.what());
}

}  // namespace ferrolinde::codec
