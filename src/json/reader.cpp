/*
 * Parses JSON text, either held whole in memory or pulled in chunks from a ByteSource, one token
 * at a time for typed readers and for generic value trees. All reading goes through peek, eat and
 * next, which refill the stream buffer and track the line and line-start offset that every error
 * position is computed from. Callers drive the typed calls in document order, such as
 * read_unsigned, begin_map with next_key and member_colon, or begin_enum with end_enum. Each begin
 * that calls enter must be matched by an end that gives the depth level back. Numbers are gathered
 * into number_text_ and become unsigned, signed or float; strings decode escapes and are checked
 * as UTF-8; skip_value walks an unwanted value with its own bracket stack.
 */
#include "json/reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "json/describe.hpp"
#include "json/file.hpp"
#include "json/float_text.hpp"
#include "json/value.hpp"

namespace ferrolinde::json {

namespace {

// Messages shared by the reading paths; each EOF message names what was open when the input ran
// out.
constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view control_character = "control character (\\u0000-\\u001F) found while parsing a string";

// Takes an int so that the -1 returned by peek and next at end of input is simply not a digit, and
// is_digit(peek()) needs no separate EOF test.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Appends a code point as UTF-8 in one to four bytes; for example 0xE9 gives 0xC3 0xA9, that is
// 0xC0|3 then 0x80|0x29. Callers here pass at most 0x10FFFF and never a lone surrogate value.
void push_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// Value of one hex digit in either case, or -1 for any other byte.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether a literal that the float parser found out of range is too large (rather than too
// small, which reads as zero): the decimal exponent of its first non-zero digit is positive.
bool literal_overflows(std::string_view text) {
    // A leading minus is skipped, because the sign does not change which way the range was
    // exceeded.
    std::size_t index = (!text.empty() && text[0] == '-') ? 1 : 0;
    bool found = false;
    std::int64_t integer_digits = 0;
    std::int64_t leading_zeros = 0;
    // Integer digits are counted only from the first non-zero one, so the zeros of `007` do not
    // count.
    while (index < text.size() && is_digit(text[index])) {
        found = found || text[index] != '0';
        integer_digits += found ? 1 : 0;
        ++index;
    }
    // With no non-zero integer digit, each zero after the point moves the first significant digit
    // one place further down.
    if (index < text.size() && text[index] == '.') {
        ++index;
        while (index < text.size() && is_digit(text[index])) {
            if (!found) {
                if (text[index] == '0') {
                    ++leading_zeros;
                } else {
                    found = true;
                }
            }
            ++index;
        }
    }
    // A significand of zeros alone cannot overflow.
    if (!found) {
        return false;
    }
    // Decimal exponent of the first significant digit: `123.4` gives 2, and `0.005` gives -(2+1) =
    // -3.
    std::int64_t magnitude = integer_digits > 0 ? integer_digits - 1 : -(leading_zeros + 1);
    if (index < text.size() && (text[index] == 'e' || text[index] == 'E')) {
        ++index;
        bool negative = false;
        if (index < text.size() && (text[index] == '+' || text[index] == '-')) {
            negative = text[index] == '-';
            ++index;
        }
        std::int64_t exponent = 0;
        while (index < text.size() && is_digit(text[index])) {
            // The cap keeps huge exponents from overflowing the int64; only the sign of the final
            // magnitude matters.
            exponent = std::min<std::int64_t>(exponent * 10 + (text[index] - '0'), 1'000'000'000);
            ++index;
        }
        magnitude += negative ? -exponent : exponent;
    }
    // Trace: `1e400` has magnitude 0+400 and overflows, while `0.001e-400` has -3-400 and is read
    // as zero.
    return magnitude > 0;
}

}  // namespace

// Builds the data error for a tag that is absent from tags, listing every accepted name. It
// carries no position until a caller places it.
JsonError unknown_variant_error(std::string_view tag, std::span<const EnumTag> tags) {
    std::vector<std::string_view> names;
    names.reserve(tags.size());
    for (const EnumTag& entry : tags) {
        names.push_back(entry.name);
    }
    return JsonError(JsonError::Kind::Data,
                     fmt::format("unknown variant `{}`, expected {}", tag, expected_names(names.data(), names.size())));
}

// Joins prefix and name into the wording used by type errors, for example an empty prefix with
// `f64`.
std::string Expected::text() const {
    std::string out(prefix);
    out += name;
    return out;
}

// Points straight into text without copying, so the caller's characters must outlive the reader.
// refill always returns false in this form.
Reader::Reader(std::string_view text)
    : begin_(reinterpret_cast<const unsigned char*>(text.data())), cur_(begin_), end_(begin_ + text.size()) {}

// Starts with an empty window (begin_ = cur_ = end_), so the first peek triggers a refill.
Reader::Reader(ByteSource& source) : source_(&source), buffer_(new unsigned char[buffer_size]) {
    begin_ = cur_ = end_ = buffer_.get();
}

Reader::~Reader() = default;

// Called only by peek, once the window is used up. buffer_offset_ grows by the size of the
// finished window so that offset stays absolute across chunks. Returns false in the text form and
// when the source yields zero bytes; peek reports either case as end of input.
bool Reader::refill() {
    if (source_ == nullptr) {
        return false;
    }
    buffer_offset_ += static_cast<std::uint64_t>(end_ - begin_);
    const std::size_t got = source_->read(buffer_.get(), buffer_size);
    begin_ = cur_ = buffer_.get();
    end_ = begin_ + got;
    return got > 0;
}

// Returns the next byte as 0..255 without consuming it, or -1 at end of input. peeked_ records the
// look-ahead for the streaming position rule.
inline int Reader::peek() {
    if (cur_ == end_ && !refill()) {
        return -1;
    }
    peeked_ = true;
    return *cur_;
}

// Precondition: a byte is available, that is, the last peek returned one. A line feed starts a new
// line whose start offset lies just past it, so a column is the count of bytes consumed on the
// current line.
inline void Reader::eat() {
    const unsigned char c = *cur_++;
    peeked_ = false;
    if (c == '\n') {
        ++line_;
        line_start_ = offset();
    }
}

// Consumes and returns the next byte; at end of input it returns -1 and consumes nothing.
inline int Reader::next() {
    const int c = peek();
    if (c >= 0) {
        eat();
    }
    return c;
}

// Skips the four JSON whitespace bytes and returns the first other byte, still unconsumed, or -1
// at end of input.
int Reader::skip_whitespace() {
    for (;;) {
        const int c = peek();
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            eat();
        } else {
            return c;
        }
    }
}

std::uint64_t Reader::offset() const { return buffer_offset_ + static_cast<std::uint64_t>(cur_ - begin_); }

Reader::Position Reader::consumed_position() const { return Position{line_, offset() - line_start_}; }

Reader::Position Reader::position() const {
    // The streaming form has already counted a byte it looked ahead at.
    if (source_ != nullptr && peeked_ && cur_ < end_) {
        // A look-ahead line feed counts as already starting the next line, at column 0.
        if (*cur_ == '\n') {
            return Position{line_ + 1, 0};
        }
        return Position{line_, offset() - line_start_ + 1};
    }
    return consumed_position();
}

// Position of the byte about to be read, so that syntax errors point at the offending byte. After
// `\n  x` the line start is 1 and two spaces bring the offset to 3, so the `x` is at column 3-1+1
// = 3. The streaming form already counts a peeked byte, so it defers to position.
Reader::Position Reader::peek_position() const {
    if (source_ != nullptr) {
        return position();
    }
    if (cur_ < end_) {
        if (*cur_ == '\n') {
            return Position{line_ + 1, 0};
        }
        return Position{line_, offset() - line_start_ + 1};
    }
    return consumed_position();
}

// Error at the position reached by consuming, which in the streaming form also includes a
// looked-ahead byte.
JsonError Reader::error(JsonError::Kind kind, std::string_view detail) const {
    const Position at = position();
    return JsonError(kind, std::string(detail), at.line, at.column);
}

// Error pointing at the byte that peek last saw.
JsonError Reader::peek_error(JsonError::Kind kind, std::string_view detail) const {
    const Position at = peek_position();
    return JsonError(kind, std::string(detail), at.line, at.column);
}

// Stamps an error that has no position with the current one.
JsonError Reader::positioned(const JsonError& error) const {
    const Position at = position();
    return error.at(at.line, at.column);
}

JsonError Reader::error_here(std::string detail) const {
    const Position at = position();
    return JsonError(JsonError::Kind::Data, std::move(detail), at.line, at.column);
}

// Spends one level of the nesting budget. Callers call it before eating the bracket, so the error
// points at that bracket. Reaching zero throws, so a budget of N admits N-1 open containers;
// end_container and end_enum give the level back.
void Reader::enter() {
    if (--remaining_depth_ == 0) {
        throw peek_error(JsonError::Kind::Syntax, "recursion limit exceeded");
    }
}

// Only whitespace may follow the top value. skip_whitespace returns -1 only at the true end, so an
// empty tail passes.
void Reader::finish() {
    if (skip_whitespace() >= 0) {
        throw peek_error(JsonError::Kind::Syntax, "trailing characters");
    }
}

// Matches the rest of a literal after its first byte was eaten. `nul` followed by end of input is
// an EOF error, and `nulx` is a syntax error.
void Reader::parse_ident(std::string_view rest) {
    for (const char expected : rest) {
        const int c = next();
        if (c < 0) {
            throw error(JsonError::Kind::Eof, eof_value);
        }
        if (c != static_cast<unsigned char>(expected)) {
            throw error(JsonError::Kind::Syntax, "expected ident");
        }
    }
}

// Precondition: first is the peeked, unconsumed first byte. A minus is eaten here, and the first
// digit is left for parse_integer to read with next.
Reader::Number Reader::parse_number_at(int first) {
    if (first == '-') {
        eat();
        return parse_integer(false);
    }
    return parse_integer(true);
}

// Collects the literal into number_text_ for a later float parse, while accumulating the integer
// part in 64 bits.
Reader::Number Reader::parse_integer(bool positive) {
    number_text_.clear();
    if (!positive) {
        number_text_.push_back('-');
    }
    const int c = next();
    if (c < 0) {
        throw error(JsonError::Kind::Eof, eof_value);
    }
    // A leading zero must stand alone: `01` is refused at the second digit, while `0`, `0.5` and
    // `0e1` go on.
    if (c == '0') {
        number_text_.push_back('0');
        if (is_digit(peek())) {
            throw peek_error(JsonError::Kind::Syntax, invalid_number);
        }
        return parse_number_tail(positive, 0, false);
    }
    // Reached after a minus with no digit, for example `-x` or `--1`.
    if (c < '1' || c > '9') {
        throw error(JsonError::Kind::Syntax, invalid_number);
    }
    number_text_.push_back(static_cast<char>(c));
    std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
    bool overflowed = false;
    for (;;) {
        const int d = peek();
        if (!is_digit(d)) {
            break;
        }
        const auto digit = static_cast<std::uint64_t>(d - '0');
        if (!overflowed) {
            // The overflow is tested before multiplying. With significand 1844674407370955161,
            // digit 5 still fits and gives the maximum 18446744073709551615. Digit 6 does not fit,
            // since (max-6)/10 = 1844674407370955160.
            if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                overflowed = true;  // beyond 64 bits: the literal is read as a float
            } else {
                significand = significand * 10 + digit;
            }
        }
        // Digits past the overflow still go into the text, so the float parse sees the whole
        // literal.
        number_text_.push_back(static_cast<char>(d));
        eat();
    }
    return parse_number_tail(positive, significand, overflowed);
}

// Reads an optional fraction and exponent after the integer digits. Either one, or an earlier
// overflow, makes the result a float parsed from number_text_.
Reader::Number Reader::parse_number_tail(bool positive, std::uint64_t significand, bool overflowed) {
    bool is_float = overflowed;
    int c = peek();
    if (c == '.') {
        eat();
        number_text_.push_back('.');
        bool any = false;
        for (;;) {
            const int d = peek();
            if (!is_digit(d)) {
                break;
            }
            number_text_.push_back(static_cast<char>(d));
            eat();
            any = true;
        }
        // A point needs at least one digit after it: `1.` at end of input is an EOF error, and
        // `1.x` is a syntax error.
        if (!any) {
            if (peek() < 0) {
                throw peek_error(JsonError::Kind::Eof, eof_value);
            }
            throw peek_error(JsonError::Kind::Syntax, invalid_number);
        }
        is_float = true;
        c = peek();
    }
    if (c == 'e' || c == 'E') {
        eat();
        // The exponent letter is always stored in lowercase; the letter's case does not affect the
        // later parse.
        number_text_.push_back('e');
        const int sign = peek();
        if (sign == '+' || sign == '-') {
            eat();
            number_text_.push_back(static_cast<char>(sign));
        }
        // A digit must follow the exponent letter and any sign: `1e+` at end of input is an EOF
        // error, and `1ex` is a syntax error.
        int d = next();
        if (d < 0) {
            throw error(JsonError::Kind::Eof, eof_value);
        }
        if (!is_digit(d)) {
            throw error(JsonError::Kind::Syntax, invalid_number);
        }
        number_text_.push_back(static_cast<char>(d));
        for (;;) {
            d = peek();
            if (!is_digit(d)) {
                break;
            }
            number_text_.push_back(static_cast<char>(d));
            eat();
        }
        is_float = true;
    }
    Number number{};
    if (!is_float) {
        if (positive) {
            number.kind = Number::Kind::Unsigned;
            number.unsigned_value = significand;
            return number;
        }
        // -0 and magnitudes beyond the signed range are floats; the rest negative integers.
        const auto negated = static_cast<std::int64_t>(0 - significand);
        // Trace: 5 gives -5 as Signed, and 2^63 wraps to INT64_MIN, which is still Signed. 0 and
        // 2^63+1 give non-negative results, so they become -0.0 and a float.
        if (negated >= 0) {
            number.kind = Number::Kind::Float;
            number.float_value = -static_cast<double>(significand);
        } else {
            number.kind = Number::Kind::Signed;
            number.signed_value = negated;
        }
        return number;
    }
    number.kind = Number::Kind::Float;
    number.float_value = parse_float_text(positive);
    return number;
}

double Reader::parse_float_text(bool positive) {
    // from_chars rounds correctly, so every float the writers print reads back bit for bit.
    double value = 0.0;
    const char* first = number_text_.data();
    const char* last = first + number_text_.size();
    const auto result = std::from_chars(first, last, value);
    // An out-of-range result leaves value unset. literal_overflows tells a huge literal from a
    // tiny one, and a tiny literal becomes zero with the literal's sign.
    if (result.ec == std::errc::result_out_of_range) {
        if (literal_overflows(number_text_)) {
            throw error(JsonError::Kind::Syntax, "number out of range");
        }
        return positive ? 0.0 : -0.0;
    }
    // Any other failure, or text that from_chars did not consume, is reported as an invalid
    // number.
    if (result.ec != std::errc() || result.ptr != last) {
        throw error(JsonError::Kind::Syntax, invalid_number);
    }
    return value;
}

// Reads all four bytes before checking any of them. An end of input inside the escape is therefore
// an EOF error, and a bad digit is reported only after all four are consumed. Returns the UTF-16
// code unit, so `00e9` gives 0xE9.
std::uint16_t Reader::decode_hex_escape() {
    unsigned char digits[4];
    for (unsigned char& digit : digits) {
        const int c = next();
        if (c < 0) {
            throw error(JsonError::Kind::Eof, eof_string);
        }
        digit = static_cast<unsigned char>(c);
    }
    unsigned value = 0;
    for (const unsigned char digit : digits) {
        const int nibble = hex_value(digit);
        if (nibble < 0) {
            throw error(JsonError::Kind::Syntax, invalid_escape);
        }
        value = (value << 4) | static_cast<unsigned>(nibble);
    }
    return static_cast<std::uint16_t>(value);
}

// Called after the backslash has been eaten; appends the decoded bytes to out.
void Reader::parse_escape(std::string& out) {
    const int c = next();
    if (c < 0) {
        throw error(JsonError::Kind::Eof, eof_string);
    }
    switch (c) {
        case '"':
            out.push_back('"');
            return;
        case '\\':
            out.push_back('\\');
            return;
        case '/':
            out.push_back('/');
            return;
        case 'b':
            out.push_back('\b');
            return;
        case 'f':
            out.push_back('\f');
            return;
        case 'n':
            out.push_back('\n');
            return;
        case 'r':
            out.push_back('\r');
            return;
        case 't':
            out.push_back('\t');
            return;
        case 'u':
            break;
        default:
            throw error(JsonError::Kind::Syntax, invalid_escape);
    }
    const std::uint32_t first = decode_hex_escape();
    // A trailing-surrogate unit with no leading one before it is refused.
    if (first >= 0xDC00 && first <= 0xDFFF) {
        throw error(JsonError::Kind::Syntax, "lone leading surrogate in hex escape");
    }
    // A unit that is not a surrogate is a whole character of one to three UTF-8 bytes.
    if (first < 0xD800 || first > 0xDBFF) {
        push_utf8(out, first);
        return;
    }
    // A leading surrogate must be followed by the escape of a trailing one.
    for (const char expected : {'\\', 'u'}) {
        const int d = peek();
        if (d < 0) {
            throw error(JsonError::Kind::Eof, eof_string);
        }
        eat();
        if (d != expected) {
            throw error(JsonError::Kind::Syntax, "unexpected end of hex escape");
        }
    }
    const std::uint32_t second = decode_hex_escape();
    if (second < 0xDC00 || second > 0xDFFF) {
        throw error(JsonError::Kind::Syntax, "lone leading surrogate in hex escape");
    }
    push_utf8(out, (((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000);
}

// Called after the opening quote has been eaten. Appends the decoded content to out and consumes
// the closing quote. Only the bytes appended by this call are checked as UTF-8, and the check runs
// after the quote, so that error is positioned past the string.
void Reader::parse_string(std::string& out) {
    const std::size_t start = out.size();
    for (;;) {
        // Plain bytes are copied in runs; none of them is a line feed, so positions need no update.
        const unsigned char* run = cur_;
        while (cur_ < end_ && *cur_ >= 0x20 && *cur_ != '"' && *cur_ != '\\') {
            ++cur_;
        }
        if (cur_ != run) {
            out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(cur_ - run));
            // cur_ has moved past any byte that peek had seen, so the look-ahead flag no longer
            // applies.
            peeked_ = false;
        }
        // The run stopped at a quote, a backslash, a control byte or the end of the window. next
        // refills the streaming buffer when needed.
        const int c = next();
        if (c < 0) {
            throw error(JsonError::Kind::Eof, eof_string);
        }
        if (c == '"') {
            break;
        }
        if (c == '\\') {
            parse_escape(out);
        } else if (c < 0x20) {
            throw error(JsonError::Kind::Syntax, control_character);
        } else {
            // A plain byte fetched after a refill; the run loop resumes in the new window.
            out.push_back(static_cast<char>(c));
        }
    }
    // Raw bytes were copied without any check, so the whole appended text is validated here.
    if (!is_valid_utf8(std::string_view(out).substr(start))) {
        throw error(JsonError::Kind::Syntax, "invalid unicode code point");
    }
}

void Reader::skip_string() {
    for (;;) {
        // Plain bytes are skipped in place; as in parse_string, none of them is a line feed.
        while (cur_ < end_ && *cur_ >= 0x20 && *cur_ != '"' && *cur_ != '\\') {
            ++cur_;
            peeked_ = false;
        }
        const int c = peek();
        if (c < 0) {
            throw error(JsonError::Kind::Eof, eof_string);
        }
        if (c < 0x20) {
            // The text form stops before the control character, the streaming form after it.
            if (source_ != nullptr) {
                eat();
            }
            throw error(JsonError::Kind::Syntax, control_character);
        }
        eat();
        if (c == '"') {
            return;
        }
        if (c == '\\') {
            const int e = next();
            if (e < 0) {
                throw error(JsonError::Kind::Eof, eof_string);
            }
            switch (e) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't':
                    break;
                case 'u':
                    decode_hex_escape();
                    break;
                default:
                    throw error(JsonError::Kind::Syntax, invalid_escape);
            }
        }
    }
}

// Skips a number without keeping it. Precondition: any minus was already eaten and the first digit
// is still unread.
void Reader::skip_number() {
    const int c = next();
    if (c == '0') {
        if (is_digit(peek())) {
            throw peek_error(JsonError::Kind::Syntax, invalid_number);
        }
    } else if (c >= '1' && c <= '9') {
        while (is_digit(peek())) {
            eat();
        }
    } else {
        throw error(JsonError::Kind::Syntax, invalid_number);
    }
    int p = peek();
    if (p == '.') {
        eat();
        bool any = false;
        while (is_digit(peek())) {
            eat();
            any = true;
        }
        if (!any) {
            throw peek_error(JsonError::Kind::Syntax, invalid_number);
        }
        p = peek();
    }
    if (p == 'e' || p == 'E') {
        eat();
        const int sign = peek();
        if (sign == '+' || sign == '-') {
            eat();
        }
        if (!is_digit(next())) {
            throw error(JsonError::Kind::Syntax, invalid_number);
        }
        while (is_digit(peek())) {
            eat();
        }
    }
}

// Used by skip_value inside objects: it expects a string key, then optional whitespace and a
// colon.
void Reader::skip_key_and_colon() {
    int c = skip_whitespace();
    if (c == '"') {
        eat();
        skip_string();
    } else if (c < 0) {
        throw peek_error(JsonError::Kind::Eof, eof_object);
    } else {
        throw peek_error(JsonError::Kind::Syntax, "key must be a string");
    }
    c = skip_whitespace();
    if (c == ':') {
        eat();
    } else if (c < 0) {
        throw peek_error(JsonError::Kind::Eof, eof_object);
    } else {
        throw peek_error(JsonError::Kind::Syntax, "expected `:`");
    }
}

void Reader::skip_value() {
    // An explicit stack of open brackets: a deep unknown member costs its bytes, not call stack,
    // and spends no nesting budget.
    std::string& stack = skip_stack_;
    // skip_stack_ is a member, so its storage is reused from one call to the next. It holds `[` or
    // `{` for each container that is still open.
    stack.clear();
    for (;;) {
        int c = skip_whitespace();
        if (c < 0) {
            throw peek_error(JsonError::Kind::Eof, eof_value);
        }
        bool opened = false;
        switch (c) {
            case 'n':
                eat();
                parse_ident("ull");
                break;
            case 't':
                eat();
                parse_ident("rue");
                break;
            case 'f':
                eat();
                parse_ident("alse");
                break;
            case '-':
                eat();
                skip_number();
                break;
            case '"':
                eat();
                skip_string();
                break;
            case '[':
            case '{':
                eat();
                stack.push_back(static_cast<char>(c));
                opened = true;
                break;
            default:
                if (is_digit(c)) {
                    skip_number();
                    break;
                }
                throw peek_error(JsonError::Kind::Syntax, expected_value);
        }
        // After an opening bracket, an immediate closer means the container is empty. Otherwise an
        // object first needs its key and colon, and then the outer loop reads the first value.
        if (opened) {
            const char frame = stack.back();
            c = skip_whitespace();
            if (c == (frame == '[' ? ']' : '}')) {
                eat();
                stack.pop_back();
            } else if (c < 0) {
                throw peek_error(JsonError::Kind::Eof, frame == '[' ? eof_list : eof_object);
            } else {
                if (frame == '{') {
                    skip_key_and_colon();
                }
                continue;
            }
        }
        // Unwinding: after a complete value, each open container either takes a comma and goes
        // back to read its next value, or closes and hands control to its parent. Trace for
        // `[1,{}]`: `[` is pushed and `1` is skipped, then the comma loops back. `{` is pushed and
        // at once closed, then `]` pops the last frame and the walk returns.
        for (;;) {
            if (stack.empty()) {
                return;
            }
            const char frame = stack.back();
            c = skip_whitespace();
            if (c == ',') {
                eat();
                if (frame == '{') {
                    skip_key_and_colon();
                }
                break;
            }
            if (c == (frame == '[' ? ']' : '}')) {
                eat();
                stack.pop_back();
                continue;
            }
            if (c < 0) {
                throw peek_error(JsonError::Kind::Eof, frame == '[' ? eof_list : eof_object);
            }
            throw peek_error(JsonError::Kind::Syntax, frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        }
    }
}

// Wording of a number in type and value errors, for example integer `300`; floats are formatted by
// float_message_text.
std::string Reader::describe_number(const Number& number) const {
    switch (number.kind) {
        case Number::Kind::Unsigned:
            return fmt::format("integer `{}`", number.unsigned_value);
        case Number::Kind::Signed:
            return fmt::format("integer `{}`", number.signed_value);
        case Number::Kind::Float:
            break;
    }
    return fmt::format("floating point `{}`", float_message_text(number.float_value));
}

// Builds, but does not throw, the error for a value of the wrong type. Scalars are consumed so
// they can be described, such as a string by its content, which leaves the position after them; a
// bracket is only peeked. A byte that cannot start a value gives the syntax error instead. Parsing
// the scalar can itself throw.
JsonError Reader::peek_invalid_type(const Expected& expected) {
    const int c = peek();
    std::string unexpected;
    switch (c) {
        case 'n':
            eat();
            parse_ident("ull");
            unexpected = "null";
            break;
        case 't':
            eat();
            parse_ident("rue");
            unexpected = "boolean `true`";
            break;
        case 'f':
            eat();
            parse_ident("alse");
            unexpected = "boolean `false`";
            break;
        case '"':
            eat();
            scratch_.clear();
            parse_string(scratch_);
            unexpected = describe_string(scratch_);
            break;
        case '[':
            unexpected = "sequence";
            break;
        case '{':
            unexpected = "map";
            break;
        default:
            if (c == '-' || is_digit(c)) {
                unexpected = describe_number(parse_number_at(c));
                break;
            }
            return peek_error(JsonError::Kind::Syntax, expected_value);
    }
    return positioned(invalid_type_error(unexpected, expected.text()));
}

// Accepts null, returned as NaN, and any number. Integers above 2^53 round to the nearest double.
double Reader::read_f64() {
    const int c = skip_whitespace();
    if (c < 0) {
        throw peek_error(JsonError::Kind::Eof, eof_value);
    }
    if (c == 'n') {
        eat();
        parse_ident("ull");
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (c == '-' || is_digit(c)) {
        const Number number = parse_number_at(c);
        switch (number.kind) {
            case Number::Kind::Unsigned:
                return static_cast<double>(number.unsigned_value);
            case Number::Kind::Signed:
                return static_cast<double>(number.signed_value);
            case Number::Kind::Float:
                return number.float_value;
        }
    }
    throw peek_invalid_type(Expected{"", "f64"});
}

float Reader::read_f32() {
    const int c = skip_whitespace();
    if (c < 0) {
        throw peek_error(JsonError::Kind::Eof, eof_value);
    }
    // The first byte is checked again here, so a wrong type is reported as expected f32 rather
    // than f64.
    if (c == 'n' || c == '-' || is_digit(c)) {
        return static_cast<float>(read_f64());
    }
    throw peek_invalid_type(Expected{"", "f32"});
}

// Reads an unsigned integer no greater than max. Numbers out of range are invalid values, and
// non-integers are invalid types. With max 255, `300` and `-1` are invalid values, while `1.0` and
// `-0` are floats and so invalid types.
std::uint64_t Reader::read_unsigned(std::uint64_t max, std::string_view expecting) {
    const int c = skip_whitespace();
    if (c < 0) {
        throw peek_error(JsonError::Kind::Eof, eof_value);
    }
    if (c != '-' && !is_digit(c)) {
        throw peek_invalid_type(Expected{"", expecting});
    }
    const Number number = parse_number_at(c);
    switch (number.kind) {
        case Number::Kind::Unsigned:
            if (number.unsigned_value > max) {
                throw positioned(invalid_value_error(describe_number(number), expecting));
            }
            return number.unsigned_value;
        case Number::Kind::Signed:
            throw positioned(invalid_value_error(describe_number(number), expecting));
        case Number::Kind::Float:
            break;
    }
    throw positioned(invalid_type_error(describe_number(number), expecting));
}

// Same scheme as read_unsigned with a signed range. A Signed number is always negative, so only
// min is tested, and an Unsigned one is tested only against max.
std::int64_t Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view expecting) {
    const int c = skip_whitespace();
    if (c < 0) {
        throw peek_error(JsonError::Kind::Eof, eof_value);
    }
    if (c != '-' && !is_digit(c)) {
        throw peek_invalid_type(Expected{"", expecting});
    }
    const Number number = parse_number_at(c);
    switch (number.kind) {
        case Number::Kind::Unsigned:
            if (number.unsigned_value > static_cast<std::uint64_t>(max)) {
                throw positioned(invalid_value_error(describe_number(number), expecting));
            }
            return static_cast<std::int64_t>(number.unsigned_value);
        case Number::Kind::Signed:
            if (number.signed_value < min) {
                throw positioned(invalid_value_error(describe_number(number), expecting));
            }
            return number.signed_value;
        case Number::Kind::Float:
            break;
    }
    throw positioned(invalid_type_error(describe_number(number), expecting));
}

bool Reader::read_bool() {
    const int c = skip_whitespace();
    if (c < 0) {
        throw peek_error(JsonError::Kind::Eof, eof_value);
    }
    if (c == 't') {
        eat();
        parse_ident("rue");
        return true;
    }
    if (c == 'f') {
        eat();
        parse_ident("alse");
        return false;
    }
    throw peek_invalid_type(Expected{"", "a boolean"});
}

std::string Reader::read_string() {
    const int c = skip_whitespace();
    if (c < 0) {
        throw peek_error(JsonError::Kind::Eof, eof_value);
    }
    if (c != '"') {
        throw peek_invalid_type(Expected{"", "a string"});
    }
    eat();
    std::string out;
    parse_string(out);
    return out;
}

// Unit is written as null.
void Reader::read_unit() {
    const int c = skip_whitespace();
    if (c < 0) {
        throw peek_error(JsonError::Kind::Eof, eof_value);
    }
    if (c != 'n') {
        throw peek_invalid_type(Expected{"", "unit"});
    }
    eat();
    parse_ident("ull");
}

// If the next value starts with `n`, consumes null and returns true. Otherwise only whitespace is
// consumed, and false is returned, also at end of input.
bool Reader::take_null() {
    if (skip_whitespace() != 'n') {
        return false;
    }
    eat();
    parse_ident("ull");
    return true;
}

// Accepts an object or an array for a record and reports which one, since end_container needs that
// form to expect the matching closer.
Reader::Form Reader::begin_record(const Expected& expected) {
    const int c = skip_whitespace();
    if (c < 0) {
        throw peek_error(JsonError::Kind::Eof, eof_value);
    }
    if (c == '{' || c == '[') {
        enter();
        eat();
        return c == '{' ? Form::Object : Form::Array;
    }
    throw peek_invalid_type(expected);
}

void Reader::begin_list(const Expected& expected) {
    const int c = skip_whitespace();
    if (c < 0) {
        throw peek_error(JsonError::Kind::Eof, eof_value);
    }
    if (c != '[') {
        throw peek_invalid_type(expected);
    }
    enter();
    eat();
}

void Reader::begin_map(const Expected& expected) {
    const int c = skip_whitespace();
    if (c < 0) {
        throw peek_error(JsonError::Kind::Eof, eof_value);
    }
    if (c != '{') {
        throw peek_invalid_type(expected);
    }
    enter();
    eat();
}

// Advances to the next key of an object whose `{` was eaten; first must start true and is updated
// here. Returns false at `}` without eating it, which leaves that to end_container. key views
// scratch_, so it stays valid only until scratch_ is refilled by a later key, a string description
// or an enum tag.
bool Reader::next_key(bool& first, std::string_view& key) {
    int c = skip_whitespace();
    if (c == '}') {
        return false;
    }
    // A comma is allowed only between members. A comma before the first key falls to the next
    // branch and then fails as a key that is not a string.
    if (c == ',' && !first) {
        eat();
        c = skip_whitespace();
    } else if (c >= 0) {
        if (!first) {
            throw peek_error(JsonError::Kind::Syntax, "expected `,` or `}`");
        }
        first = false;
    } else {
        throw peek_error(JsonError::Kind::Eof, eof_object);
    }
    if (c == '"') {
        eat();
        scratch_.clear();
        parse_string(scratch_);
        key = scratch_;
        return true;
    }
    // Trace: for `{"a":1,}` the comma is eaten above, and the `}` is found here.
    if (c == '}') {
        throw peek_error(JsonError::Kind::Syntax, "trailing comma");
    }
    if (c < 0) {
        throw peek_error(JsonError::Kind::Eof, eof_value);
    }
    throw peek_error(JsonError::Kind::Syntax, "key must be a string");
}

void Reader::member_colon() {
    const int c = skip_whitespace();
    if (c == ':') {
        eat();
        return;
    }
    if (c < 0) {
        throw peek_error(JsonError::Kind::Eof, eof_object);
    }
    throw peek_error(JsonError::Kind::Syntax, "expected `:`");
}

void Reader::skip_member() {
    member_colon();
    skip_value();
}

// Like next_key, but for arrays. Returns true with the next element's first byte still unread,
// ready for the caller's value reader; `]` is left for end_container.
bool Reader::next_element(bool& first) {
    int c = skip_whitespace();
    if (c == ']') {
        return false;
    }
    if (c == ',' && !first) {
        eat();
        c = skip_whitespace();
    } else if (c >= 0) {
        if (!first) {
            throw peek_error(JsonError::Kind::Syntax, "expected `,` or `]`");
        }
        first = false;
    } else {
        throw peek_error(JsonError::Kind::Eof, eof_list);
    }
    if (c == ']') {
        throw peek_error(JsonError::Kind::Syntax, "trailing comma");
    }
    if (c < 0) {
        throw peek_error(JsonError::Kind::Eof, eof_value);
    }
    return true;
}

// Gives back the level taken by enter, then expects the closer. Other bytes appear when the
// elements were not read to the end. `[1,2]` with only `1` read sees `,` and then `2`, and reports
// trailing characters, while `[1,]` reports a trailing comma.
void Reader::end_container(Form form) {
    ++remaining_depth_;
    const int c = skip_whitespace();
    if (form == Form::Object) {
        if (c == '}') {
            eat();
            return;
        }
        if (c == ',') {
            throw peek_error(JsonError::Kind::Syntax, "trailing comma");
        }
        if (c < 0) {
            throw peek_error(JsonError::Kind::Eof, eof_object);
        }
        throw peek_error(JsonError::Kind::Syntax, "trailing characters");
    }
    if (c == ']') {
        eat();
        return;
    }
    if (c == ',') {
        eat();
        if (skip_whitespace() == ']') {
            throw peek_error(JsonError::Kind::Syntax, "trailing comma");
        }
        throw peek_error(JsonError::Kind::Syntax, "trailing characters");
    }
    if (c < 0) {
        throw peek_error(JsonError::Kind::Eof, eof_list);
    }
    throw peek_error(JsonError::Kind::Syntax, "trailing characters");
}

// Gives a data error from inside a container a position. If the closer comes next, it is consumed
// first, so the position falls after the container. Otherwise the failure of end_container is
// ignored.
JsonError Reader::place_in_container(Form form, const JsonError& error) {
    // A failed read of the stream keeps the system's message alone, without a position.
    if (error.has_position() || error.kind() != JsonError::Kind::Data) {
        return error;
    }
    try {
        end_container(form);
    } catch (const JsonError&) {
        // Only how far the container got matters here; the first error is the one reported.
    }
    return positioned(error);
}

// Reads an enum either as a bare string tag or as an object whose single key is the tag. The
// second field of the result is true only for the object form. In that form the colon is already
// consumed, and the content value and end_enum come next. Unknown tags are data errors positioned
// after the tag string.
Reader::EnumStart Reader::begin_enum(std::span<const EnumTag> tags) {
    auto match = [&]() -> std::size_t {
        for (const EnumTag& tag : tags) {
            if (tag.name == scratch_) {
                return tag.variant;
            }
        }
        throw positioned(unknown_variant_error(scratch_, tags));
    };
    int c = skip_whitespace();
    if (c == '{') {
        enter();
        eat();
        c = skip_whitespace();
        if (c < 0) {
            throw peek_error(JsonError::Kind::Eof, eof_object);
        }
        if (c == '}') {
            // `{}` names no variant, so it is refused.
            throw peek_error(JsonError::Kind::Syntax, expected_value);
        }
        if (c != '"') {
            throw peek_error(JsonError::Kind::Syntax, "key must be a string");
        }
        eat();
        scratch_.clear();
        parse_string(scratch_);
        const std::size_t variant = match();
        member_colon();
        return EnumStart{variant, true};
    }
    if (c == '"') {
        eat();
        scratch_.clear();
        parse_string(scratch_);
        return EnumStart{match(), false};
    }
    if (c < 0) {
        throw peek_error(JsonError::Kind::Eof, eof_value);
    }
    throw peek_error(JsonError::Kind::Syntax, expected_value);
}

// Restores the depth level taken by begin_enum's object and expects its `}`; a second key or any
// other byte is refused as expected value. These errors use the consumed position rather than the
// peeked byte.
void Reader::end_enum() {
    ++remaining_depth_;
    const int c = skip_whitespace();
    if (c == '}') {
        eat();
        return;
    }
    if (c < 0) {
        throw error(JsonError::Kind::Eof, eof_object);
    }
    throw error(JsonError::Kind::Syntax, expected_value);
}

// Value and BufferedValue share one parser and differ in V::in_text_order.
Value Reader::read_value() { return parse_value_tree<Value>(); }

BufferedValue Reader::read_buffered() { return parse_value_tree<BufferedValue>(); }

// Recursive descent. Containers call enter, so the nesting depth is bounded by the budget. When
// V::in_text_order is set, object members are appended in document order; otherwise they are
// stored by key and a repeated key is refused. Data errors inside an object are positioned by
// place_in_container.
template <class V>
V Reader::parse_value_tree() {
    const int c = skip_whitespace();
    if (c < 0) {
        throw peek_error(JsonError::Kind::Eof, eof_value);
    }
    switch (c) {
        case 'n':
            eat();
            parse_ident("ull");
            return V();
        case 't':
            eat();
            parse_ident("rue");
            return V(true);
        case 'f':
            eat();
            parse_ident("alse");
            return V(false);
        case '"': {
            eat();
            std::string text;
            parse_string(text);
            return V(std::move(text));
        }
        case '[': {
            enter();
            eat();
            typename V::Array elements;
            bool first = true;
            while (next_element(first)) {
                elements.push_back(parse_value_tree<V>());
            }
            end_container(Form::Array);
            return V(std::move(elements));
        }
        case '{': {
            enter();
            eat();
            typename V::Object members;
            bool first = true;
            std::string_view key;
            try {
                while (next_key(first, key)) {
                    // Copied at once, because reading the member value can overwrite scratch_,
                    // which key views.
                    std::string name(key);
                    if constexpr (V::in_text_order) {
                        member_colon();
                        V member = parse_value_tree<V>();
                        members.emplace_back(std::move(name), std::move(member));
                    } else {
                        // Every reader refuses a repeated key, the generic value's too: a document
                        // that says two things under one key is not read by picking one of them.
                        // Refused before its value is read, as the record readers do.
                        if (members.contains(name)) throw duplicate_field_error(name);
                        member_colon();
                        V member = parse_value_tree<V>();
                        members.emplace(std::move(name), std::move(member));
                    }
                }
            } catch (const JsonError& error) {
                throw place_in_container(Form::Object, error);
            }
            end_container(Form::Object);
            return V(std::move(members));
        }
        default:
            break;
    }
    // Numbers keep their kind: unsigned, negative signed, or float for fractions, exponents, -0
    // and integers out of the 64-bit ranges.
    if (c == '-' || is_digit(c)) {
        const Number number = parse_number_at(c);
        switch (number.kind) {
            case Number::Kind::Unsigned:
                return V(number.unsigned_value);
            case Number::Kind::Signed:
                return V(number.signed_value);
            case Number::Kind::Float:
                return V(number.float_value);
        }
    }
    throw peek_error(JsonError::Kind::Syntax, expected_value);
}

}  // namespace ferrolinde::json
