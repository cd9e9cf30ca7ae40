#include "geo_core/buffer_filter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "accelerator/operations.hpp"
#include "base/interrupt.hpp"
#include "base/parallel.hpp"

namespace ferrolinde::geo_core {

namespace {

constexpr std::size_t kRowGrain = 512;
// Accelerator tiles: training rows by test rows, 4 Mi single-precision results (16 MB) at most.
constexpr std::size_t kTileRows = 1024;
constexpr std::size_t kTileColumns = 4096;

// The largest squared distance whose double-precision square root is not above the buffer, so
// that sqrt(d2) > buffer exactly when d2 > threshold (the square root is correctly rounded, hence
// monotone). The comparison then needs no square root per pair.
double squared_threshold(double buffer) {
    double threshold = buffer * buffer;
    while (std::sqrt(threshold) > buffer) threshold = std::nextafter(threshold, 0.0);
    for (;;) {
        const double next = std::nextafter(threshold, std::numeric_limits<double>::infinity());
        if (!(std::sqrt(next) <= buffer)) break;
        threshold = next;
    }
    return threshold;
}

double squared_distance(double x0, double y0, double x1, double y1) {
    const double dx = x0 - x1;
    const double dy = y0 - y1;
    return dx * dx + dy * dy;
}

// The test rows of one fold ordered by x, with their coordinates side by side.
struct SortedBlock {
    std::vector<double> x;
    std::vector<double> y;

    SortedBlock(PlanarPoints points, std::span<const std::uint64_t> test) {
        std::vector<std::uint64_t> rows(test.begin(), test.end());
        std::sort(rows.begin(), rows.end(), [&](std::uint64_t a, std::uint64_t b) { return points.x[a] < points.x[b]; });
        x.reserve(rows.size());
        y.reserve(rows.size());
        for (const std::uint64_t row : rows) {
            x.push_back(points.x[row]);
            y.push_back(points.y[row]);
        }
    }

    // The test rows [first, last) whose x-gap to `xi` alone does not put them beyond the
    // threshold. Rounded subtraction and squaring are monotone, so every row before `first` (and
    // after `last`) has (xi - xt)^2 > threshold and hence a squared distance above it.
    std::pair<std::size_t, std::size_t> window(double xi, double threshold) const {
        const auto begin = x.begin();
        const auto first = std::partition_point(begin, x.end(), [&](double xt) {
            const double dx = xi - xt;
            return xt < xi && dx * dx > threshold;
        });
        const auto last = std::partition_point(first, x.end(), [&](double xt) {
            const double dx = xi - xt;
            return !(xt > xi && dx * dx > threshold);
        });
        return {static_cast<std::size_t>(first - begin), static_cast<std::size_t>(last - begin)};
    }

    bool far_from(double xi, double yi, std::size_t first, std::size_t last, double threshold) const {
        for (std::size_t t = first; t < last; ++t) {
            if (!(squared_distance(xi, yi, x[t], y[t]) > threshold)) return false;
        }
        return true;
    }
};

std::vector<std::uint64_t> kept_rows(std::span<const std::uint64_t> train, const std::vector<std::uint8_t>& keep) {
    std::vector<std::uint64_t> rows;
    rows.reserve(train.size());
    for (std::size_t at = 0; at < train.size(); ++at) {
        if (keep[at] != 0) rows.push_back(train[at]);
    }
    return rows;
}

// Centre and power-of-two scale that bring every point within the disc of radius 0.71 (each
// centred coordinate below 0.5 in magnitude), so the single-precision values neither overflow nor
// lose more than their relative precision. Scaling by a power of two is exact.
struct Frame {
    double cx = 0.0;
    double cy = 0.0;
    double scale = 1.0;
};

Frame single_precision_frame(PlanarPoints points) {
    const auto [x_min, x_max] = std::minmax_element(points.x.begin(), points.x.end());
    const auto [y_min, y_max] = std::minmax_element(points.y.begin(), points.y.end());
    Frame frame;
    // Halves first: the midpoint of two finite values stays finite.
    frame.cx = *x_min / 2 + *x_max / 2;
    frame.cy = *y_min / 2 + *y_max / 2;
    double extent = 0.0;
    for (std::size_t row = 0; row < points.x.size(); ++row) {
        extent = std::max({extent, std::abs(points.x[row] - frame.cx), std::abs(points.y[row] - frame.cy)});
    }
    if (extent > 0.0) {
        int exponent = 0;
        std::frexp(extent, &exponent);
        frame.scale = std::ldexp(1.0, -(exponent + 1));
    }
    return frame;
}

}  // namespace

std::vector<std::uint64_t> buffered_training_rows(PlanarPoints points, std::span<const std::uint64_t> train,
                                                  std::span<const std::uint64_t> test, double buffer) {
    const double threshold = squared_threshold(buffer);
    const SortedBlock block(points, test);
    std::vector<std::uint8_t> keep(train.size(), 0);
    base::parallel_for(train.size(), kRowGrain, [&](std::size_t begin, std::size_t end) {
        base::check_interrupt();
        for (std::size_t at = begin; at < end; ++at) {
            const double xi = points.x[train[at]];
            const double yi = points.y[train[at]];
            const auto [first, last] = block.window(xi, threshold);
            keep[at] = block.far_from(xi, yi, first, last, threshold) ? 1 : 0;
        }
    });
    return kept_rows(train, keep);
}

std::vector<std::uint64_t> buffered_training_rows_accelerated(const accelerator::BackendSelection& selection,
                                                              PlanarPoints points,
                                                              std::span<const std::uint64_t> train,
                                                              std::span<const std::uint64_t> test, double buffer) {
    const double threshold = squared_threshold(buffer);
    const SortedBlock block(points, test);
    // Rows that the x-gap settles need no kernel; the others are undecided.
    std::vector<std::uint8_t> keep(train.size(), 1);
    std::vector<std::size_t> undecided;
    for (std::size_t at = 0; at < train.size(); ++at) {
        const auto [first, last] = block.window(points.x[train[at]], threshold);
        if (first != last) undecided.push_back(at);
    }
    if (undecided.empty()) return kept_rows(train, keep);

    const Frame frame = single_precision_frame(points);
    const auto narrow = [&](std::uint64_t row) {
        return std::vector<float>{static_cast<float>((points.x[row] - frame.cx) * frame.scale),
                                  static_cast<float>((points.y[row] - frame.cy) * frame.scale)};
    };
    // In the scaled frame every point lies within the unit disc, so the kernel's squared distance
    // (|l|^2 + |r|^2 - 2 l.r in single precision, from inputs rounded to single precision) is off
    // by at most about 2^-20 from the exact one; 2^-14 leaves a wide margin for other summation
    // orders on the device. Pairs within that of the buffer, or within 1e-3 of it relatively, are
    // decided again in double precision; the others are beyond doubt.
    constexpr double kKernelError = 0x1p-14;
    const double scaled_buffer = buffer * frame.scale;
    const double low = (1.0 - 1e-3) * scaled_buffer * ((1.0 - 1e-3) * scaled_buffer) - kKernelError;
    const double high = (1.0 + 1e-3) * scaled_buffer * ((1.0 + 1e-3) * scaled_buffer) + kKernelError;

    std::vector<std::vector<float>> right;
    std::vector<std::vector<float>> left;
    for (std::size_t column_start = 0; column_start < test.size(); column_start += kTileColumns) {
        const std::size_t column_end = std::min(test.size(), column_start + kTileColumns);
        right.clear();
        for (std::size_t column = column_start; column < column_end; ++column) right.push_back(narrow(test[column]));
        for (std::size_t row_start = 0; row_start < undecided.size(); row_start += kTileRows) {
            base::check_interrupt();
            const std::size_t row_end = std::min(undecided.size(), row_start + kTileRows);
            left.clear();
            for (std::size_t row = row_start; row < row_end; ++row) left.push_back(narrow(train[undecided[row]]));
            const auto squared = accelerator::dispatch_pairwise_squared_distances(selection, left, right);
            base::parallel_for(row_end - row_start, kRowGrain / 4, [&](std::size_t begin, std::size_t end) {
                for (std::size_t offset = begin; offset < end; ++offset) {
                    std::uint8_t& kept = keep[undecided[row_start + offset]];
                    if (kept == 0) continue;
                    const std::uint64_t row = train[undecided[row_start + offset]];
                    for (std::size_t column = column_start; column < column_end; ++column) {
                        const double value = squared[offset][column - column_start];
                        const bool near = value < low ||
                                          (value <= high && !(squared_distance(points.x[row], points.y[row],
                                                                                points.x[test[column]],
                                                                                points.y[test[column]]) > threshold));
                        if (near) {
                            kept = 0;
                            break;
                        }
                    }
                }
            });
        }
    }
    return kept_rows(train, keep);
}

}  // namespace ferrolinde::geo_core
