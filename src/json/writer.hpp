#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/float_text.hpp"

namespace ferrolinde::json {

class ByteSink;

enum class Style : std::uint8_t {
    Compact,   // no white space at all
    Indented,  // one member or element per line, two spaces per level, ": " after keys
};

// Streams JSON text into a growing string or, through a buffer of 8192 bytes, into a sink (a file).
// The caller states the structure (begin/key/end) and the writer places separators, line breaks
// and indentation; nothing follows the outermost value. Non-finite floats are written as null.
class Writer {
public:
    static constexpr std::size_t buffer_size = 8192;

    // Appends to `out`; writing into memory does not fail. `sign` says how 64-bit floats write a
    // positive exponent (format_f64).
    Writer(std::string& out, Style style, ExponentSign sign = ExponentSign::Always);
    // Buffers in front of `sink`; a failing sink throws JsonError (Kind::Io) from the call that
    // passed the bytes, and `finish` passes the rest (and reports its failure).
    Writer(ByteSink& sink, Style style, ExponentSign sign = ExponentSign::Always);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void null();
    void boolean(bool value);
    void u64(std::uint64_t value);
    void i64(std::int64_t value);
    void f64(double value);
    void f32(float value);
    void string(std::string_view text);

    void begin_object();
    void key(std::string_view name);
    void end_object();
    void begin_array();
    void end_array();

    // Passes the buffered bytes to the sink (no-op for a string target).
    void finish();

private:
    void before_value();
    void newline_indent(std::size_t depth);
    void close(char bracket);
    void maybe_flush();

    std::string own_buffer_;
    std::string* out_;
    ByteSink* sink_ = nullptr;
    Style style_;
    ExponentSign exponent_sign_;
    // One entry per open container: whether it already holds a member, and whether it is an array.
    struct Level {
        bool has_members;
        bool is_array;
    };
    std::vector<Level> levels_;
};

// Appends `text` as a JSON string: quote and backslash escaped, \b \t \n \f \r, other control
// characters as \u00XX (lower-case hex), everything else (non-ASCII included) copied.
void append_json_string(std::string& out, std::string_view text);

}  // namespace ferrolinde::json
