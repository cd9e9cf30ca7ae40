#pragma once

// Planning a geographic experiment from the pre-intervention history: rank the units by how
// typical their pre-period level is and how little they are linked to others, propose the best as
// the test group, estimate with them as treated, and turn the spread of placebo effects among the
// remaining units into a minimum detectable lift.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "geo_causal/panel.hpp"
#include "geo_causal/synthetic_did.hpp"

namespace ferrolinde::geo_causal {

struct GeoCausalDesignSummary {
    std::vector<std::string> candidate_test_geos;  // best-ranked first
    double balance_score = 0.0;                   // |pre_treated_mean - pre_synthetic_mean|
    double estimated_detectable_lift = 0.0;
    std::vector<double> placebo_estimates;
    std::vector<std::string> assumptions;
    std::vector<std::string> warnings;
    std::map<std::string, std::string> metadata;  // accelerated_operation, backend_requested, backend_selected
};

// The treatment flags of the rows play no part. Placebo groups are drawn among the units not
// proposed, and each placebo leaves the proposed units out of the panel. An absent backend means
// "cpu".
GeoCausalDesignSummary design_summary(const SyntheticDIDConfig& config,
                                      const GeoCausalPanel& panel,
                                      std::uint64_t candidate_count,
                                      std::uint64_t placebo_n,
                                      std::optional<std::string_view> backend);

}  // namespace ferrolinde::geo_causal
