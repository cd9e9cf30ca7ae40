/*
 * Checks the four splitters, each of which turns its inputs and a SplitMetadata into a validated
 * SplitManifest with its own split_kind and fold id scheme. group_spatial_cv deals sorted group
 * labels to folds, and spatial_block_cv cuts the spatial order of coordinates into blocks.
 * rolling_origin_panel_split grows a training window per entity, and
 * spatial_temporal_blocked_split crosses spatial blocks with one time cut. Each test pins exact
 * train and test rows, so changes in sorting, tie-breaking or remainder handling show up.
 */
#include <gtest/gtest.h>

#include "geo_core/splitters.hpp"
#include "geo_core_test_helpers.hpp"

namespace ferrolinde::geo_core {
namespace {

using testing::expect_geo_error;
using testing::metadata;
using Rows = std::vector<std::uint64_t>;

// Compares one fold's id, train rows and test rows, tagging each failure with the fold id.
void expect_fold(const SplitFold& fold, const std::string& id, const Rows& train, const Rows& test) {
    EXPECT_EQ(fold.fold_id, id);
    EXPECT_EQ(fold.train_indices, train) << id;
    EXPECT_EQ(fold.test_indices, test) << id;
}

TEST(GroupSpatialCv, DealsSortedGroupsToFolds) {
    const std::vector<std::string> groups = {"c", "a", "b", "a", "d", "e"};
    // The sorted labels a, b, c, d, e are dealt in turn, giving a, c and e to fold 0 and b and d
    // to fold 1. A fold's test set is the rows holding its labels, and train is every other row.
    // Both lists are in ascending row order.
    const auto split = group_spatial_cv(groups, 2, metadata(6, 11), "mine");
    EXPECT_EQ(split.split_id(), "mine");
    EXPECT_EQ(split.split_kind(), "group_spatial_cv");
    EXPECT_EQ(split.row_count(), 6u);
    EXPECT_EQ(split.random_seed(), 11u);
    ASSERT_EQ(split.folds().size(), 2u);
    expect_fold(split.folds()[0], "group_0", {2, 4}, {0, 1, 3, 5});
    expect_fold(split.folds()[1], "group_1", {0, 1, 3, 5}, {2, 4});
    // Byte order: "Z" < "a" < "ab"; "a" and "A" are different groups; one label per fold.
    const std::vector<std::string> cased = {"ab", "a", "Z", "A"};
    const auto each = group_spatial_cv(cased, 4, metadata(4), "g");
    expect_fold(each.folds()[0], "group_0", {0, 1, 2}, {3});
    expect_fold(each.folds()[1], "group_1", {0, 1, 3}, {2});
    expect_fold(each.folds()[2], "group_2", {0, 2, 3}, {1});
    expect_fold(each.folds()[3], "group_3", {1, 2, 3}, {0});
}

TEST(GroupSpatialCv, Failures) {
    const std::vector<std::string> groups = {"a", "b", "a"};
    // A groups length that differs from the metadata's row count is reported first, even though
    // n_folds 0 is also invalid.
    expect_geo_error([&] { group_spatial_cv(groups, 0, metadata(4), "g"); }, "groups length must match row_count");
    // n_folds must be at least 2 and at most the number of distinct labels (2 here), so 1 and 3
    // fail, as does 2 with a single label.
    expect_geo_error([&] { group_spatial_cv(groups, 1, metadata(3), "g"); }, "n_folds must fit the number of groups");
    expect_geo_error([&] { group_spatial_cv(groups, 3, metadata(3), "g"); }, "n_folds must fit the number of groups");
    const std::vector<std::string> one = {"a", "a"};
    expect_geo_error([&] { group_spatial_cv(one, 2, metadata(2), "g"); }, "n_folds must fit the number of groups");
    // A blank split id reaches the manifest rules and fails there.
    expect_geo_error([&] { group_spatial_cv(groups, 2, metadata(3), " "); },
                     "split manifests require ids and at least one fold");
}

// Spatial order of these rows: 3 (x -0.0), 1 (x 0.0), 4 (1, 1), 2 (1, 3), 5 (1, 3), 0 (2, 0).
const CoordinateMatrix kSixRows = CoordinateMatrix::create({2, 0.0, 1, -0.0, 1, 1}, {0, 5, 3, 5, 1, 3});

TEST(SpatialBlockCv, BlocksOfTheSpatialOrder) {
    const auto split = spatial_block_cv(kSixRows, 3, metadata(99), "b");
    EXPECT_EQ(split.split_kind(), "spatial_block_cv");
    EXPECT_EQ(split.row_count(), 6u);
    ASSERT_EQ(split.folds().size(), 3u);
    // Six rows in three blocks of two follow the spatial order: {3, 1}, {4, 2}, {5, 0}. Test rows
    // are in ascending row order, while train rows stay in spatial order.
    expect_fold(split.folds()[0], "block_0", {4, 2, 5, 0}, {1, 3});
    expect_fold(split.folds()[1], "block_1", {3, 1, 5, 0}, {2, 4});
    expect_fold(split.folds()[2], "block_2", {3, 1, 4, 2}, {0, 5});

    // With one fold per row, each fold tests exactly the next row in spatial order.
    const auto single = spatial_block_cv(kSixRows, 6, metadata(6), "b");
    const Rows order = {3, 1, 4, 2, 5, 0};
    for (std::size_t fold = 0; fold < 6; ++fold) EXPECT_EQ(single.folds()[fold].test_indices, Rows{order[fold]});

    // x falls as the row rises, so the spatial order is rows 9 down to 0. Ten rows in three blocks
    // give sizes 3, 3 and 4, with the last block taking the remainder.
    std::vector<double> x(10);
    for (std::size_t row = 0; row < 10; ++row) x[row] = static_cast<double>(9 - row);
    const auto sizes = spatial_block_cv(CoordinateMatrix::create(x, std::vector<double>(10, 0.0)), 3, metadata(10), "b");
    EXPECT_EQ(sizes.folds()[0].test_indices, (Rows{7, 8, 9}));
    EXPECT_EQ(sizes.folds()[1].test_indices, (Rows{4, 5, 6}));
    EXPECT_EQ(sizes.folds()[2].test_indices, (Rows{0, 1, 2, 3}));
}

TEST(SpatialBlockCv, Failures) {
    // n_folds must be between 2 and the coordinate row count (6).
    for (const std::uint64_t n_folds : {0u, 1u, 7u}) {
        expect_geo_error([&] { spatial_block_cv(kSixRows, n_folds, metadata(6), "b"); },
                         "n_folds must be between 2 and row count");
    }
    // The metadata's row count is not consulted: the manifest counts the coordinate rows.
    EXPECT_EQ(spatial_block_cv(kSixRows, 2, metadata(5), "b").row_count(), 6u);
}

TEST(RollingOriginPanelSplit, ExpandingWindowsPerEntity) {
    // Entity a holds rows 0, 2, ..., 12, 14, 15, 16 (10 rows), b rows 1, 3, ..., 13 (7 rows).
    std::vector<std::string> ids;
    for (int row = 0; row < 14; ++row) ids.push_back(row % 2 == 0 ? "a" : "b");
    for (int row = 14; row < 17; ++row) ids.push_back("a");
    // The arguments are an initial window of 5, a horizon of 2 and a step of 1. Each entity trains
    // on its first 5 rows and tests on its next 2. A second origin at 6 would need 8 rows from b,
    // which has only 7, so there is one fold.
    const auto split = rolling_origin_panel_split(PanelIndex::create(ids), 5, 2, 1, metadata(17), "r");
    EXPECT_EQ(split.split_kind(), "rolling_origin_panel_split");
    ASSERT_EQ(split.folds().size(), 1u);
    expect_fold(split.folds()[0], "origin_5", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 12, 13});

    std::vector<std::string> five_and_seven = {"x", "x", "x", "x", "x", "y", "y", "y", "y", "y", "y", "y"};
    // Entity x has 5 rows, so the window can start at 3 and 4 but not at 5, where 5 + 1 > 5.
    const auto two = rolling_origin_panel_split(PanelIndex::create(five_and_seven), 3, 1, 1, metadata(12), "r");
    ASSERT_EQ(two.folds().size(), 2u);
    expect_fold(two.folds()[0], "origin_3", {0, 1, 2, 5, 6, 7}, {3, 8});
    expect_fold(two.folds()[1], "origin_4", {0, 1, 2, 3, 5, 6, 7, 8}, {4, 9});

    // Starting at 2 and stepping by 2 with horizon 3 gives origins 2, 4 and 6. Origin 8 would need
    // 11 rows.
    const auto stepped = rolling_origin_panel_split(PanelIndex::create(std::vector<std::string>(10, "s")), 2, 3, 2,
                                                    metadata(10), "r");
    ASSERT_EQ(stepped.folds().size(), 3u);
    expect_fold(stepped.folds()[2], "origin_6", {0, 1, 2, 3, 4, 5}, {6, 7, 8});
}

TEST(RollingOriginPanelSplit, Failures) {
    const auto panel = PanelIndex::create({"a", "a", "a", "b", "b", "b"});
    // A step, initial window or horizon of 0, or a metadata row count that differs from the panel,
    // all fail under one message.
    expect_geo_error([&] { rolling_origin_panel_split(panel, 1, 1, 0, metadata(6), "r"); },
                     "invalid rolling panel split sizes");
    expect_geo_error([&] { rolling_origin_panel_split(panel, 0, 1, 1, metadata(6), "r"); },
                     "invalid rolling panel split sizes");
    expect_geo_error([&] { rolling_origin_panel_split(panel, 1, 0, 1, metadata(6), "r"); },
                     "invalid rolling panel split sizes");
    expect_geo_error([&] { rolling_origin_panel_split(panel, 1, 1, 1, metadata(5), "r"); },
                     "invalid rolling panel split sizes");
    // Each entity has 3 rows, and a window of 2 plus a horizon of 2 needs 4.
    expect_geo_error([&] { rolling_origin_panel_split(panel, 2, 2, 1, metadata(6), "r"); },
                     "not enough panel rows for requested horizon");
    // An initial window of UINT64_MAX is reported as too few rows rather than wrapping around.
    expect_geo_error([&] { rolling_origin_panel_split(panel, UINT64_MAX, 2, 1, metadata(6), "r"); },
                     "not enough panel rows for requested horizon");
    // With a step of UINT64_MAX, only origin 1 fits (1 + 2 ≤ 3), so the split has one fold.
    EXPECT_EQ(rolling_origin_panel_split(panel, 1, 2, UINT64_MAX, metadata(6), "r").folds().size(), 1u);
}

TEST(RollingOriginPanelSplit, RefusesRowsOutOfTimeOrder) {
    const auto times = TimeIndex::create({"2024-01-01", "2024-01-01", "2024-01-02", "2024-01-02", "2024-01-03",
                                          "2024-01-01"});
    // b's rows 1 then 3 are fine; a goes back from 2024-01-02 (row 2) to 2024-01-01 (row 5).
    const auto panel = PanelIndex::create({"a", "b", "a", "b", "a", "a"}, times);
    // The error names the entity whose rows go back in time.
    expect_geo_error([&] { rolling_origin_panel_split(panel, 1, 1, 1, metadata(6), "r"); },
                     "panel rows of entity a are not in time order");
    // Equal instants are in order.
    const auto ties = TimeIndex::create({"2024-01-01", "2024-01-01", "2024-01-02", "2024-01-02"});
    const auto tied = PanelIndex::create({"a", "a", "a", "a"}, ties);
    // Origins 2 and 3 both fit in four tied rows, so the ties are accepted.
    EXPECT_EQ(rolling_origin_panel_split(tied, 2, 1, 1, metadata(4), "r").folds().size(), 2u);
}

TEST(SpatialTemporalBlockedSplit, BlocksCrossedWithOneTimeCut) {
    const auto coordinates = CoordinateMatrix::create({0, 1, 2, 3, 4, 5}, std::vector<double>(6, 0.0));
    // Time order (equal instants by row): 5, 1, 2, 4, 3, 0.
    const auto time = TimeIndex::create({"2024-01-04", "2024-01-02", "2024-01-02", "2024-01-03", "2024-01-02",
                                         "2024-01-01"});
    // Two spatial blocks split x into rows {0, 1, 2} and {3, 4, 5}. In time order, positions
    // before 2 (rows 5 and 1) are train candidates, and positions 2 up to 2 + 3 (rows 2, 4 and 3)
    // are test candidates. Each fold tests its own block's candidates and trains on the other
    // block's, so block_0 gets train {5} and test {2}.
    const auto split = spatial_temporal_blocked_split(coordinates, time, 2, 2, 3, metadata(6), "st");
    EXPECT_EQ(split.split_kind(), "spatial_temporal_blocked_split");
    ASSERT_EQ(split.folds().size(), 2u);
    expect_fold(split.folds()[0], "block_0", {5}, {2});
    expect_fold(split.folds()[1], "block_1", {1}, {3, 4});

    const std::string sizes = "coordinate, time, and temporal split sizes are inconsistent";
    // The metadata row count must match the coordinates, and the time cut plus the window must fit
    // in the rows. 4 + 3 > 6 fails, and a window of UINT64_MAX fails without wrapping around.
    expect_geo_error([&] { spatial_temporal_blocked_split(coordinates, time, 2, 2, 3, metadata(5), "st"); }, sizes);
    expect_geo_error([&] { spatial_temporal_blocked_split(coordinates, time, 2, 4, 3, metadata(6), "st"); }, sizes);
    expect_geo_error([&] { spatial_temporal_blocked_split(coordinates, time, 2, 1, UINT64_MAX, metadata(6), "st"); },
                     sizes);
    const auto short_time = TimeIndex::create({"2024-01-01"});
    // A time axis shorter than the coordinates fails under the same message.
    expect_geo_error([&] { spatial_temporal_blocked_split(coordinates, short_time, 2, 0, 1, metadata(6), "st"); }, sizes);
    expect_geo_error([&] { spatial_temporal_blocked_split(coordinates, time, 7, 2, 3, metadata(6), "st"); },
                     "n_folds must be between 2 and row count");
    // The test window 1, 2 lies in block_0 only.
    expect_geo_error([&] { spatial_temporal_blocked_split(coordinates, time, 2, 1, 2, metadata(6), "st"); },
                     "invalid split fold");
    // A cut at 0 leaves no row before it, so both folds have empty train sets.
    expect_geo_error([&] { spatial_temporal_blocked_split(coordinates, time, 2, 0, 3, metadata(6), "st"); },
                     "invalid split fold");
}

}  // namespace
}  // namespace ferrolinde::geo_core
