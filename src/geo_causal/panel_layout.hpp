#pragma once

// The panel indexed once for repeated estimates: every row's unit and time as numbers into the
// ascending unit and time lists, the rows of each unit in row order, and the links as unit
// numbers. A synthetic difference-in-differences estimate then costs one pass over the rows (plus
// one over each control's own rows) however many units there are, and the hundreds of placebo
// estimates of a design share one layout.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "geo_causal/panel.hpp"

namespace ferrolinde::geo_causal {

struct LayoutLink {
    std::size_t from = 0;
    std::size_t to = 0;
    double weight = 0.0;
};

struct PanelLayout {
    std::vector<std::string> unit_ids;     // ascending
    std::vector<std::string> time_labels;  // ascending
    std::vector<std::size_t> row_unit;     // per row, a position in unit_ids
    std::vector<std::size_t> row_time;     // per row, a position in time_labels
    std::vector<double> outcomes;          // per row
    // The rows of unit u are unit_rows[unit_row_offsets[u] .. unit_row_offsets[u + 1]), ascending.
    std::vector<std::size_t> unit_row_offsets;
    std::vector<std::size_t> unit_rows;
    // The times and outcomes of unit_rows, in the same unit-major order: a unit's own mean reads
    // them contiguously instead of gathering across the whole panel.
    std::vector<std::size_t> unit_row_times;
    std::vector<double> unit_row_outcomes;
    std::vector<char> unit_treated;  // a unit with at least one treated row
    // The latitude and longitude of the unit's first row that carries finite ones. A row with a
    // non-finite coordinate counts as carrying none, so such units simply have no distance.
    std::vector<std::optional<std::array<double, 2>>> unit_coordinates;
    std::vector<LayoutLink> links;  // in panel order
    // Read-only operands of the affine means, as long as the longest mean can be.
    std::vector<double> zeros;
    std::vector<double> ones;

    std::size_t unit_count() const noexcept { return unit_ids.size(); }
    std::size_t row_count() const noexcept { return outcomes.size(); }
    std::span<const std::size_t> rows_of(std::size_t unit) const { return unit_span(unit_rows, unit); }
    std::span<const std::size_t> times_of(std::size_t unit) const { return unit_span(unit_row_times, unit); }
    std::span<const double> outcomes_of(std::size_t unit) const { return unit_span(unit_row_outcomes, unit); }
    template <class T>
    std::span<const T> unit_span(const std::vector<T>& values, std::size_t unit) const {
        return std::span<const T>(values).subspan(unit_row_offsets[unit], unit_row_offsets[unit + 1] - unit_row_offsets[unit]);
    }

    // The position of a unit id in unit_ids, or nullopt for a unit the panel does not hold.
    std::optional<std::size_t> find_unit(std::string_view id) const;
    // The first time label that does not sort before `intervention_time`: labels below it are the
    // pre period.
    std::size_t first_post_time(std::string_view intervention_time) const;
};

PanelLayout lay_out(const GeoCausalPanel& panel);

// A 0/1 flag per unit, set for the members of `units` (positions in unit_ids).
std::vector<char> unit_mask(const PanelLayout& layout, std::span<const std::size_t> units);

}  // namespace ferrolinde::geo_causal
