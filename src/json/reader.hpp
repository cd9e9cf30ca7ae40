#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "json/error.hpp"

namespace ferrolinde::json {

class ByteSource;
class Value;
class BufferedValue;

// What a refused value should have been, in "invalid type: {}, expected {}": a fixed word
// ({"", "f64"}) or a prefix and a name ({"struct ", "CsrGraph"}).
struct Expected {
    std::string_view prefix;
    std::string_view name;
    std::string text() const;
};

// One accepted spelling of an enumeration tag and the variant it selects.
struct EnumTag {
    std::string_view name;
    std::size_t variant;
};

// "unknown variant `{}`, expected {}", listing the accepted tags in order.
JsonError unknown_variant_error(std::string_view tag, std::span<const EnumTag> tags);

// Reads one JSON document, either from a text in memory or streamed from a byte source through a
// buffer of 8192 bytes (the file form never holds the whole document). Errors are thrown as
// JsonError with the line (from 1) and column (bytes read on that line) where reading stopped:
// the offending byte for syntax errors, just after a refused scalar, just before a refused
// array or object. The file form counts a byte it has only looked ahead at, so where an error is
// found after a look-ahead its column may be one greater than the text form's.
//
// Arrays and objects entered through the reader spend one unit of a nesting budget of 128; the
// 128th open container fails with "recursion limit exceeded". Skipped values spend nothing.
//
// The typed reads below are the building blocks of the record layer (json/record.hpp) and of
// hand-written codecs; a reader is used for one document and dropped after the first error.
class Reader {
public:
    static constexpr std::size_t buffer_size = 8192;
    static constexpr std::uint32_t default_depth_budget = 128;

    enum class Form : std::uint8_t { Object, Array };

    explicit Reader(std::string_view text);
    explicit Reader(ByteSource& source);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // After the document's value: only white space may follow ("trailing characters").
    void finish();

    // Scalars. A float field also takes null, read as NaN: the writers put null in place of
    // non-finite floats, and every document they write must read back.
    double read_f64();
    float read_f32();
    std::uint64_t read_unsigned(std::uint64_t max, std::string_view expecting);
    std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expecting);
    bool read_bool();
    std::string read_string();
    void read_unit();
    // Consumes a null and returns true, or leaves anything else in place and returns false.
    bool take_null();
    Value read_value();
    // The next value with its object members in text order, repeated keys kept.
    BufferedValue read_buffered();
    void skip_value();

    // Containers. `begin_record` takes '{' or '[' (spending budget) and refuses anything else with
    // the invalid-type message; `begin_list` takes only '['. The caller then walks members with
    // `next_key` + `member_colon` (or `skip_member`) or elements with `next_element`, passing a
    // `first` flag that starts true, and closes with `end_container`.
    Form begin_record(const Expected& expected);
    void begin_list(const Expected& expected);
    void begin_map(const Expected& expected);
    bool next_key(bool& first, std::string_view& key);
    void member_colon();
    void skip_member();
    bool next_element(bool& first);
    void end_container(Form form);

    // An error raised inside a container without a position (a record rule, a refused variant
    // shape) takes the position where the container stopped: the container is closed as far as
    // it goes and the error is placed there. Errors that already carry a position pass unchanged.
    JsonError place_in_container(Form form, const JsonError& error);

    // Enumerations: a tag as a JSON string, or a one-key object {"Tag": payload} (which spends
    // budget). Returns the selected variant and whether the object form was used; after the
    // payload the caller must call `end_enum`.
    struct EnumStart {
        std::size_t variant;
        bool object_form;
    };
    EnumStart begin_enum(std::span<const EnumTag> tags);
    void end_enum();

    // A data error placed where reading stands now, for checks made by hand-written codecs.
    JsonError error_here(std::string detail) const;

    // Lends extra nesting budget for a scope, for records whose documented nesting exceeds the
    // generic limit. Recursion then stays bounded by the grant, not unbounded.
    class DepthGrant {
    public:
        DepthGrant(Reader& reader, std::uint32_t extra) : reader_(reader), extra_(extra) { reader_.remaining_depth_ += extra_; }
        ~DepthGrant() { reader_.remaining_depth_ -= extra_; }
        DepthGrant(const DepthGrant&) = delete;
        DepthGrant& operator=(const DepthGrant&) = delete;

    private:
        Reader& reader_;
        std::uint32_t extra_;
    };

private:
    struct Position {
        std::uint64_t line;
        std::uint64_t column;
    };
    struct Number {
        enum class Kind : std::uint8_t { Unsigned, Signed, Float } kind;
        std::uint64_t unsigned_value;
        std::int64_t signed_value;
        double float_value;
    };

    int peek();
    void eat();
    int next();
    int skip_whitespace();
    bool refill();

    std::uint64_t offset() const;
    Position consumed_position() const;
    Position position() const;
    Position peek_position() const;
    JsonError error(JsonError::Kind kind, std::string_view detail) const;
    JsonError peek_error(JsonError::Kind kind, std::string_view detail) const;
    JsonError positioned(const JsonError& error) const;
    JsonError peek_invalid_type(const Expected& expected);
    void enter();

    void parse_ident(std::string_view rest);
    Number parse_integer(bool positive);
    Number parse_number_tail(bool positive, std::uint64_t significand, bool overflowed);
    double parse_float_text(bool positive);
    Number parse_number_at(int first);
    void parse_string(std::string& out);
    void parse_escape(std::string& out);
    std::uint16_t decode_hex_escape();
    void skip_string();
    void skip_number();
    void skip_key_and_colon();
    template <class V>
    V parse_value_tree();
    std::string describe_number(const Number& number) const;

    const unsigned char* begin_ = nullptr;  // start of the bytes now buffered
    const unsigned char* cur_ = nullptr;
    const unsigned char* end_ = nullptr;
    ByteSource* source_ = nullptr;
    std::unique_ptr<unsigned char[]> buffer_;
    std::uint64_t buffer_offset_ = 0;  // document offset of begin_
    std::uint64_t line_ = 1;
    std::uint64_t line_start_ = 0;  // document offset of the current line's first byte
    bool peeked_ = false;           // file form: the byte at cur_ has been looked at
    std::uint32_t remaining_depth_ = default_depth_budget;
    std::string scratch_;
    std::string number_text_;
    std::string skip_stack_;
};

}  // namespace ferrolinde::json
