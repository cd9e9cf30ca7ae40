/*
 * Resolves an enumeration tag to its variant index by a linear search over the tag table.
 */
#include "json/enumeration.hpp"

namespace ferrolinde::json::detail {

std::size_t find_tag(std::string_view tag, std::span<const EnumTag> tags) {
    for (const EnumTag& entry : tags) {
        if (entry.name == tag) {
            return entry.variant;
        }
    }
    // The first matching name or alias wins; a tag with no match throws the error built from the
    // full table.
    throw unknown_variant_error(tag, tags);
}

}  // namespace ferrolinde::json::detail
