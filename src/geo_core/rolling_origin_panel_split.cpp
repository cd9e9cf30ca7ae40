/*
 * Builds rolling-origin folds over a panel where each entity keeps its own row history. Rows are
 * grouped by entity id and ranked by their position within the group. Each fold trains on the rows
 * of every entity whose rank is below an origin and tests on the next horizon ranks. Origins start
 * at min_train_size and advance by step while the smallest entity still has horizon rows at or
 * past the origin. When the panel carries times, check_time_order first refuses any entity whose
 * rows go back in time.
 */
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "geo_core/geo_core_error.hpp"
#include "geo_core/splitters.hpp"

namespace ferrolinde::geo_core {

namespace {

// Each row's entity group and its position within that group (in row order).
struct Grouping {
    std::vector<std::size_t> group_of_row;
    std::vector<std::uint64_t> rank_of_row;
    std::vector<std::uint64_t> group_sizes;
};

Grouping group_rows(const std::vector<std::string>& entity_ids) {
    Grouping grouping;
    grouping.group_of_row.resize(entity_ids.size());
    grouping.rank_of_row.resize(entity_ids.size());
    std::unordered_map<std::string_view, std::size_t> group_of_id;
    for (std::size_t row = 0; row < entity_ids.size(); ++row) {
        // The string_view keys point into entity_ids, which outlives the map. A new id gets the
        // current group count as its number. Example: ids a, b, a give groups 0, 1, 0 and ranks 0,
        // 0, 1.
        const auto [found, inserted] = group_of_id.try_emplace(entity_ids[row], grouping.group_sizes.size());
        if (inserted) grouping.group_sizes.push_back(0);
        grouping.group_of_row[row] = found->second;
        grouping.rank_of_row[row] = grouping.group_sizes[found->second]++;
    }
    return grouping;
}

// Rows taken in order as an entity's history must not go back in time, or the training window
// of a fold would hold rows later than its test rows.
void check_time_order(const PanelIndex& panel, const Grouping& grouping) {
    const auto& instants = panel.time()->instants();
    // Holds, for each group, the latest instant seen so far. It stays null until the group's first
    // row.
    std::vector<const Instant*> latest(grouping.group_sizes.size(), nullptr);
    for (std::size_t row = 0; row < instants.size(); ++row) {
        const Instant*& last = latest[grouping.group_of_row[row]];
        if (last != nullptr && instants[row] < *last) {
            throw_invalid_input(fmt::format("panel rows of entity {} are not in time order", panel.entity_ids()[row]));
        }
        last = &instants[row];
    }
}

}  // namespace

SplitManifest rolling_origin_panel_split(const PanelIndex& panel, std::uint64_t min_train_size, std::uint64_t horizon,
                                         std::uint64_t step, SplitMetadata metadata, std::string split_id) {
    const std::uint64_t n = panel.size();
    if (min_train_size == 0 || horizon == 0 || step == 0 || n != metadata.row_count()) {
        throw_invalid_input("invalid rolling panel split sizes");
    }
    const Grouping grouping = group_rows(panel.entity_ids());
    if (panel.time()) check_time_order(panel, grouping);
    const std::uint64_t smallest =
        grouping.group_sizes.empty() ? 0 : *std::min_element(grouping.group_sizes.begin(), grouping.group_sizes.end());
    // Testing smallest < horizon first keeps the subtraction from wrapping. Example: group sizes 5
    // and 8, horizon 2, min_train_size 2 give smallest 5, and 5 - 2 = 3 is at least 2, so the
    // check passes.
    if (smallest < horizon || smallest - horizon < min_train_size) {
        throw_invalid_input("not enough panel rows for requested horizon");
    }
    // Origins run while origin + horizon <= smallest, written so that nothing overflows.
    const std::uint64_t last_origin = smallest - horizon;
    std::vector<SplitFold> folds;
    for (std::uint64_t origin = min_train_size;;) {
        SplitFold fold;
        fold.fold_id = fmt::format("origin_{}", origin);
        for (std::size_t row = 0; row < n; ++row) {
            const std::uint64_t rank = grouping.rank_of_row[row];
            if (rank < origin) {
                fold.train_indices.push_back(row);
            } else if (rank - origin < horizon) {
                fold.test_indices.push_back(row);
            }
        }
        folds.push_back(std::move(fold));
        // origin never exceeds last_origin, so the difference cannot wrap. Continuing the example
        // with step 1: last_origin is 3, and the origins are 2 and 3, because at 3 the difference
        // 0 is below 1.
        if (last_origin - origin < step) break;
        origin += step;
    }
    return SplitManifest::from_folds(std::move(split_id), std::string(kRollingOriginPanelSplit), n, std::move(folds),
                                     metadata);
}

}  // namespace ferrolinde::geo_core
