#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/booster/classifier_model.hpp"
#include "core/booster/ranker_model.hpp"
#include "core/data/feature_schema.hpp"
#include "core/graph/csr_graph.hpp"
#include "core/tree/model.hpp"
#include "core/tree/node.hpp"

namespace ferrolinde::codec {

// A model read from a file is outside input: before prediction or a refit may index with what it
// holds, these checks refuse, with core::CoreError::Serialization, a split whose feature index lies
// outside the model's features, a linear leaf whose lists disagree or reach outside them, a graph
// whose CSR arrays do not describe a graph, lists whose lengths must agree, and a non-finite
// value that prediction adds up (learning rate, starting score or margins, leaf values, linear
// leaf parameters, class values). Trees are walked
// with an explicit stack, so a tree of any depth is checked without deep recursion.

// The columns a model's trees may address: `dense` dense columns, and the sparse-set columns
// (unknown when the model carries no schema to count them).
struct FeatureBounds {
    std::uint64_t dense = 0;
    std::optional<std::uint64_t> sparse;
};

FeatureBounds feature_bounds(std::uint64_t feature_count, const std::optional<core::FeatureSchema>& schema);

// `where` names the tree in messages ("tree 3", "tree 2 of round 5").
void validate_tree(const core::Tree& tree, const FeatureBounds& bounds, const std::string& where);
void validate_feature_schema(const core::FeatureSchema& schema, std::uint64_t feature_count);
void validate_csr_graph(const core::CsrGraph& graph, const std::string& where);
void validate_feature_indices(std::span<const std::uint64_t> features, std::uint64_t feature_count,
                              const std::string& where);

void validate_model(const core::Model& model);
void validate_classifier_model(const core::ClassifierModel& model);
void validate_ranker_model(const core::RankerModel& model);

// Writers refuse, with core::CoreError::Serialization and before any byte is written, a tree
// deeper than the readers take (`max_unbudgeted_tree_depth` levels below the root): every file
// the library writes must read back.
void ensure_trees_read_back(std::span<const core::Tree> trees);
void ensure_readable(const core::Model& model);
void ensure_readable(const core::ClassifierModel& model);
void ensure_readable(const core::RankerModel& model);

// The common text of every refusal of these checks.
[[noreturn]] void refuse_model(const std::string& detail);

}  // namespace ferrolinde::codec
