/*
 * Declares the JSON codecs of regression trees. Splits and nodes are enumerations whose variants
 * are written as records; a fuzzy split nests its base split through BoxKind, and branch children
 * go through ChildNodeKind. A tree is a record holding only its root, so reading one recurses from
 * the root down through Branch children, with each level costing two containers of the reader's
 * nesting budget unless ChildNodeKind grants them.
 */
#pragma once

#include <cstdint>

#include "core/tree/box.hpp"
#include "core/tree/linear_leaf.hpp"
#include "core/tree/node.hpp"
#include "core/tree/split.hpp"
#include "json/json.hpp"
#include "codec/option_json.hpp"

namespace ferrolinde::codec {

// How many levels of nodes below a tree's root a reader takes without spending the document's
// nesting budget. Fits have no depth limit, and every tree level costs two containers, so the
// generic budget of 128 would refuse trees deeper than about 60 that the writers produced. Past
// this many levels the generic budget applies again, which keeps the reader's recursion (and a
// crafted document's) bounded.
inline constexpr std::uint32_t max_unbudgeted_tree_depth = 4096;

// An owned value written as the value itself.
template <class T, class K>
struct BoxKind {
    using value_type = core::Box<T>;
    // The box is dereferenced without a check, so it must hold a value. The JSON shows no wrapper,
    // only the inner value as K writes it.
    static void write(json::Writer& writer, const core::Box<T>& box) { K::write(writer, *box); }
    // Both readers build the inner value with K first and box it afterwards, so a read failure
    // throws before any Box is made.
    static core::Box<T> read(json::Reader& reader) { return core::Box<T>(K::read(reader)); }
    static core::Box<T> read(const json::Value& value) { return core::Box<T>(K::read(value)); }
};

// The `left` and `right` children of a branch: read under a grant of the two containers a node
// level costs, up to `max_unbudgeted_tree_depth` levels.
struct ChildNodeKind {
    using value_type = core::Box<core::Node>;
    static void write(json::Writer& writer, const core::Box<core::Node>& node);
    // A per-thread count tracks the nesting. While the count is at most max_unbudgeted_tree_depth,
    // the read runs under a grant of two depth levels; beyond that it draws on the reader's own
    // budget. For example, the 4097th nested child is read with no grant.
    static core::Box<core::Node> read(json::Reader& reader);
    // Reads from an already parsed value, with no depth count or grant, unlike the streaming read.
    static core::Box<core::Node> read(const json::Value& value);
};

using SplitBoxKind = BoxKind<core::Split, json::EnumKind<core::Split>>;

}  // namespace ferrolinde::codec

namespace ferrolinde::json {

template <>
struct Codec<core::LinearLeafModel> {
    using M = core::LinearLeafModel;
    static constexpr auto record =
        json::record<M>("LinearLeafModel", field("intercept", &M::intercept),
                        field("coefficients", &M::coefficients), field("features", &M::features));
};

template <>
struct Codec<core::Split::Axis> {
    using S = core::Split::Axis;
    static constexpr auto record =
        variant_record<S>("Split::Axis", field("feature", &S::feature), field("threshold", &S::threshold),
                          field("missing_goes_left", &S::missing_goes_left));
};

template <>
struct Codec<core::Split::Diagonal2D> {
    using S = core::Split::Diagonal2D;
    static constexpr auto record = variant_record<S>(
        "Split::Diagonal2D", field("x_feature", &S::x_feature), field("y_feature", &S::y_feature),
        field("normal_x", &S::normal_x), field("normal_y", &S::normal_y), field("threshold", &S::threshold),
        field("missing_goes_left", &S::missing_goes_left));
};

template <>
struct Codec<core::Split::Gaussian2D> {
    using S = core::Split::Gaussian2D;
    static constexpr auto record = variant_record<S>(
        "Split::Gaussian2D", field("x_feature", &S::x_feature), field("y_feature", &S::y_feature),
        field("center_x", &S::center_x), field("center_y", &S::center_y), field("radius", &S::radius),
        field("missing_goes_left", &S::missing_goes_left));
};

template <>
struct Codec<core::Split::PeriodicInterval> {
    using S = core::Split::PeriodicInterval;
    static constexpr auto record =
        variant_record<S>("Split::PeriodicInterval", field("feature", &S::feature), field("period", &S::period),
                          field("start", &S::start), field("end", &S::end),
                          field("missing_goes_left", &S::missing_goes_left));
};

template <>
struct Codec<core::Split::SparseSetContainsAny> {
    using S = core::Split::SparseSetContainsAny;
    // ids uses the explicit List<U64> codec rather than the default one for its member type.
    static constexpr auto record =
        variant_record<S>("Split::SparseSetContainsAny", field("feature", &S::feature),
                          field<List<U64>>("ids", &S::ids), field("missing_goes_left", &S::missing_goes_left));
};

template <>
struct Codec<core::Split::SparseListContainsAny> {
    using S = core::Split::SparseListContainsAny;
    static constexpr auto record =
        variant_record<S>("Split::SparseListContainsAny", field("sparse_feature", &S::sparse_feature),
                          field<List<U64>>("ids", &S::ids), field("missing_goes_left", &S::missing_goes_left));
};

template <>
struct Codec<core::Split::Fuzzy> {
    using S = core::Split::Fuzzy;
    // The base is a full boxed Split enumeration, so the codec also accepts a fuzzy split whose
    // base is itself fuzzy.
    static constexpr auto record =
        variant_record<S>("Split::Fuzzy", field<codec::SplitBoxKind>("base", &S::base),
                          field("bandwidth", &S::bandwidth), field("kernel", &S::kernel));
};

template <>
struct Codec<core::Split> {
    using S = core::Split;
    // The variant names here are the tags stored in files, so renaming one stops files already
    // written from reading.
    static constexpr auto enumeration = json::enumeration_in<S>(
        "Split", &S::kind, struct_variant<S::Axis>("Axis"), struct_variant<S::Diagonal2D>("Diagonal2D"),
        struct_variant<S::Gaussian2D>("Gaussian2D"), struct_variant<S::PeriodicInterval>("PeriodicInterval"),
        struct_variant<S::SparseSetContainsAny>("SparseSetContainsAny"),
        struct_variant<S::SparseListContainsAny>("SparseListContainsAny"), struct_variant<S::Fuzzy>("Fuzzy"));
};

template <>
struct Codec<core::Node::Leaf> {
    using N = core::Node::Leaf;
    static constexpr auto record =
        variant_record<N>("Node::Leaf", field("value", &N::value), field("sample_weight_sum", &N::sample_weight_sum),
                          field("training_loss", &N::training_loss));
};

template <>
struct Codec<core::Node::LinearLeaf> {
    using N = core::Node::LinearLeaf;
    static constexpr auto record = variant_record<N>("Node::LinearLeaf", field("model", &N::model),
                                                     field("sample_weight_sum", &N::sample_weight_sum),
                                                     field("training_loss", &N::training_loss));
};

template <>
struct Codec<core::Node::Branch> {
    using N = core::Node::Branch;
    // left and right go through ChildNodeKind rather than a plain box, so deep trees read without
    // exhausting the default nesting budget.
    static constexpr auto record = variant_record<N>(
        "Node::Branch", field("split", &N::split), field<codec::ChildNodeKind>("left", &N::left),
        field<codec::ChildNodeKind>("right", &N::right), field("gain", &N::gain),
        field("sample_weight_sum", &N::sample_weight_sum));
};

template <>
struct Codec<core::Node> {
    using N = core::Node;
    // Only Branch recurses; Leaf and LinearLeaf end a path.
    static constexpr auto enumeration =
        json::enumeration_in<N>("Node", &N::kind, struct_variant<N::Leaf>("Leaf"),
                                struct_variant<N::LinearLeaf>("LinearLeaf"), struct_variant<N::Branch>("Branch"));
};

template <>
struct Codec<core::Tree> {
    // The root is read through the plain Node codec, not ChildNodeKind, so it takes no grant.
    static constexpr auto record = json::record<core::Tree>("Tree", field("root", &core::Tree::root));
};

}  // namespace ferrolinde::json
