#include "prob/calibration_report.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include "core/booster/quantile_set.hpp"
#include "json/json.hpp"
#include "prob/prob_error.hpp"
#include "prob/validation.hpp"

namespace ferrolinde::prob {

// A map keyed by horizon, written as an object with the horizons as decimal-text keys.
struct HorizonMapKind {
    using value_type = std::map<std::uint64_t, double>;
    // The map iterates its keys in ascending numeric order, so the keys come out in that order
    // too. Twenty-four chars are enough, because the largest 64-bit unsigned value has 20 digits.
    static void write(json::Writer& writer, const value_type& map) {
        writer.begin_object();
        char digits[24];
        for (const auto& [horizon, value] : map) {
            const auto end = std::to_chars(digits, digits + sizeof(digits), horizon).ptr;
            writer.key(std::string_view(digits, static_cast<std::size_t>(end - digits)));
            writer.f64(value);
        }
        writer.end_object();
    }
};

}  // namespace ferrolinde::prob

namespace ferrolinde::json {

// The two horizon maps go through HorizonMapKind because their integer keys must become text keys.
// The block map and the optional value use the default field handling.
template <>
struct Codec<prob::CalibrationReport> {
    using R = prob::CalibrationReport;
    static constexpr auto record = json::record<R>(
        "CalibrationReport", field<prob::HorizonMapKind>("coverage_by_horizon", &R::coverage_by_horizon),
        field("coverage_by_spatial_block", &R::coverage_by_spatial_block),
        field<prob::HorizonMapKind>("width_by_horizon", &R::width_by_horizon),
        field("residual_morans_i_after_calibration", &R::residual_morans_i_after_calibration));
};

}  // namespace ferrolinde::json

namespace ferrolinde::prob {

namespace {

// Holds the rows of one horizon or one block as three parallel vectors. add pushes onto all three,
// so their lengths always match.
struct Group {
    std::vector<double> actual;
    std::vector<double> lower;
    std::vector<double> upper;

    void add(double a, double l, double u) {
        actual.push_back(a);
        lower.push_back(l);
        upper.push_back(u);
    }
};

}  // namespace

void CalibrationReport::serialize(std::string& out) const { json::append_text(out, *this); }

CalibrationReport benchmark_calibration_report_fields(std::span<const double> actual, std::span<const double> lower,
                                                      std::span<const double> upper,
                                                      std::span<const std::uint64_t> horizons,
                                                      std::span<const std::string> spatial_blocks,
                                                      std::optional<double> residual_morans_i_after_calibration) {
    // The bounds are checked against actual before the horizon and block lengths, so a bad bound
    // is reported ahead of a length mismatch.
    validate_paired_values(actual, lower, "actual", "lower");
    validate_paired_values(actual, upper, "actual", "upper");
    if (horizons.size() != actual.size()) throw_invalid_input("horizons length must match actual length");
    if (spatial_blocks.size() != actual.size()) throw_invalid_input("spatial_blocks length must match actual length");
    // The value is never computed here. It is only refused when present and not finite, and at the
    // end it is copied into the report unchanged.
    if (residual_morans_i_after_calibration && !std::isfinite(*residual_morans_i_after_calibration)) {
        throw_invalid_input("residual_morans_i_after_calibration must be finite when provided");
    }
    // Every row goes into exactly one group of each map, so no group is ever empty. For example,
    // horizons [1, 2, 1] put rows 0 and 2 under horizon 1 and row 1 under horizon 2.
    std::map<std::uint64_t, Group> by_horizon;
    std::map<std::string, Group> by_block;
    for (std::size_t row = 0; row < actual.size(); ++row) {
        by_horizon[horizons[row]].add(actual[row], lower[row], upper[row]);
        by_block[spatial_blocks[row]].add(actual[row], lower[row], upper[row]);
    }
    CalibrationReport report;
    // The core interval computations run inside carrying_lower_errors, which handles their
    // failures.
    carrying_lower_errors([&] {
        // A row with lower above upper is reported by the smallest horizon it belongs to, coverage first.
        for (const auto& [horizon, group] : by_horizon) {
            report.coverage_by_horizon.emplace(horizon,
                                               core::unweighted_interval_coverage(group.actual, group.lower, group.upper));
            // Only the width is passed through require_finite_result. A non-finite width is
            // refused with the given label, while coverage values are stored as the core returns
            // them.
            report.width_by_horizon.emplace(
                horizon, require_finite_result(core::unweighted_interval_width(group.lower, group.upper),
                                               "calibration report interval width"));
        }
        for (const auto& [label, group] : by_block) {
            report.coverage_by_spatial_block.emplace(
                label, core::unweighted_interval_coverage(group.actual, group.lower, group.upper));
        }
    });
    report.residual_morans_i_after_calibration = residual_morans_i_after_calibration;
    return report;
}

}  // namespace ferrolinde::prob
