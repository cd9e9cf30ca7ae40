#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ferrolinde::json {

// The one error of the JSON library. `detail()` is the bare message ("missing field `x`"); the
// displayed text adds " at line {} column {}" when the error has a position (line 0 means none),
// so codecs can wrap `what()` unchanged ("serialization error: {}").
class JsonError : public base::Error {
public:
    enum class Kind : std::uint8_t {
        Open,    // a file could not be created or opened (codecs report this as their IO error)
        Io,      // reading from or writing to an open stream failed
        Syntax,  // the text is not well-formed JSON
        Eof,     // the text ended inside a value
        Data,    // well-formed JSON of the wrong shape for the record being read
    };

    JsonError(Kind kind, std::string detail, std::uint64_t line = 0, std::uint64_t column = 0);

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    std::uint64_t line() const noexcept { return line_; }
    std::uint64_t column() const noexcept { return column_; }
    bool has_position() const noexcept { return line_ != 0; }

    // The same error placed at a position (used when a container learns where it stopped).
    JsonError at(std::uint64_t line, std::uint64_t column) const { return JsonError(kind_, detail_, line, column); }

private:
    Kind kind_;
    std::string detail_;
    std::uint64_t line_;
    std::uint64_t column_;
};

// Messages of the record layer, built in one place.
JsonError invalid_type_error(std::string_view unexpected, std::string_view expected);
JsonError invalid_value_error(std::string_view unexpected, std::string_view expected);
JsonError invalid_length_error(std::uint64_t length, std::string_view expected);
JsonError missing_field_error(std::string_view key);
JsonError duplicate_field_error(std::string_view key);

}  // namespace ferrolinde::json
