#pragma once

// Does removing region-specific feature levels make an outcome model travel better to an unseen
// region? Every row's features are centred on its region's mean and the overall mean is added back
// (a region-invariant representation); the same ridge readout is fitted on the raw and on the
// invariant features over every region but the held-out one, and both are scored on it.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "geo_causal/ridge_readout.hpp"

namespace ferrolinde::geo_causal {

struct RepresentationReport {
    FeatureRows transformed_features;  // the invariant features, in input row order
    std::string heldout_region;
    double raw_rmse = 0.0;
    double invariant_rmse = 0.0;
    double improvement = 0.0;  // raw_rmse - invariant_rmse
    // domain_adversarial_loss, invariant_risk_penalty, representation_smoothness_penalty,
    // supervised_outcome_loss, treatment_balance_penalty. The domain distance of the invariant
    // features is 0 up to rounding by construction (every region's mean is the overall mean), so
    // domain_adversarial_loss and treatment_balance_penalty report about 0 whatever the data.
    std::map<std::string, double> losses;
    std::vector<std::string> warnings;
    std::map<std::string, std::string> metadata;
};

// An absent backend means "cpu"; it must implement affine, dense and pairwise_distance.
RepresentationReport build_representation_report(const FeatureRows& features,
                                                 const std::vector<double>& outcomes,
                                                 const std::vector<std::string>& regions,
                                                 const std::string& heldout_region,
                                                 std::optional<std::string_view> backend);

// The report as compact JSON (keys in field order, map keys ascending, non-finite numbers null).
std::string representation_report(const FeatureRows& features,
                                  const std::vector<double>& outcomes,
                                  const std::vector<std::string>& regions,
                                  const std::string& heldout_region,
                                  std::optional<std::string_view> backend);

std::string representation_report_json(const RepresentationReport& report);

// Mean Euclidean distance between each region's mean vector (regions ascending) and the overall
// mean vector of `features`.
double domain_distance(const FeatureRows& features,
                       const std::vector<std::string>& regions,
                       const accelerator::BackendSelection& selection);

}  // namespace ferrolinde::geo_causal
