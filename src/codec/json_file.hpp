#pragma once

#include <string>

#include "json/json.hpp"
#include "codec/atomic_file.hpp"
#include "codec/codec_error.hpp"
#include "codec/deep_stack.hpp"

namespace ferrolinde::codec {

// Writes `value` as indented JSON into a temporary file beside `path` and puts it in place only
// when every byte, the final flush included, has reached the file: a failed save leaves the old
// file as it was. Errors are core::CoreError (Io when the file cannot be created or replaced).
template <class T, class K = json::DefaultKind<T>>
void write_json_file(const std::string& path, const T& value) {
    try {
        run_on_deep_stack([&] {
            AtomicFile file(path);
            json::Writer writer(file, json::Style::Indented);
            K::write(writer, value);
            writer.finish();
            file.commit();
        });
    } catch (const json::JsonError& error) {
        rethrow_as_core_error(error);
    }
}

// Reads and writes run on a thread with a stack for the deepest accepted trees (deep_stack.hpp).

// Streams one value of kind K from the file through an 8192-byte buffer; only white space may
// follow it. Errors are core::CoreError (Io when the file cannot be opened).
template <class T, class K = json::DefaultKind<T>>
T read_json_file(const std::string& path) {
    try {
        return on_deep_stack([&] { return json::from_file<T, K>(path); });
    } catch (const json::JsonError& error) {
        rethrow_as_core_error(error);
    }
}

// A whole text holding one value of kind K; reading errors become CoreError::Serialization.
template <class T, class K = json::DefaultKind<T>>
T read_json_text(std::string_view text) {
    try {
        return on_deep_stack([&] { return json::from_text<T, K>(text); });
    } catch (const json::JsonError& error) {
        rethrow_as_core_error(error);
    }
}

}  // namespace ferrolinde::codec
