// Feeds arbitrary bytes to the JSON readers: the text reader as a generic value and as a record,
// the streaming reader over the same bytes, and the mappers from the sorted and the buffered value. Only JsonError may
// come out; the forms must agree on the message; a value that reads must print and read back
// equal.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "fuzz_support.hpp"

namespace json = ferrolinde::json;

namespace fuzz {

struct Leaf {
    double value = 0.0;
    std::uint64_t count = 0;
};
struct Node;
struct Branch {
    std::unique_ptr<Node> left;
    std::vector<std::uint64_t> ids;
    bool flag = false;
};
struct Node {
    std::variant<Leaf, Branch> kind;
};
enum class Mode : std::uint8_t { Fast, Slow };
struct Document {
    std::string name;
    std::optional<double> scale;
    std::vector<Node> nodes;
    Mode mode = Mode::Fast;
    std::uint32_t version = 0;
};

}  // namespace fuzz

namespace ferrolinde::json {

template <>
struct Codec<fuzz::Leaf> {
    static constexpr auto record = variant_record<fuzz::Leaf>("Node::Leaf", field("value", &fuzz::Leaf::value),
                                                              field("count", &fuzz::Leaf::count));
};
template <>
struct Codec<fuzz::Branch> {
    static constexpr auto record = variant_record<fuzz::Branch>(
        "Node::Branch", field<Boxed<std::unique_ptr<fuzz::Node>, EnumKind<fuzz::Node>>>("left", &fuzz::Branch::left),
        field<List<U64>>("ids", &fuzz::Branch::ids), field("flag", &fuzz::Branch::flag).defaulted());
};
template <>
struct Codec<fuzz::Node> {
    static constexpr auto enumeration = enumeration_in<fuzz::Node>(
        "Node", &fuzz::Node::kind, struct_variant<fuzz::Leaf>("Leaf"), struct_variant<fuzz::Branch>("Branch"));
};
template <>
struct Codec<fuzz::Mode> {
    static constexpr auto enumeration =
        json::enumeration<fuzz::Mode>("Mode", unit("Fast", fuzz::Mode::Fast).alias("quick"), unit("Slow", fuzz::Mode::Slow));
};
template <>
struct Codec<fuzz::Document> {
    static constexpr auto record = json::record<fuzz::Document>(
        "Document", field("name", &fuzz::Document::name), field("scale", &fuzz::Document::scale),
        field("nodes", &fuzz::Document::nodes), field("mode", &fuzz::Document::mode).defaulted(),
        field("version", &fuzz::Document::version));
};

}  // namespace ferrolinde::json

namespace {

class ChunkedSource final : public json::ByteSource {
public:
    ChunkedSource(std::string_view text, std::size_t step) : text_(text), step_(step) {}
    std::size_t read(unsigned char* buffer, std::size_t capacity) override {
        const std::size_t count = std::min({capacity, step_, text_.size() - offset_});
        for (std::size_t index = 0; index < count; ++index) {
            buffer[index] = static_cast<unsigned char>(text_[offset_ + index]);
        }
        offset_ += count;
        return count;
    }

private:
    std::string_view text_;
    std::size_t step_;
    std::size_t offset_ = 0;
};

using ferrolinde::harness::require;

// The message of reading `text` as T (empty when it reads), by the text and the streaming form.
template <class T>
std::string read_both(std::string_view text) {
    std::string text_message;
    std::string stream_message;
    try {
        json::from_text<T>(text);
    } catch (const json::JsonError& error) {
        text_message = error.detail();
    }
    try {
        ChunkedSource source(text, 1 + text.size() % 7);
        json::from_stream<T>(source);
    } catch (const json::JsonError& error) {
        stream_message = error.detail();
    }
    require(text_message == stream_message);
    return text_message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    read_both<fuzz::Document>(text);
    if (read_both<json::Value>(text).empty()) {
        const json::Value value = json::parse(text);
        // What was read prints and reads back as the same value, compact and indented.
        require(json::parse(json::to_text(value)) == value);
        require(json::parse(json::to_text(value, json::Style::Indented)) == value);
        try {
            const auto document = json::from_value<fuzz::Document>(value);
            const auto again = json::from_text<fuzz::Document>(json::to_text(document));
            require(again.name == document.name && again.nodes.size() == document.nodes.size());
        } catch (const json::JsonError&) {
        }
        // The buffered form keeps every member in text order and prints the text back as read.
        const json::BufferedValue buffered = json::parse_buffered(text);
        require(json::parse_buffered(json::to_text(buffered)) == buffered);
        try {
            json::from_value<fuzz::Document>(buffered);
        } catch (const json::JsonError&) {
        }
    }
    return 0;
}
