/*
 * Turns each four-value row into a lane coordinate record, and refuses the whole input at the
 * first row of another length.
 */
#include "geo_core/lane_coordinates.hpp"

#include "geo_core/geo_core_error.hpp"

namespace ferrolinde::geo_core {

std::vector<LaneCoordinateRow> market_coordinate_rows(std::span<const std::vector<double>> rows) {
    std::vector<LaneCoordinateRow> lanes;
    lanes.reserve(rows.size());
    for (const auto& row : rows) {
        if (row.size() != 4) {
            throw_invalid_input("each coordinate row must contain origin_x, origin_y, destination_x, destination_y");
        }
        lanes.push_back({row[0], row[1], row[2], row[3]});
    }
    return lanes;
}

}  // namespace ferrolinde::geo_core
