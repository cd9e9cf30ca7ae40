/*
 * Small record types and their Codec specializations, giving the JSON tests one example of each
 * codec shape. The shapes are plain records, unit-only enumerations (one with an alias),
 * enumerations stored in a variant member, newtype and struct variants, defaulted and omitted
 * fields, and a recursive tree. Each Codec holds a static constexpr record or enumeration built
 * from field and unit descriptors that pair a JSON name with a member or value. The json library
 * uses these to write and read the type. The defaulted operator== lets tests compare decoded
 * values with expected ones.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/json.hpp"

// Small records shared by the JSON tests: one of each shape the codecs use.
namespace sample {

struct Point {
    double x = 0.0;
    double y = 0.0;
    friend bool operator==(const Point&, const Point&) = default;
};

enum class Color : std::uint8_t { Red, Green, Blue };
enum class Kernel : std::uint8_t { Linear, Gaussian, Tricube };
enum class Switch : std::uint8_t { On, Off };

struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
};
struct Circle {
    double radius = 0.0;
    friend bool operator==(const Circle&, const Circle&) = default;
};
struct Rect {
    double width = 0.0;
    double height = 0.0;
    friend bool operator==(const Rect&, const Rect&) = default;
};
struct Shape {
    // The alternatives appear in the same order as the variants listed in Codec<Shape>: Empty,
    // Circle, Rect.
    std::variant<Empty, Circle, Rect> kind;
    friend bool operator==(const Shape&, const Shape&) = default;
};

struct L2 {
    friend bool operator==(const L2&, const L2&) = default;
};
struct HuberConfig {
    double delta = 0.0;
    friend bool operator==(const HuberConfig&, const HuberConfig&) = default;
};
using Loss = std::variant<L2, HuberConfig>;

// Pairs a double with an unsigned 64-bit field; the tests use it for the duplicate-field and
// missing-field messages.
struct Small {
    double a = 0.0;
    std::uint64_t b = 0;
    friend bool operator==(const Small&, const Small&) = default;
};

struct Meta {
    std::string library_name;
    std::string library_version;
    std::optional<std::string> description;
    friend bool operator==(const Meta&, const Meta&) = default;
};

struct Limits {
    std::uint32_t period = 0;
    std::int8_t offset = 0;
    float scale = 0.0f;
    std::optional<Point> anchor;  // optional without default: required in the array form
    friend bool operator==(const Limits&, const Limits&) = default;
};

// Uses every field option at once: plain, optional, list, nested record, enumeration, enumeration
// in a variant, and defaulted and omitted fields.
struct Sample {
    std::string name;
    std::uint64_t count = 0;
    std::optional<double> scale;
    std::vector<double> values;
    Point origin;
    Color color = Color::Red;
    Shape shape;
    std::vector<std::uint64_t> ids;
    std::vector<Meta> history;
    friend bool operator==(const Sample&, const Sample&) = default;
};

// A tree whose nodes own their children: records without a default constructor are built from
// their fields in declaration order.
struct TreeNode;
struct Branch {
    std::unique_ptr<TreeNode> left;
    double gain;
};
struct TreeNode {
    std::variant<Circle, Branch> kind;
};

}  // namespace sample

namespace ferrolinde::json {

template <>
struct Codec<sample::Point> {
    // The field order fixes both the written key order and the element order of the array form, so
    // [1,2] reads as x=1, y=2 and [1] fails for having too few elements.
    static constexpr auto record =
        json::record<sample::Point>("Point", field("x", &sample::Point::x), field("y", &sample::Point::y));
};

template <>
struct Codec<sample::Color> {
    static constexpr auto enumeration =
        json::enumeration<sample::Color>("Color", unit("Red", sample::Color::Red), unit("Green", sample::Color::Green),
                                         unit("Blue", sample::Color::Blue));
};

template <>
struct Codec<sample::Kernel> {
    // alias registers "triangular" as a second name mapped to Linear, next to its own name
    // "Linear".
    static constexpr auto enumeration = json::enumeration<sample::Kernel>(
        "Kernel", unit("Linear", sample::Kernel::Linear).alias("triangular"), unit("Gaussian", sample::Kernel::Gaussian),
        unit("Tricube", sample::Kernel::Tricube));
};

template <>
struct Codec<sample::Switch> {
    static constexpr auto enumeration =
        json::enumeration<sample::Switch>("Switch", unit("On", sample::Switch::On), unit("Off", sample::Switch::Off));
};

template <>
struct Codec<sample::Circle> {
    // variant_record rather than record marks Circle as the payload of a struct variant, named
    // after its enclosing enumeration as Shape::Circle.
    static constexpr auto record =
        variant_record<sample::Circle>("Shape::Circle", field("radius", &sample::Circle::radius));
};

template <>
struct Codec<sample::Rect> {
    static constexpr auto record = variant_record<sample::Rect>(
        "Shape::Rect", field("width", &sample::Rect::width), field("height", &sample::Rect::height));
};

template <>
struct Codec<sample::Shape> {
    // enumeration_in maps the variant held in Shape::kind. Empty is a bare name, while Circle and
    // Rect carry a payload, so {"Rect":[1,2]} read through the buffered value selects Rect with
    // width 1 and height 2.
    static constexpr auto enumeration = enumeration_in<sample::Shape>(
        "Shape", &sample::Shape::kind, unit<sample::Empty>("Empty"), struct_variant<sample::Circle>("Circle"),
        struct_variant<sample::Rect>("Rect"));
};

template <>
struct Codec<sample::HuberConfig> {
    static constexpr auto record =
        json::record<sample::HuberConfig>("HuberConfig", field("delta", &sample::HuberConfig::delta));
};

template <>
struct Codec<sample::Loss> {
    // newtype_variant makes a whole HuberConfig record the payload of Huber, whereas L2 is written
    // as its bare name.
    static constexpr auto enumeration = json::enumeration<sample::Loss>(
        "Loss", unit<sample::L2>("L2"), newtype_variant<sample::HuberConfig>("Huber"));
};

template <>
struct Codec<sample::Small> {
    static constexpr auto record =
        json::record<sample::Small>("Small", field("a", &sample::Small::a), field("b", &sample::Small::b));
};

template <>
struct Codec<sample::Meta> {
    static constexpr auto record = json::record<sample::Meta>(
        "Meta", field("library_name", &sample::Meta::library_name),
        field("library_version", &sample::Meta::library_version),
        field("description", &sample::Meta::description).defaulted());
};

template <>
struct Codec<sample::Limits> {
    static constexpr auto record = json::record<sample::Limits>(
        "Limits", field("period", &sample::Limits::period), field("offset", &sample::Limits::offset),
        field("scale", &sample::Limits::scale), field("anchor", &sample::Limits::anchor));
};

template <>
struct Codec<sample::Sample> {
    static constexpr auto record = json::record<sample::Sample>(
        "Sample", field("name", &sample::Sample::name), field("count", &sample::Sample::count),
        field("scale", &sample::Sample::scale), field("values", &sample::Sample::values),
        field("origin", &sample::Sample::origin), field("color", &sample::Sample::color),
        field("shape", &sample::Sample::shape), field<List<U64>>("ids", &sample::Sample::ids).defaulted(),
        field("history", &sample::Sample::history).defaulted().omit_when_empty());
};

// The recursive field names its kind, so this record does not need Codec<TreeNode> yet.
template <>
struct Codec<sample::Branch> {
    static constexpr auto record = variant_record<sample::Branch>(
        "TreeNode::Branch",
        field<Boxed<std::unique_ptr<sample::TreeNode>, EnumKind<sample::TreeNode>>>("left", &sample::Branch::left),
        field("gain", &sample::Branch::gain));
};

template <>
struct Codec<sample::TreeNode> {
    // A tree ends at Circle leaves; each Branch owns its left subtree through the pointer.
    static constexpr auto enumeration =
        enumeration_in<sample::TreeNode>("TreeNode", &sample::TreeNode::kind, struct_variant<sample::Circle>("Circle"),
                                         struct_variant<sample::Branch>("Branch"));
};

}  // namespace ferrolinde::json
