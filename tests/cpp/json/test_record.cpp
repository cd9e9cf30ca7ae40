#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json_test_support.hpp"
#include "sample_records.hpp"

namespace {

using json_test::Form;
using json_test::read_error;
using json_test::value_error;
namespace json = ferrolinde::json;

sample::Sample make_sample() {
    sample::Sample out;
    out.name = "demo";
    out.count = 3;
    out.scale = 0.5;
    out.values = {1.0, 2.5};
    out.origin = {1.0, -2.0};
    out.color = sample::Color::Green;
    out.shape = sample::Shape{sample::Circle{1.5}};
    out.ids = {7, 5};
    return out;
}

const std::string sample_compact =
    R"({"name":"demo","count":3,"scale":0.5,"values":[1.0,2.5],"origin":{"x":1.0,"y":-2.0},"color":"Green",)"
    R"("shape":{"Circle":{"radius":1.5}},"ids":[7,5]})";

const std::string sample_indented = R"({
  "name": "demo",
  "count": 3,
  "scale": 0.5,
  "values": [
    1.0,
    2.5
  ],
  "origin": {
    "x": 1.0,
    "y": -2.0
  },
  "color": "Green",
  "shape": {
    "Circle": {
      "radius": 1.5
    }
  },
  "ids": [
    7,
    5
  ]
})";

// The minimal document: optional and defaulted fields left out.
const std::string sample_minimal =
    R"({"name":"x","count":1,"values":[],"origin":{"x":0,"y":0},"color":"Red","shape":"Empty"})";

std::size_t after(const std::string& text, const std::string& needle) { return text.find(needle) + needle.size(); }

std::string at(std::size_t column) { return " at line 1 column " + std::to_string(column); }

TEST(RecordLayer, WritesFieldsInDeclarationOrderCompactAndIndented) {
    EXPECT_EQ(json::to_text(make_sample()), sample_compact);
    EXPECT_EQ(json::to_text(make_sample(), json::Style::Indented), sample_indented);
}

TEST(RecordLayer, EveryReaderPathReadsTheWrittenRecordBack) {
    const sample::Sample original = make_sample();
    EXPECT_EQ(json::from_text<sample::Sample>(sample_compact), original);
    EXPECT_EQ(json::from_text<sample::Sample>(sample_indented), original);
    EXPECT_EQ(json::from_value<sample::Sample>(json::parse(sample_indented)), original);
    json_test::TempFile file;
    json::to_file(file.path(), original);
    EXPECT_EQ(file.contents(), sample_indented);
    EXPECT_EQ(json::from_file<sample::Sample>(file.path()), original);
}

TEST(RecordLayer, OptionalAndDefaultedFieldsMayBeLeftOut) {
    const auto read = json::from_text<sample::Sample>(sample_minimal);
    EXPECT_FALSE(read.scale.has_value());
    EXPECT_TRUE(read.ids.empty());
    EXPECT_TRUE(read.history.empty());
    EXPECT_EQ(read.shape, sample::Shape{sample::Empty{}});
    // An absent optional is written as null; an empty list marked to be omitted is left out.
    EXPECT_EQ(json::to_text(read),
              R"({"name":"x","count":1,"scale":null,"values":[],"origin":{"x":0.0,"y":0.0},"color":"Red",)"
              R"("shape":"Empty","ids":[]})");
    EXPECT_EQ(json::from_value<sample::Sample>(json::parse(sample_minimal)), read);

    sample::Sample with_history = read;
    with_history.history.push_back(sample::Meta{"ferrolinde", "0.1", std::nullopt});
    EXPECT_EQ(json::to_text(with_history.history),
              R"([{"library_name":"ferrolinde","library_version":"0.1","description":null}])");
    EXPECT_EQ(json::from_text<sample::Sample>(json::to_text(with_history)), with_history);
}

TEST(RecordLayer, KeysInAnyOrderAndUnknownKeysReadTheSameRecord) {
    const std::string reversed =
        R"({"ids":[7,5],"shape":{"Circle":{"radius":1.5,"extra":[{}]}},"color":"Green","comment":{"a":[1,2]},)"
        R"("origin":{"y":-2,"x":1},"values":[1,2.5],"scale":0.5,"count":3,"name":"demo"})";
    EXPECT_EQ(json::from_text<sample::Sample>(reversed), make_sample());
    EXPECT_EQ(json::from_value<sample::Sample>(json::parse(reversed)), make_sample());
}

TEST(RecordLayer, ArrayFormReadsFieldsInDeclarationOrder) {
    EXPECT_EQ(json::from_text<sample::Point>("[1, 2]"), (sample::Point{1.0, 2.0}));
    EXPECT_EQ(json::from_value<sample::Point>(json::parse("[1, 2]")), (sample::Point{1.0, 2.0}));
    EXPECT_EQ(json::from_text<sample::Meta>(R"(["a","b"])"), (sample::Meta{"a", "b", std::nullopt}));
    EXPECT_EQ(read_error<sample::Meta>(R"(["a"])", Form::Text),
              "invalid length 1, expected struct Meta with 3 elements at line 1 column 5");
    // An optional without a default still needs its element in the array form.
    EXPECT_EQ(read_error<sample::Limits>("[1,2,0.5]", Form::Text),
              "invalid length 3, expected struct Limits with 4 elements at line 1 column 9");
    EXPECT_EQ(json::from_text<sample::Limits>(R"({"period":1,"offset":-2,"scale":0.5})"),
              (sample::Limits{1, -2, 0.5f, std::nullopt}));
    EXPECT_EQ(json::from_text<sample::Limits>("[1,-2,0.5,[3,4]]"), (sample::Limits{1, -2, 0.5f, sample::Point{3, 4}}));
    EXPECT_EQ(value_error<sample::Point>("[1,2,3]"), "invalid length 3, expected fewer elements in array");
    EXPECT_EQ(value_error<sample::Point>("[1]"), "invalid length 1, expected struct Point with 2 elements");
}

struct SampleMessage {
    const char* name;
    std::string document;
    std::string text;
    std::string file = {};
};

void PrintTo(const SampleMessage& value, std::ostream* out) { *out << value.name; }

std::vector<SampleMessage> sample_messages() {
    std::vector<SampleMessage> cases;
    cases.push_back({"missing_field", R"({"name":"x"})", "missing field `count`" + at(12)});
    {
        const std::string doc = R"({"name":"x","name":"y"})";
        cases.push_back({"duplicate_field", doc, "duplicate field `name`" + at(18), "duplicate field `name`" + at(19)});
    }
    {
        std::string doc = sample_minimal;
        doc.replace(doc.find("\"Red\""), 5, "\"Purple\"");
        cases.push_back({"unknown_unit_variant", doc,
                         "unknown variant `Purple`, expected one of `Red`, `Green`, `Blue`" + at(after(doc, "\"Purple\""))});
    }
    {
        std::string doc = sample_minimal;
        doc.replace(doc.find("\"Empty\""), 7, "\"Square\"");
        cases.push_back({"unknown_data_variant", doc,
                         "unknown variant `Square`, expected one of `Empty`, `Circle`, `Rect`" + at(after(doc, "\"Square\""))});
    }
    {
        // A data variant named by a bare string: the record places the error where it stopped.
        std::string doc = sample_minimal;
        doc.replace(doc.find("\"Empty\""), 7, "\"Circle\"");
        cases.push_back({"data_variant_as_string", doc,
                         "invalid type: unit variant, expected struct variant" + at(doc.size())});
    }
    {
        std::string doc = sample_minimal;
        doc.replace(doc.find("\"Empty\""), 7, R"({"Circle":{"radius":1},"Rect":{}})");
        const std::size_t column = after(doc, R"({"radius":1})");
        cases.push_back({"variant_object_with_two_keys", doc, "expected value" + at(column), "expected value" + at(column + 1)});
    }
    {
        std::string doc = sample_minimal;
        doc.replace(doc.find("\"Empty\""), 7, R"({"Circle":{}})");
        cases.push_back({"payload_missing_field", doc, "missing field `radius`" + at(after(doc, R"({"Circle":{})"))});
    }
    {
        std::string doc = sample_minimal;
        doc.replace(doc.find("\"Empty\""), 7, R"({"Circle":5})");
        cases.push_back({"payload_wrong_type", doc,
                         "invalid type: integer `5`, expected struct variant Shape::Circle" + at(after(doc, R"({"Circle":5)")),
                         "invalid type: integer `5`, expected struct variant Shape::Circle" +
                             at(after(doc, R"({"Circle":5)") + 1)});
    }
    {
        std::string doc = sample_minimal;
        doc.replace(doc.find("\"Empty\""), 7, R"({"Rect":[1]})");
        cases.push_back({"payload_array_too_short", doc,
                         "invalid length 1, expected struct variant Shape::Rect with 2 elements" +
                             at(after(doc, R"({"Rect":[1])"))});
    }
    {
        std::string doc = sample_minimal;
        doc.replace(doc.find(R"({"x":0,"y":0})"), 13, R"({"x":0})");
        cases.push_back({"nested_record_keeps_its_position", doc, "missing field `y`" + at(after(doc, R"({"x":0})"))});
    }
    {
        std::string doc = sample_minimal;
        doc.replace(doc.find(R"("values":[])"), 11, R"("values":5)");
        cases.push_back({"list_wrong_type", doc, "invalid type: integer `5`, expected a sequence" + at(after(doc, R"("values":5)")),
                         "invalid type: integer `5`, expected a sequence" + at(after(doc, R"("values":5)") + 1)});
    }
    {
        std::string doc = sample_minimal;
        doc.replace(doc.find(R"("values":[])"), 11, R"("values":[1,"a"])");
        cases.push_back({"list_element_wrong_type", doc,
                         "invalid type: string \"a\", expected f64" + at(after(doc, R"([1,"a")"))});
    }
    {
        std::string doc = sample_minimal;
        doc.insert(doc.size() - 1, R"(,"ids":[1,-1])");
        cases.push_back({"u64_words", doc, "invalid value: integer `-1`, expected u64" + at(after(doc, "[1,-1")),
                         "invalid value: integer `-1`, expected u64" + at(after(doc, "[1,-1") + 1)});
    }
    return cases;
}

class SampleMessages : public ::testing::TestWithParam<SampleMessage> {};

TEST_P(SampleMessages, RecordRulesReportTheirMessageAndPosition) {
    const SampleMessage& item = GetParam();
    const std::string file = item.file.empty() ? item.text : item.file;
    EXPECT_EQ(read_error<sample::Sample>(item.document, Form::Text), item.text);
    EXPECT_EQ(read_error<sample::Sample>(item.document, Form::File), file);
    EXPECT_EQ(read_error<sample::Sample>(item.document, Form::Trickle), file);
}

INSTANTIATE_TEST_SUITE_P(Reading, SampleMessages, ::testing::ValuesIn(sample_messages()),
                         [](const auto& info) { return std::string(info.param.name); });

struct EnumCase {
    const char* name;
    std::string document;
    std::string text;        // text reader
    std::string value;       // generic-value reader ("" when the document is not even JSON)
    std::string file = {};   // streaming reader, where its look-ahead makes the column one greater
};

void PrintTo(const EnumCase& value, std::ostream* out) { *out << value.name; }

class KernelMessages : public ::testing::TestWithParam<EnumCase> {};

TEST_P(KernelMessages, UnitEnumerationTags) {
    EXPECT_EQ(read_error<sample::Kernel>(GetParam().document, Form::Text), GetParam().text);
    EXPECT_EQ(read_error<sample::Kernel>(GetParam().document, Form::Trickle),
              GetParam().file.empty() ? GetParam().text : GetParam().file);
    if (!GetParam().value.empty()) {
        EXPECT_EQ(value_error<sample::Kernel>(GetParam().document), GetParam().value);
    }
}

const std::string kernel_names = "one of `Linear`, `triangular`, `Gaussian`, `Tricube`";

INSTANTIATE_TEST_SUITE_P(
    Reading, KernelMessages,
    ::testing::Values(
        EnumCase{"name", "\"Gaussian\"", "ok", "ok"}, EnumCase{"alias", "\"triangular\"", "ok", "ok"},
        EnumCase{"escaped_tag", R"("Gau\u0073sian")", "ok", "ok"},
        EnumCase{"one_key_null", R"({"Tricube":null})", "ok", "ok"},
        EnumCase{"lower_case", "\"linear\"", "unknown variant `linear`, expected " + kernel_names + at(8),
                 "unknown variant `linear`, expected " + kernel_names},
        EnumCase{"unit_with_value", R"({"Linear":0})", "invalid type: integer `0`, expected unit" + at(11),
                 "invalid type: integer `0`, expected unit", "invalid type: integer `0`, expected unit" + at(12)},
        EnumCase{"empty_object", "{}", "expected value" + at(2), "invalid value: map, expected map with a single key"},
        EnumCase{"two_keys", R"({"Linear":null,"Tricube":null})", "expected value" + at(14),
                 "invalid value: map, expected map with a single key", "expected value" + at(15)},
        EnumCase{"numeric_key", "{1:null}", "key must be a string" + at(2), ""},
        EnumCase{"number", "5", "expected value" + at(1), "invalid type: integer `5`, expected string or map"},
        EnumCase{"null", "null", "expected value" + at(1), "invalid type: null, expected string or map"},
        EnumCase{"array", "[\"Linear\"]", "expected value" + at(1), "invalid type: sequence, expected string or map"},
        EnumCase{"eof", "", "EOF while parsing a value" + at(0), ""},
        EnumCase{"eof_in_object", "{", "EOF while parsing an object" + at(1), ""},
        EnumCase{"eof_before_colon", R"({"Linear")", "EOF while parsing an object" + at(9), ""},
        EnumCase{"missing_colon", R"({"Linear" null})", "expected `:`" + at(11), ""},
        EnumCase{"eof_after_value", R"({"Linear":null)", "EOF while parsing an object" + at(14), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Enumerations, AliasesReadAsTheirVariantAndWriteTheName) {
    EXPECT_EQ(json::from_text<sample::Kernel>("\"triangular\""), sample::Kernel::Linear);
    EXPECT_EQ(json::to_text(sample::Kernel::Linear), "\"Linear\"");
    EXPECT_EQ(read_error<sample::Switch>("\"x\"", Form::Text), "unknown variant `x`, expected `On` or `Off`" + at(3));
}

TEST(Enumerations, NewtypeVariantsCarryTheirRecord) {
    const sample::Loss huber = sample::HuberConfig{1.5};
    EXPECT_EQ(json::to_text(huber), R"({"Huber":{"delta":1.5}})");
    EXPECT_EQ(json::to_text(sample::Loss{sample::L2{}}), "\"L2\"");
    EXPECT_EQ(json::from_text<sample::Loss>(R"({"Huber":{"delta":1.5}})"), huber);
    EXPECT_EQ(json::from_text<sample::Loss>(R"({"Huber":[1.5]})"), huber);
    EXPECT_EQ(json::from_value<sample::Loss>(json::parse(R"({"Huber":[1.5]})")), huber);
    EXPECT_EQ(json::from_text<sample::Loss>(R"({"L2":null})"), sample::Loss{sample::L2{}});
    // At the top of a document no container gives the shape error a position.
    EXPECT_EQ(read_error<sample::Loss>("\"Huber\"", Form::Text), "invalid type: unit variant, expected newtype variant");
    EXPECT_EQ(value_error<sample::Loss>("\"Huber\""), "invalid type: unit variant, expected newtype variant");
    EXPECT_EQ(read_error<sample::Loss>(R"({"Huber":{}})", Form::Text), "missing field `delta`" + at(11));
}

TEST(Enumerations, GenericValuePathFollowsItsOwnShapeRules) {
    EXPECT_EQ(value_error<sample::Shape>(R"({"Circle":[1]})"), "invalid type: sequence, expected struct variant");
    EXPECT_EQ(value_error<sample::Shape>(R"("Circle")"), "invalid type: unit variant, expected struct variant");
    EXPECT_EQ(value_error<sample::Shape>(R"({"Circle":{"radius":1},"Rect":{}})"),
              "invalid value: map, expected map with a single key");
    EXPECT_EQ(json::from_value<sample::Shape>(json::parse(R"({"Rect":{"height":2,"width":1}})")),
              (sample::Shape{sample::Rect{1.0, 2.0}}));
    // A repeated key never reaches the record: the generic parse refuses it.
    EXPECT_THROW(json::parse(R"({"x":1,"x":5,"y":2})"), json::JsonError);
    // Of several bad values, the one under the smallest key is reported.
    EXPECT_EQ(value_error<sample::Point>(R"({"y":"b","x":"a"})"), "invalid type: string \"a\", expected f64");
    EXPECT_EQ(value_error<sample::Small>(R"({"a":1})"), "missing field `b`");
}

// Design decision: the writers put null in place of NaN and the infinities, and every reader path
// reads null in a float field back as NaN, so every document the library writes can be read again.
TEST(RecordLayer, NonFiniteFloatsWrittenAsNullReadBackAsNaN) {
    sample::Sample original = make_sample();
    original.values = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 4.0};
    original.origin.x = -std::numeric_limits<double>::infinity();
    const std::string text = json::to_text(original);
    EXPECT_NE(text.find(R"("values":[null,null,4.0],"origin":{"x":null,)"), std::string::npos);

    json_test::TempFile file;
    json::to_file(file.path(), original);
    for (const sample::Sample& back : {json::from_text<sample::Sample>(text), json::from_file<sample::Sample>(file.path()),
                                       json::from_value<sample::Sample>(json::parse(text))}) {
        ASSERT_EQ(back.values.size(), 3u);
        EXPECT_TRUE(std::isnan(back.values[0]));
        EXPECT_TRUE(std::isnan(back.values[1]));
        EXPECT_EQ(back.values[2], 4.0);
        EXPECT_TRUE(std::isnan(back.origin.x));
        EXPECT_EQ(back.scale, original.scale);
    }
    // An optional float keeps null as absent.
    EXPECT_FALSE(json::from_text<std::optional<double>>("null").has_value());
    EXPECT_TRUE(std::isnan(json::from_text<float>("null")));
}

TEST(RecursiveRecords, OwnedChildrenRoundTrip) {
    sample::TreeNode leaf{sample::Circle{2.0}};
    sample::TreeNode root{sample::Branch{std::make_unique<sample::TreeNode>(std::move(leaf)), 0.25}};
    const std::string text = json::to_text(root);
    EXPECT_EQ(text, R"({"Branch":{"left":{"Circle":{"radius":2.0}},"gain":0.25}})");
    const auto back = json::from_text<sample::TreeNode>(text);
    const auto& branch = std::get<sample::Branch>(back.kind);
    EXPECT_EQ(branch.gain, 0.25);
    EXPECT_EQ(std::get<sample::Circle>(branch.left->kind).radius, 2.0);
    const auto from_value = json::from_value<sample::TreeNode>(json::parse(text));
    EXPECT_EQ(std::get<sample::Circle>(std::get<sample::Branch>(from_value.kind).left->kind).radius, 2.0);
}

TEST(RecursiveRecords, EachLevelSpendsTwoUnitsOfBudget) {
    auto chain = [](int depth) {
        std::string text;
        for (int level = 0; level < depth; ++level) {
            text += R"({"Branch":{"left":)";
        }
        text += R"({"Circle":{"radius":1}})";
        for (int level = 0; level < depth; ++level) {
            text += R"(,"gain":0}})";
        }
        return text;
    };
    // depth d opens 2d + 2 containers: 62 branches make 126, 63 make 128.
    EXPECT_EQ(read_error<sample::TreeNode>(chain(62), Form::Text), "ok");
    EXPECT_EQ(read_error<sample::TreeNode>(chain(63), Form::Text).substr(0, 24), "recursion limit exceeded");
}

class FailingSink final : public json::ByteSink {
public:
    void write(const char*, std::size_t size) override {
        written_ += size;
        throw json::JsonError(json::JsonError::Kind::Io, "disk on fire");
    }
    std::size_t written_ = 0;
};

TEST(Writer, SinkFailuresReachTheCaller) {
    FailingSink sink;
    std::vector<double> values(5000, 1.25);
    json::Writer writer(sink, json::Style::Compact);
    EXPECT_THROW(json::DefaultKind<std::vector<double>>::write(writer, values), json::JsonError);
    EXPECT_GE(sink.written_, json::Writer::buffer_size);

    if (std::filesystem::exists("/dev/full")) {
        try {
            json::to_file("/dev/full", values);
            FAIL() << "writing to /dev/full succeeded";
        } catch (const json::JsonError& error) {
            EXPECT_EQ(error.kind(), json::JsonError::Kind::Io);
            EXPECT_EQ(std::string(error.what()), "No space left on device (os error 28)");
        }
    }
    try {
        json::to_file("/nonexistent/folder/model.json", values);
        FAIL();
    } catch (const json::JsonError& error) {
        EXPECT_EQ(error.kind(), json::JsonError::Kind::Open);
    }
}

TEST(Writer, EmptyContainersAndTopLevelScalars) {
    EXPECT_EQ(json::to_text(std::vector<double>{}, json::Style::Indented), "[]");
    EXPECT_EQ(json::to_text(json::Value(json::Value::Object{}), json::Style::Indented), "{}");
    EXPECT_EQ(json::to_text(std::vector<std::vector<std::uint64_t>>{{1, 2}, {}}, json::Style::Indented),
              "[\n  [\n    1,\n    2\n  ],\n  []\n]");
    EXPECT_EQ(json::to_text(std::int64_t{-7}), "-7");
    EXPECT_EQ(json::to_text(std::map<std::string, double>{{"b", 1.0}, {"a", 2.0}}), R"({"a":2.0,"b":1.0})");
    EXPECT_EQ(json::to_text(std::pair<std::uint64_t, double>{3, 0.5}), "[3,0.5]");
    EXPECT_EQ(json::to_text(json::to_value(make_sample())),
              R"({"color":"Green","count":3,"ids":[7,5],"name":"demo","origin":{"x":1.0,"y":-2.0},"scale":0.5,)"
              R"("shape":{"Circle":{"radius":1.5}},"values":[1.0,2.5]})");
}

}  // namespace
