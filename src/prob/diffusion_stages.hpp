#pragma once

// The stages of a diffusion scenario generation. Each stage runs in its accelerated form when the
// selection is not the CPU and its workload reaches 16384, and otherwise in its CPU form; the
// accelerated forms pass their values through f32 and keep everything else in f64.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "accelerator/backend.hpp"
#include "prob/diffusion_scenarios.hpp"

namespace ferrolinde::prob::diffusion {

// The scenarios × horizon steps × nodes values of one stage, row-major.
struct Grid {
    std::size_t scenarios = 0;
    std::size_t steps = 0;
    std::size_t nodes = 0;
    std::vector<double> values;

    std::size_t rows() const noexcept { return scenarios * steps; }
};

// A summary over the scenarios (steps × nodes, row-major) and the backend that computed it.
struct Summary {
    std::vector<double> values;
    std::string backend;
};

Grid draw_shocks(std::size_t scenarios, std::size_t steps, std::size_t nodes, std::size_t diffusion_steps,
                 double shock_scale);

// One step x'[t] = x[t] + 0.5 Σ_{s→t} w x[s] / max(Σ_{→t} |w|, 1) on every row of the state.
void diffuse_once(Grid& state, std::span<const DiffusionEdge> edges, const accelerator::BackendSelection& selection);

Summary scenario_mean(const Grid& scenarios, const accelerator::BackendSelection& selection);
Summary scenario_variance(const Grid& scenarios, std::span<const double> mean,
                          const accelerator::BackendSelection& selection);

// Σ_h Σ_e w c[h][s] c[h][t] / (Σ|w| · Σ_h ss_h) over the mean rows of non-zero spread, clamped to
// [-1, 1], with c the mean rows centred across nodes; 0 when undefined.
struct Correlation {
    double value = 0.0;
    std::string backend;
};
Correlation spatial_correlation(std::span<const double> mean, std::size_t steps, std::size_t nodes,
                                std::span<const DiffusionEdge> edges, const accelerator::BackendSelection& selection);

}  // namespace ferrolinde::prob::diffusion
