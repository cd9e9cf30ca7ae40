/*
 * Implements the failure paths of StateCheck for model states read from JSON. Every check that
 * finds a broken rule calls fail, which throws InvalidFrame as "invalid {model} state: {detail}".
 * Each check stops at its first violation, so a refused state names one rule only.
 */
#include "geo_st/model_state_checks.hpp"

#include <cmath>

#include <fmt/format.h>

namespace ferrolinde::geo_st {

void StateCheck::fail(std::string_view detail) const {
    throw_invalid_frame(fmt::format("invalid {} state: {}", model_, detail));
}

// Catches any GeoStError, not only InvalidFrame as run does, and rewraps its detail behind the
// graph's name, e.g. "adjacency: {rule}".
void StateCheck::adjacency(const CsrAdjacency& graph, std::size_t nodes, std::string_view name) const {
    try {
        graph.check(nodes);
    } catch (const GeoStError& error) {
        fail(fmt::format("{}: {}", name, error.detail()));
    }
}

void StateCheck::readouts(std::uint64_t horizon, const Rows& weights, std::span<const double> intercepts,
                          std::uint64_t width) const {
    // A zero horizon fails even when both lists are empty and so match it.
    if (horizon == 0 || weights.size() != horizon || intercepts.size() != horizon) {
        fail("weights and intercepts must hold one entry per trained step");
    }
    for (const auto& row : weights) {
        if (row.size() != width) fail(fmt::format("weights rows must hold {} values", width));
        finite(row, "weights");
    }
    finite(intercepts, "intercepts");
}

void StateCheck::matrix(const Rows& values, std::uint64_t rows, std::uint64_t columns, std::string_view name) const {
    if (values.size() != rows) fail(fmt::format("{} must hold {} rows of {} values", name, rows, columns));
    for (const auto& row : values) {
        if (row.size() != columns) fail(fmt::format("{} must hold {} rows of {} values", name, rows, columns));
        finite(row, name);
    }
}

// The bound is exclusive: with fewer_than 5 the history needs at least 6 rows.
void StateCheck::history(const Rows& values, std::uint64_t fewer_than, std::size_t nodes) const {
    if (values.size() <= fewer_than) fail(fmt::format("history must hold more than {} rows", fewer_than));
    for (const auto& row : values) {
        if (row.size() != nodes) fail("history rows must hold one value per node");
        finite(row, "history");
    }
}

void StateCheck::finite(std::span<const double> values, std::string_view name) const {
    for (const double value : values) {
        if (!std::isfinite(value)) fail(fmt::format("{} must be finite", name));
    }
}

void StateCheck::scaling(double mean, double scale) const {
    if (!std::isfinite(mean)) fail("target_mean must be finite");
    // Written as a negated conjunction so that a NaN scale fails too, since every comparison with
    // NaN is false.
    if (!(std::isfinite(scale) && scale > 0.0)) fail("target_scale must be finite and positive");
}

}  // namespace ferrolinde::geo_st
