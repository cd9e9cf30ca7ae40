#pragma once

// A forecast hierarchy: a tree (or forest) of named series in which every parent is the sum of its
// children. Nodes are indexed by input position; the bottom nodes (those without children), in
// node order, are the columns of the summing matrix S, stored sparsely as one row per node. The
// reconciliation methods and the data each needs are `ReconciliationMethod`.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ferrolinde::core {

struct HierarchyNode {
    std::string id;                     // untrimmed
    std::optional<std::string> parent;  // absent for a root

    friend bool operator==(const HierarchyNode&, const HierarchyNode&) = default;
};

struct SummingEntry {
    std::uint64_t column = 0;  // bottom column
    double weight = 1.0;

    friend bool operator==(const SummingEntry&, const SummingEntry&) = default;
};

// One row of S: the bottom columns summing into `node`, ascending.
struct SummingRow {
    std::vector<SummingEntry> entries;
    std::uint64_t node = 0;

    friend bool operator==(const SummingRow&, const SummingRow&) = default;
};

// CoreError::InvalidInput "reconciled values overflow the range of 64-bit floats": a sum or a
// reconciled value of finite inputs that is not finite.
inline constexpr std::string_view kReconciliationOverflow = "reconciled values overflow the range of 64-bit floats";
[[noreturn]] void throw_reconciliation_overflow();

// Looks for a stop request once every 1024 nodes of a pass over a hierarchy (`index` counts the
// pass's nodes): a pass does little per node, and a large hierarchy has millions of them.
void check_interrupt_at_node(std::size_t index);

class ForecastHierarchy {
public:
    // Validates, in order: at least one node; ids non-blank (Unicode white space) and unique;
    // parents exist (byte for byte) and differ from the node; at least one root; no cycle. Then
    // the summing rows, whose entries number the sum over the nodes of their bottom descendants
    // (quadratic in the depth of a deep tree), are checked against the reconciliation's memory
    // budget before any is built: "hierarchy summing rows would hold {entries} entries taking
    // {bytes} bytes, above the memory budget of {budget} bytes". Looks for a stop request while
    // it builds.
    static ForecastHierarchy create(std::vector<HierarchyNode> nodes);

    std::size_t node_count() const noexcept { return nodes_.size(); }
    std::size_t bottom_count() const noexcept { return bottom_.size(); }
    const std::vector<HierarchyNode>& nodes() const noexcept { return nodes_; }
    const std::vector<std::uint64_t>& bottom() const noexcept { return bottom_; }
    const std::vector<SummingRow>& summing_rows() const noexcept { return summing_rows_; }
    const std::vector<std::uint64_t>& children(std::size_t node) const { return children_.at(node); }
    // The bottom column of a node; nullopt for a node with children.
    std::optional<std::uint64_t> bottom_column(std::size_t node) const;
    // The index of the node's parent; nullopt for a root.
    std::optional<std::uint64_t> parent_index(std::size_t node) const;
    // The nodes without a parent, in node order.
    std::vector<std::uint64_t> roots() const;

    // S x values: one value per node (each row summed from -0.0 in its entry order). Refuses a
    // count other than the bottom count, then non-finite values, then a sum that overflows.
    std::vector<double> aggregate_bottom(std::span<const double> values) const;

    // The nodes whose depth (parent links to a root) equals `level`, in node order.
    std::vector<std::uint64_t> nodes_at_level(std::uint64_t level) const;

private:
    ForecastHierarchy() = default;

    std::vector<HierarchyNode> nodes_;
    std::map<std::string, std::uint64_t, std::less<>> node_index_;
    std::vector<std::vector<std::uint64_t>> children_;
    std::vector<std::uint64_t> bottom_;
    std::vector<std::optional<std::uint64_t>> bottom_position_;  // per node
    std::vector<std::optional<std::uint64_t>> parent_;           // per node
    std::vector<SummingRow> summing_rows_;
    std::vector<std::uint64_t> depth_;
};

// The reconciliation methods with the data each one needs.
struct BottomUpReconciliation {};
struct TopDownReconciliation {};
struct MiddleOutReconciliation {
    std::uint64_t level = 0;
};
struct OlsReconciliation {};
struct WlsReconciliation {
    std::vector<double> variances;  // one per node
};
struct MinTraceReconciliation {
    std::vector<std::vector<double>> residuals;  // one row per node
    double shrinkage = 0.5;
};

using ReconciliationMethod = std::variant<BottomUpReconciliation, TopDownReconciliation, MiddleOutReconciliation,
                                          OlsReconciliation, WlsReconciliation, MinTraceReconciliation>;

enum class ReconciliationMethodName { BottomUp, TopDown, MiddleOut, Ols, Wls, MinTrace };

// "bottom_up", "top_down", "middle_out", "ols", "wls", "min_trace" or "mint", matched byte for
// byte (no trimming, no case folding); nullopt for any other text.
std::optional<ReconciliationMethodName> parse_reconciliation_method_name(std::string_view name);

}  // namespace ferrolinde::core
