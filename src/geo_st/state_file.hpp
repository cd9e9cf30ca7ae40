#pragma once

#include <string>
#include <string_view>

#include "geo_st/geo_st_error.hpp"
#include "json/json.hpp"

// Text and file forms of the graph-forecaster records. Every failure is a GeoStError: Io for the
// file system (a path that cannot be opened or created, a failed read or write, a file that is
// not UTF-8, a NUL in the path), Serialization for the JSON reader or writer, with their own texts.
namespace ferrolinde::geo_st {

namespace detail {
[[noreturn]] void rethrow_json_error(const json::JsonError& error);
// Replaces the file at `path` with `text`: written to a fresh temporary file in the same folder,
// flushed and renamed over the target, so a failed save leaves the old file whole and no
// temporary file behind. An existing target that is not a regular file (a folder, a device, a
// pipe) is refused instead of replaced, by `check_replaceable_target`.
void replace_file(const std::string& path, std::string_view text);
// The target rule of every writer, for checking a path before the work whose result it will hold:
// Io "{path} is not a regular file" for an existing target that is not a regular file.
void check_replaceable_target(const std::string& path);
std::string read_text_file(const std::string& path);
}  // namespace detail

// The record as compact JSON.
template <class T, class K = json::DefaultKind<T>>
std::string to_state_text(const T& value) {
    return json::to_text<T, K>(value, json::Style::Compact);
}

// A whole text holding one record (white space only after it).
template <class T, class K = json::DefaultKind<T>>
T from_state_text(std::string_view text) {
    try {
        return json::from_text<T, K>(text);
    } catch (const json::JsonError& error) {
        detail::rethrow_json_error(error);
    }
}

// Saves the record indented by two spaces, built whole in memory first.
template <class T, class K = json::DefaultKind<T>>
void save_state_file(const std::string& path, const T& value) {
    detail::replace_file(path, json::to_text<T, K>(value, json::Style::Indented));
}

// Reads the whole file, then the record from it.
template <class T, class K = json::DefaultKind<T>>
T load_state_file(const std::string& path) {
    return from_state_text<T, K>(detail::read_text_file(path));
}

}  // namespace ferrolinde::geo_st
