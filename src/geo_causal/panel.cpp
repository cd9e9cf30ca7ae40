/*
 * Validates the rows and links of a causal panel and answers queries for distinct units, time
 * labels and treated units. The constructor checks every row before any link, rejects links to
 * units without rows, and takes ownership of both lists only after all checks pass. The queries
 * gather views of the stored texts in an ordered set, so results come out ascending in byte order
 * and become strings only on return.
 */
#include "geo_causal/panel.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "geo_causal/geo_causal_error.hpp"

namespace ferrolinde::geo_causal {

namespace {

// The checks run in a fixed order, so a row with both an empty unit_id and an empty time reports
// only the unit_id.
void check_row(const GeoCausalRow& row, std::size_t position) {
    if (row.unit_id.empty()) throw_invalid_input(fmt::format("row {} has an empty unit_id", position));
    if (row.time.empty()) throw_invalid_input(fmt::format("row {} has an empty time", position));
    if (!std::isfinite(row.outcome)) throw_invalid_input(fmt::format("row {} outcome must be finite", position));
    if (row.latitude.has_value() != row.longitude.has_value()) {
        throw_invalid_input(fmt::format("row {} must provide both latitude and longitude or neither", position));
    }
}

}  // namespace

GeoCausalPanel::GeoCausalPanel(std::vector<GeoCausalRow> rows, std::vector<GeoCausalWeight> weights) {
    if (rows.empty()) throw_invalid_input("GeoCausalPanel requires at least one row");
    for (std::size_t position = 0; position < rows.size(); ++position) check_row(rows[position], position);
    // The views point into `rows`, which still owns its strings here because the move into rows_
    // comes after this set is last used.
    std::set<std::string_view> known;
    for (const GeoCausalRow& row : rows) known.insert(row.unit_id);
    for (const GeoCausalWeight& link : weights) {
        if (!known.contains(link.from_unit) || !known.contains(link.to_unit)) {
            throw_invalid_input(
                fmt::format("spatial weight references unknown units {} -> {}", link.from_unit, link.to_unit));
        }
        // Negative zero compares equal to zero and passes.
        if (!std::isfinite(link.weight) || link.weight < 0.0) {
            throw_invalid_input("spatial weights must be finite and non-negative");
        }
    }
    // Reached only when nothing threw, so a rejected panel never holds a partial list.
    rows_ = std::move(rows);
    weights_ = std::move(weights);
}

std::vector<std::string> sorted_distinct(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    // std::unique drops only adjacent repeats, which is why the sort comes first: {"b","a","b"}
    // becomes {"a","b"}.
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    return texts;
}

std::vector<std::string> GeoCausalPanel::unit_ids() const {
    std::set<std::string_view> ids;
    for (const GeoCausalRow& row : rows_) ids.insert(row.unit_id);
    return {ids.begin(), ids.end()};
}

std::vector<std::string> GeoCausalPanel::time_labels() const {
    std::set<std::string_view> labels;
    for (const GeoCausalRow& row : rows_) labels.insert(row.time);
    return {labels.begin(), labels.end()};
}

std::vector<std::string> GeoCausalPanel::treated_units() const {
    std::set<std::string_view> ids;
    for (const GeoCausalRow& row : rows_) {
        if (row.treated) ids.insert(row.unit_id);
    }
    return {ids.begin(), ids.end()};
}

std::vector<std::string> GeoCausalPanel::control_units(std::span<const std::string> treated) const {
    // Names in `treated` that the panel lacks exclude nothing, and repeated names change nothing.
    const std::set<std::string_view> excluded(treated.begin(), treated.end());
    std::vector<std::string> controls;
    // The loop keeps the temporary list alive, so moving its strings out is allowed.
    for (std::string& id : unit_ids()) {
        if (!excluded.contains(id)) controls.push_back(std::move(id));
    }
    return controls;
}

}  // namespace ferrolinde::geo_causal
