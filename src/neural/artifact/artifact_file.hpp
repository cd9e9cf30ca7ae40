#pragma once

#include <string>
#include <string_view>

#include "json/json.hpp"
#include "neural/neural_error.hpp"

// The files and texts of the neural artifacts. File-system failures are NeuralError Io with the
// system's text; JSON that cannot be read or written is NeuralError Json with the reader's text
// (its line and column included).
namespace ferrolinde::neural {

// Replaces the file at `path` with `text`: written to a fresh temporary file in the same folder,
// flushed and renamed over the target, so a failed save leaves the old file whole and no
// temporary file behind. A target that exists but is not a regular file (a folder, a device, a
// pipe) is refused, not replaced; a symbolic link is followed to the file it names.
void replace_artifact_file(const std::string& path, std::string_view text);

// The whole file as UTF-8 text.
std::string read_artifact_file(const std::string& path);

// A JsonError as the neural error: Io for the file system, Json for everything else.
[[noreturn]] void rethrow_as_neural_error(const json::JsonError& error);

// One record read from a whole text (only white space may follow it).
template <class T, class K = json::DefaultKind<T>>
T artifact_from_text(std::string_view text) {
    try {
        return json::from_text<T, K>(text);
    } catch (const json::JsonError& error) {
        rethrow_as_neural_error(error);
    }
}

// One record as indented JSON (two spaces per level, ": " after keys, no final line break).
template <class T, class K = json::DefaultKind<T>>
std::string artifact_to_text(const T& value) {
    try {
        return json::to_text<T, K>(value, json::Style::Indented);
    } catch (const json::JsonError& error) {
        rethrow_as_neural_error(error);
    }
}

}  // namespace ferrolinde::neural
