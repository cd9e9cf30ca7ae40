#include "geostats/variogram.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>

#include "accelerator/backend.hpp"
#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "geostats/accelerated_distances.hpp"
#include "geostats/geostats_error.hpp"
#include "geostats/nearest_neighbor_gp_config.hpp"

namespace ferrolinde::geostats {

namespace {

// Pairs are produced in blocks of consecutive rows i, each row holding its pairs (i, j > i) in j
// order, so that memory stays bounded (about a million pairs per block) whatever the point count.
constexpr std::size_t block_pairs = std::size_t{1} << 20;

struct RowBlock {
    std::size_t begin;
    std::size_t end;
};

std::vector<RowBlock> row_blocks(std::size_t n) {
    std::vector<RowBlock> blocks;
    std::size_t begin = 0;
    while (begin + 1 < n) {
        std::size_t end = begin;
        std::size_t pairs = 0;
        while (end + 1 < n && (pairs == 0 || pairs + (n - 1 - end) <= block_pairs)) {
            pairs += n - 1 - end;
            ++end;
        }
        blocks.push_back(RowBlock{begin, end});
        begin = end;
    }
    return blocks;
}

// The pair distances of one block: row i's distances to j = i + 1 .. n - 1, rows one after
// another, at `offsets[i - block.begin]`.
class PairDistances {
public:
    PairDistances(std::span<const Point> points, const accelerator::BackendSelection& selection, bool accelerated)
        : points_(points), selection_(selection), accelerated_(accelerated) {
        if (accelerated_) rows_ = centred_f32_rows(points_, centre_of(points_));
    }

    void fill(RowBlock block) {
        const std::size_t n = points_.size();
        offsets_.assign(block.end - block.begin + 1, 0);
        for (std::size_t row = block.begin; row < block.end; ++row) {
            offsets_[row - block.begin + 1] = offsets_[row - block.begin] + (n - 1 - row);
        }
        distances_.resize(offsets_.back());
        if (accelerated_) {
            fill_accelerated(block);
            return;
        }
        base::parallel_for(block.end - block.begin, 16, [&](std::size_t first, std::size_t last) {
            for (std::size_t local = first; local < last; ++local) {
                base::check_interrupt();
                const std::size_t row = block.begin + local;
                double* out = distances_.data() + offsets_[local];
                for (std::size_t column = row + 1; column < n; ++column) {
                    *out++ = euclidean_distance(points_[row], points_[column]);
                }
            }
        });
    }

    std::span<const double> row(RowBlock block, std::size_t row) const {
        const std::size_t local = row - block.begin;
        return std::span<const double>(distances_).subspan(offsets_[local], offsets_[local + 1] - offsets_[local]);
    }

private:
    // One dispatch per tile of rows against the rows from the block's start onwards; only the
    // columns right of the diagonal are kept, widened to double before the square root.
    void fill_accelerated(RowBlock block) {
        const std::size_t n = points_.size();
        const std::span<const std::vector<float>> all(rows_);
        const std::size_t step = tile_rows(n - block.begin);
        for (std::size_t tile = block.begin; tile < block.end; tile += step) {
            base::check_interrupt();
            const std::size_t tile_end = std::min(block.end, tile + step);
            const auto squared = accelerated_squared_distances(selection_, all.subspan(tile, tile_end - tile),
                                                               all.subspan(tile));
            for (std::size_t row = tile; row < tile_end; ++row) {
                const std::vector<float>& values = squared[row - tile];
                double* out = distances_.data() + offsets_[row - block.begin];
                for (std::size_t column = row + 1; column < n; ++column) {
                    *out++ = std::sqrt(static_cast<double>(values[column - tile]));
                }
            }
        }
    }

    std::span<const Point> points_;
    const accelerator::BackendSelection& selection_;
    bool accelerated_;
    std::vector<std::vector<float>> rows_;
    std::vector<std::size_t> offsets_;
    std::vector<double> distances_;
};

// The semivariance sums and pair counts per bin. At most one bin per pair is ever occupied, so a
// bin count beyond what a dense table can hold cheaply is kept as an ordered map of the occupied
// bins; either way each bin adds its pairs one term at a time in (i, j) order.
class BinTotals {
public:
    explicit BinTotals(std::size_t bin_count) : dense_(bin_count <= dense_bin_limit) {
        if (dense_) {
            sums_.assign(bin_count, 0.0);
            counts_.assign(bin_count, 0);
        }
    }

    void add(std::size_t bin, double gamma) {
        if (dense_) {
            sums_[bin] += gamma;
            ++counts_[bin];
            return;
        }
        auto& [sum, count] = occupied_[bin];
        sum += gamma;
        ++count;
    }

    // visit(bin, sum, count) for every occupied bin, in increasing bin order.
    template <class Visit>
    void for_each_occupied(Visit&& visit) const {
        if (!dense_) {
            for (const auto& [bin, totals] : occupied_) visit(bin, totals.first, totals.second);
            return;
        }
        for (std::size_t bin = 0; bin < counts_.size(); ++bin) {
            if (counts_[bin] != 0) visit(bin, sums_[bin], counts_[bin]);
        }
    }

private:
    static constexpr std::size_t dense_bin_limit = std::size_t{1} << 20;

    bool dense_;
    std::vector<double> sums_;
    std::vector<std::uint64_t> counts_;
    std::map<std::size_t, std::pair<double, std::uint64_t>> occupied_;
};

double semivariance(double value_i, double value_j) {
    const double difference = value_i - value_j;
    return (difference * 0.5) * difference;
}

// The first pass over the pairs of one row: the first non-finite distance or semivariance, the
// largest distance and whether a pair lies within the reach.
struct RowScan {
    std::size_t failing_column = 0;
    bool distance_failed = false;
    bool semivariance_failed = false;
    double largest = 0.0;
    bool kept = false;
};

RowScan scan_row(std::size_t row, std::span<const double> distances, std::span<const double> values,
                 std::optional<double> max_distance) {
    base::check_interrupt();
    RowScan scan;
    for (std::size_t offset = 0; offset < distances.size(); ++offset) {
        const std::size_t column = row + 1 + offset;
        const double h = distances[offset];
        if (!std::isfinite(h)) {
            scan.failing_column = column;
            scan.distance_failed = true;
            return scan;
        }
        if (!std::isfinite(semivariance(values[row], values[column]))) {
            scan.failing_column = column;
            scan.semivariance_failed = true;
            return scan;
        }
        if (max_distance && h > *max_distance) continue;
        scan.kept = true;
        scan.largest = std::max(scan.largest, h);
    }
    return scan;
}

std::size_t bin_of(double h, double width, std::size_t bin_count) {
    const double position = std::floor(h / width);
    if (!(position >= 0.0)) return 0;
    if (position >= static_cast<double>(bin_count - 1)) return bin_count - 1;
    return static_cast<std::size_t>(position);
}

}  // namespace

std::vector<VariogramBin> empirical_semivariogram(std::span<const Point> coords, std::span<const double> values,
                                                  std::size_t bin_count, std::optional<double> max_distance,
                                                  double anisotropy_angle_degrees, double anisotropy_scaling,
                                                  std::optional<std::string_view> backend) {
    const auto selection = on_accelerator([&] {
        return accelerator::select_backend_for_operation(backend.value_or("cpu"),
                                                         accelerator::AcceleratorOperation::PairwiseDistance);
    });
    if (coords.size() != values.size()) throw_invalid_input("coords and values must have the same row count");
    const std::size_t n = coords.size();
    if (bin_count == 0 || n < 2) throw_invalid_input("at least two observations and one bin are required");
    if (max_distance && !(std::isfinite(*max_distance) && *max_distance > 0.0)) {
        throw_invalid_input("max variogram distance must be finite and positive");
    }
    for (std::size_t row = 0; row < n; ++row) {
        if (!std::isfinite(coords[row].x) || !std::isfinite(coords[row].y)) {
            throw_invalid_input(fmt::format("variogram coordinates must be finite at row {}", row));
        }
        if (!std::isfinite(values[row])) throw_invalid_input(fmt::format("variogram value must be finite at row {}", row));
    }
    NearestNeighborGpConfig anisotropy;
    anisotropy.anisotropy_angle_degrees = anisotropy_angle_degrees;
    anisotropy.anisotropy_scaling = anisotropy_scaling;
    anisotropy.validate();

    std::vector<Point> points(n);
    for (std::size_t row = 0; row < n; ++row) {
        points[row] = anisotropy_transform(coords[row], anisotropy_angle_degrees, anisotropy_scaling);
    }
    const bool accelerated = selection.selected != "cpu" && reaches_accelerated_size(n, n);
    PairDistances distances(points, selection, accelerated);
    const auto blocks = row_blocks(n);

    // First pass: checks, the largest distance and whether any pair is kept. The failure reported
    // is the first pair in (i, j) order.
    double largest = 0.0;
    bool any_kept = false;
    for (const RowBlock& block : blocks) {
        distances.fill(block);
        const auto scans = base::parallel_map<RowScan>(block.end - block.begin, 16, [&](std::size_t local) {
            const std::size_t row = block.begin + local;
            return scan_row(row, distances.row(block, row), values, max_distance);
        });
        for (std::size_t local = 0; local < scans.size(); ++local) {
            const RowScan& scan = scans[local];
            const std::size_t row = block.begin + local;
            if (scan.distance_failed) {
                throw_invalid_input(
                    fmt::format("variogram distance is not finite for rows {} and {}", row, scan.failing_column));
            }
            if (scan.semivariance_failed) {
                throw_invalid_input(
                    fmt::format("variogram semivariance is not finite for rows {} and {}", row, scan.failing_column));
            }
            any_kept = any_kept || scan.kept;
            largest = std::max(largest, scan.largest);
        }
    }
    if (!any_kept) throw_invalid_input("no coordinate pairs are available for variogram bins");
    const double reach = max_distance ? *max_distance : largest;
    if (!(std::isfinite(reach) && reach > 0.0)) throw_invalid_input("max variogram distance must be positive");
    const double width = reach / static_cast<double>(bin_count);
    if (width == 0.0 || std::isinf(width)) throw_invalid_input("variogram bin width must be finite and positive");

    // Second pass: every kept pair adds to its bin in (i, j) order, one term at a time, so the
    // sums do not depend on the block size or the thread count.
    BinTotals totals(bin_count);
    for (const RowBlock& block : blocks) {
        distances.fill(block);
        for (std::size_t row = block.begin; row < block.end; ++row) {
            base::check_interrupt();
            const auto row_distances = distances.row(block, row);
            for (std::size_t offset = 0; offset < row_distances.size(); ++offset) {
                const double h = row_distances[offset];
                if (max_distance && h > *max_distance) continue;
                totals.add(bin_of(h, width, bin_count), semivariance(values[row], values[row + 1 + offset]));
            }
        }
    }
    std::vector<VariogramBin> bins;
    totals.for_each_occupied([&](std::size_t bin, double sum, std::uint64_t count) {
        const double lag_start = static_cast<double>(bin) * width;
        const double lag_end = width + static_cast<double>(bin) * width;
        bins.push_back(
            VariogramBin{lag_start, lag_end, (lag_start + lag_end) * 0.5, sum / static_cast<double>(count), count});
    });
    return bins;
}

}  // namespace ferrolinde::geostats
