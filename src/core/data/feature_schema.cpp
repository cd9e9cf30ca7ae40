/*
 * Gives feature kinds their text names and checks a schema by itself. The name table is indexed by
 * the Tag value, so lookup and parsing both depend on its order matching the enum. Blank-name
 * detection decodes UTF-8 by hand and treats a name as blank only when every decoded code point is
 * white space.
 */
#include "core/data/feature_schema.hpp"

#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "core/core_error.hpp"

namespace ferrolinde::core {

namespace {

// Position i is the name of Tag value i; reordering either this table or the enum changes both
// names and parsing.
constexpr std::array<std::string_view, 6> feature_kind_names = {"Numeric",  "Spatial",  "Categorical",
                                                                "Ordinal",  "Periodic", "SparseSet"};

bool is_unicode_white_space(char32_t code) {
    // Exactly the code points of the Unicode White_Space property.
    return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 || code == 0x1680 ||
           (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 || code == 0x202F ||
           code == 0x205F || code == 0x3000;
}

// True when the UTF-8 text consists of white space only (empty after trimming both ends).
// Bytes that do not decode are not white space.
bool is_blank(std::string_view text) {
    // An empty text never enters the loop and so counts as blank.
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto lead = static_cast<unsigned char>(text[pos]);
        std::size_t length = 1;
        char32_t code = lead;
        // The lead byte gives the sequence length and its payload bits; for example "\xC2\xA0"
        // decodes as (0x02<<6)|0x20 = 0xA0, the no-break space, so a name of just that is blank.
        if (lead >= 0xF0) {
            length = 4;
            code = lead & 0x07;
        } else if (lead >= 0xE0) {
            length = 3;
            code = lead & 0x0F;
        } else if (lead >= 0xC0) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0x80) {
            // A continuation byte in lead position makes the text non-blank.
            return false;
        }
        // A sequence cut off by the end of the text is non-blank rather than read past the end.
        if (pos + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[pos + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        if (!is_unicode_white_space(code)) return false;
        pos += length;
    }
    return true;
}

}  // namespace

std::string_view feature_kind_tag_name(FeatureKind::Tag tag) {
    return feature_kind_names[static_cast<std::size_t>(tag)];
}

std::optional<FeatureKind::Tag> parse_feature_kind_tag(std::string_view name) {
    for (std::size_t index = 0; index < feature_kind_names.size(); ++index) {
        if (feature_kind_names[index] == name) return static_cast<FeatureKind::Tag>(index);
    }
    return std::nullopt;
}

void FeatureSchema::validate() const {
    // Lengths are checked first so the later loops may index names and kinds with the same index.
    if (names.size() != kinds.size()) {
        throw_invalid_input(fmt::format("feature schema names length {} does not match kinds length {}",
                                        names.size(), kinds.size()));
    }
    // The views point into `names`, which stays alive for the whole call.
    std::unordered_set<std::string_view> seen;
    seen.reserve(names.size());
    for (std::size_t index = 0; index < names.size(); ++index) {
        // Blankness is checked before duplication at each index, so a repeated blank name reports
        // as blank.
        if (is_blank(names[index])) {
            throw_invalid_input(fmt::format("feature schema name at index {} must not be empty", index));
        }
        if (!seen.insert(names[index]).second) {
            throw_invalid_input(fmt::format("feature schema contains duplicate feature name '{}'", names[index]));
        }
    }
    for (std::size_t index = 0; index < kinds.size(); ++index) {
        // Only Periodic uses the period; other kinds may carry any value there.
        if (kinds[index].tag == FeatureKind::Tag::Periodic && kinds[index].period == 0) {
            throw_invalid_input(fmt::format("periodic feature '{}' at index {} must have a positive period",
                                            names[index], index));
        }
    }
}

// Example: (2,4) gives "feature_2", "feature_3".
std::vector<std::string> default_feature_names(std::size_t first, std::size_t end) {
    std::vector<std::string> names;
    if (end <= first) return names;
    names.reserve(end - first);
    for (std::size_t index = first; index < end; ++index) names.push_back(fmt::format("feature_{}", index));
    return names;
}

}  // namespace ferrolinde::core
