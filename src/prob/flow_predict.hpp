#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolinde::prob {

// What a head predicts for n hidden rows (S samples per row, K quantile levels).
struct ConditionalFlowPrediction {
    std::vector<std::vector<double>> samples;               // n rows of S samples
    std::vector<double> log_likelihood;                     // n values; zeros without actual values
    std::vector<std::vector<double>> marginal_quantiles;    // n rows of K quantiles, in level order
    std::vector<std::vector<double>> joint_scenario_paths;  // S paths of n values
    std::map<std::string, double> tail_risk_metrics;
    std::map<std::string, double> metrics;  // empty without actual values
};

// Reads the head artifact, evaluates its maps on `hidden` with the stored backend selection and
// returns the compact JSON text of the prediction. The samples come from the deterministic lattice
// noise of (row, sample), so equal inputs always give equal samples.
std::string conditional_flow_predict(std::string_view artifact_json, std::span<const std::vector<double>> hidden,
                                     std::optional<std::span<const double>> actual);

}  // namespace ferrolinde::prob
