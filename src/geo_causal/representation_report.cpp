/*
 * Builds the representation report and its JSON. Inputs are validated, and each row becomes its
 * features minus its region's mean plus the overall mean. One ridge readout is fitted on the raw
 * features and one on the invariant features over the training rows, and both are scored on the
 * held-out region. A single backend selection covering the affine, dense and pairwise-distance
 * operations is passed to every fit, score and distance call, and each accelerator call is wrapped
 * in carrying_accelerator_errors.
 */
#include "geo_causal/representation_report.hpp"

#include <array>
#include <cmath>
#include <cstdint>

#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "geo_causal/geo_causal_error.hpp"
#include "json/json.hpp"

namespace ferrolinde::json {

// The fields listed here give each member its JSON key, and their order is the order the keys are
// written in.
template <>
struct Codec<geo_causal::RepresentationReport> {
    using R = geo_causal::RepresentationReport;
    static constexpr auto record = json::record<R>("RepresentationReport",
        json::field("transformed_features", &R::transformed_features),
        json::field("heldout_region", &R::heldout_region),
        json::field("raw_rmse", &R::raw_rmse),
        json::field("invariant_rmse", &R::invariant_rmse),
        json::field("improvement", &R::improvement),
        json::field("losses", &R::losses),
        json::field("warnings", &R::warnings),
        json::field("metadata", &R::metadata));
};

}  // namespace ferrolinde::json

namespace ferrolinde::geo_causal {

namespace {

using accelerator::AcceleratorOperation;
using accelerator::BackendSelection;

// Added as the only warning of every report, whatever the data.
constexpr std::string_view kCausalWarning =
    "Representation learning does not prove causal identification; use it only as a supplement to an identified "
    "design.";

// Checks what later code relies on. global_means and region_means read front() and index every row
// by the first row's width, and readout_mse needs at least one training row and one held-out row
// to divide by. Any failure throws through throw_invalid_input before a backend is selected.
void validate(const FeatureRows& features,
              const std::vector<double>& outcomes,
              const std::vector<std::string>& regions,
              const std::string& heldout_region) {
    if (features.empty() || features.front().empty()) throw_invalid_input("features must be a non-empty matrix");
    if (outcomes.size() != features.size() || regions.size() != features.size()) {
        throw_invalid_input("features, outcomes, and regions must have matching row counts");
    }
    const std::size_t width = features.front().size();
    for (const std::vector<double>& row : features) {
        bool finite = row.size() == width;
        for (std::size_t column = 0; finite && column < width; ++column) finite = std::isfinite(row[column]);
        if (!finite) throw_invalid_input("feature rows must be finite with fixed width");
    }
    for (const double outcome : outcomes) {
        if (!std::isfinite(outcome)) throw_invalid_input("outcomes must be finite");
    }
    bool heldout = false;
    bool training = false;
    // The ternary picks which flag a row sets. Regions {a, b, a} with held-out b set both flags,
    // while {b, b} sets only heldout and fails below.
    for (const std::string& region : regions) (region == heldout_region ? heldout : training) = true;
    if (!heldout || !training) throw_invalid_input("heldout_region must have both held-out and training rows");
}

// Each column's Σ value / n over the rows in order.
std::vector<double> global_means(const FeatureRows& features) {
    // Each value is divided by n before it is added, so a column 1, 2, 3 gives 1/3 + 2/3 + 3/3 =
    // 2. This can round differently from region_means, which sums first and divides once.
    const double n = static_cast<double>(features.size());
    std::vector<double> means(features.front().size(), 0.0);
    for (const std::vector<double>& row : features) {
        for (std::size_t column = 0; column < means.size(); ++column) means[column] += row[column] / n;
    }
    return means;
}

// Per region (ascending) the component sums of its rows in row order, divided by its row count.
std::map<std::string, std::vector<double>> region_means(const FeatureRows& features,
                                                        const std::vector<std::string>& regions) {
    const std::size_t width = features.front().size();
    // Keyed by region name, so the returned map and every loop over it run in ascending region
    // order. try_emplace creates a zeroed sum on a region's first row and reuses it for later
    // rows.
    std::map<std::string, std::pair<std::vector<double>, std::size_t>> sums;
    for (std::size_t row = 0; row < features.size(); ++row) {
        auto& [sum, count] = sums.try_emplace(regions[row], std::vector<double>(width, 0.0), 0).first->second;
        for (std::size_t column = 0; column < width; ++column) sum[column] += features[row][column];
        ++count;
    }
    std::map<std::string, std::vector<double>> means;
    for (auto& [region, entry] : sums) {
        auto& [sum, count] = entry;
        for (double& value : sum) value /= static_cast<double>(count);
        means.emplace(region, std::move(sum));
    }
    return means;
}

// Mean L1 distance between consecutive rows in input order, over the shorter width of each pair:
// rows (0,0), (1,2), (1,0) give (3 + 2) / 2 = 2.5. Fewer than two rows give 0 instead of a
// division by zero.
double smoothness_penalty(const FeatureRows& rows) {
    if (rows.size() < 2) return 0.0;
    double total = 0.0;
    for (std::size_t row = 1; row < rows.size(); ++row) {
        const std::vector<double>& a = rows[row - 1];
        const std::vector<double>& b = rows[row];
        const std::size_t width = std::min(a.size(), b.size());
        double sum = 0.0;
        for (std::size_t column = 0; column < width; ++column) sum += std::fabs(a[column] - b[column]);
        total += sum;
    }
    return total / static_cast<double>(rows.size() - 1);
}

}  // namespace

double domain_distance(const FeatureRows& features,
                       const std::vector<std::string>& regions,
                       const BackendSelection& selection) {
    // Both helpers read features.front(), so features must be non-empty.
    const auto by_region = region_means(features, regions);
    const std::vector<double> overall = global_means(features);
    std::uint64_t work = 0;
    // The work measure is regions × width; an overflow saturates so that it still counts as large.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(by_region.size()),
                               static_cast<std::uint64_t>(overall.size()), &work)) {
        work = std::numeric_limits<std::uint64_t>::max();
    }
    double total = 0.0;
    // Only a non-CPU backend with enough work takes the accelerator path, which compares the
    // region means with the overall mean in single precision.
    if (selection.selected != "cpu" && work >= accelerator::default_minimum_accelerated_size) {
        std::vector<std::vector<float>> left;
        left.reserve(by_region.size());
        for (const auto& [region, mean] : by_region) left.emplace_back(mean.begin(), mean.end());
        const std::vector<std::vector<float>> right{std::vector<float>(overall.begin(), overall.end())};
        const auto squared = carrying_accelerator_errors(
            [&] { return accelerator::dispatch_pairwise_squared_distances(selection, left, right); });
        // Single-precision rounding can make a squared distance slightly negative, so it is
        // clamped at zero before the square root.
        for (const auto& row : squared) total += std::sqrt(std::max(static_cast<double>(row[0]), 0.0));
    } else {
        for (const auto& [region, mean] : by_region) {
            double squared = 0.0;
            for (std::size_t column = 0; column < mean.size(); ++column) {
                const double difference = mean[column] - overall[column];
                squared += difference * difference;
            }
            total += std::sqrt(squared);
        }
    }
    // Non-empty features give at least one region, so this never divides by zero.
    return total / static_cast<double>(by_region.size());
}

RepresentationReport build_representation_report(const FeatureRows& features,
                                                 const std::vector<double>& outcomes,
                                                 const std::vector<std::string>& regions,
                                                 const std::string& heldout_region,
                                                 std::optional<std::string_view> backend) {
    // Must come first, because the loops below call front(), index by width and look up every
    // row's region without checks.
    validate(features, outcomes, regions, heldout_region);
    constexpr std::array<AcceleratorOperation, 3> kOperations = {
        AcceleratorOperation::Affine, AcceleratorOperation::Dense, AcceleratorOperation::PairwiseDistance};
    const BackendSelection selection = carrying_accelerator_errors(
        [&] { return accelerator::select_backend_for_operations(backend.value_or("cpu"), kOperations); });

    const std::vector<double> overall = global_means(features);
    const auto by_region = region_means(features, regions);
    RepresentationReport report;
    report.transformed_features.reserve(features.size());
    for (std::size_t row = 0; row < features.size(); ++row) {
        // find always succeeds, because by_region was built from these same region labels.
        const std::vector<double>& region_mean = by_region.find(regions[row])->second;
        std::vector<double> invariant(overall.size());
        for (std::size_t column = 0; column < overall.size(); ++column) {
            // Centres the row on its region, then shifts it to the overall level: a value 5 in a
            // region with mean 3 and overall mean 4 becomes 5 − 3 + 4 = 6.
            invariant[column] = features[row][column] - region_mean[column] + overall[column];
        }
        report.transformed_features.push_back(std::move(invariant));
    }

    std::vector<std::size_t> training;
    std::vector<std::size_t> heldout;
    // Splits rows by region label in row order; validate guarantees that both lists are non-empty.
    for (std::size_t row = 0; row < regions.size(); ++row) {
        (regions[row] == heldout_region ? heldout : training).push_back(row);
    }
    const FeatureRows& invariant = report.transformed_features;
    // Both readouts use the same training rows and backend, so the two held-out errors differ only
    // through the features.
    const std::vector<double> raw_beta = fit_ridge_readout(features, outcomes, training, selection);
    const std::vector<double> invariant_beta = fit_ridge_readout(invariant, outcomes, training, selection);
    report.heldout_region = heldout_region;
    report.raw_rmse = std::sqrt(readout_mse(features, outcomes, heldout, raw_beta, selection));
    report.invariant_rmse = std::sqrt(readout_mse(invariant, outcomes, heldout, invariant_beta, selection));
    // Positive when the invariant features predict the held-out region better.
    report.improvement = report.raw_rmse - report.invariant_rmse;

    // Computed in this order, which decides the accelerator error reported first.
    const double supervised = readout_mse(invariant, outcomes, training, invariant_beta, selection);
    const double domain = domain_distance(invariant, regions, selection);
    // invariant_risk_penalty is the size of the held-out gap whichever readout wins. The
    // smoothness penalty compares invariant rows in input order, so reordering the input rows
    // changes it.
    report.losses = {
        {"supervised_outcome_loss", supervised},
        {"domain_adversarial_loss", domain},
        {"invariant_risk_penalty", std::fabs(report.improvement)},
        {"treatment_balance_penalty", domain},
        {"representation_smoothness_penalty", smoothness_penalty(invariant)},
    };
    report.warnings = {std::string(kCausalWarning)};
    // Fixed labels, apart from the two backend entries, which record what was requested and what
    // was chosen.
    report.metadata = {
        {"model_class", "InvariantRiskEncoder"},
        {"domain_encoder", "DomainAdversarialGeoEncoder"},
        {"counterfactual_net", "CounterfactualRepresentationNet"},
        {"treatment_head", "TreatmentEffectRepresentationHead"},
        {"supplements", "SyntheticDIDEstimator,GeoExperimentDesigner"},
        {"backend_requested", selection.requested},
        {"backend_selected", selection.selected},
        {"accelerated_operations", "dense_ridge_products,affine_scoring,pairwise_domain_distance"},
    };
    return report;
}

// JSON errors are rethrown as GeoCausalError with the same message, so callers of this module see
// one exception type.
std::string representation_report_json(const RepresentationReport& report) {
    try {
        return json::to_text(report, json::Style::Compact);
    } catch (const json::JsonError& error) {
        throw GeoCausalError(error.message());
    }
}

std::string representation_report(const FeatureRows& features,
                                  const std::vector<double>& outcomes,
                                  const std::vector<std::string>& regions,
                                  const std::string& heldout_region,
                                  std::optional<std::string_view> backend) {
    return representation_report_json(build_representation_report(features, outcomes, regions, heldout_region, backend));
}

}  // namespace ferrolinde::geo_causal
