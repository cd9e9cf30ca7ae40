/*
 * Fits a semivariogram model to empirical bins by exhaustive weighted least squares over kernels,
 * ranges, sills and nuggets. fit_variogram_wls validates the bins and candidate lists, numbers the
 * candidates in 64 bits, and sends the grid either to the processor or to the accelerator. The
 * processor path evaluates waves in double precision; the accelerator path computes model values
 * in a single-precision dense layer. Both read a shared correlation table and offer candidates in
 * ascending number to a CandidateChoice, which throws on a failure and keeps the lowest sum. The
 * winning number is decoded back into its four values.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "accelerator/backend.hpp"
#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "geostats/geostats_error.hpp"
#include "geostats/total_order.hpp"
#include "geostats/variogram.hpp"

namespace ferrolinde::geostats {

namespace {

// Why a candidate failed on the processor path; the lowest failing candidate is reported, so the
// message does not depend on scheduling.
enum class CandidateFailure : std::uint8_t { None, InvalidSemivariance, NonFiniteError, NonFiniteSum };

// The sum is meaningful only when failure is None.
struct CandidateResult {
    double sum = 0.0;
    CandidateFailure failure = CandidateFailure::None;
};

// Spans over the caller's data, which must outlive the fit. Candidate number c is ((kernel * R +
// range) * S + sill) * N + nugget, where R, S and N are the range, sill and nugget counts.
struct Grid {
    std::span<const VariogramBin> bins;
    std::span<const CovarianceKernel> kernels;
    std::span<const double> ranges;
    std::span<const double> sills;
    std::span<const double> nuggets;

    // A size_t product; fit_variogram_wls checks the same product in 64 bits before any evaluation
    // runs.
    std::size_t candidate_count() const { return kernels.size() * ranges.size() * sills.size() * nuggets.size(); }
};

void require_all(std::span<const double> values, bool (*accept)(double), std::string_view message,
                 std::string_view subject) {
    // The message is a runtime format string whose one placeholder takes the subject. For example,
    // it yields "range candidates must contain only finite positive values".
    if (!std::all_of(values.begin(), values.end(), accept)) throw_invalid_input(fmt::format(fmt::runtime(message), subject));
}

// The saturating product 2 x bins x kernels x ranges x sills x nuggets.
std::uint64_t workload_of(const Grid& grid) {
    std::uint64_t product = 2;
    for (std::size_t factor :
         {grid.bins.size(), grid.kernels.size(), grid.ranges.size(), grid.sills.size(), grid.nuggets.size()}) {
        // On overflow the workload saturates, so an oversized grid never reads as a small
        // workload.
        if (__builtin_mul_overflow(product, static_cast<std::uint64_t>(factor), &product)) {
            return std::numeric_limits<std::uint64_t>::max();
        }
    }
    return product;
}

// rho(lag_center / range) for every (kernel, range, bin), kernels outermost and bins innermost:
// each candidate of one (kernel, range) reads the same correlations.
std::vector<double> correlation_table(const Grid& grid) {
    std::vector<double> table;
    std::uint64_t size = 1;
    for (std::size_t factor : {grid.kernels.size(), grid.ranges.size(), grid.bins.size()}) {
        // An overflowing size is clamped to max_size, which the next check then rejects.
        if (__builtin_mul_overflow(size, static_cast<std::uint64_t>(factor), &size)) size = table.max_size();
    }
    if (size >= table.max_size()) throw_invalid_input("variogram candidate grid is too large");
    table.reserve(size);
    for (CovarianceKernel kernel : grid.kernels) {
        for (double range : grid.ranges) {
            // Range is positive by validation, so the division is defined. Group g's bins start at
            // g * bins.
            for (const VariogramBin& bin : grid.bins) table.push_back(correlation(kernel, bin.lag_center / range));
        }
    }
    return table;
}

// The running choice over candidates offered in ascending number: the first failing candidate
// ends the fit with its message, otherwise the smallest sum under the IEEE total order wins, the
// lower number on ties. Offering candidates as they are evaluated keeps memory independent of
// the size of the grid.
class CandidateChoice {
public:
    // Candidates arrive in ascending number, so the lowest failing one throws before any later
    // result is seen.
    void offer(std::size_t candidate, const CandidateResult& result) {
        switch (result.failure) {
            case CandidateFailure::None:
                break;
            case CandidateFailure::InvalidSemivariance:
                throw_invalid_input("variogram candidate produced an invalid semivariance");
            case CandidateFailure::NonFiniteError:
                throw_invalid_input("variogram candidate produced a non-finite weighted error");
            case CandidateFailure::NonFiniteSum:
                throw_invalid_input("variogram weighted SSE is not finite");
        }
        // The comparison is strict, so an equal later sum keeps the earlier candidate: sums 4, 3,
        // 3 choose candidate 1. The first offer is always taken.
        if (!chosen_ || total_order_key(result.sum) < total_order_key(sum_)) {
            chosen_ = true;
            best_ = candidate;
            sum_ = result.sum;
        }
    }
    // Valid once at least one candidate has been offered; the fit guarantees a non-empty grid.
    std::size_t best() const { return best_; }
    double sum() const { return sum_; }

private:
    bool chosen_ = false;
    std::size_t best_ = 0;
    double sum_ = 0.0;
};

// Candidates evaluated at once on the processor; each wave is spread over the pool and offered in
// order before the next starts.
constexpr std::size_t processor_wave = std::size_t{1} << 16;

void evaluate_on_processor(const Grid& grid, CandidateChoice& choice) {
    const auto table = correlation_table(grid);
    const std::size_t sill_nuggets = grid.sills.size() * grid.nuggets.size();
    const std::size_t bin_count = grid.bins.size();
    const std::size_t count = grid.candidate_count();
    const auto evaluate = [&](std::size_t candidate) {
        // Decodes the candidate number. With 2 sills and 4 nuggets, candidate 29 has group 29 / 8
        // = 3, sill (29 % 8) / 4 = 1 and nugget 29 % 4 = 1.
        const std::size_t kernel_range = candidate / sill_nuggets;
        const double sill = grid.sills[(candidate % sill_nuggets) / grid.nuggets.size()];
        const double nugget = grid.nuggets[candidate % grid.nuggets.size()];
        const double* rho = table.data() + kernel_range * bin_count;
        CandidateResult result;
        for (std::size_t bin = 0; bin < bin_count; ++bin) {
            const double covariance = sill * rho[bin];
            // This equals sill * (1 - rho) + nugget up to rounding. For example, sill 2, rho 0.25
            // and nugget 0.1 give covariance 0.5 and model 1.6.
            const double model = (1.0 - covariance / sill) * sill + nugget;
            if (!(std::isfinite(model) && model >= 0.0)) return CandidateResult{0.0, CandidateFailure::InvalidSemivariance};
            const double residual = grid.bins[bin].semivariance - model;
            // The bin is weighted by its pair count: 10 pairs, semivariance 2.0 and model 1.6 give
            // 10 * 0.16 = 1.6.
            const double error = static_cast<double>(grid.bins[bin].pair_count) * residual * residual;
            if (!(std::isfinite(error) && error >= 0.0)) return CandidateResult{0.0, CandidateFailure::NonFiniteError};
            result.sum += error;
            // The sum is checked after each bin, so the candidate stops at the first bin that
            // overflows it.
            if (!std::isfinite(result.sum)) return CandidateResult{0.0, CandidateFailure::NonFiniteSum};
        }
        return result;
    };
    // Results are stored per wave and then offered sequentially, so the choice and any error do
    // not depend on scheduling, and memory stays at one wave.
    std::vector<CandidateResult> wave;
    for (std::size_t first = 0; first < count; first += processor_wave) {
        const std::size_t size = std::min(processor_wave, count - first);
        wave.assign(size, CandidateResult{});
        // Chunks of 64 candidates; a stop request is checked once per chunk.
        base::parallel_for(size, 64, [&](std::size_t begin, std::size_t end) {
            base::check_interrupt();
            for (std::size_t offset = begin; offset < end; ++offset) wave[offset] = evaluate(first + offset);
        });
        for (std::size_t offset = 0; offset < size; ++offset) choice.offer(first + offset, wave[offset]);
    }
}

// One dense-layer input row (1 - rho, 1) per (kernel, range, bin); the weights hold each (sill,
// nugget) combination's sill in the first row and its nugget in the second, so every output is
// sill * (1 - rho) + nugget. Tiles hold whole (kernel, range) groups so that each candidate's
// bins come from one dispatch.
void evaluate_on_accelerator(const Grid& grid, const accelerator::BackendSelection& selection, CandidateChoice& choice) {
    const auto table = correlation_table(grid);
    const std::size_t bin_count = grid.bins.size();
    const std::size_t nugget_count = grid.nuggets.size();
    const std::size_t combinations = grid.sills.size() * nugget_count;
    // Two rows of `combinations` floats. Column sill * N + nugget matches the candidate's order
    // within its group, with sills in the first row and nuggets in the second.
    std::vector<float> weights(2 * combinations);
    for (std::size_t sill = 0; sill < grid.sills.size(); ++sill) {
        for (std::size_t nugget = 0; nugget < nugget_count; ++nugget) {
            weights[sill * nugget_count + nugget] = static_cast<float>(grid.sills[sill]);
            weights[combinations + sill * nugget_count + nugget] = static_cast<float>(grid.nuggets[nugget]);
        }
    }
    const std::vector<float> biases(combinations, 0.0f);
    const std::size_t groups = grid.kernels.size() * grid.ranges.size();
    const std::size_t group_values = bin_count * combinations;
    // A tile aims at 2^22 output values, with at least one group. For example, 20 bins and 100
    // combinations give 2000 values per group, so 2097 groups per tile.
    const std::size_t groups_per_tile = std::max<std::size_t>(1, (std::size_t{1} << 22) / std::max<std::size_t>(1, group_values));
    std::vector<std::vector<float>> inputs;
    for (std::size_t first = 0; first < groups; first += groups_per_tile) {
        base::check_interrupt();
        const std::size_t last = std::min(groups, first + groups_per_tile);
        inputs.assign((last - first) * bin_count, {});
        for (std::size_t row = 0; row < inputs.size(); ++row) {
            // The table is contiguous per group, so tile row `row` reads table entry first * bins
            // + row.
            inputs[row] = {static_cast<float>(1.0 - table[first * bin_count + row]), 1.0f};
        }
        const auto predictions = on_accelerator([&] {
            return accelerator::dispatch_dense_layer(selection, inputs, weights, biases);
        });
        for (std::size_t group = first; group < last; ++group) {
            for (std::size_t combination = 0; combination < combinations; ++combination) {
                double sum = 0.0;
                for (std::size_t bin = 0; bin < bin_count; ++bin) {
                    // Output values come back as floats and are widened; only a non-finite sum
                    // marks a candidate as failed on this path.
                    const double model = predictions[(group - first) * bin_count + bin][combination];
                    const double residual = grid.bins[bin].semivariance - model;
                    sum += static_cast<double>(grid.bins[bin].pair_count) * residual * residual;
                }
                // The number group * combinations + combination matches the processor numbering.
                // Groups and combinations ascend, so offers arrive in order.
                choice.offer(group * combinations + combination,
                             std::isfinite(sum) ? CandidateResult{sum, CandidateFailure::None}
                                                : CandidateResult{0.0, CandidateFailure::NonFiniteSum});
            }
        }
    }
}

}  // namespace

// Bins are checked in order and, within a bin, field by field; the first failure names its index.
// lag_end must strictly exceed lag_start, while the centre may sit on either bound.
void validate_variogram_bins(std::span<const VariogramBin> bins) {
    for (std::size_t index = 0; index < bins.size(); ++index) {
        const VariogramBin& bin = bins[index];
        if (!(std::isfinite(bin.lag_start) && bin.lag_start >= 0.0)) {
            throw_invalid_input(fmt::format("variogram bin {} lag_start must be finite and nonnegative", index));
        }
        if (!(std::isfinite(bin.lag_end) && bin.lag_end > bin.lag_start)) {
            throw_invalid_input(fmt::format("variogram bin {} lag_end must be finite and greater than lag_start", index));
        }
        if (!(std::isfinite(bin.lag_center) && bin.lag_center >= bin.lag_start && bin.lag_center <= bin.lag_end)) {
            throw_invalid_input(fmt::format("variogram bin {} lag_center must be finite and within its lag bounds", index));
        }
        if (!(std::isfinite(bin.semivariance) && bin.semivariance >= 0.0)) {
            throw_invalid_input(fmt::format("variogram bin {} semivariance must be finite and nonnegative", index));
        }
        if (bin.pair_count == 0) throw_invalid_input(fmt::format("variogram bin {} pair_count must be positive", index));
    }
}

VariogramFit fit_variogram_wls(std::span<const VariogramBin> bins, std::span<const CovarianceKernel> kernels,
                               std::span<const double> range_candidates, std::span<const double> sill_candidates,
                               std::span<const double> nugget_candidates, std::optional<std::string_view> backend) {
    // An empty kernel list is allowed and falls back to the default; every other list must be
    // non-empty.
    if (bins.empty() || range_candidates.empty() || sill_candidates.empty() || nugget_candidates.empty()) {
        throw_invalid_input("variogram fitting requires bins and nonempty candidate grids");
    }
    validate_variogram_bins(bins);
    // These capture-free lambdas convert to the function pointer that require_all takes.
    const auto finite_positive = [](double value) { return std::isfinite(value) && value > 0.0; };
    const auto finite_nonnegative = [](double value) { return std::isfinite(value) && value >= 0.0; };
    require_all(range_candidates, finite_positive, "{} must contain only finite positive values", "range candidates");
    require_all(sill_candidates, finite_positive, "{} must contain only finite positive values", "sill candidates");
    require_all(nugget_candidates, finite_nonnegative, "{} must contain only finite nonnegative values",
                "nugget candidates");
    const auto selection = on_accelerator([&] {
        return accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::Dense);
    });
    // Static storage keeps the span in the grid valid for the whole call.
    static constexpr CovarianceKernel default_kernels[] = {CovarianceKernel::Exponential};
    const Grid grid{bins, kernels.empty() ? std::span<const CovarianceKernel>(default_kernels) : kernels,
                    range_candidates, sill_candidates, nugget_candidates};
    // Candidates are numbered in 64 bits; a grid with more could never be searched to its end.
    std::uint64_t candidates = 1;
    for (std::size_t factor : {grid.kernels.size(), grid.ranges.size(), grid.sills.size(), grid.nuggets.size()}) {
        // This ensures every candidate number fits in 64 bits; a grid that is too large is
        // rejected before any work is done.
        if (__builtin_mul_overflow(candidates, static_cast<std::uint64_t>(factor), &candidates)) {
            throw_invalid_input("variogram candidate grid is too large");
        }
    }
    // The decision weighs the saturated workload against the default minimum size; only an
    // executed backend of "cpu" takes the processor path.
    const auto decision = accelerator::workload_decision(selection, accelerator::AcceleratorOperation::Dense,
                                                         workload_of(grid),
                                                         accelerator::default_minimum_accelerated_size);
    CandidateChoice choice;
    if (decision.executed == "cpu") {
        evaluate_on_processor(grid, choice);
    } else {
        evaluate_on_accelerator(grid, selection, choice);
    }
    const std::size_t best = choice.best();
    const std::size_t sill_nuggets = grid.sills.size() * grid.nuggets.size();
    // Decodes the winner the same way evaluate_on_processor numbers candidates: the group gives
    // kernel = group / R and range = group % R.
    const std::size_t kernel_range = best / sill_nuggets;
    return VariogramFit{grid.kernels[kernel_range / grid.ranges.size()], grid.ranges[kernel_range % grid.ranges.size()],
                        grid.sills[(best % sill_nuggets) / grid.nuggets.size()],
                        grid.nuggets[best % grid.nuggets.size()], choice.sum()};
}

}  // namespace ferrolinde::geostats
