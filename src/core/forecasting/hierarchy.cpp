#include "core/forecasting/hierarchy.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/interrupt.hpp"
#include "base/saturating.hpp"
#include "core/core_error.hpp"
#include "core/forecasting/normal_equations.hpp"
#include "core/metrics/text_checks.hpp"

namespace ferrolinde::core {

namespace {

// Up to this many children, a node's row is built by merging its children's sorted rows one by one.
constexpr std::size_t kMergedChildren = 8;

// Depth-first walk over the children lists with an explicit stack (deep hierarchies must not
// exhaust the call stack): any node met again while it is still on the walk closes a cycle.
void check_acyclic(const std::vector<std::vector<std::uint64_t>>& children) {
    enum class Mark : unsigned char { None, InProgress, Done };
    std::vector<Mark> marks(children.size(), Mark::None);
    std::vector<std::pair<std::uint64_t, std::size_t>> stack;  // node, next child to visit
    for (std::uint64_t start = 0; start < children.size(); ++start) {
        check_interrupt_at_node(start);
        if (marks[start] == Mark::Done) continue;
        marks[start] = Mark::InProgress;
        stack.emplace_back(start, 0);
        while (!stack.empty()) {
            auto& [node, next] = stack.back();
            if (next == children[node].size()) {
                marks[node] = Mark::Done;
                stack.pop_back();
                continue;
            }
            const std::uint64_t child = children[node][next++];
            if (marks[child] == Mark::Done) continue;
            if (marks[child] == Mark::InProgress) throw_invalid_input("hierarchy must be acyclic");
            marks[child] = Mark::InProgress;
            stack.emplace_back(child, 0);
        }
    }
}

// The nodes in an order where every node follows all of its descendants, from the roots down
// (an acyclic forest in which every node reaches a root).
std::vector<std::uint64_t> children_first_order(const std::vector<std::vector<std::uint64_t>>& children,
                                                const std::vector<std::optional<std::uint64_t>>& parent) {
    std::vector<std::uint64_t> order;
    order.reserve(children.size());
    for (std::uint64_t node = 0; node < children.size(); ++node) {
        if (!parent[node]) order.push_back(node);
    }
    for (std::size_t index = 0; index < order.size(); ++index) {
        for (const std::uint64_t child : children[order[index]]) order.push_back(child);
    }
    std::reverse(order.begin(), order.end());
    return order;
}

// The number of bottom descendants of every node (itself for a bottom node), children first.
std::vector<std::uint64_t> leaf_counts(const std::vector<std::vector<std::uint64_t>>& children,
                                       const std::vector<std::uint64_t>& order) {
    std::vector<std::uint64_t> counts(children.size(), 0);
    for (const std::uint64_t node : order) {
        if (children[node].empty()) counts[node] = 1;
        for (const std::uint64_t child : children[node]) counts[node] += counts[child];
    }
    return counts;
}

// All summing rows together hold the sum of the leaf counts: refused before they are built when
// their entries would not fit the reconciliation's memory budget.
void check_summing_rows_budget(const std::vector<std::uint64_t>& counts) {
    std::uint64_t entries = 0;
    for (const std::uint64_t count : counts) entries = base::saturating_sum(entries, count);
    const std::uint64_t bytes = base::saturating_product({entries, sizeof(SummingEntry)});
    const bool overflow = bytes == UINT64_MAX;
    const std::uint64_t budget = reconciliation_memory_budget();
    if (overflow || bytes > budget) {
        throw_invalid_input(fmt::format(
            "hierarchy summing rows would hold {} entries taking {} bytes, above the memory budget of {} bytes",
            overflow ? std::string("more than 2^64") : std::to_string(entries),
            overflow ? std::string("more than 2^64") : std::to_string(bytes), budget));
    }
}

}  // namespace

ForecastHierarchy ForecastHierarchy::create(std::vector<HierarchyNode> nodes) {
    if (nodes.empty()) throw_invalid_input("hierarchy must contain at least one node");
    ForecastHierarchy hierarchy;
    const std::size_t count = nodes.size();
    for (std::uint64_t index = 0; index < count; ++index) {
        check_interrupt_at_node(index);
        const std::string& id = nodes[index].id;
        if (is_blank_text(id)) throw_invalid_input("hierarchy node ids must be non-empty");
        if (!hierarchy.node_index_.emplace(id, index).second) {
            throw_invalid_input(fmt::format("duplicate hierarchy node id '{}'", id));
        }
    }
    hierarchy.children_.assign(count, {});
    hierarchy.parent_.assign(count, std::nullopt);
    std::size_t roots = 0;
    for (std::uint64_t index = 0; index < count; ++index) {
        const HierarchyNode& node = nodes[index];
        if (!node.parent) {
            ++roots;
            continue;
        }
        const auto found = hierarchy.node_index_.find(*node.parent);
        if (found == hierarchy.node_index_.end()) {
            throw_invalid_input(fmt::format("hierarchy parent '{}' for node '{}' is missing", *node.parent, node.id));
        }
        if (found->second == index) {
            throw_invalid_input(fmt::format("hierarchy node '{}' cannot be its own parent", node.id));
        }
        hierarchy.children_[found->second].push_back(index);
        hierarchy.parent_[index] = found->second;
    }
    if (roots == 0) throw_invalid_input("hierarchy must contain at least one root");
    check_acyclic(hierarchy.children_);

    hierarchy.bottom_position_.assign(count, std::nullopt);
    for (std::uint64_t index = 0; index < count; ++index) {
        if (hierarchy.children_[index].empty()) {
            hierarchy.bottom_position_[index] = hierarchy.bottom_.size();
            hierarchy.bottom_.push_back(index);
        }
    }

    // A node's row is the union of its children's rows (disjoint in a tree), sorted by column;
    // building children first makes every row one merge of finished rows, each allocated once at
    // its final size.
    const std::vector<std::uint64_t> order = children_first_order(hierarchy.children_, hierarchy.parent_);
    const std::vector<std::uint64_t> counts = leaf_counts(hierarchy.children_, order);
    check_summing_rows_budget(counts);
    hierarchy.summing_rows_.resize(count);
    for (std::size_t position = 0; position < order.size(); ++position) {
        check_interrupt_at_node(position);
        const std::uint64_t node = order[position];
        SummingRow& row = hierarchy.summing_rows_[node];
        row.node = node;
        row.entries.reserve(counts[node]);
        if (const auto column = hierarchy.bottom_position_[node]) {
            row.entries.push_back(SummingEntry{*column, 1.0});
            continue;
        }
        // Each child's row is sorted already: a few children are merged in, run by run (a deep
        // chain's rows are long and come two children at a time), many are sorted at once.
        const auto by_column = [](const SummingEntry& a, const SummingEntry& b) { return a.column < b.column; };
        const std::vector<std::uint64_t>& children = hierarchy.children_[node];
        for (const std::uint64_t child : children) {
            const auto& entries = hierarchy.summing_rows_[child].entries;
            const auto middle = static_cast<std::ptrdiff_t>(row.entries.size());
            row.entries.insert(row.entries.end(), entries.begin(), entries.end());
            if (children.size() <= kMergedChildren && middle > 0 &&
                row.entries[static_cast<std::size_t>(middle) - 1].column > row.entries[static_cast<std::size_t>(middle)].column) {
                std::inplace_merge(row.entries.begin(), row.entries.begin() + middle, row.entries.end(), by_column);
            }
        }
        if (children.size() > kMergedChildren && !std::is_sorted(row.entries.begin(), row.entries.end(), by_column)) {
            std::sort(row.entries.begin(), row.entries.end(), by_column);
        }
    }

    hierarchy.depth_.assign(count, 0);
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        if (const auto parent = hierarchy.parent_[*it]) hierarchy.depth_[*it] = hierarchy.depth_[*parent] + 1;
    }
    hierarchy.nodes_ = std::move(nodes);
    return hierarchy;
}

void throw_reconciliation_overflow() { throw_invalid_input(std::string(kReconciliationOverflow)); }

void check_interrupt_at_node(std::size_t index) {
    constexpr std::size_t kNodesPerInterruptCheck = 1024;
    if (index % kNodesPerInterruptCheck == 0) base::check_interrupt();
}

std::optional<std::uint64_t> ForecastHierarchy::bottom_column(std::size_t node) const {
    return bottom_position_.at(node);
}

std::optional<std::uint64_t> ForecastHierarchy::parent_index(std::size_t node) const { return parent_.at(node); }

std::vector<std::uint64_t> ForecastHierarchy::roots() const {
    std::vector<std::uint64_t> out;
    for (std::uint64_t node = 0; node < parent_.size(); ++node) {
        if (!parent_[node]) out.push_back(node);
    }
    return out;
}

std::vector<double> ForecastHierarchy::aggregate_bottom(std::span<const double> values) const {
    if (values.size() != bottom_.size()) {
        throw_invalid_input(fmt::format("expected {} bottom values, got {}", bottom_.size(), values.size()));
    }
    for (const double value : values) {
        if (!std::isfinite(value)) throw_invalid_input("bottom values must be finite");
    }
    std::vector<double> out;
    out.reserve(summing_rows_.size());
    for (const SummingRow& row : summing_rows_) {
        double sum = -0.0;
        for (const SummingEntry& entry : row.entries) sum += entry.weight * values[entry.column];
        if (!std::isfinite(sum)) throw_reconciliation_overflow();
        out.push_back(sum);
    }
    return out;
}

std::vector<std::uint64_t> ForecastHierarchy::nodes_at_level(std::uint64_t level) const {
    std::vector<std::uint64_t> out;
    for (std::uint64_t node = 0; node < depth_.size(); ++node) {
        if (depth_[node] == level) out.push_back(node);
    }
    return out;
}

std::optional<ReconciliationMethodName> parse_reconciliation_method_name(std::string_view name) {
    if (name == "bottom_up") return ReconciliationMethodName::BottomUp;
    if (name == "top_down") return ReconciliationMethodName::TopDown;
    if (name == "middle_out") return ReconciliationMethodName::MiddleOut;
    if (name == "ols") return ReconciliationMethodName::Ols;
    if (name == "wls") return ReconciliationMethodName::Wls;
    if (name == "min_trace" || name == "mint") return ReconciliationMethodName::MinTrace;
    return std::nullopt;
}

}  // namespace ferrolinde::core
