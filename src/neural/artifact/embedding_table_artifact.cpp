/*
 * Reads and writes ArtifactFallbackKind in an adjacently tagged form: an object with "strategy"
 * and "params" keys, or a two-element array holding the tag and then the content. Only parent_cell
 * carries content, a one-field params record. Every other strategy has unit content and a
 * parent_resolution of 0. The streaming reader can meet "params" before "strategy", so it buffers
 * the params until the tag is known. Both value-based readers share fallback_from_value, which
 * checks the same lengths, duplicates and missing keys as the streaming path.
 */
#include "neural/artifact/embedding_table_artifact.hpp"

#include <optional>

namespace ferrolinde::json {

namespace {

using neural::ArtifactFallbackKind;
using neural::FallbackStrategy;

// Every read path passes this expectation to its length and type errors, so all forms report the
// same expected text.
constexpr Expected kFallbackExpected{"", "adjacently tagged enum ArtifactFallbackKind"};

// The content of the parent_cell strategy.
struct ParentCellParams {
    // For strategies other than parent_cell, this stays 0 on read.
    std::uint8_t parent_resolution = 0;
};

}  // namespace

template <>
struct Codec<ParentCellParams> {
    // Giving the params content the generic record codec lets it read as an object or an array and
    // be written as an object keyed parent_resolution.
    static constexpr auto record = json::variant_record<ParentCellParams>(
        "ArtifactFallbackKind::ParentCell", field("parent_resolution", &ParentCellParams::parent_resolution));
};

namespace {

using StrategyKind = EnumKind<FallbackStrategy>;
using ParamsKind = RecordKind<ParentCellParams>;

// A unit strategy must still be followed by unit content, which read_unit consumes; content of any
// other shape is refused.
ArtifactFallbackKind content_from_stream(Reader& reader, FallbackStrategy strategy) {
    if (strategy == FallbackStrategy::ParentCell) {
        return ArtifactFallbackKind::parent_cell(ParamsKind::read(reader).parent_resolution);
    }
    reader.read_unit();
    return ArtifactFallbackKind{strategy, 0};
}

template <AnyValue V>
ArtifactFallbackKind content_from_value(const V& content, FallbackStrategy strategy) {
    if (strategy == FallbackStrategy::ParentCell) {
        return ArtifactFallbackKind::parent_cell(ParamsKind::read(content).parent_resolution);
    }
    detail::unit_from(content);
    return ArtifactFallbackKind{strategy, 0};
}

// Both forms from a value read before; messages carry no position (the enclosing record places
// them).
template <AnyValue V>
ArtifactFallbackKind fallback_from_value(const V& value) {
    using Type = typename V::Type;
    // Length checks follow the read order: [] fails at length 0, and a single tag fails at length
    // 1 after the tag itself is validated. More than two elements fails as too many.
    if (value.type() == Type::Array) {
        const auto& elements = value.as_array();
        if (elements.empty()) throw invalid_length_error(0, kFallbackExpected.text());
        const FallbackStrategy strategy = StrategyKind::read(elements[0]);
        if (elements.size() < 2) throw invalid_length_error(1, kFallbackExpected.text());
        if (elements.size() > 2) throw detail::too_many_elements<V>(elements.size(), 2);
        return content_from_value(elements[1], strategy);
    }
    if (value.type() != Type::Object) throw detail::invalid_type_of(value, kFallbackExpected);
    const V* strategy_value = nullptr;
    const V* params_value = nullptr;
    // Keys other than strategy and params are ignored, and a repeated strategy or params key is
    // refused.
    for (const auto& [key, member] : value.as_object()) {
        if (key == "strategy") {
            if (strategy_value != nullptr) throw duplicate_field_error("strategy");
            strategy_value = &member;
        } else if (key == "params") {
            if (params_value != nullptr) throw duplicate_field_error("params");
            params_value = &member;
        }
    }
    if (strategy_value == nullptr) throw missing_field_error("strategy");
    const FallbackStrategy strategy = StrategyKind::read(*strategy_value);
    // Params supplied with a unit strategy must be unit content; they are not silently ignored.
    if (params_value != nullptr) return content_from_value(*params_value, strategy);
    // Only parent_cell requires params. For example, {"strategy":"zero_vector"} reads as
    // ZeroVector with 0.
    if (strategy == FallbackStrategy::ParentCell) throw missing_field_error("params");
    return ArtifactFallbackKind{strategy, 0};
}

}  // namespace

void Codec<ArtifactFallbackKind>::write(Writer& writer, const value_type& value) {
    writer.begin_object();
    writer.key("strategy");
    StrategyKind::write(writer, value.strategy);
    // Unit strategies are written without content, as the tag alone says everything.
    if (value.strategy == FallbackStrategy::ParentCell) {
        writer.key("params");
        ParamsKind::write(writer, ParentCellParams{value.parent_resolution});
    }
    writer.end_object();
}

// Any error inside the container is rethrown through rethrow_in_container. end_container is
// reached only on success.
ArtifactFallbackKind Codec<ArtifactFallbackKind>::read(Reader& reader) {
    const Reader::Form form = reader.begin_record(kFallbackExpected);
    std::optional<ArtifactFallbackKind> result;
    try {
        bool first = true;
        if (form == Reader::Form::Array) {
            if (!reader.next_element(first)) throw invalid_length_error(0, kFallbackExpected.text());
            const FallbackStrategy strategy = StrategyKind::read(reader);
            if (!reader.next_element(first)) throw invalid_length_error(1, kFallbackExpected.text());
            result = content_from_stream(reader, strategy);
        } else {
            std::optional<FallbackStrategy> strategy;
            std::optional<BufferedValue> early_params;
            bool params_seen = false;
            std::string_view key;
            while (reader.next_key(first, key)) {
                if (key == "strategy") {
                    if (strategy) throw duplicate_field_error("strategy");
                    reader.member_colon();
                    strategy = StrategyKind::read(reader);
                } else if (key == "params") {
                    if (params_seen) throw duplicate_field_error("params");
                    params_seen = true;
                    reader.member_colon();
                    if (strategy) {
                        // Once the tag is known, params are parsed straight from the stream. For
                        // example, {"strategy":"parent_cell","params":{"parent_resolution":5}}
                        // yields parent_cell(5).
                        result = content_from_stream(reader, *strategy);
                    } else {
                        // With the keys reversed, {"params":{...},"strategy":"parent_cell"} is
                        // buffered here and parsed after the loop.
                        early_params = reader.read_buffered();  // held until the tag is known
                    }
                } else {
                    reader.skip_member();
                }
            }
            if (!strategy) throw missing_field_error("strategy");
            if (early_params) {
                result = content_from_value(*early_params, *strategy);
            } else if (!params_seen) {
                if (*strategy == FallbackStrategy::ParentCell) throw missing_field_error("params");
                result = ArtifactFallbackKind{*strategy, 0};
            }
        }
    } catch (const JsonError& error) {
        detail::rethrow_in_container(reader, form, error);
    }
    reader.end_container(form);
    // Every path that reaches this point without throwing has set result.
    return *result;
}

// Both value forms share one template, so buffered and fully parsed values follow identical rules.
ArtifactFallbackKind Codec<ArtifactFallbackKind>::read(const BufferedValue& value) { return fallback_from_value(value); }

ArtifactFallbackKind Codec<ArtifactFallbackKind>::read(const Value& value) { return fallback_from_value(value); }

}  // namespace ferrolinde::json
