#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolinde::core {

// The kind of one feature; only `Periodic` carries a payload (its period, at least 1 in a valid
// schema). The tag order is the serialised order.
struct FeatureKind {
    enum class Tag : std::uint8_t { Numeric, Spatial, Categorical, Ordinal, Periodic, SparseSet };

    Tag tag = Tag::Numeric;
    std::uint32_t period = 0;  // meaningful only for Tag::Periodic

    static FeatureKind numeric() { return {Tag::Numeric, 0}; }
    static FeatureKind spatial() { return {Tag::Spatial, 0}; }
    static FeatureKind categorical() { return {Tag::Categorical, 0}; }
    static FeatureKind ordinal() { return {Tag::Ordinal, 0}; }
    static FeatureKind periodic(std::uint32_t period) { return {Tag::Periodic, period}; }
    static FeatureKind sparse_set() { return {Tag::SparseSet, 0}; }

    bool is(Tag other) const noexcept { return tag == other; }

    friend bool operator==(const FeatureKind& a, const FeatureKind& b) noexcept {
        return a.tag == b.tag && (a.tag != Tag::Periodic || a.period == b.period);
    }
};

// Variant name ("Numeric", ..., "SparseSet") and its parser (exact match).
std::string_view feature_kind_tag_name(FeatureKind::Tag tag);
std::optional<FeatureKind::Tag> parse_feature_kind_tag(std::string_view name);

// Names and kinds of the dataset's features: dense features first, then the sparse-set columns.
struct FeatureSchema {
    std::vector<std::string> names;
    std::vector<FeatureKind> kinds;

    // Checks the schema by itself; throws CoreError::InvalidInput with the first problem.
    void validate() const;

    friend bool operator==(const FeatureSchema&, const FeatureSchema&) = default;
};

// "feature_{}" for every index in [first, end); empty when end <= first.
std::vector<std::string> default_feature_names(std::size_t first, std::size_t end);

}  // namespace ferrolinde::core
