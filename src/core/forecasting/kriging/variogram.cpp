/*
 * Builds an empirical semivariogram and fits a kriging variogram to it by grid search. Every
 * observation pair with j > i yields its anisotropic lag and half the squared value difference,
 * computed on the CPU in f64 or from accelerator f32 squared distances on centred coordinates and
 * values. The pairs are binned into bin_count equal-width lag bins from 0 to max_distance (or the
 * largest lag); each non-empty bin reports its mean lag and mean semivariance.
 * fit_ordinary_kriging_variogram builds bins without a distance limit and fills empty candidate
 * lists from those bins. It then scores every model × range × nugget × sill combination by the
 * pair-weighted squared error against the bins and keeps the lowest finite score.
 */
#include "core/forecasting/kriging/variogram.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "core/core_error.hpp"
#include "core/forecasting/kriging/anisotropy.hpp"
#include "core/forecasting/kriging/system.hpp"

namespace ferrolinde::core {
namespace {

// Floor for the default range and sill bases, so the candidates stay positive when every bin is at
// 0.
constexpr double kMachineEpsilon = 2.220446049250313e-16;
// Rows per task when collecting pairs; kCandidateGrain is the number of fit candidates per task.
constexpr std::size_t kRowGrain = 16;
constexpr std::size_t kCandidateGrain = 8;

// lag is the anisotropic distance of one pair; semivariance is half the squared difference of its
// values.
struct VariogramPair {
    double lag = 0.0;
    double semivariance = 0.0;
};

bool positive_and_finite(double value) { return std::isfinite(value) && value > 0.0; }

// The pairs of every row i (j > i, ascending), rows concatenated in order.
std::vector<VariogramPair> concatenate_rows(std::vector<std::vector<VariogramPair>> rows) {
    // Rows are joined in row order, so the pair sequence does not depend on how parallel_map split
    // the work.
    std::size_t total = 0;
    for (const auto& row : rows) total += row.size();
    std::vector<VariogramPair> pairs;
    pairs.reserve(total);
    for (auto& row : rows) pairs.insert(pairs.end(), row.begin(), row.end());
    return pairs;
}

std::vector<VariogramPair> cpu_pairs(std::span<const KrigingObservation> observations,
                                     const OrdinaryKrigingConfig& config, std::optional<double> max_distance) {
    const std::size_t n = observations.size();
    auto rows = base::parallel_map<std::vector<VariogramPair>>(n, kRowGrain, [&](std::size_t row) {
        base::check_interrupt();
        std::vector<VariogramPair> pairs;
        const KrigingObservation& a = observations[row];
        for (std::size_t column = row + 1; column < n; ++column) {
            const KrigingObservation& b = observations[column];
            const double lag = anisotropic_distance(config, {a.x, a.y}, {b.x, b.y});
            // Pairs farther than max_distance are dropped; a pair exactly at max_distance is kept.
            if (max_distance.has_value() && lag > *max_distance) continue;
            const double difference = a.value - b.value;
            // Values 3 and 5 give 0.5 × (−2)² = 2.
            pairs.push_back({lag, 0.5 * difference * difference});
        }
        return pairs;
    });
    return concatenate_rows(std::move(rows));
}

std::vector<VariogramPair> accelerated_pairs(std::span<const KrigingObservation> observations,
                                             const OrdinaryKrigingConfig& config, std::optional<double> max_distance,
                                             const accelerator::BackendSelection& backend) {
    const std::size_t n = observations.size();
    const auto points = centred_anisotropic_coordinates(config, observations, kriging_observation_centroid(observations));
    // Values are centred too: differences do not change, and f32 keeps their precision.
    double value_sum = 0.0;
    for (const KrigingObservation& observation : observations) value_sum += observation.value;
    // n ≥ 2 is checked by the caller, so the division is never by zero.
    const double value_mean = value_sum / static_cast<double>(n);
    std::vector<std::vector<float>> values;
    values.reserve(n);
    for (const KrigingObservation& observation : observations) {
        // Each value becomes a one-column row, so the squared distance of two rows is the squared
        // difference of the values. For example, 10 and 14 with mean 12 become −2 and 2, giving a
        // squared distance of 16 and a semivariance of 8.
        values.push_back({static_cast<float>(observation.value - value_mean)});
    }
    const auto lags = kriging_squared_distances(backend, points, points);
    const auto differences = kriging_squared_distances(backend, values, values);
    auto rows = base::parallel_map<std::vector<VariogramPair>>(n, kRowGrain, [&](std::size_t row) {
        base::check_interrupt();
        std::vector<VariogramPair> pairs;
        for (std::size_t column = row + 1; column < n; ++column) {
            // A negative f32 squared distance from rounding is clamped to 0 before sqrt.
            const double lag = std::sqrt(std::max(static_cast<double>(lags[row][column]), 0.0));
            if (max_distance.has_value() && lag > *max_distance) continue;
            // The distance table already holds squared differences, so only the 0.5 factor
            // remains.
            pairs.push_back({lag, 0.5 * static_cast<double>(differences[row][column])});
        }
        return pairs;
    });
    return concatenate_rows(std::move(rows));
}

// floor(lag / width) as an unsigned index (negative or NaN gives 0, overflow saturates), capped at
// the last bin.
std::size_t bin_index(double lag, double width, std::uint64_t bin_count) {
    const double position = std::floor(lag / width);
    std::uint64_t index = 0;
    // Saturating before the cast keeps the double-to-integer conversion within range; NaN fails
    // both comparisons and stays 0.
    if (position >= 18446744073709551615.0) {
        index = std::numeric_limits<std::uint64_t>::max();
    } else if (position > 0.0) {
        index = static_cast<std::uint64_t>(position);
    }
    // The cap puts lags at or past the end into the last bin: with width 1 and 3 bins, a lag of
    // 3.0 gives floor 3, which is capped to 2. bin_count > 0 is checked by the caller.
    return static_cast<std::size_t>(std::min(index, bin_count - 1));
}

}  // namespace

std::vector<EmpiricalVariogramBin> empirical_variogram(std::span<const KrigingObservation> observations,
                                                       std::uint64_t bin_count, std::optional<double> max_distance,
                                                       double anisotropy_angle_degrees, double anisotropy_scaling,
                                                       std::string_view backend) {
    validate_kriging_observations(observations);
    if (observations.size() < 2) throw_invalid_input("empirical variogram requires at least two observations");
    if (bin_count == 0) throw_invalid_input("variogram bin_count must be positive");
    // The configuration carries the anisotropy into the pair functions; the backend name and
    // max_distance are checked before any pairs are computed.
    const OrdinaryKrigingConfig config =
        OrdinaryKrigingConfig::from_range_nugget(1.0, 0.0).with_anisotropy(anisotropy_angle_degrees, anisotropy_scaling);
    const accelerator::BackendSelection selection = select_kriging_backend(backend);
    if (max_distance.has_value() && !positive_and_finite(*max_distance)) {
        throw_invalid_input("max_distance must be positive and finite");
    }
    const std::size_t n = observations.size();
    return with_kriging_allocation_guard(n, [&] {
        const std::vector<VariogramPair> pairs = kriging_uses_accelerator(selection, n, n)
                                                     ? accelerated_pairs(observations, config, max_distance, selection)
                                                     : cpu_pairs(observations, config, max_distance);
        // All pairs can be missing only when max_distance excludes every one of them.
        if (pairs.empty()) throw_invalid_input("empirical variogram has no coordinate pairs within max_distance");
        double max_lag = 0.0;
        // With max_distance the bins span 0..max_distance even if no pair comes close to it.
        if (max_distance.has_value()) {
            max_lag = *max_distance;
        } else {
            for (const VariogramPair& pair : pairs) {
                if (pair.lag > max_lag) max_lag = pair.lag;
            }
        }
        // If every pair has lag 0 (all points coincident), max_lag stays 0 and the input is
        // refused instead of dividing by a zero width.
        if (!positive_and_finite(max_lag)) throw_invalid_input("empirical variogram max lag must be positive");
        // For example, max_lag 10 with 4 bins gives width 2.5, so a lag of 6 falls in bin 2, which
        // covers [5, 7.5).
        const double width = max_lag / static_cast<double>(bin_count);
        // Only bins that receive a pair are stored; the map keeps them in index order.
        struct Accumulator {
            std::uint64_t count = 0;
            double lag_sum = 0.0;
            double semivariance_sum = 0.0;
        };
        std::map<std::size_t, Accumulator> accumulators;
        for (const VariogramPair& pair : pairs) {
            Accumulator& accumulator = accumulators[bin_index(pair.lag, width, bin_count)];
            accumulator.count += 1;
            accumulator.lag_sum += pair.lag;
            accumulator.semivariance_sum += pair.semivariance;
        }
        std::vector<EmpiricalVariogramBin> bins;
        bins.reserve(accumulators.size());
        for (const auto& [index, accumulator] : accumulators) {
            // The bounds and centre follow from the index; mean_distance is the average of the
            // pairs' actual lags.
            const double lag_min = width * static_cast<double>(index);
            const double lag_max = width * static_cast<double>(index + 1);
            const double count = static_cast<double>(accumulator.count);
            bins.push_back(EmpiricalVariogramBin{lag_min, lag_max, (lag_min + lag_max) * 0.5, accumulator.lag_sum / count,
                                                 accumulator.semivariance_sum / count, accumulator.count});
        }
        return bins;
    });
}

VariogramFit fit_ordinary_kriging_variogram(std::span<const KrigingObservation> observations,
                                            std::span<const VariogramModel> variogram_models,
                                            std::span<const double> range_candidates,
                                            std::span<const double> nugget_candidates,
                                            std::span<const double> sill_candidates, std::uint64_t bin_count,
                                            double anisotropy_angle_degrees, double anisotropy_scaling,
                                            std::string_view backend) {
    // Fitting always bins over the full lag range, with no max_distance.
    std::vector<EmpiricalVariogramBin> bins = empirical_variogram(observations, bin_count, std::nullopt,
                                                                  anisotropy_angle_degrees, anisotropy_scaling, backend);
    std::vector<VariogramModel> models(variogram_models.begin(), variogram_models.end());
    if (models.empty()) {
        models = {VariogramModel::Exponential, VariogramModel::Gaussian, VariogramModel::Spherical, VariogramModel::Linear};
    }
    std::vector<double> ranges(range_candidates.begin(), range_candidates.end());
    for (double range : ranges) {
        if (!positive_and_finite(range)) throw_invalid_input("range_candidates must be positive and finite");
    }
    // Default ranges scale the largest bin mean distance: 8 gives 2, 4, 8, 12, 16.
    if (ranges.empty()) {
        double largest = 0.0;
        for (const EmpiricalVariogramBin& bin : bins) largest = std::max(largest, bin.mean_distance);
        const double r = std::max(largest, kMachineEpsilon);
        ranges = {0.25 * r, 0.5 * r, r, 1.5 * r, 2.0 * r};
    }
    std::vector<double> nuggets(nugget_candidates.begin(), nugget_candidates.end());
    for (double nugget : nuggets) {
        if (!std::isfinite(nugget) || nugget < 0.0) {
            throw_invalid_input("nugget_candidates must contain finite non-negative values");
        }
    }
    if (nuggets.empty()) {
        // bins is not empty, because empirical_variogram refuses an empty pair set; front() is the
        // lowest-lag non-empty bin, and its semivariance sets the nugget defaults 0, ¼ and ½ of
        // it.
        const double s0 = std::max(bins.front().semivariance, 0.0);
        nuggets = {0.0, 0.25 * s0, 0.5 * s0};
    }
    std::vector<double> sills(sill_candidates.begin(), sill_candidates.end());
    for (double sill : sills) {
        if (!positive_and_finite(sill)) throw_invalid_input("sill_candidates must be positive and finite");
    }
    if (sills.empty()) {
        double largest = 0.0;
        for (const EmpiricalVariogramBin& bin : bins) largest = std::max(largest, bin.semivariance);
        // Default sills are ½, 1, 1½ and 2 times the largest bin semivariance.
        const double s = std::max(largest, kMachineEpsilon);
        sills = {0.5 * s, s, 1.5 * s, 2.0 * s};
    }

    // Candidate index = model × per_model + range × (nuggets × sills) + nugget × sills + sill.
    // With 4 models, 5 ranges, 3 nuggets and 4 sills, per_model is 60; index 77 decodes to model 1
    // and rest 17, which is range 1, nugget 1, sill 1.
    const std::size_t per_model = ranges.size() * nuggets.size() * sills.size();
    const std::size_t candidate_count = models.size() * per_model;
    struct Scored {
        bool valid = false;
        OrdinaryKrigingConfig config;
        double score = 0.0;
    };
    const std::vector<Scored> scored = base::parallel_map<Scored>(candidate_count, kCandidateGrain, [&](std::size_t index) {
        base::check_interrupt();
        const VariogramModel model = models[index / per_model];
        const std::size_t rest = index % per_model;
        const double range = ranges[rest / (nuggets.size() * sills.size())];
        const double nugget = nuggets[(rest / sills.size()) % nuggets.size()];
        const double sill = sills[rest % sills.size()];
        Scored candidate;
        // A combination the configuration rejects with a CoreError stays invalid and is skipped,
        // instead of ending the whole fit.
        try {
            candidate.config = OrdinaryKrigingConfig::from_range_nugget(range, nugget)
                                   .with_sill(sill)
                                   .with_anisotropy(anisotropy_angle_degrees, anisotropy_scaling);
        } catch (const CoreError&) {
            return candidate;
        }
        candidate.config.variogram_model = model;
        double score = 0.0;
        for (const EmpiricalVariogramBin& bin : bins) {
            const double difference = bin.semivariance - candidate.config.semivariance(bin.mean_distance);
            // Each bin's squared error is weighted by its pair count, so well-populated bins weigh
            // more.
            score += static_cast<double>(bin.pair_count) * difference * difference;
        }
        candidate.valid = std::isfinite(score);
        candidate.score = score;
        return candidate;
    });
    const Scored* best = nullptr;
    for (const Scored& candidate : scored) {
        // Strict < keeps the earliest candidate in index order on ties; non-finite scores never
        // compete.
        if (candidate.valid && (best == nullptr || candidate.score < best->score)) best = &candidate;
    }
    if (best == nullptr) throw_invalid_input("variogram fit found no valid candidate");
    return VariogramFit{best->config, best->score, std::move(bins)};
}

}  // namespace ferrolinde::core
