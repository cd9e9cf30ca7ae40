#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "geo_causal/geo_causal_error.hpp"
#include "geo_causal/panel.hpp"

namespace ferrolinde::geo_causal::testing {

inline GeoCausalRow row(std::string unit, std::string time, double outcome, bool treated = false) {
    GeoCausalRow out;
    out.unit_id = std::move(unit);
    out.time = std::move(time);
    out.outcome = outcome;
    out.treated = treated;
    return out;
}

inline GeoCausalRow located(GeoCausalRow base, double latitude, double longitude) {
    base.latitude = latitude;
    base.longitude = longitude;
    return base;
}

// The message of the GeoCausalError `body` throws, or "no error".
template <class Body>
std::string error_of(Body&& body) {
    try {
        body();
    } catch (const GeoCausalError& error) {
        return error.message();
    }
    return "no error";
}

// Units T (treated from "2" on), A, B over times 1..4; A tracks T closely, B sits far away.
//   T: 10 11 | 20 21      A: 10 12 | 13 15      B: 30 30 | 31 31
inline std::vector<GeoCausalRow> small_panel_rows() {
    std::vector<GeoCausalRow> rows;
    const double t[] = {10, 11, 20, 21};
    const double a[] = {10, 12, 13, 15};
    const double b[] = {30, 30, 31, 31};
    for (int time = 0; time < 4; ++time) {
        const std::string label = std::to_string(time + 1);
        rows.push_back(row("T", label, t[time], time >= 2));
        rows.push_back(row("A", label, a[time]));
        rows.push_back(row("B", label, b[time]));
    }
    return rows;
}

}  // namespace ferrolinde::geo_causal::testing
