#pragma once

// The validated input of every causal analysis: a long table of observations (one row per unit and
// time label; several rows may share both) and a list of directed, weighted unit-to-unit links.
// Texts are compared by their UTF-8 bytes wherever the analyses sort or match them, so the time
// label 2024-9-30 sorts after 2024-10-01.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ferrolinde::geo_causal {

struct GeoCausalRow {
    std::string unit_id;
    std::string time;
    double outcome = 0.0;
    bool treated = false;
    std::map<std::string, double> covariates;  // carried only
    std::optional<double> latitude;            // degrees; not range-checked
    std::optional<double> longitude;
    std::optional<std::string> label;          // carried only
};

struct GeoCausalWeight {
    std::string from_unit;
    std::string to_unit;
    double weight = 0.0;

    bool operator==(const GeoCausalWeight&) const = default;
};

class GeoCausalPanel {
public:
    // Checks the rows in order (each completely before the next), then the links in order, and
    // throws GeoCausalError with the first failure.
    GeoCausalPanel(std::vector<GeoCausalRow> rows, std::vector<GeoCausalWeight> weights);

    const std::vector<GeoCausalRow>& rows() const noexcept { return rows_; }
    const std::vector<GeoCausalWeight>& weights() const noexcept { return weights_; }

    // Distinct unit ids of all rows, ascending.
    std::vector<std::string> unit_ids() const;
    // Distinct time labels of all rows, ascending.
    std::vector<std::string> time_labels() const;
    // Distinct units with at least one treated row, ascending.
    std::vector<std::string> treated_units() const;
    // unit_ids() without the members of `treated`, ascending.
    std::vector<std::string> control_units(std::span<const std::string> treated) const;

private:
    std::vector<GeoCausalRow> rows_;
    std::vector<GeoCausalWeight> weights_;
};

// Ascending and without repeats, in byte order.
std::vector<std::string> sorted_distinct(std::vector<std::string> texts);

}  // namespace ferrolinde::geo_causal
