/*
 * Collects each frame row's covariates into a map keyed by (series id, timestamp);
 * insert_or_assign lets a later duplicate key overwrite earlier ones.
 */
#include "py/neural/known_future.hpp"

#include <utility>

namespace ferrolinde::py::neural_panel {

neural::KnownFutureCovariates known_future(const core::ForecastFrame& frame) {
    neural::KnownFutureCovariates known;
    for (const core::ForecastRow& row : frame.rows()) {
        known.insert_or_assign(std::make_pair(row.series_id, row.timestamp), row.covariates);
    }
    return known;
}

}  // namespace ferrolinde::py::neural_panel
