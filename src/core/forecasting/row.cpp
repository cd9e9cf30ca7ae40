/*
 * Builds forecast rows and compares them. Creation fills in the single-series id for an empty one,
 * and text timestamps are parsed before creation. Equality treats NaN as equal to NaN, and each
 * weighted group of records is averaged into one row by dividing its sums by the group's total
 * weight.
 */
#include "core/forecasting/row.hpp"

#include <cmath>
#include <utility>

#include "core/core_error.hpp"

namespace ferrolinde::core {

namespace {

// Plain == would make a NaN target unequal to itself, so a row with a missing target would never
// equal its own copy.
bool same_number(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

ForecastRow ForecastRow::create(std::string series_id, ForecastTimestamp timestamp, double target,
                                Covariates covariates) {
    if (series_id.empty()) series_id = kSingleSeriesId;
    return ForecastRow{std::move(series_id), timestamp, target, std::move(covariates)};
}

ForecastRow ForecastRow::from_timestamp_text(std::string series_id, std::string_view timestamp, double target,
                                             Covariates covariates) {
    const ForecastTimestamp parsed = parse_forecast_timestamp(timestamp);
    return create(std::move(series_id), parsed, target, std::move(covariates));
}

bool operator==(const ForecastRow& a, const ForecastRow& b) {
    // Sizes are compared first so that the paired walk below never steps past the end of a's
    // covariate map.
    if (a.series_id != b.series_id || a.timestamp != b.timestamp || !same_number(a.target, b.target) ||
        a.covariates.size() != b.covariates.size()) {
        return false;
    }
    // Both maps are ordered by name, so walking them side by side pairs equal positions, and a
    // name mismatch at any position means the key sets differ.
    auto left = a.covariates.begin();
    for (const auto& [name, value] : b.covariates) {
        if (left->first != name || !same_number(left->second, value)) return false;
        ++left;
    }
    return true;
}

ForecastRow single_series_row(ForecastTimestamp timestamp, double value) {
    return ForecastRow{std::string(kSingleSeriesId), timestamp, value, {}};
}

std::vector<ForecastRow> weighted_group_rows(std::vector<WeightedRowGroup> groups,
                                             const std::optional<std::string>& weight_column) {
    std::vector<ForecastRow> rows;
    rows.reserve(groups.size());
    for (WeightedRowGroup& group : groups) {
        // Written as !(x > 0) so that a NaN total is refused as well as 0 and negative totals.
        // Example: weights 1 and 3 with targets 2 and 6 give a weighted target sum of 20 and a
        // total of 4, so the row's target is 5.
        if (!(group.total_weight > 0.0)) throw_invalid_input("forecast sample weights must have positive grouped totals");
        Covariates covariates;
        for (auto& [name, sum] : group.covariate_sums) {
            const bool is_weight_column = weight_column.has_value() && name == *weight_column;
            // A covariate carried by only some records is still divided by the whole total. For
            // example, value 4 on only the weight-3 record gives a sum of 12, and 12 / 4 = 3.
            covariates.emplace(name, is_weight_column ? group.total_weight : sum / group.total_weight);
        }
        rows.push_back(ForecastRow::create(std::move(group.series_id), group.timestamp,
                                           group.weighted_target_sum / group.total_weight, std::move(covariates)));
    }
    return rows;
}

}  // namespace ferrolinde::core
