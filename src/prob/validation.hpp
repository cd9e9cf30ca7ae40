#pragma once

// The checks and the backend use shared by the scores, the PIT histogram and the conformal
// quantiles. Every check throws ProbError with a fixed text whose holes name the arguments in the
// caller's words.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "accelerator/backend.hpp"

namespace ferrolinde::prob {

// Rows of values (one quantile forecast: one predicted value per level), either separate vectors
// or one row-major block of equal rows, read without copying.
class ValueRows {
public:
    ValueRows() = default;
    ValueRows(std::span<const std::vector<double>> rows) : vectors_(rows), count_(rows.size()) {}
    ValueRows(const std::vector<std::vector<double>>& rows) : ValueRows(std::span<const std::vector<double>>(rows)) {}
    ValueRows(const double* block, std::size_t rows, std::size_t width)
        : block_(block), count_(rows), width_(width), is_block_(true) {}

    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    std::span<const double> operator[](std::size_t row) const {
        if (is_block_) return {block_ + row * width_, width_};
        return vectors_[row];
    }

private:
    std::span<const std::vector<double>> vectors_;
    const double* block_ = nullptr;
    std::size_t count_ = 0;
    std::size_t width_ = 0;
    bool is_block_ = false;
};

// The workload from which an operation may leave the CPU.
inline constexpr std::uint64_t kMinimumAcceleratedSize = 16384;

// "{name} must contain only finite values" at the first value that is not finite.
void ensure_finite_values(std::span<const double> values, std::string_view name);

// Both finite (first, then second), of one length, and not both empty.
void validate_paired_values(std::span<const double> first, std::span<const double> second,
                            std::string_view first_name, std::string_view second_name);

// Finite and strictly between 0 and 1.
void validate_alpha(double alpha);

// Throws "{what} produced non-finite values". Finite inputs can still overflow on the way (a
// difference of two values near the largest double, a sum of huge weights); such a result is
// refused rather than returned as infinite or NaN.
[[noreturn]] void refuse_non_finite(std::string_view what);

// `value` when it is finite; refuse_non_finite(what) otherwise.
double require_finite_result(double value, std::string_view what);

// Paired with the first input under the name sample_weight, nonnegative, with a positive total
// that does not overflow ("sample_weight total produced non-finite values": every weighted mean
// would come out 0 or NaN); returns the total (summed in index order from negative zero).
double validate_sample_weight(std::span<const double> first, std::string_view first_name,
                              std::span<const double> weights);

// actual non-empty, one row per observation, each level a valid alpha, each row as long as the
// levels and finite, then actual finite.
void validate_quantile_forecasts(std::span<const double> actual, std::span<const double> quantiles,
                                 ValueRows predictions);

// The selection for `operation` under the backend option ("cpu" when absent).
accelerator::BackendSelection resolve_score_backend(const std::optional<std::string>& backend,
                                                    accelerator::AcceleratorOperation operation);

// Whether a score with this workload runs on the selected accelerator rather than the CPU.
bool takes_accelerated_path(const accelerator::BackendSelection& selection, std::uint64_t workload);

// a * b, the largest value when the product overflows.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b);

// a + b, the largest value when the sum overflows.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b);

// a - b for every pair, in order, by the affine kernel of the selected backend (in f32 on the GPUs).
std::vector<double> accelerated_differences(const accelerator::BackendSelection& selection,
                                            std::span<const std::pair<double, double>> pairs);

// The largest number of values one result of this library may hold: 2^26, half a GiB of doubles
// and a few GiB once written as JSON text (up to 24 bytes a number). Counts that Python passes in
// (histogram bins, scenarios, samples per row) multiply with the sizes of the inputs; the product
// is checked against this before anything is allocated, so an absurd request is refused instead
// of exhausting the machine.
inline constexpr std::uint64_t kMaxResultValues = std::uint64_t{1} << 26;

// "{name} is too large" when `values` exceeds kMaxResultValues.
void check_result_size(std::uint64_t values, std::string_view name);

// The grain of the scores' parallel reductions: chunk boundaries depend on the row count only.
inline constexpr std::size_t kReductionGrain = 1 << 15;

}  // namespace ferrolinde::prob
