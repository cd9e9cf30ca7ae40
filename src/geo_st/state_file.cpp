/*
 * Does the file work behind the state records and maps the JSON library's errors onto GeoStError:
 * Open and Io kinds become Io, every other kind Serialization. A save refuses an existing target
 * that is not a regular file, then writes through an atomic file that is committed only after the
 * whole text is written.
 */
#include "geo_st/state_file.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "json/file.hpp"
#include "codec/atomic_file.hpp"

namespace ferrolinde::geo_st::detail {

void rethrow_json_error(const json::JsonError& error) {
    if (error.kind() == json::JsonError::Kind::Open || error.kind() == json::JsonError::Kind::Io) {
        throw GeoStError::io(error.message());
    }
    throw GeoStError::serialization(error.message());
}

// A path holding a NUL is never passed to stat, since c_str would end it early; a missing target,
// or one stat cannot read, passes.
void check_replaceable_target(const std::string& path) {
    struct stat target {};
    // stat follows a symbolic link: the file it points to is what a save replaces.
    if (path.find('\0') == std::string::npos && ::stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode)) {
        throw GeoStError::io(fmt::format("{} is not a regular file", path));
    }
}

void replace_file(const std::string& path, std::string_view text) {
    check_replaceable_target(path);
    try {
        codec::AtomicFile file(path);
        file.write(text.data(), text.size());
        // Reached only after a complete write; if the write throws, commit never runs.
        file.commit();
    } catch (const json::JsonError& error) {
        rethrow_json_error(error);
    }
}

std::string read_text_file(const std::string& path) {
    try {
        return json::read_file_text(path);
    } catch (const json::JsonError& error) {
        rethrow_json_error(error);
    }
}

}  // namespace ferrolinde::geo_st::detail
