#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "core/tree/box.hpp"
#include "json/value.hpp"

namespace ferrolinde::core {

class FeatureMatrix;
struct ArrayInput;

// Kernel of fuzzy (soft) routing near a split boundary; weight functions in split.cpp.
enum class FuzzyKernel : std::uint8_t { Linear, Gaussian, Exponential, Bisquare, Epanechnikov, Tricube };

// Variant name ("Linear", ...) and its exact parser.
std::string_view fuzzy_kernel_name(FuzzyKernel kernel);
std::optional<FuzzyKernel> parse_fuzzy_kernel(std::string_view name);

// Share of a row sent to each child: (1, 0) or (0, 1) for hard routing, both in [0, 1] and
// summing to 1 for fuzzy routing.
struct BranchWeights {
    double left = 1.0;
    double right = 0.0;
    friend bool operator==(const BranchWeights&, const BranchWeights&) = default;
};

// How a branch routes a row. Dense feature indices address a row's dense values; the
// `missing_goes_left` flag takes rows whose needed value is missing (not finite, or an index
// beyond the row). `Fuzzy` has no flag: its base split routes missing rows.
struct Split {
    struct Axis {
        std::uint64_t feature = 0;
        double threshold = 0.0;
        bool missing_goes_left = true;
        friend bool operator==(const Axis&, const Axis&) = default;
    };
    struct Diagonal2D {
        std::uint64_t x_feature = 0;
        std::uint64_t y_feature = 0;
        double normal_x = 0.0;
        double normal_y = 0.0;
        double threshold = 0.0;
        bool missing_goes_left = true;
        friend bool operator==(const Diagonal2D&, const Diagonal2D&) = default;
    };
    struct Gaussian2D {
        std::uint64_t x_feature = 0;
        std::uint64_t y_feature = 0;
        double center_x = 0.0;
        double center_y = 0.0;
        double radius = 0.0;
        bool missing_goes_left = true;
        friend bool operator==(const Gaussian2D&, const Gaussian2D&) = default;
    };
    struct PeriodicInterval {
        std::uint64_t feature = 0;
        double period = 0.0;
        double start = 0.0;
        double end = 0.0;
        bool missing_goes_left = true;
        friend bool operator==(const PeriodicInterval&, const PeriodicInterval&) = default;
    };
    // Dense column holding whole-number category ids.
    struct SparseSetContainsAny {
        std::uint64_t feature = 0;
        std::vector<std::uint64_t> ids;
        bool missing_goes_left = false;
        friend bool operator==(const SparseSetContainsAny&, const SparseSetContainsAny&) = default;
    };
    // Sparse-set column `sparse_feature` of the matrix (not a dense index).
    struct SparseListContainsAny {
        std::uint64_t sparse_feature = 0;
        std::vector<std::uint64_t> ids;
        bool missing_goes_left = false;
        friend bool operator==(const SparseListContainsAny&, const SparseListContainsAny&) = default;
    };
    struct Fuzzy {
        Box<Split> base;
        double bandwidth = 0.0;
        FuzzyKernel kernel = FuzzyKernel::Linear;
        friend bool operator==(const Fuzzy&, const Fuzzy&) = default;
    };

    using Variant = std::variant<Axis, Diagonal2D, Gaussian2D, PeriodicInterval, SparseSetContainsAny,
                                 SparseListContainsAny, Fuzzy>;
    Variant kind;

    Split() : kind(Axis{}) {}  // an Axis split on feature 0
    Split(Axis s) : kind(std::move(s)) {}                   // NOLINT: implicit by design
    Split(Diagonal2D s) : kind(std::move(s)) {}             // NOLINT
    Split(Gaussian2D s) : kind(std::move(s)) {}             // NOLINT
    Split(PeriodicInterval s) : kind(std::move(s)) {}       // NOLINT
    Split(SparseSetContainsAny s) : kind(std::move(s)) {}   // NOLINT
    Split(SparseListContainsAny s) : kind(std::move(s)) {}  // NOLINT
    Split(Fuzzy s) : kind(std::move(s)) {}                  // NOLINT

    template <class T>
    const T* get_if() const noexcept { return std::get_if<T>(&kind); }
    template <class T>
    T* get_if() noexcept { return std::get_if<T>(&kind); }
    template <class T>
    bool is() const noexcept { return std::holds_alternative<T>(kind); }

    // Signed distance of the row from the boundary (<= 0 on the left side); none for a missing
    // value and for the sparse and fuzzy variants.
    std::optional<double> margin(std::span<const double> dense_row) const noexcept;
    std::optional<double> margin(const FeatureMatrix& matrix, std::size_t row) const noexcept;
    std::optional<double> margin(const ArrayInput& input, std::size_t row) const noexcept;

    // Hard routing (a Fuzzy split routes like its base).
    bool goes_left(std::span<const double> dense_row) const noexcept;
    bool goes_left(const FeatureMatrix& matrix, std::size_t row) const noexcept;
    bool goes_left(const ArrayInput& input, std::size_t row) const noexcept;

    // (1, 0)/(0, 1) for hard splits; kernel-weighted shares near a Fuzzy boundary.
    BranchWeights branch_weights(std::span<const double> dense_row) const noexcept;
    BranchWeights branch_weights(const FeatureMatrix& matrix, std::size_t row) const noexcept;
    BranchWeights branch_weights(const ArrayInput& input, std::size_t row) const noexcept;

    // True when this split (or the innermost base of a Fuzzy chain) reads sparse-set columns.
    bool requires_sparse_sets() const noexcept;

    friend bool operator==(const Split&, const Split&) = default;
};

// Whether the dense value x, read as a whole-number id, is one of `ids` (bisection when `ids` is
// non-decreasing, a scan otherwise). Non-finite, negative or fractional x is never an id.
bool ids_contain_value(std::span<const std::uint64_t> ids, double x) noexcept;

// The fuzzy kernel value at |u| <= 1, clamped to [0, 1].
double fuzzy_kernel_value(FuzzyKernel kernel, double u) noexcept;

// One split family a fit may search; `bins` belongs to AxisHistogram, `period` to Periodic.
struct SplitterKind {
    enum class Tag : std::uint8_t { Auto, Axis, AxisHistogram, Diagonal2D, Gaussian2D, Periodic, SparseSet };

    Tag tag = Tag::Auto;
    std::uint64_t bins = 0;
    double period = 0.0;

    static SplitterKind auto_() { return {Tag::Auto, 0, 0.0}; }
    static SplitterKind axis() { return {Tag::Axis, 0, 0.0}; }
    static SplitterKind axis_histogram(std::uint64_t bins) { return {Tag::AxisHistogram, bins, 0.0}; }
    static SplitterKind diagonal_2d() { return {Tag::Diagonal2D, 0, 0.0}; }
    static SplitterKind gaussian_2d() { return {Tag::Gaussian2D, 0, 0.0}; }
    static SplitterKind periodic(double period) { return {Tag::Periodic, 0, period}; }
    static SplitterKind sparse_set() { return {Tag::SparseSet, 0, 0.0}; }

    bool is(Tag other) const noexcept { return tag == other; }

    // "Auto" etc. for the unit variants; {"AxisHistogram": {"bins": n}}, {"Periodic": {"period": p}}.
    json::Value to_json_value() const;

    friend bool operator==(const SplitterKind& a, const SplitterKind& b) noexcept {
        if (a.tag != b.tag) return false;
        if (a.tag == Tag::AxisHistogram) return a.bins == b.bins;
        if (a.tag == Tag::Periodic) return a.period == b.period;
        return true;
    }
};

// Variant name ("Auto", "AxisHistogram", ...) and its exact parser.
std::string_view splitter_kind_tag_name(SplitterKind::Tag tag);
std::optional<SplitterKind::Tag> parse_splitter_kind_tag(std::string_view name);

}  // namespace ferrolinde::core
