/*
 * Tests for BufferedValue, the value json::parse_buffered keeps from a JSON text, with members in
 * text order and repeated keys kept, and for decoding typed values from it. buffered_error matches
 * json_test::value_error but goes through parse_buffered. TaggedShapeKind is a custom kind that
 * reads a whole object ahead with Reader::read_buffered, looks up its tag, and then decodes the
 * chosen variant from the same buffered members. Drawing embeds that kind in a streamed record.
 * The table tests fix the type and description each literal gets, and the number tests fix how
 * numbers convert into typed fields.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "json_test_support.hpp"
#include "sample_records.hpp"

namespace {

namespace json = ferrolinde::json;

template <class T>
std::string buffered_error(std::string_view text) {
    try {
        json::from_value<T>(json::parse_buffered(text));
    } catch (const json::JsonError& error) {
        return error.what();
    }
    return "ok";
}

TEST(BufferedValue, KeepsMembersInTextOrderWithRepeatedKeys) {
    const json::BufferedValue value = json::parse_buffered(R"({"b":1,"a":{"z":[],"y":null},"b":3})");
    const auto& members = value.as_object();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].first, "b");
    EXPECT_EQ(members[1].first, "a");
    // members[2] is the second "b", and find("b") also gives 3, so lookup returned the later of
    // the repeated keys.
    EXPECT_EQ(members[2].second.as_unsigned(), 3u);
    EXPECT_EQ(value.find("b")->as_unsigned(), 3u);
    // Writing the value back reproduces the input exactly, repeated key and member order included.
    EXPECT_EQ(json::to_text(value), R"({"b":1,"a":{"z":[],"y":null},"b":3})");
}

TEST(BufferedValue, DecodingFollowsTheRecordRulesInTextOrder) {
    // The unknown key k is skipped, and y may come before x.
    EXPECT_EQ(json::from_value<sample::Point>(json::parse_buffered(R"({"y":2,"x":1,"k":"skipped"})")),
              (sample::Point{1.0, 2.0}));
    // A repeated field is an error for a record, even though the buffered value itself holds both
    // members.
    EXPECT_EQ(buffered_error<sample::Small>(R"({"a":1,"a":2,"b":1})"), "duplicate field `a`");
    EXPECT_EQ(buffered_error<sample::Point>(R"({"y":"b","x":"a"})"), "invalid type: string \"b\", expected f64");
    // The array form must have exactly as many elements as the record has fields; too many and too
    // few elements give different messages.
    EXPECT_EQ(buffered_error<sample::Point>("[1,2,3]"), "invalid length 3, expected 2 elements in sequence");
    EXPECT_EQ(buffered_error<sample::Point>("[1]"), "invalid length 1, expected struct Point with 2 elements");
    EXPECT_EQ(buffered_error<sample::Small>(R"({"a":1})"), "missing field `b`");
    // A struct variant's payload may be an array here, unlike in the sorted generic value.
    EXPECT_EQ(json::from_value<sample::Shape>(json::parse_buffered(R"({"Rect":[1,2]})")),
              (sample::Shape{sample::Rect{1.0, 2.0}}));
    EXPECT_EQ(buffered_error<sample::Shape>(R"({"Rect":5})"), "invalid type: integer `5`, expected struct variant");
    EXPECT_EQ(json_test::value_error<sample::Shape>(R"({"Rect":[1,2]})"), "invalid type: sequence, expected struct variant");
}

// A union whose tag may stand anywhere among the variant's own keys: the object is read ahead
// whole, the tag taken out, and the variant decoded from the same buffered members (the tag is an
// unknown key there and is skipped).
struct TaggedShape {
    std::variant<sample::Circle, sample::Rect> kind;
};

struct TaggedShapeKind {
    using value_type = TaggedShape;
    static void write(json::Writer& writer, const TaggedShape& shape) {
        writer.begin_object();
        writer.key("kind");
        if (const auto* circle = std::get_if<sample::Circle>(&shape.kind)) {
            writer.string("circle");
            writer.key("radius");
            writer.f64(circle->radius);
        } else {
            const auto& rect = std::get<sample::Rect>(shape.kind);
            writer.string("rect");
            writer.key("width");
            writer.f64(rect.width);
            writer.key("height");
            writer.f64(rect.height);
        }
        writer.end_object();
    }
    // read_buffered takes the whole object off the stream first, so the tag may come after the
    // payload keys.
    static TaggedShape read(json::Reader& reader) { return read(reader.read_buffered()); }
    template <json::AnyValue V>
    static TaggedShape read(const V& value) {
        // Written against AnyValue, so the same lookup works on a buffered value or any other
        // value kind the library accepts.
        const auto* tag = value.find("kind");
        if (tag == nullptr) {
            throw json::missing_field_error("kind");
        }
        // The table maps each tag name to an index, and the same table supplies the names listed
        // in the unknown-variant message.
        static constexpr json::EnumTag tags[] = {{"circle", 0}, {"rect", 1}};
        const std::string name = json::Str::read(*tag);
        for (const auto& entry : tags) {
            if (entry.name == name) {
                if (entry.variant == 0) {
                    // The whole object, tag included, is decoded as the record; to Circle's codec,
                    // kind is an unknown key, so it is skipped.
                    return TaggedShape{json::RecordKind<sample::Circle>::read(value)};
                }
                return TaggedShape{json::RecordKind<sample::Rect>::read(value)};
            }
        }
        // This is reached only when no entry matched. For example, "oval" gives the message that
        // lists `circle` or `rect`.
        throw json::unknown_variant_error(name, tags);
    }
};

struct Drawing {
    std::string title;
    TaggedShape shape;
};

}  // namespace

namespace ferrolinde::json {
template <>
struct Codec<Drawing> {
    static constexpr auto record = json::record<Drawing>("Drawing", field("title", &Drawing::title),
                                                         field<TaggedShapeKind>("shape", &Drawing::shape));
};
}  // namespace ferrolinde::json

namespace {

TEST(BufferedValue, TagFirstUnionInsideAStreamedRecord) {
    // Here the tag stands between width and height, and shape comes before title.
    const Drawing drawing = json::from_text<Drawing>(R"({"shape":{"width":2,"kind":"rect","height":3},"title":"t"})");
    EXPECT_EQ(std::get<sample::Rect>(drawing.shape.kind), (sample::Rect{2.0, 3.0}));
    // The output puts the tag first, places fields in codec order (title before shape), and writes
    // the doubles with a .0.
    EXPECT_EQ(json::to_text(drawing), R"({"title":"t","shape":{"kind":"rect","width":2.0,"height":3.0}})");
    // Errors of the decoded union take the position where the enclosing record stopped.
    EXPECT_EQ(json_test::read_error<Drawing>(R"({"shape":{"width":2},"title":"t"})", json_test::Form::Text),
              "missing field `kind` at line 1 column 20");
    // Column 25 is the closing brace of the outer object.
    EXPECT_EQ(json_test::read_error<Drawing>(R"({"shape":{"kind":"oval"}})", json_test::Form::Text),
              "unknown variant `oval`, expected `circle` or `rect` at line 1 column 25");
}

}  // namespace

namespace {

struct BufferedForm {
    const char* text;
    json::BufferedValue::Type type;
    // The exact text that type errors use for this value, as in the decode messages above.
    const char* described;  // how messages name the value
};

class BufferedForms : public ::testing::TestWithParam<BufferedForm> {};

TEST_P(BufferedForms, HoldExactlyWhatTheTextSaid) {
    const json::BufferedValue value = json::parse_buffered(GetParam().text);
    EXPECT_EQ(value.type(), GetParam().type) << GetParam().text;
    EXPECT_EQ(value.describe(), GetParam().described) << GetParam().text;
}

using BufferedType = json::BufferedValue::Type;

INSTANTIATE_TEST_SUITE_P(
    Table, BufferedForms,
    ::testing::Values(BufferedForm{"null", BufferedType::Null, "null"},
                      BufferedForm{"false", BufferedType::Bool, "boolean `false`"},
                      BufferedForm{"0", BufferedType::Unsigned, "integer `0`"},
                      BufferedForm{"18446744073709551615", BufferedType::Unsigned, "integer `18446744073709551615`"},
                      BufferedForm{"-1", BufferedType::Signed, "integer `-1`"},
                      BufferedForm{"-9223372036854775808", BufferedType::Signed, "integer `-9223372036854775808`"},
                      BufferedForm{"-0", BufferedType::Float, "floating point `-0.0`"},
                      BufferedForm{"-9223372036854775809", BufferedType::Float, "floating point `-9.223372036854776e+18`"},
                      BufferedForm{"18446744073709551616", BufferedType::Float, "floating point `1.8446744073709552e+19`"},
                      BufferedForm{"1.0", BufferedType::Float, "floating point `1.0`"},
                      BufferedForm{"1e2", BufferedType::Float, "floating point `100.0`"},
                      BufferedForm{R"("a\u00e9\ud83d\ude00")", BufferedType::String, "string \"aé😀\""},
                      BufferedForm{R"([1,"x",[]])", BufferedType::Array, "sequence"},
                      BufferedForm{R"({"k":1,"k":2})", BufferedType::Object, "map"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(BufferedValue, NumbersDecodeIntoFieldsByTheFieldRules) {
    // kind is a default-constructed field kind used only for its type, so one lambda can try every
    // kind.
    const auto decode_error = [](std::string_view text, auto kind) {
        try {
            decltype(kind)::read(json::parse_buffered(text));
        } catch (const json::JsonError& error) {
            return std::string(error.what());
        }
        return std::string("ok");
    };
    // Usize rejects a float even when it is integral, and rejects a negative integer. U8 rejects
    // 256, which is past its range.
    EXPECT_EQ(decode_error("3.0", json::Usize{}), "invalid type: floating point `3.0`, expected usize");
    EXPECT_EQ(decode_error("-1", json::Usize{}), "invalid value: integer `-1`, expected usize");
    EXPECT_EQ(decode_error("256", json::U8{}), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(decode_error("\"3\"", json::F64{}), "invalid type: string \"3\", expected f64");
    // The float kinds accept integer values.
    EXPECT_EQ(json::F64::read(json::parse_buffered("3")), 3.0);
    EXPECT_EQ(json::F32::read(json::parse_buffered("-5")), -5.0F);
    EXPECT_TRUE(std::signbit(json::F64::read(json::parse_buffered("-0"))));
    // A float written as null (not finite) reads back as NaN.
    EXPECT_TRUE(std::isnan(json::F64::read(json::parse_buffered("null"))));
}

}  // namespace
