#pragma once

// Synthetic difference-in-differences: control units weighted by how closely their pre-period
// level matches the treated units form a synthetic control, and the effect is the
// difference-in-differences of the treated units against it. Placebos pretend that seeded draws
// of control units were treated.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "geo_causal/panel.hpp"

namespace ferrolinde::geo_causal {

struct PanelLayout;

struct SyntheticDIDConfig {
    std::string intervention_time;  // the first post-period label; labels sorting before it are pre-period
    std::uint64_t seed = 0;         // base seed of the placebo draws
};

struct SyntheticDIDSummary {
    std::vector<double> placebo_estimates;
    std::vector<std::string> assumptions;
    std::vector<std::string> warnings;  // ascending, without repeats
    double effect = 0.0;
    double treated_post_mean = 0.0;
    double synthetic_post_mean = 0.0;
    double pre_treated_mean = 0.0;
    double pre_synthetic_mean = 0.0;
    std::map<std::string, double> unit_weights;  // one per control unit
    std::map<std::string, double> time_weights;  // one per pre-period label
};

// The identifying assumptions every estimate states, in this order.
extern const std::array<std::string_view, 4> kSyntheticDidAssumptions;

// The estimation core. Without a treated list the panel's treated units are used; a given list is
// taken as it is (order and repeats kept). `extra_warnings` join the spillover warning.
SyntheticDIDSummary estimate_synthetic_did(const GeoCausalPanel& panel,
                                           const SyntheticDIDConfig& config,
                                           const std::optional<std::vector<std::string>>& treated,
                                           std::vector<std::string> extra_warnings,
                                           const accelerator::BackendSelection& backend);

// Σ values[i]·weights[i] / total through the affine scoring operation; fewer than 16384 values
// run on the CPU whatever the selection.
double weighted_outcome_mean(std::span<const double> values,
                             std::span<const double> weights,
                             double total,
                             const accelerator::BackendSelection& backend);

class SyntheticDIDEstimator {
public:
    // Selects the backend for the affine operation ("cpu" when none is given).
    SyntheticDIDEstimator(SyntheticDIDConfig config, std::optional<std::string_view> backend);
    ~SyntheticDIDEstimator();
    SyntheticDIDEstimator(SyntheticDIDEstimator&&) noexcept;
    SyntheticDIDEstimator& operator=(SyntheticDIDEstimator&&) noexcept;

    const SyntheticDIDConfig& config() const noexcept { return config_; }
    const accelerator::BackendSelection& backend() const noexcept { return backend_; }

    // Estimates on the panel's treated units; on success the panel and summary replace the earlier
    // ones, on failure the estimator keeps its state.
    void fit(GeoCausalPanel panel);

    // n placebo effects (seed + i for placebo i), stored in the summary. Each placebo leaves the
    // really treated units out of the panel, so that their effect does not leak into it.
    std::vector<double> placebo_estimates(std::uint64_t n);

    SyntheticDIDSummary summary() const;
    // The summary as indented JSON.
    std::string summary_json() const;

private:
    struct Fitted;

    SyntheticDIDConfig config_;
    accelerator::BackendSelection backend_;
    std::unique_ptr<Fitted> fitted_;
};

// A new estimator on `backend`, fitted on the panel, then n placebos.
std::vector<double> spatial_placebos(const SyntheticDIDConfig& config,
                                     GeoCausalPanel panel,
                                     std::uint64_t n,
                                     std::optional<std::string_view> backend);

// The summary as JSON: keys "effect", "treated_post_mean", "synthetic_post_mean",
// "pre_treated_mean", "pre_synthetic_mean", "unit_weights", "time_weights", "placebo_estimates",
// "assumptions", "warnings"; indented by two spaces per level.
std::string synthetic_did_summary_json(const SyntheticDIDSummary& summary);

}  // namespace ferrolinde::geo_causal
