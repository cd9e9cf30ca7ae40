#pragma once

#include <string>
#include <string_view>

#include "json/enumeration.hpp"
#include "json/file.hpp"
#include "json/kinds.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

// Whole-document entry points. Each reads or writes one value of kind K (by default the kind of
// T) and throws JsonError; a codec wraps `what()` in its own error.
namespace ferrolinde::json {

template <class T, class K = DefaultKind<T>>
void append_text(std::string& out, const T& value, Style style = Style::Compact) {
    Writer writer(out, style);
    K::write(writer, value);
}

template <class T, class K = DefaultKind<T>>
std::string to_text(const T& value, Style style = Style::Compact) {
    std::string out;
    append_text<T, K>(out, value, style);
    return out;
}

// Streams the value into the file through an 8192-byte buffer, indented unless told otherwise.
// Failing to create the file throws Kind::Open; failing to write (including the last bytes and
// the close) throws Kind::Io, leaving the file as far as it was written.
template <class T, class K = DefaultKind<T>>
void to_file(const std::string& path, const T& value, Style style = Style::Indented) {
    OutputFile file(path);
    Writer writer(file, style);
    K::write(writer, value);
    writer.finish();
    file.close();
}

template <class T, class K = DefaultKind<T>>
T from_text(std::string_view text) {
    Reader reader(text);
    T value = K::read(reader);
    reader.finish();
    return value;
}

template <class T, class K = DefaultKind<T>>
T from_stream(ByteSource& source) {
    Reader reader(source);
    T value = K::read(reader);
    reader.finish();
    return value;
}

// Streams the file through the 8192-byte buffer; it is never held whole.
template <class T, class K = DefaultKind<T>>
T from_file(const std::string& path) {
    InputFile file(path);
    return from_stream<T, K>(file);
}

// Maps a value read before (for records whose shape is known only after seeing the whole value).
// Messages from this path carry no position.
template <class T, class K = DefaultKind<T>>
T from_value(const Value& value) {
    return K::read(value);
}

// The same from a buffered value: members decoded in text order, a repeated key refused.
template <class T, class K = DefaultKind<T>>
T from_value(const BufferedValue& value) {
    return K::read(value);
}

// The whole text as a generic value (objects sorted by key, a repeated key refused).
inline Value parse(std::string_view text) { return from_text<Value, ValueKind>(text); }

// The whole text as a buffered value (object members in text order, repeated keys kept).
inline BufferedValue parse_buffered(std::string_view text) { return from_text<BufferedValue, BufferedValueKind>(text); }

// A value as the generic form it prints as (non-finite floats become null).
template <class T, class K = DefaultKind<T>>
Value to_value(const T& value) {
    return parse(to_text<T, K>(value));
}

}  // namespace ferrolinde::json
