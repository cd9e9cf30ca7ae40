#pragma once

// Graph diffusion scenarios: pseudo-random shocks per scenario, horizon step and node, spread
// along directed weighted edges for a fixed number of steps and added to a point forecast
// (rows = horizon steps, columns = nodes), with their mean, variance, a spatial correlation of the
// mean against the graph and a comparison with the point forecast.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "accelerator/backend.hpp"
#include "prob/validation.hpp"

namespace ferrolinde::prob {

// One directed edge between node columns; repeated edges and self loops each count.
struct DiffusionEdge {
    std::size_t source = 0;
    std::size_t target = 0;
    double weight = 0.0;
};

struct DiffusionScenarioSet {
    std::vector<std::vector<std::vector<double>>> scenarios;  // scenario, horizon step, node
    std::vector<std::vector<double>> scenario_mean;           // horizon step, node
    std::vector<std::vector<double>> scenario_variance;       // divisor: the scenario count
    double spatial_correlation = 0.0;                         // in [-1, 1]; 0 when undefined
    std::map<std::string, double> point_forecast_comparison;  // mean_absolute_delta, mean_variance
    std::map<std::string, std::string> metadata;
};

// The validated options of a generation.
class DiffusionScenarioGenerator {
public:
    // Selects the backend for csr_diffusion and dense ("cpu" when no name is given), then checks
    // the counts and the shock scale.
    static DiffusionScenarioGenerator create(std::uint64_t scenario_count, std::uint64_t diffusion_steps,
                                             const std::optional<std::string>& backend, double shock_scale);

    // Checks the point forecast and the edges, then draws, diffuses and summarises the scenarios.
    DiffusionScenarioSet generate(ValueRows point_forecast, std::span<const DiffusionEdge> edges) const;

    const std::string& capability_tier() const noexcept { return capability_tier_; }
    const accelerator::BackendSelection& backend() const noexcept { return backend_; }
    std::size_t scenario_count() const noexcept { return scenario_count_; }
    std::size_t diffusion_steps() const noexcept { return diffusion_steps_; }
    double shock_scale() const noexcept { return shock_scale_; }
    const std::map<std::string, std::string>& metadata() const noexcept { return metadata_; }

private:
    DiffusionScenarioGenerator() = default;

    std::string capability_tier_ = "experimental";
    accelerator::BackendSelection backend_;
    std::size_t scenario_count_ = 0;
    std::size_t diffusion_steps_ = 0;
    double shock_scale_ = 0.0;
    std::map<std::string, std::string> metadata_;
};

// Creates the generator, generates, and returns the set as compact JSON text.
std::string diffusion_scenario_generate(ValueRows point_forecast, std::span<const DiffusionEdge> edges,
                                        std::uint64_t scenario_count, std::uint64_t diffusion_steps,
                                        double shock_scale, const std::optional<std::string>& backend);

}  // namespace ferrolinde::prob
