/*
 * Turns a stored flow head artifact and a block of hidden feature rows into the JSON text of a
 * prediction. The head is read first. Its two linear maps give each row a location and a raw
 * log-scale. A parallel pass over the rows then builds each row's samples, its quantiles and, when
 * actual values are given, its Gaussian log-likelihood. The samples are then transposed into
 * scenario paths, the tail-risk averages are taken, and the scores are added only when actual
 * values are present. Any non-finite figure other than the documented empty shortfall is refused
 * before the text is written.
 */
#include "prob/flow_predict.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "base/parallel.hpp"
#include "json/json.hpp"
#include "prob/flow_head.hpp"
#include "prob/lattice_noise.hpp"
#include "prob/prob_error.hpp"
#include "prob/scores.hpp"
#include "prob/validation.hpp"

namespace ferrolinde::json {

// The JSON keys of a prediction, written in this order by json::to_text at the end of
// conditional_flow_predict.
template <>
struct Codec<prob::ConditionalFlowPrediction> {
    using P = prob::ConditionalFlowPrediction;
    static constexpr auto record = json::record<P>(
        "ConditionalFlowPrediction", field("samples", &P::samples), field("log_likelihood", &P::log_likelihood),
        field("marginal_quantiles", &P::marginal_quantiles), field("joint_scenario_paths", &P::joint_scenario_paths),
        field("tail_risk_metrics", &P::tail_risk_metrics), field("metrics", &P::metrics));
};

}  // namespace ferrolinde::json

namespace ferrolinde::prob {

namespace {

// The natural log of 2π, the constant term of the Gaussian log density used for each row's
// log-likelihood.
constexpr double kLnTwoPi = 1.8378770664093453;
// Rows handled per chunk by both parallel passes, the per-row pass and the transposition into
// paths.
constexpr std::size_t kRowGrain = 256;

// Values that overflow on the way (a head with huge weights or scale, huge actual values) are
// refused rather than written as null.
constexpr std::string_view kFlowPrediction = "conditional flow prediction";

// The standard-normal-like quantile of a level: 0.5513 · logit(q), kept within [-4, 4].
double level_score(double level) {
    // For example, level 0.5 gives log(1) = 0, and level 0.95 gives 0.5513 · log(19) ≈ 1.623;
    // level 0 gives log(0) = -inf and level 1 gives log(inf) = +inf, which the clamp turns into -4
    // and 4.
    const double z = 0.5513 * std::log(level / (1.0 - level));
    // A NaN score is returned as it is rather than passed to the clamp.
    return std::isnan(z) ? z : std::clamp(z, -4.0, 4.0);
}

// Copies entry `index` of every row into one column; each row must hold more than `index` entries.
std::vector<double> column(const std::vector<std::vector<double>>& rows, std::size_t index) {
    std::vector<double> values(rows.size());
    for (std::size_t row = 0; row < rows.size(); ++row) values[row] = rows[row][index];
    return values;
}

// Adds the scores against the actual values; it runs only with actual values and after the
// empty-levels check, so at least one level and one row exist.
void fill_metrics(const ConditionalFlowDistributionHead& head, std::span<const double> actual,
                  ConditionalFlowPrediction& prediction) {
    const std::size_t n = prediction.samples.size();
    const std::size_t levels = head.quantiles.size();
    const Backend backend = head.backend.selected;
    auto& metrics = prediction.metrics;

    double likelihood = 0.0;
    for (const double value : prediction.log_likelihood) likelihood += value;
    // The mean over the n row log-likelihoods; n is at least one because hidden rows are required.
    metrics["log_likelihood_mean"] = likelihood / static_cast<double>(prediction.log_likelihood.size());

    // Each score is given the head's stored backend selection, the same one the linear maps used.
    metrics["crps"] = crps_approximation(actual, head.quantiles, prediction.marginal_quantiles, backend);

    // Uses the level equal to 0.5 within 1e-12 when one exists, otherwise the middle index; for
    // example, levels [0.1, 0.9] have none, so index 1 (level 0.9) is used.
    std::size_t median_index = levels / 2;
    for (std::size_t level = 0; level < levels; ++level) {
        if (std::fabs(head.quantiles[level] - 0.5) < 1e-12) {
            median_index = level;
            break;
        }
    }
    metrics["pinball_median"] = pinball_loss(actual, column(prediction.marginal_quantiles, median_index),
                                             head.quantiles[median_index], backend, std::nullopt);

    // The interval runs from the first level's quantiles to the last level's; with a single level
    // both bounds are the same column.
    const auto [coverage, width] = interval_metric(actual, column(prediction.marginal_quantiles, 0),
                                                   column(prediction.marginal_quantiles, levels - 1), backend,
                                                   std::nullopt);
    metrics["interval_coverage"] = coverage;
    metrics["interval_width"] = width;

    // Joint calibration is the share of paths whose total over all rows reaches the total of the
    // actual values.
    double actual_sum = 0.0;
    for (const double value : actual) actual_sum += value;
    double reaching = 0.0;
    for (const std::vector<double>& path : prediction.joint_scenario_paths) {
        double path_sum = 0.0;
        for (const double value : path) path_sum += value;
        if (path_sum >= actual_sum) reaching += 1.0;
    }
    const std::size_t paths = prediction.joint_scenario_paths.size();
    // Without samples there are no paths, and the share is 0 rather than 0 / 0.
    metrics["joint_path_calibration"] = paths == 0 ? 0.0 : reaching / static_cast<double>(paths);

    std::size_t tail_events = 0;
    // actual was checked against the n hidden rows, so this bound is n; it counts rows whose
    // actual value lies above the highest-level quantile.
    for (std::size_t row = 0; row < std::min(n, actual.size()); ++row) {
        if (actual[row] > prediction.marginal_quantiles[row][levels - 1]) ++tail_events;
    }
    metrics["tail_event_calibration"] = static_cast<double>(tail_events) / static_cast<double>(actual.size());
}

}  // namespace

std::string conditional_flow_predict(std::string_view artifact_json, std::span<const std::vector<double>> hidden,
                                     std::optional<std::span<const double>> actual) {
    // The artifact is read before the inputs are checked, so a malformed artifact is reported
    // first.
    const ConditionalFlowDistributionHead head = read_flow_head_artifact(artifact_json);
    if (hidden.empty()) throw_invalid_input("hidden must contain at least one row");
    const std::size_t n = hidden.size();
    // Pairs actual with a column of n zeros, so its pairing with the hidden rows is checked before
    // either linear map runs.
    if (actual) validate_paired_values(*actual, std::vector<double>(n, 0.0), "actual", "hidden");
    // Both maps use the same layout (intercept, then one coefficient per hidden feature) and the
    // backend chosen at fit time.
    const std::vector<double> location = linear_scores(hidden, head.location_weights, head.backend);
    const std::vector<double> raw_scale = linear_scores(hidden, head.scale_weights, head.backend);
    if (location.empty() || location.size() != raw_scale.size()) {
        throw_invalid_input("location and raw_scale must be non-empty and have equal length");
    }
    // The maps must be finite before any exponential or sample is formed from them.
    for (std::size_t row = 0; row < n; ++row) {
        if (!std::isfinite(location[row]) || !std::isfinite(raw_scale[row])) {
            throw_invalid_input("location and raw_scale must be finite");
        }
    }
    // A second pairing, now against the computed locations.
    if (actual) validate_paired_values(*actual, location, "actual", "location");

    const std::size_t sample_count = static_cast<std::size_t>(head.sample_count);
    const std::size_t levels = head.quantiles.size();
    // Samples twice (per row and per path) and the quantiles; the stored count is trusted only
    // this far, before anything is allocated.
    check_result_size(saturating_sum(saturating_product(saturating_product(2, n), sample_count),
                                     saturating_product(n, levels)),
                      "sample_count");
    // The level scores do not depend on the row, so they are computed once and shared by every
    // row.
    std::vector<double> z(levels);
    for (std::size_t level = 0; level < levels; ++level) z[level] = level_score(head.quantiles[level]);

    ConditionalFlowPrediction prediction;
    prediction.samples.resize(n);
    prediction.marginal_quantiles.resize(n);
    prediction.log_likelihood.assign(n, 0.0);
    // The per-row pass clears this flag with relaxed stores; it is read only after parallel_for
    // returns.
    std::atomic<bool> rows_finite{true};
    base::parallel_for(n, kRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            // For example, raw scale 0 gives exp(0) = 1, so the scale equals residual_scale; raw
            // scale -20 gives about 2.1e-9, which is floored to 1e-6 before the residual scale is
            // applied.
            const double scale = std::max(std::exp(raw_scale[row]), 1e-6) * head.residual_scale;
            // Every sample and quantile lies within |location| + 4 scale of zero (noise in
            // [-1, 1), quantile scores clamped to [-4, 4]); when that bound is finite so are they.
            if (!std::isfinite(std::fabs(location[row]) + 4.0 * scale)) {
                rows_finite.store(false, std::memory_order_relaxed);
                // The skipped row's vectors stay empty; the whole prediction is refused once the
                // pass ends.
                continue;
            }
            std::vector<double>& samples = prediction.samples[row];
            samples.resize(sample_count);
            for (std::size_t sample = 0; sample < sample_count; ++sample) {
                // The noise depends only on (row, sample), so the samples do not depend on how
                // rows are split among workers.
                samples[sample] = lattice_noise(row, sample) * scale + location[row];
            }
            std::vector<double>& quantiles = prediction.marginal_quantiles[row];
            quantiles.resize(levels);
            // For example, location 10, scale 2 and level 0.5 (score 0) give 10.
            for (std::size_t level = 0; level < levels; ++level) quantiles[level] = z[level] * scale + location[row];
            if (actual) {
                const double deviation = (*actual)[row] - location[row];
                const double variance = scale * scale;
                // The normal log density −½(ln σ² + d²/σ² + ln 2π); with d = 0 and σ = 1 it is
                // about −0.919.
                prediction.log_likelihood[row] =
                    ((std::log(variance) + deviation * deviation / variance) + kLnTwoPi) * -0.5;
                if (!std::isfinite(prediction.log_likelihood[row])) rows_finite.store(false, std::memory_order_relaxed);
            }
        }
    });
    // Refusing here guarantees that every row has all of its samples before they are transposed
    // into paths.
    if (!rows_finite.load()) refuse_non_finite(kFlowPrediction);
    // Path p holds sample p of each row, so there are sample_count paths of n values.
    prediction.joint_scenario_paths.resize(sample_count);
    base::parallel_for(sample_count, kRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t path = begin; path < end; ++path) {
            std::vector<double>& values = prediction.joint_scenario_paths[path];
            values.resize(n);
            for (std::size_t row = 0; row < n; ++row) values[row] = prediction.samples[row][path];
        }
    });

    // With no levels, the first-level and last-level reads below would be out of bounds, so this
    // is refused here.
    if (levels == 0) throw_invalid_input("quantile index is out of bounds");
    double lowest = 0.0;
    double highest = 0.0;
    double shortfall = 0.0;
    // Sums the first-level and last-level quantiles and each row's smallest sample; with no
    // samples, the smallest sample stays +inf.
    for (std::size_t row = 0; row < n; ++row) {
        lowest += prediction.marginal_quantiles[row][0];
        highest += prediction.marginal_quantiles[row][levels - 1];
        double smallest = std::numeric_limits<double>::infinity();
        for (const double sample : prediction.samples[row]) smallest = std::fmin(smallest, sample);
        shortfall += smallest;
    }
    const double rows = static_cast<double>(n);
    // The two means use the first and last stored levels, whatever those levels are.
    prediction.tail_risk_metrics = {
        {"expected_shortfall_low", shortfall / rows},
        {"p05_mean", lowest / rows},
        {"p95_mean", highest / rows},
    };
    // Without actual values the metrics stay empty and the log-likelihoods stay zero.
    if (actual) fill_metrics(head, *actual, prediction);
    // Sums over many rows can still overflow. Without samples the shortfall is +inf by definition
    // (the mean of empty minima), written as null; that is the one non-finite figure kept.
    for (const auto& [name, value] : prediction.tail_risk_metrics) {
        if (!std::isfinite(value) && !(sample_count == 0 && name == "expected_shortfall_low")) {
            refuse_non_finite(kFlowPrediction);
        }
    }
    // Every score must be finite; for example, a NaN from the CRPS approximation stops here.
    for (const auto& [name, value] : prediction.metrics) {
        require_finite_result(value, kFlowPrediction);
    }
    return json::to_text(prediction);
}

}  // namespace ferrolinde::prob
