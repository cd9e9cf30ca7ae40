/*
 * Routes a data row through one tree split, in three row forms: a dense span, a FeatureMatrix row
 * and an ArrayInput row. Each form is wrapped in a row-access adapter and handed to one shared
 * template, so all split kinds follow the same logic whatever the input. goes_left_of unwinds any
 * Fuzzy chain and routes hard. margin_of gives a signed distance from the boundary.
 * branch_weights_of blends that distance through a kernel to split a row between the children near
 * a Fuzzy boundary. The file also holds the name tables and parsers for kernels and splitter
 * kinds, and the JSON form of SplitterKind.
 */
#include "core/tree/split.hpp"

#include <array>
#include <cmath>

#include "core/json_value_form.hpp"
#include "core/tree/row_access.hpp"

namespace ferrolinde::core {

namespace {

using detail::ArrayRowAccess;
using detail::DenseRowAccess;
using detail::MatrixRowAccess;

// Both tables are indexed by enum value, so their entries must stay in the declaration order of
// FuzzyKernel and SplitterKind::Tag.
constexpr std::array<std::string_view, 6> fuzzy_kernel_names = {"Linear",    "Gaussian",     "Exponential",
                                                                "Bisquare",  "Epanechnikov", "Tricube"};
constexpr std::array<std::string_view, 7> splitter_kind_names = {"Auto",       "Axis",     "AxisHistogram",
                                                                 "Diagonal2D", "Gaussian2D", "Periodic",
                                                                 "SparseSet"};

// A value counts as missing when it is NaN or infinite. Every routing and margin branch uses this
// test before reading coordinates.
bool present(double value) { return std::isfinite(value); }

// NaN, infinite, zero and negative periods all fail this test, so the periodic branches never
// divide by or wrap on them.
bool valid_period(double period) { return std::isfinite(period) && period > 0.0; }

// std::fmod keeps the sign of value, so a negative result is shifted up one period. For example,
// with period 24, -1 gives -1 and then 23.
double wrap_phase(double value, double period) {
    double phase = std::fmod(value, period);
    if (phase < 0.0) phase += std::fabs(period);
    return phase;
}

// When end < start the interval wraps past the period. With start 22 and end 2, phases 23 and 1
// are inside and 10 is outside. Both endpoints count as inside.
bool inside_interval(double phase, double start, double end) {
    if (end >= start) return start <= phase && phase <= end;
    return phase >= start || phase <= end;
}

// The sign follows goes_left_of: a margin <= 0 means the left side. For Axis that is x <=
// threshold, for Gaussian2D it is inside the radius, and for PeriodicInterval it is inside the
// interval. The sparse kinds and Fuzzy fall to the last branch and give none.
template <class Access>
std::optional<double> margin_of(const Split& split, const Access& row) noexcept {
    return std::visit(
        [&](const auto& s) -> std::optional<double> {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, Split::Axis>) {
                const double x = row.dense(s.feature);
                if (!present(x)) return std::nullopt;
                return x - s.threshold;
            } else if constexpr (std::is_same_v<S, Split::Diagonal2D>) {
                const double x = row.dense(s.x_feature);
                const double y = row.dense(s.y_feature);
                if (!present(x) || !present(y)) return std::nullopt;
                return (y * s.normal_y + x * s.normal_x) - s.threshold;
            } else if constexpr (std::is_same_v<S, Split::Gaussian2D>) {
                const double x = row.dense(s.x_feature);
                const double y = row.dense(s.y_feature);
                if (!present(x) || !present(y)) return std::nullopt;
                const double dy = y - s.center_y;
                const double dx = x - s.center_x;
                return std::sqrt(dy * dy + dx * dx) - s.radius;
            } else if constexpr (std::is_same_v<S, Split::PeriodicInterval>) {
                const double x = row.dense(s.feature);
                if (!present(x)) return std::nullopt;
                const double period = s.period;
                // Unlike a missing feature, an invalid period yields NaN rather than none.
                if (!valid_period(period)) return std::numeric_limits<double>::quiet_NaN();
                // The second wrap maps a phase that rounded up to the period back to 0.
                const double xp = wrap_phase(wrap_phase(x, period), period);
                const double sp = wrap_phase(wrap_phase(s.start, period), period);
                const double ep = wrap_phase(wrap_phase(s.end, period), period);
                // Distance along the circle is the shorter way round. With period 24, phases 23
                // and 1 have gap 22, so the distance is min(22, 2) = 2.
                auto circular = [period](double a, double b) {
                    const double gap = std::fabs(a - b);
                    return std::min(gap, period - gap);
                };
                // The margin's size is the distance to the nearer endpoint, whichever side the
                // phase lies on. The sign comes from interval membership.
                const double distance = std::min(circular(xp, sp), circular(xp, ep));
                return inside_interval(xp, sp, ep) ? -distance : distance;
            } else {
                return std::nullopt;
            }
        },
        split.kind);
}

template <class Access>
bool goes_left_of(const Split& split, const Access& row) noexcept {
    // The loop follows base pointers until it reaches a non-Fuzzy split, so nested Fuzzy wrappers
    // route like the split they ultimately wrap.
    const Split* current = &split;
    // A Fuzzy chain routes like its innermost base.
    while (const auto* fuzzy = current->get_if<Split::Fuzzy>()) current = fuzzy->base.get();
    return std::visit(
        [&](const auto& s) -> bool {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, Split::Axis>) {
                const double x = row.dense(s.feature);
                if (!present(x)) return s.missing_goes_left;
                return x <= s.threshold;
            } else if constexpr (std::is_same_v<S, Split::Diagonal2D>) {
                const double x = row.dense(s.x_feature);
                const double y = row.dense(s.y_feature);
                if (!present(x) || !present(y)) return s.missing_goes_left;
                return y * s.normal_y + x * s.normal_x <= s.threshold;
            } else if constexpr (std::is_same_v<S, Split::Gaussian2D>) {
                const double x = row.dense(s.x_feature);
                const double y = row.dense(s.y_feature);
                if (!present(x) || !present(y)) return s.missing_goes_left;
                const double dy = y - s.center_y;
                const double dx = x - s.center_x;
                return std::sqrt(dy * dy + dx * dx) <= s.radius;
            } else if constexpr (std::is_same_v<S, Split::PeriodicInterval>) {
                const double x = row.dense(s.feature);
                if (!present(x)) return s.missing_goes_left;
                if (!valid_period(s.period)) return false;
                return inside_interval(wrap_phase(x, s.period), wrap_phase(s.start, s.period),
                                       wrap_phase(s.end, s.period));
            } else if constexpr (std::is_same_v<S, Split::SparseSetContainsAny>) {
                const double x = row.dense(s.feature);
                if (!present(x)) return s.missing_goes_left;
                return ids_contain_value(s.ids, x);
            } else if constexpr (std::is_same_v<S, Split::SparseListContainsAny>) {
                // An empty id list routes by missing_goes_left without reading the row. Otherwise
                // the adapter decides, since only it can reach the sparse-set columns.
                if (s.ids.empty()) return s.missing_goes_left;
                return row.sparse_list_goes_left(s);
            } else {
                return false;  // unreachable: the Fuzzy chain was unwound above
            }
        },
        current->kind);
}

BranchWeights hard(bool left) { return left ? BranchWeights{1.0, 0.0} : BranchWeights{0.0, 1.0}; }

// Only a Fuzzy split can yield fractional weights. Every other split, and every Fuzzy case the
// margin cannot cover, returns (1, 0) or (0, 1).
template <class Access>
BranchWeights branch_weights_of(const Split& split, const Access& row) noexcept {
    const auto* fuzzy = split.get_if<Split::Fuzzy>();
    if (fuzzy == nullptr) return hard(goes_left_of(split, row));
    const Split& base = *fuzzy->base;
    // Sparse-list bases have no margin, so they are routed hard.
    if (base.is<Split::SparseListContainsAny>()) return hard(goes_left_of(base, row));
    const std::optional<double> margin = margin_of(base, row.margin_form());
    // There is no margin when a base value is missing or the base is SparseSetContainsAny or
    // another Fuzzy. Hard routing then applies the base's missing_goes_left rule.
    if (!margin) return hard(goes_left_of(base, row));
    const double d = *margin;
    const double width = fuzzy->bandwidth;
    // A bandwidth that is not finite and positive disables blending. Rows at or beyond the band
    // edge are routed by the sign of the margin alone.
    if (!(std::isfinite(width) && width > 0.0) || std::fabs(d) >= width) return hard(d <= 0.0);
    const double u = std::clamp(d / width, -1.0, 1.0);
    const double k = fuzzy_kernel_value(fuzzy->kernel, u);
    const double side = d <= 0.0 ? 1.0 : 0.0;
    // The row's own side is mixed with an even split in proportion k. For example, with Linear, d
    // = -0.5 and width 1: u = -0.5, k = 0.5, side = 1, so left = 0.5 + 0.25 = 0.75 and right =
    // 0.25. At d = 0, k = 1 and both sides get 0.5.
    const double left = (1.0 - k) * side + 0.5 * k;
    return BranchWeights{left, 1.0 - left};
}

}  // namespace

std::string_view fuzzy_kernel_name(FuzzyKernel kernel) { return fuzzy_kernel_names[static_cast<std::size_t>(kernel)]; }

// The match is exact and case-sensitive. Any other string yields none.
std::optional<FuzzyKernel> parse_fuzzy_kernel(std::string_view name) {
    for (std::size_t index = 0; index < fuzzy_kernel_names.size(); ++index) {
        if (fuzzy_kernel_names[index] == name) return static_cast<FuzzyKernel>(index);
    }
    return std::nullopt;
}

std::string_view splitter_kind_tag_name(SplitterKind::Tag tag) {
    return splitter_kind_names[static_cast<std::size_t>(tag)];
}

std::optional<SplitterKind::Tag> parse_splitter_kind_tag(std::string_view name) {
    for (std::size_t index = 0; index < splitter_kind_names.size(); ++index) {
        if (splitter_kind_names[index] == name) return static_cast<SplitterKind::Tag>(index);
    }
    return std::nullopt;
}

// Every kernel gives 1 at u = 0 and falls as |u| grows. Bisquare and Epanechnikov square u
// directly, which equals t squared.
double fuzzy_kernel_value(FuzzyKernel kernel, double u) noexcept {
    const double t = std::fabs(u);
    double k = 0.0;
    switch (kernel) {
        case FuzzyKernel::Linear:
            k = 1.0 - t;
            break;
        case FuzzyKernel::Gaussian: {
            const double z = 2.5 * t;
            k = std::exp(-0.5 * (z * z));
            break;
        }
        case FuzzyKernel::Exponential:
            k = std::exp(-3.0 * t);
            break;
        case FuzzyKernel::Bisquare: {
            const double one_minus = 1.0 - u * u;
            k = one_minus * one_minus;
            break;
        }
        case FuzzyKernel::Epanechnikov:
            k = 1.0 - u * u;
            break;
        case FuzzyKernel::Tricube: {
            const double one_minus = 1.0 - t * t * t;
            k = one_minus * one_minus * one_minus;
            break;
        }
    }
    // The clamp pulls values outside [0, 1] back into range. For example, Linear or Epanechnikov
    // at |u| = 1.5 give -0.5 and 1 - 2.25, and both become 0.
    return std::clamp(k, 0.0, 1.0);
}

bool ids_contain_value(std::span<const std::uint64_t> ids, double x) noexcept {
    if (!std::isfinite(x) || x < 0.0) return false;
    // Saturating conversion; the round trip rejects fractions and values beyond 2^64.
    constexpr double two_pow_64 = 18446744073709551616.0;
    const std::uint64_t id =
        x >= two_pow_64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(x);
    if (static_cast<double>(id) != x) return false;
    // Sortedness is rechecked on every call, which is a linear pass. Sorted lists then use
    // bisection, and unsorted ones a linear find, so either order gives the same answer.
    if (std::is_sorted(ids.begin(), ids.end())) return std::binary_search(ids.begin(), ids.end(), id);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Each overload only wraps its input in the matching row adapter. The same template serves all
// three forms, so all three give the same result for equal values.
std::optional<double> Split::margin(std::span<const double> dense_row) const noexcept {
    return margin_of(*this, DenseRowAccess{dense_row});
}
std::optional<double> Split::margin(const FeatureMatrix& matrix, std::size_t row) const noexcept {
    return margin_of(*this, MatrixRowAccess{&matrix, row});
}
std::optional<double> Split::margin(const ArrayInput& input, std::size_t row) const noexcept {
    return margin_of(*this, ArrayRowAccess{&input, row});
}

bool Split::goes_left(std::span<const double> dense_row) const noexcept {
    return goes_left_of(*this, DenseRowAccess{dense_row});
}
bool Split::goes_left(const FeatureMatrix& matrix, std::size_t row) const noexcept {
    return goes_left_of(*this, MatrixRowAccess{&matrix, row});
}
bool Split::goes_left(const ArrayInput& input, std::size_t row) const noexcept {
    return goes_left_of(*this, ArrayRowAccess{&input, row});
}

BranchWeights Split::branch_weights(std::span<const double> dense_row) const noexcept {
    return branch_weights_of(*this, DenseRowAccess{dense_row});
}
BranchWeights Split::branch_weights(const FeatureMatrix& matrix, std::size_t row) const noexcept {
    return branch_weights_of(*this, MatrixRowAccess{&matrix, row});
}
BranchWeights Split::branch_weights(const ArrayInput& input, std::size_t row) const noexcept {
    return branch_weights_of(*this, ArrayRowAccess{&input, row});
}

// Only SparseListContainsAny counts here. SparseSetContainsAny reads a dense column and so does
// not need sparse sets.
bool Split::requires_sparse_sets() const noexcept {
    const Split* current = this;
    while (const auto* fuzzy = current->get_if<Split::Fuzzy>()) current = fuzzy->base.get();
    return current->is<Split::SparseListContainsAny>();
}

}  // namespace ferrolinde::core

namespace ferrolinde::core {

// Only AxisHistogram and Periodic carry a payload. Every other tag, including Auto, is written as
// its bare name string.
json::Value SplitterKind::to_json_value() const {
    switch (tag) {
        case Tag::AxisHistogram:
            return detail::single_key("AxisHistogram", detail::single_key("bins", json::Value(bins)));
        case Tag::Periodic:
            return detail::single_key("Periodic", detail::single_key("period", detail::number_or_null(period)));
        default:
            return json::Value(splitter_kind_tag_name(tag));
    }
}

}  // namespace ferrolinde::core
