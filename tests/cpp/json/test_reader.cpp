#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json_test_support.hpp"
#include "sample_records.hpp"

namespace {

using json_test::Form;
using json_test::read_error;
namespace json = ferrolinde::json;

// One document and the exact message of each reader form. The streaming (file) form counts a byte
// it has looked ahead at, so after a number, a duplicate key or a refused container its column
// is one greater; `file` is empty where both forms agree.
struct MessageCase {
    const char* name;
    std::string document;
    std::string text;
    std::string file = {};
};

void PrintTo(const MessageCase& value, std::ostream* out) { *out << value.name; }

class SmallRecordMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(SmallRecordMessages, TextFileAndTrickleFormsReportTheSameMessage) {
    const MessageCase& item = GetParam();
    const std::string file = item.file.empty() ? item.text : item.file;
    EXPECT_EQ(read_error<sample::Small>(item.document, Form::Text), item.text);
    EXPECT_EQ(read_error<sample::Small>(item.document, Form::File), file);
    EXPECT_EQ(read_error<sample::Small>(item.document, Form::Trickle), file);
}

INSTANTIATE_TEST_SUITE_P(
    Reading, SmallRecordMessages,
    ::testing::Values(
        MessageCase{"empty", "", "EOF while parsing a value at line 1 column 0"},
        MessageCase{"blank", "  \n ", "EOF while parsing a value at line 2 column 1"},
        MessageCase{"object", R"({"a":1,"b":2})", "ok"},
        MessageCase{"reordered_with_spaces", " { \"b\" : 2 ,\n\t\"a\" : 1.5 } \r\n", "ok"},
        MessageCase{"array_form", "[1, 2]", "ok"},
        MessageCase{"trailing_value", R"({"a":1,"b":2} x)", "trailing characters at line 1 column 15"},
        MessageCase{"second_document", R"({"a":1,"b":2}{})", "trailing characters at line 1 column 14"},
        MessageCase{"missing_field", R"({"a":1})", "missing field `b` at line 1 column 7"},
        MessageCase{"missing_first_in_order", R"({ })", "missing field `a` at line 1 column 3"},
        MessageCase{"duplicate_field", R"({"a":1,"a":1,"b":3})", "duplicate field `a` at line 1 column 10",
                    "duplicate field `a` at line 1 column 11"},
        MessageCase{"duplicate_on_later_line", "{\n  \"a\": 1,\n  \"a\": 2\n}",
                    "duplicate field `a` at line 3 column 5", "duplicate field `a` at line 3 column 6"},
        MessageCase{"case_differs_is_unknown", R"({"A":1,"b":2})", "missing field `a` at line 1 column 13"},
        MessageCase{"unknown_keys_skipped", R"({"z":{"q":[1,{"r":null}]},"a":1,"b":2,"z":true})", "ok"},
        MessageCase{"array_too_short", "[1]", "invalid length 1, expected struct Small with 2 elements at line 1 column 3"},
        MessageCase{"array_too_long", "[1,2,3]", "trailing characters at line 1 column 6"},
        MessageCase{"array_trailing_comma", "[1,2,]", "trailing comma at line 1 column 6"},
        MessageCase{"object_trailing_comma", R"({"a":1,"b":2,})", "trailing comma at line 1 column 14"},
        MessageCase{"missing_comma", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        MessageCase{"missing_colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
        MessageCase{"key_not_string", R"({1:2})", "key must be a string at line 1 column 2"},
        MessageCase{"unclosed_object", R"({"a":1,"b":2)", "EOF while parsing an object at line 1 column 12"},
        MessageCase{"unclosed_array", "[1,2", "EOF while parsing a list at line 1 column 4"},
        MessageCase{"array_missing_comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        MessageCase{"misspelt_null", R"({"a":nul})", "expected ident at line 1 column 9"},
        MessageCase{"truncated_null", R"({"a":nu)", "EOF while parsing a value at line 1 column 7"},
        MessageCase{"lone_minus", R"({"a":-})", "invalid number at line 1 column 7"},
        MessageCase{"leading_zero", R"({"a":01})", "invalid number at line 1 column 7"},
        MessageCase{"empty_fraction", R"({"a":1.})", "invalid number at line 1 column 8"},
        MessageCase{"empty_exponent", R"({"a":1e})", "invalid number at line 1 column 8"},
        MessageCase{"exponent_overflow", R"({"a":1e999,"b":1})", "number out of range at line 1 column 10",
                    "number out of range at line 1 column 11"},
        MessageCase{"tiny_float_is_zero", R"({"a":1e-999,"b":1})", "ok"},
        MessageCase{"no_value", R"({"a":,"b":1})", "expected value at line 1 column 6"},
        MessageCase{"string_for_float", R"({"a":"x","b":1})", "invalid type: string \"x\", expected f64 at line 1 column 8"},
        MessageCase{"null_for_count", R"({"a":1,"b":null})", "invalid type: null, expected usize at line 1 column 15"},
        MessageCase{"fraction_for_count", R"({"a":1,"b":2.0})",
                    "invalid type: floating point `2.0`, expected usize at line 1 column 14",
                    "invalid type: floating point `2.0`, expected usize at line 1 column 15"},
        MessageCase{"exponent_for_count", R"({"a":1,"b":1e2})",
                    "invalid type: floating point `100.0`, expected usize at line 1 column 14",
                    "invalid type: floating point `100.0`, expected usize at line 1 column 15"},
        MessageCase{"negative_count", R"({"a":1,"b":-1})", "invalid value: integer `-1`, expected usize at line 1 column 13",
                    "invalid value: integer `-1`, expected usize at line 1 column 14"},
        MessageCase{"beyond_64_bits_is_float", R"({"a":1,"b":18446744073709551616})",
                    "invalid type: floating point `1.8446744073709552e+19`, expected usize at line 1 column 31",
                    "invalid type: floating point `1.8446744073709552e+19`, expected usize at line 1 column 32"},
        MessageCase{"largest_count", R"({"a":1,"b":18446744073709551615})", "ok"},
        MessageCase{"array_for_count", R"({"a":1,"b":[1]})", "invalid type: sequence, expected usize at line 1 column 11",
                    "invalid type: sequence, expected usize at line 1 column 12"},
        MessageCase{"object_for_float", R"({"a":{}})", "invalid type: map, expected f64 at line 1 column 5",
                    "invalid type: map, expected f64 at line 1 column 6"},
        MessageCase{"bool_for_float", R"({"a":true,"b":1})", "invalid type: boolean `true`, expected f64 at line 1 column 9"},
        MessageCase{"integer_for_float", R"({"a":2,"b":1})", "ok"},
        MessageCase{"null_as_record", "null", "invalid type: null, expected struct Small at line 1 column 4"},
        MessageCase{"number_as_record", "5", "invalid type: integer `5`, expected struct Small at line 1 column 1"},
        MessageCase{"string_as_record", "\"s\"", "invalid type: string \"s\", expected struct Small at line 1 column 3"},
        MessageCase{"byte_order_mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        MessageCase{"comment", "// x\n{}", "expected value at line 1 column 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Strings, escapes and the generic value: the same table through the value reader.
class ValueMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ValueMessages, TextFileAndTrickleFormsReportTheSameMessage) {
    const MessageCase& item = GetParam();
    const std::string file = item.file.empty() ? item.text : item.file;
    EXPECT_EQ(read_error<json::Value>(item.document, Form::Text), item.text);
    EXPECT_EQ(read_error<json::Value>(item.document, Form::File), file);
    EXPECT_EQ(read_error<json::Value>(item.document, Form::Trickle), file);
}

INSTANTIATE_TEST_SUITE_P(
    Reading, ValueMessages,
    ::testing::Values(
        MessageCase{"unclosed_string", "\"abc", "EOF while parsing a string at line 1 column 4"},
        MessageCase{"bad_escape", R"("a\x")", "invalid escape at line 1 column 4"},
        MessageCase{"short_hex_escape", R"("\u12")", "EOF while parsing a string at line 1 column 6"},
        MessageCase{"bad_hex_digit", R"("\u12G4")", "invalid escape at line 1 column 7"},
        MessageCase{"trailing_surrogate_first", R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
        MessageCase{"leading_surrogate_alone", R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
        MessageCase{"leading_surrogate_then_other", R"("\uD800\u0041")",
                    "lone leading surrogate in hex escape at line 1 column 13"},
        MessageCase{"surrogate_pair", R"("\uD83D\uDE00")", "ok"},
        MessageCase{"control_character", std::string("\"a\x01b\""),
                    "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        MessageCase{"raw_line_feed_in_string", std::string("\"a\nb\""),
                    "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        MessageCase{"invalid_utf8", std::string("\"\xff\""), "invalid unicode code point at line 1 column 3"},
        MessageCase{"misspelt_true", "trux", "expected ident at line 1 column 4"},
        MessageCase{"truncated_true", "tru", "EOF while parsing a value at line 1 column 3"},
        MessageCase{"stray_byte", "@", "expected value at line 1 column 1"},
        MessageCase{"trailing_after_value", "[1] ]", "trailing characters at line 1 column 5"},
        MessageCase{"trailing_whitespace", "[1] \n\t\r ", "ok"},
        MessageCase{"key_trailing_comma", R"({"a":1,})", "trailing comma at line 1 column 8"}),
    [](const auto& info) { return std::string(info.param.name); });

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(NestingBudget, OneHundredTwentySevenContainersReadAndTheNextFails) {
    for (const Form form : {Form::Text, Form::File, Form::Trickle}) {
        EXPECT_EQ(read_error<json::Value>(nested_arrays(127), form), "ok");
        EXPECT_EQ(read_error<json::Value>(nested_arrays(128), form), "recursion limit exceeded at line 1 column 128");
    }
    // Lists of records count like any container: 126 arrays around one record object is 127.
    std::string records = std::string(126, '[') + R"({"a":1,"b":2})" + std::string(126, ']');
    using Deep = std::vector<std::vector<sample::Small>>;
    EXPECT_EQ(read_error<json::Value>(records, Form::Text), "ok");
    records = std::string(127, '[') + R"({"a":1,"b":2})" + std::string(127, ']');
    EXPECT_EQ(read_error<json::Value>(records, Form::Text), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(read_error<Deep>("[[{\"a\":1,\"b\":2}]]", Form::Text), "ok");
}

TEST(NestingBudget, SkippedMembersSpendNoBudget) {
    const std::string deep = R"({"unknown":)" + nested_arrays(500) + R"(,"a":1,"b":2})";
    EXPECT_EQ(read_error<sample::Small>(deep, Form::Text), "ok");
    EXPECT_EQ(read_error<sample::Small>(deep, Form::Trickle), "ok");
}

// A record may lend extra budget to a nested value, for documents whose depth is known to exceed
// the generic limit.
struct Deep {
    json::Value value;
};
struct GrantedValue {
    using value_type = json::Value;
    static void write(json::Writer& writer, const json::Value& value) { json::ValueKind::write(writer, value); }
    static json::Value read(json::Reader& reader) {
        json::Reader::DepthGrant grant(reader, 100);
        return reader.read_value();
    }
    static json::Value read(const json::Value& value) { return value; }
};

TEST(NestingBudget, DepthGrantLendsBudgetForAScope) {
    const std::string text = nested_arrays(200);
    EXPECT_NO_THROW((json::from_text<json::Value, GrantedValue>(text)));
    EXPECT_THROW((json::from_text<json::Value, GrantedValue>(nested_arrays(228))), json::JsonError);
    EXPECT_THROW(json::parse(text), json::JsonError);
}

TEST(ReaderValues, ObjectsKeepSortedKeysAndRefuseARepeatedKey) {
    const json::Value value = json::parse(R"({"b":2,"a":[true,null,-3,-0,2.5,"x"]})");
    ASSERT_EQ(value.type(), json::Value::Type::Object);
    EXPECT_EQ(json::to_text(value), R"({"a":[true,null,-3,-0.0,2.5,"x"],"b":2})");
    EXPECT_EQ(value.find("b")->as_unsigned(), 2u);
    // A repeated key is refused as the record readers refuse it, at the same place (just after the
    // key), at any depth, whether the two values agree or not; a buffered value keeps both.
    for (const auto& [text, message] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {R"({"b":1,"a":[],"b":2})", "duplicate field `b` at line 1 column 17"},
             {R"({"b":1,"b":1})", "duplicate field `b` at line 1 column 10"},
             {R"([{"x":{"y":1,"y":{}}}])", "duplicate field `y` at line 1 column 16"},
             {"{\n  \"a\": 1,\n  \"a\": 2\n}", "duplicate field `a` at line 3 column 5"}}) {
        try {
            json::parse(text);
            ADD_FAILURE() << text;
        } catch (const json::JsonError& error) {
            EXPECT_EQ(std::string(error.what()), message) << text;
        }
        EXPECT_NO_THROW(json::parse_buffered(text));
    }
    EXPECT_EQ(value.find("a")->as_array()[3].type(), json::Value::Type::Float);
    EXPECT_EQ(value.find("a")->as_array()[2].as_signed(), -3);
    EXPECT_EQ(json::parse("-9223372036854775808").as_signed(), INT64_MIN);
    EXPECT_EQ(json::parse("-9223372036854775809").type(), json::Value::Type::Float);
}

TEST(ReaderValues, EscapesDecodeAndWriteBack) {
    const std::string text = json::from_text<std::string>(R"("q\"b\\s\/\b\f\n\r\t\u00e9\uD83D\uDE00")");
    EXPECT_EQ(text, "q\"b\\s/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(json::to_text(text), R"("q\"b\\s/\b\f\n\r\t)"
                                   "\xC3\xA9\xF0\x9F\x98\x80\"");
    EXPECT_EQ(json::to_text(std::string("\x01\x1f\x7f", 3)), "\"\\u0001\\u001f\x7f\"");
}

TEST(ReaderValues, IntegerRanges) {
    EXPECT_EQ(read_error<std::uint32_t>("4294967295", Form::Text), "ok");
    EXPECT_EQ(read_error<std::uint32_t>("4294967296", Form::Text),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
    EXPECT_EQ(read_error<std::int8_t>("-129", Form::Text), "invalid value: integer `-129`, expected i8 at line 1 column 4");
    EXPECT_EQ(read_error<std::int64_t>("9223372036854775808", Form::Text),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
    EXPECT_EQ(json::from_text<std::int64_t>("-42"), -42);
    EXPECT_EQ(json::from_text<bool>(" true "), true);
}

TEST(ReaderStreaming, ErrorsAroundTheBufferBoundaryMatchTheTextForm) {
    for (std::size_t padding = 8188; padding <= 8196; ++padding) {
        const std::string blank = std::string(padding, ' ') + "@";
        EXPECT_EQ(read_error<json::Value>(blank, Form::File),
                  "expected value at line 1 column " + std::to_string(padding + 1));
        const std::string lines = std::string(padding, '\n') + "[1,]";
        EXPECT_EQ(read_error<json::Value>(lines, Form::File),
                  "trailing comma at line " + std::to_string(padding + 1) + " column 4");
        EXPECT_EQ(read_error<json::Value>(lines, Form::Text), read_error<json::Value>(lines, Form::File));
    }
}

TEST(ReaderStreaming, LongStringsAndArraysCrossRefills) {
    const std::string long_text(20000, 'x');
    json_test::TempFile file(json::to_text(long_text));
    EXPECT_EQ(json::from_file<std::string>(file.path()), long_text);

    std::vector<double> values;
    for (int index = 0; index < 5000; ++index) {
        values.push_back(index * 0.37 - 11.0);
    }
    json_test::TempFile list_file;
    json::to_file(list_file.path(), values);
    EXPECT_EQ(json::from_file<std::vector<double>>(list_file.path()), values);
    const std::string written = list_file.contents();
    json_test::TrickleSource trickle(written, 3);
    EXPECT_EQ(json::from_stream<std::vector<double>>(trickle), values);
}

class BrokenSource final : public json::ByteSource {
public:
    explicit BrokenSource(std::string_view text) : text_(text) {}
    std::size_t read(unsigned char* buffer, std::size_t capacity) override {
        if (served_) {
            throw json::JsonError(json::JsonError::Kind::Io, "Input/output error (os error 5)");
        }
        served_ = true;
        const std::size_t count = std::min(capacity, text_.size());
        std::copy(text_.data(), text_.data() + count, buffer);
        return count;
    }

private:
    std::string_view text_;
    bool served_ = false;
};

TEST(ReaderStreaming, ReadErrorsOfTheStreamCarryNoPosition) {
    BrokenSource source(R"({"a":1,"b")");
    try {
        json::from_stream<sample::Small>(source);
        FAIL();
    } catch (const json::JsonError& error) {
        EXPECT_EQ(error.kind(), json::JsonError::Kind::Io);
        EXPECT_EQ(std::string(error.what()), "Input/output error (os error 5)");
    }
}

TEST(ReaderFiles, WholeFileTextMustBeUtf8) {
    json_test::TempFile good;
    json::write_file_bytes(good.path(), "{\"a\":\"\xC3\xA9\"}");
    EXPECT_EQ(json::read_file_text(good.path()), "{\"a\":\"\xC3\xA9\"}");
    json_test::TempFile bad(std::string("{\"a\":\"\xC3\"}"));
    try {
        json::read_file_text(bad.path());
        FAIL();
    } catch (const json::JsonError& error) {
        EXPECT_EQ(error.kind(), json::JsonError::Kind::Io);
        EXPECT_EQ(std::string(error.what()), "stream did not contain valid UTF-8");
    }
}

TEST(ReaderFiles, MissingFileIsAnOpenError) {
    try {
        json::from_file<json::Value>("/nonexistent/ferrolinde/model.json");
        FAIL();
    } catch (const json::JsonError& error) {
        EXPECT_EQ(error.kind(), json::JsonError::Kind::Open);
        EXPECT_EQ(std::string(error.what()), "No such file or directory (os error 2)");
    }
}

}  // namespace
