/*
 * Turns a caller's sequence of begin, key, value and end calls into JSON text. The text goes
 * either into the caller's string or into an internal buffer that is handed to a ByteSink in
 * chunks. Each value method calls before_value to place the array comma and indentation, appends
 * its own text, then calls maybe_flush. Inside objects, key() has already placed the separator, so
 * each object value must follow a key() call. The levels_ stack records the open containers, and
 * close() pops it. With a sink, finish() passes the remaining bytes and lets a write failure reach
 * the caller; the destructor passes them too but swallows any failure.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>

#include "base/error.hpp"
#include "json/file.hpp"
#include "json/float_text.hpp"

namespace ferrolinde::json {

Writer::Writer(std::string& out, Style style, ExponentSign sign) : out_(&out), style_(style), exponent_sign_(sign) {}

// out_ points at own_buffer_, so every append lands in the buffer. The reserve leaves room past
// the flush threshold, because a threshold is only checked after a whole token has been appended.
Writer::Writer(ByteSink& sink, Style style, ExponentSign sign)
    : out_(&own_buffer_), sink_(&sink), style_(style), exponent_sign_(sign) {
    own_buffer_.reserve(buffer_size + 64);
}

Writer::~Writer() {
    if (sink_ != nullptr && !own_buffer_.empty()) {
        try {
            sink_->write(own_buffer_.data(), own_buffer_.size());
        } catch (...) {
            // The caller that wanted to hear of this failure called finish().
        }
    }
}

void Writer::finish() {
    if (sink_ != nullptr && !own_buffer_.empty()) {
        std::string pending;
        // Emptying the buffer before the write means a later finish() or the destructor finds
        // nothing to pass, even if this write throws.
        pending.swap(own_buffer_);
        sink_->write(pending.data(), pending.size());
    }
}

// The threshold is checked only after values and closing brackets, never after begin_object,
// begin_array or key, so a chunk can exceed buffer_size by one whole token, such as a long string.
void Writer::maybe_flush() {
    if (sink_ != nullptr && own_buffer_.size() >= buffer_size) {
        // Cleared before the write so a failed write is not passed a second time by the destructor.
        std::string pending;
        pending.swap(own_buffer_);
        own_buffer_.reserve(buffer_size + 64);
        sink_->write(pending.data(), pending.size());
    }
}

// For example, depth 2 appends a newline followed by four spaces.
void Writer::newline_indent(std::size_t depth) {
    out_->push_back('\n');
    out_->append(depth * 2, ' ');
}

// Top-level values get no separator. An array's first element gets no comma, and each later one
// gets one, so compact output reads [1,2].
void Writer::before_value() {
    if (levels_.empty()) {
        return;
    }
    Level& level = levels_.back();
    if (!level.is_array) {
        return;  // key() placed the separator
    }
    if (level.has_members) {
        out_->push_back(',');
    }
    level.has_members = true;
    if (style_ == Style::Indented) {
        // levels_.size() counts the container that is still open, so an element of the outermost
        // array sits at depth 1, which is two spaces.
        newline_indent(levels_.size());
    }
}

void Writer::null() {
    before_value();
    out_->append("null");
    maybe_flush();
}

void Writer::boolean(bool value) {
    before_value();
    out_->append(value ? "true" : "false");
    maybe_flush();
}

void Writer::u64(std::uint64_t value) {
    before_value();
    // Twenty-four bytes hold the 20 digits of the largest uint64 and the sign plus 19 digits of
    // the smallest int64, so to_chars has room for every value.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    out_->append(buffer, result.ptr);
    maybe_flush();
}

void Writer::i64(std::int64_t value) {
    before_value();
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    out_->append(buffer, result.ptr);
    maybe_flush();
}

void Writer::f64(double value) {
    before_value();
    // JSON has no literal for NaN or infinity, so non-finite values become null.
    if (!std::isfinite(value)) {
        out_->append("null");
    } else {
        char buffer[max_float_text];
        // Only 64-bit floats take the exponent_sign_ setting; f32 uses format_f32's own form.
        out_->append(buffer, format_f64(value, buffer, exponent_sign_));
    }
    maybe_flush();
}

void Writer::f32(float value) {
    before_value();
    if (!std::isfinite(value)) {
        out_->append("null");
    } else {
        char buffer[max_float_text];
        out_->append(buffer, format_f32(value, buffer));
    }
    maybe_flush();
}

void Writer::string(std::string_view text) {
    before_value();
    append_json_string(*out_, text);
    maybe_flush();
}

void Writer::begin_object() {
    before_value();
    out_->push_back('{');
    levels_.push_back(Level{false, false});
}

void Writer::key(std::string_view name) {
    // Object keys are escaped exactly like string values.
    FL_ENSURE(!levels_.empty() && !levels_.back().is_array, "JSON key written outside an object");
    Level& level = levels_.back();
    if (level.has_members) {
        out_->push_back(',');
    }
    level.has_members = true;
    if (style_ == Style::Indented) {
        newline_indent(levels_.size());
    }
    append_json_string(*out_, name);
    if (style_ == Style::Indented) {
        out_->append(": ");
    } else {
        out_->push_back(':');
    }
}

// The level is popped before indenting, so the closing bracket lines up with the line that opened
// it. An empty container stays {} or [] on one line, while a filled one ends, for example, as {\n
// "a": 1\n}.
void Writer::close(char bracket) {
    const bool had_members = levels_.back().has_members;
    levels_.pop_back();
    if (had_members && style_ == Style::Indented) {
        newline_indent(levels_.size());
    }
    out_->push_back(bracket);
    maybe_flush();
}

void Writer::end_object() {
    FL_ENSURE(!levels_.empty() && !levels_.back().is_array, "JSON object closed outside an object");
    close('}');
}

void Writer::begin_array() {
    before_value();
    out_->push_back('[');
    levels_.push_back(Level{false, true});
}

void Writer::end_array() {
    FL_ENSURE(!levels_.empty() && levels_.back().is_array, "JSON array closed outside an array");
    close(']');
}

// Unescaped bytes are collected into runs, and each run is copied with one append when an escape
// or the end is reached.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run_start = 0;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const auto byte = static_cast<unsigned char>(text[index]);
        // Bytes of 0x80 and above pass through unchanged, so UTF-8 sequences are copied byte for
        // byte; 0x7F also passes.
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            continue;
        }
        out.append(text.data() + run_start, index - run_start);
        run_start = index + 1;
        switch (byte) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case 0x08:
                out.append("\\b");
                break;
            case 0x09:
                out.append("\\t");
                break;
            case 0x0A:
                out.append("\\n");
                break;
            case 0x0C:
                out.append("\\f");
                break;
            case 0x0D:
                out.append("\\r");
                break;
            default:
                out.append("\\u00");
                out.push_back(hex[byte >> 4]);
                out.push_back(hex[byte & 0xF]);
        }
    }
    out.append(text.data() + run_start, text.size() - run_start);
    out.push_back('"');
}

}  // namespace ferrolinde::json
