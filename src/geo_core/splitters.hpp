#pragma once

// The spatial and temporal cross-validation splitters. Each turns the rows of a data set into
// folds, hands them with the caller's metadata to `SplitManifest::from_folds` (whose validation
// failures are the splitter's) and returns the manifest. The order of the indices inside every list
// is part of the result: it shows in the manifest's JSON text and hash. No splitter shuffles or
// draws random numbers; the metadata's seed is only carried into the manifest. Each checks its
// rules in the order listed and stops at the first failure, a GeoCoreError.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "geo_core/coordinate_matrix.hpp"
#include "geo_core/panel_index.hpp"
#include "geo_core/split_manifest.hpp"
#include "geo_core/time_index.hpp"

namespace ferrolinde::geo_core {

// The split kinds, also the default split ids of the Python functions.
inline constexpr std::string_view kGroupSpatialCv = "group_spatial_cv";
inline constexpr std::string_view kSpatialBlockCv = "spatial_block_cv";
inline constexpr std::string_view kBufferedSpatialCv = "buffered_spatial_cv";
inline constexpr std::string_view kRollingOriginPanelSplit = "rolling_origin_panel_split";
inline constexpr std::string_view kSpatialTemporalBlockedSplit = "spatial_temporal_blocked_split";

// Whole groups held out. The distinct labels, sorted by their bytes, are dealt to the folds in
// turn: fold j ("group_{j}") tests every row whose label sits at a sorted position k with
// k mod n_folds = j and trains on the others, both lists ascending.
// Failures: "groups length must match row_count" (against the metadata), "n_folds must fit the
// number of groups" (below 2 or above the number of distinct labels).
SplitManifest group_spatial_cv(std::span<const std::string> groups, std::uint64_t n_folds, SplitMetadata metadata,
                               std::string split_id);

// Rows sorted stably by x, then y (IEEE total order: -0.0 before +0.0), cut into n_folds contiguous
// blocks [floor(j n / k), floor((j + 1) n / k)). Fold j ("block_{j}") tests its block, ascending,
// and trains on the rest in the spatial order (rows before the block, then after it).
// Failure: "n_folds must be between 2 and row count". The metadata's row count is not compared.
SplitManifest spatial_block_cv(const CoordinateMatrix& coordinates, std::uint64_t n_folds, SplitMetadata metadata,
                               std::string split_id);

// The spatial blocks, each training list then keeping (in its order) only the rows whose planar
// Euclidean distance to every test row of the fold is strictly greater than buffer_distance.
// Failures, in order: "buffer_distance must be finite and non-negative" (-0.0 counts as zero),
// those of `spatial_block_cv`, the accelerator's own text when the backend name is refused
// (absent means "cpu") or its kernel fails; an emptied training list fails the validation with
// "invalid split fold".
// The distances are computed per fold as they are needed, never held as a matrix. With a backend
// other than "cpu" and at least 16384 row pairs the accelerator computes them in single precision
// tile by tile, and every pair whose single-precision distance could lie on either side of the
// buffer is recomputed in double precision, so the folds equal those of the processor path.
// The work runs on the shared worker pool in fixed chunks; the result does not depend on the
// number of threads.
SplitManifest buffered_spatial_cv(const CoordinateMatrix& coordinates, std::uint64_t n_folds,
                                  double buffer_distance, SplitMetadata metadata, std::string split_id,
                                  std::optional<std::string_view> backend = std::nullopt);

// Per entity (rows grouped by exact id, each group in row order), an expanding window: for the
// origins o = min_train_size, o + step, ... while o + horizon does not exceed the smallest group's
// size, fold "origin_{o}" trains on the first o rows of every entity and tests the next horizon
// rows; both lists ascending. Rows of longer entities beyond the window belong to neither list.
// Failures, in order: "invalid rolling panel split sizes" (a zero size or step, or a row count
// other than the metadata's), "panel rows of entity {} are not in time order" (when the panel has
// a time axis and an entity's rows go back in time, the first such row in row order naming its
// entity), "not enough panel rows for requested horizon".
SplitManifest rolling_origin_panel_split(const PanelIndex& panel, std::uint64_t min_train_size,
                                         std::uint64_t horizon, std::uint64_t step, SplitMetadata metadata,
                                         std::string split_id);

// The spatial blocks crossed with one global time cut: rows sorted stably by instant; the first
// min_train_time rows of that order train and the next horizon rows test. Each spatial fold trains
// on the training rows outside its block and tests the test rows inside it, both ascending.
// Failures, in order: "coordinate, time, and temporal split sizes are inconsistent" (row counts of
// coordinates, time axis and metadata differ, or fewer rows than min_train_time + horizon), those
// of `spatial_block_cv`; a block without a row in the test window (or with every training row)
// fails the validation with "invalid split fold".
SplitManifest spatial_temporal_blocked_split(const CoordinateMatrix& coordinates, const TimeIndex& time,
                                             std::uint64_t n_spatial_folds, std::uint64_t min_train_time,
                                             std::uint64_t horizon, SplitMetadata metadata, std::string split_id);

}  // namespace ferrolinde::geo_core
