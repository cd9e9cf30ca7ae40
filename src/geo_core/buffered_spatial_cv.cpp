/*
 * Builds a buffered spatial cross-validation split. It takes the folds of `spatial_block_cv`, then
 * in each fold keeps only the training rows farther than the buffer from every test row of that
 * fold. The backend is chosen once for all folds. Accelerator refusals, whether at selection or in
 * the kernel, become InvalidInput with the accelerator's message, and the manifest is rebuilt from
 * the filtered folds under the buffered kind.
 */
#include <cmath>

#include "accelerator/backend.hpp"
#include "accelerator/error.hpp"
#include "accelerator/workload.hpp"
#include "geo_core/buffer_filter.hpp"
#include "geo_core/geo_core_error.hpp"
#include "geo_core/splitters.hpp"

namespace ferrolinde::geo_core {

namespace {

// n x n row pairs, saturating instead of wrapping.
std::uint64_t pair_count(std::uint64_t n) {
    // The product is taken in 128 bits so that it cannot wrap: n = 2^33 gives 2^66, which is
    // clamped to UINT64_MAX and so still counts as a large workload.
    const auto pairs = static_cast<unsigned __int128>(n) * n;
    return pairs > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(pairs);
}

// The backend names are matched without regard to ASCII case.
bool names_cpu(std::string_view name) {
    return name.size() == 3 && (name[0] | 0x20) == 'c' && (name[1] | 0x20) == 'p' && (name[2] | 0x20) == 'u';
}

}  // namespace

SplitManifest buffered_spatial_cv(const CoordinateMatrix& coordinates, std::uint64_t n_folds, double buffer_distance,
                                  SplitMetadata metadata, std::string split_id,
                                  std::optional<std::string_view> backend) {
    if (!std::isfinite(buffer_distance) || buffer_distance < 0.0) {
        throw_invalid_input("buffer_distance must be finite and non-negative");
    }
    // The check above lets -0.0 through, since -0.0 < 0.0 is false; this line turns it into +0.0.
    const double buffer = buffer_distance == 0.0 ? 0.0 : buffer_distance;
    // Only the folds of the block split are kept; the manifest itself is rebuilt below from the
    // filtered folds.
    std::vector<SplitFold> folds = spatial_block_cv(coordinates, n_folds, metadata, split_id).fields().folds;

    // "cpu" always selects the processor; asking the accelerator would only probe the devices.
    bool accelerated = false;
    accelerator::BackendSelection selection;
    // An absent backend is treated as "cpu" here.
    if (!names_cpu(backend.value_or("cpu"))) {
        try {
            selection = accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::PairwiseDistance);
        } catch (const accelerator::AcceleratorError& error) {
            throw_invalid_input(error.message());
        }
        // The workload is every row against every row, not one fold's train by test pairs, so
        // every fold gets the same decision.
        accelerated = accelerator::workload_decision(selection, accelerator::AcceleratorOperation::PairwiseDistance,
                                                     pair_count(coordinates.size()),
                                                     accelerator::default_minimum_accelerated_size)
                          .accelerated;
    }

    const PlanarPoints points{coordinates.x(), coordinates.y()};
    for (SplitFold& fold : folds) {
        if (accelerated) {
            try {
                fold.train_indices = buffered_training_rows_accelerated(selection, points, fold.train_indices,
                                                                        fold.test_indices, buffer);
            } catch (const accelerator::AcceleratorError& error) {
                throw_invalid_input(error.message());
            }
        } else {
            fold.train_indices = buffered_training_rows(points, fold.train_indices, fold.test_indices, buffer);
        }
    }
    // row_count stays the full coordinate count, while the training lists may now be shorter than
    // in the plain block split.
    return SplitManifest::from_folds(std::move(split_id), std::string(kBufferedSpatialCv), coordinates.size(),
                                     std::move(folds), metadata);
}

}  // namespace ferrolinde::geo_core
