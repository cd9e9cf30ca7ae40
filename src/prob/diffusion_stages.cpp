/*
 * Runs the stages of a diffusion scenario generation: drawing shocks, one diffusion step, the
 * per-cell scenario mean and variance, and the spatial correlation of the mean. Each stage decides
 * for itself, from its own workload, whether to run its CPU loop or an accelerator kernel, so one
 * generation can mix both. The Summary and Correlation results record which backend was used. All
 * state lives in a Grid of f64 values laid out by scenario, step and node. A row is one (scenario,
 * step) pair, and a cell h·nodes + node addresses the same position in every scenario.
 */
#include "prob/diffusion_stages.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "accelerator/operations.hpp"
#include "base/parallel.hpp"
#include "prob/lattice_noise.hpp"
#include "prob/prob_error.hpp"
#include "prob/validation.hpp"

namespace ferrolinde::prob::diffusion {

namespace {

// Rows handed to each parallel task in the row-wise stages; the per-cell summaries use 1024 cells
// per task instead.
constexpr std::size_t kRowGrain = 64;
constexpr std::uint64_t kU32Limit = std::numeric_limits<std::uint32_t>::max();

// The workload measure differs per stage: edges × rows for diffusion, scenarios × cells for the
// summaries, steps × edges for the correlation.
bool stage_accelerated(const accelerator::BackendSelection& selection, std::uint64_t workload) {
    return selection.selected != "cpu" && workload >= kMinimumAcceleratedSize;
}

// Σ |w| of the edges into each node.
std::vector<double> incoming_strength(std::span<const DiffusionEdge> edges, std::size_t nodes) {
    // Edge targets index this vector directly, so every target must already be below nodes. A node
    // with no incoming edge keeps 0, and the later max(…, 1) turns that into a divisor of 1.
    std::vector<double> strength(nodes, 0.0);
    for (const DiffusionEdge& edge : edges) strength[edge.target] += std::fabs(edge.weight);
    return strength;
}

// Compressed rows keyed by target: indptr has nodes + 1 entries, and the incoming edges of node t
// occupy positions indptr[t] up to indptr[t+1] of indices and weights.
struct Csr {
    std::vector<std::uint32_t> indptr;
    std::vector<std::uint32_t> indices;
    std::vector<float> weights;
};

// The edges grouped by target in node order (the caller's order within a target), each with the
// weight `weight_of(edge)` narrowed to f32.
template <class WeightOf>
Csr grouped_by_target(std::span<const DiffusionEdge> edges, std::size_t nodes, const char* count_message,
                      WeightOf&& weight_of) {
    // Bucketing first makes each target's edges contiguous while keeping their input order within
    // the bucket.
    std::vector<std::vector<std::pair<std::uint32_t, float>>> incoming(nodes);
    for (const DiffusionEdge& edge : edges) {
        // Sources are stored as u32, so a larger index is rejected rather than truncated; targets
        // serve only as bucket positions here.
        if (edge.source > kU32Limit) throw_invalid_input("node index exceeds u32");
        incoming[edge.target].emplace_back(static_cast<std::uint32_t>(edge.source),
                                           static_cast<float>(weight_of(edge)));
    }
    Csr csr;
    csr.indptr.reserve(nodes + 1);
    csr.indptr.push_back(0);
    // The running total is kept in 64 bits so it can be checked against the u32 limit before it is
    // narrowed into indptr. For example, 3 nodes with edges into targets 2, 0 and 2 give indptr
    // [0, 1, 1, 3].
    std::uint64_t appended = 0;
    for (const auto& list : incoming) {
        appended += list.size();
        if (appended > kU32Limit) throw_invalid_input(count_message);
        for (const auto& [source, weight] : list) {
            csr.indices.push_back(source);
            csr.weights.push_back(weight);
        }
        csr.indptr.push_back(static_cast<std::uint32_t>(appended));
    }
    return csr;
}

std::vector<float> narrowed(std::span<const double> values) {
    std::vector<float> out(values.size());
    for (std::size_t index = 0; index < values.size(); ++index) out[index] = static_cast<float>(values[index]);
    return out;
}

// One dense-layer output per row of S f32 values: Σ_s row[s] / S, in f32 on the accelerator.
std::vector<double> accelerated_scenario_average(std::vector<std::vector<float>> rows, std::size_t scenarios,
                                                 const accelerator::BackendSelection& selection) {
    // Each of the S weights is 1/S, so the single dense output per row is the row's average; for S
    // = 4 every weight is 0.25. The zero bias keeps the output a plain weighted sum.
    const std::vector<float> weights(scenarios, 1.0f / static_cast<float>(scenarios));
    static constexpr float kBias[] = {0.0f};
    const auto out =
        carrying_lower_errors([&] { return accelerator::dispatch_dense_layer(selection, rows, weights, kBias); });
    std::vector<double> values(out.size());
    for (std::size_t row = 0; row < out.size(); ++row) values[row] = static_cast<double>(out[row][0]);
    return values;
}

}  // namespace

Grid draw_shocks(std::size_t scenarios, std::size_t steps, std::size_t nodes, std::size_t diffusion_steps,
                 double shock_scale) {
    Grid grid{scenarios, steps, nodes, std::vector<double>(scenarios * steps * nodes)};
    base::parallel_for(grid.rows(), kRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            double* values = grid.values.data() + row * nodes;
            // Row s·H + h; the node index is offset by the number of diffusion steps.
            for (std::size_t node = 0; node < nodes; ++node) {
                // The noise is addressed by the global row index and the offset node, not by chunk
                // position, so the values do not depend on how parallel_for splits the rows.
                values[node] = lattice_noise(row, node + diffusion_steps) * shock_scale;
            }
        }
    });
    return grid;
}

void diffuse_once(Grid& state, std::span<const DiffusionEdge> edges, const accelerator::BackendSelection& selection) {
    const std::size_t nodes = state.nodes;
    const std::vector<double> strength = incoming_strength(edges, nodes);
    if (!stage_accelerated(selection, saturating_product(edges.size(), state.rows()))) {
        // Updates go into a copy while the loop reads the untouched state, so every edge sees the
        // values from before this step. Edge order then affects only the rounding order of the
        // sums.
        std::vector<double> next = state.values;
        base::parallel_for(state.rows(), kRowGrain, [&](std::size_t begin, std::size_t end) {
            for (std::size_t row = begin; row < end; ++row) {
                const double* current = state.values.data() + row * nodes;
                double* updated = next.data() + row * nodes;
                for (const DiffusionEdge& edge : edges) {
                    // A node whose only incoming edge has weight 0.4 has strength 0.4, its divisor
                    // becomes 1, and it gains 0.2 × source. With incoming weights 2 and -1 the
                    // strength is 3, and the weight-2 edge adds 0.5 × 2 × source / 3.
                    updated[edge.target] = ((edge.weight * 0.5) * current[edge.source]) /
                                               std::max(strength[edge.target], 1.0) +
                                           updated[edge.target];
                }
            }
        });
        state.values = std::move(next);
        return;
    }
    // The per-edge factor is computed in f64 and folded into the CSR weights before narrowing, so
    // only the scaled weights and the state pass through f32.
    const Csr csr = grouped_by_target(edges, nodes, "diffusion edge count exceeds u32", [&](const DiffusionEdge& edge) {
        return (edge.weight * 0.5) / std::max(strength[edge.target], 1.0);
    });
    const std::vector<float> values = narrowed(state.values);
    const std::vector<float> out = carrying_lower_errors([&] {
        return accelerator::dispatch_csr_diffusion(selection, csr.indptr, csr.indices, csr.weights, 1, values);
    });
    for (std::size_t index = 0; index < state.values.size(); ++index) {
        // The kernel output is added onto the f64 state as an increment, so the existing state
        // keeps full precision and only the change carries f32 rounding.
        state.values[index] = state.values[index] + static_cast<double>(out[index]);
    }
}

Summary scenario_mean(const Grid& scenarios, const accelerator::BackendSelection& selection) {
    const std::size_t count = scenarios.scenarios;
    const std::size_t cells = scenarios.steps * scenarios.nodes;
    // Index scenario·cells + cell matches the Grid layout: row s·H + h at node n sits at (s·H +
    // h)·nodes + n, which is s·cells + h·nodes + n.
    const auto at = [&](std::size_t scenario, std::size_t cell) { return scenarios.values[scenario * cells + cell]; };
    if (!stage_accelerated(selection, saturating_product(count, cells))) {
        Summary summary{std::vector<double>(cells), "cpu"};
        base::parallel_for(cells, 1024, [&](std::size_t begin, std::size_t end) {
            for (std::size_t cell = begin; cell < end; ++cell) {
                // Starting from -0.0 lets a cell whose scenarios are all -0.0 keep that sign,
                // since -0.0 + -0.0 is -0.0 while 0.0 + -0.0 is +0.0.
                double sum = -0.0;
                for (std::size_t scenario = 0; scenario < count; ++scenario) sum += at(scenario, cell);
                summary.values[cell] = sum / static_cast<double>(count);
            }
        });
        return summary;
    }
    // The values are transposed so that each cell becomes one dense-layer input row of its S
    // scenario values, which the averaging weights reduce to one number.
    std::vector<std::vector<float>> rows(cells, std::vector<float>(count));
    for (std::size_t cell = 0; cell < cells; ++cell) {
        for (std::size_t scenario = 0; scenario < count; ++scenario) {
            rows[cell][scenario] = static_cast<float>(at(scenario, cell));
        }
    }
    return Summary{accelerated_scenario_average(std::move(rows), count, selection), selection.selected};
}

Summary scenario_variance(const Grid& scenarios, std::span<const double> mean,
                          const accelerator::BackendSelection& selection) {
    const std::size_t count = scenarios.scenarios;
    const std::size_t cells = scenarios.steps * scenarios.nodes;
    const auto deviation = [&](std::size_t scenario, std::size_t cell) {
        // The mean must hold one entry per cell. The squared deviations are divided by the
        // scenario count below, which gives the population variance.
        const double d = scenarios.values[scenario * cells + cell] - mean[cell];
        return d * d;
    };
    if (!stage_accelerated(selection, saturating_product(count, cells))) {
        Summary summary{std::vector<double>(cells), "cpu"};
        base::parallel_for(cells, 1024, [&](std::size_t begin, std::size_t end) {
            for (std::size_t cell = begin; cell < end; ++cell) {
                double sum = 0.0;
                for (std::size_t scenario = 0; scenario < count; ++scenario) sum += deviation(scenario, cell);
                summary.values[cell] = sum / static_cast<double>(count);
            }
        });
        return summary;
    }
    std::vector<std::vector<float>> rows(cells, std::vector<float>(count));
    for (std::size_t cell = 0; cell < cells; ++cell) {
        for (std::size_t scenario = 0; scenario < count; ++scenario) {
            // The square is formed in f64 before narrowing, so only the averaging runs in f32.
            rows[cell][scenario] = static_cast<float>(deviation(scenario, cell));
        }
    }
    return Summary{accelerated_scenario_average(std::move(rows), count, selection), selection.selected};
}

Correlation spatial_correlation(std::span<const double> mean, std::size_t steps, std::size_t nodes,
                                std::span<const DiffusionEdge> edges, const accelerator::BackendSelection& selection) {
    // Each mean row centred across its nodes, with its sum of squares.
    std::vector<double> centred(mean.size());
    std::vector<double> spread(steps);
    for (std::size_t step = 0; step < steps; ++step) {
        const double* row = mean.data() + step * nodes;
        double total = 0.0;
        for (std::size_t node = 0; node < nodes; ++node) total += row[node];
        const double average = total / static_cast<double>(nodes);
        double squares = 0.0;
        for (std::size_t node = 0; node < nodes; ++node) {
            const double c = row[node] - average;
            centred[step * nodes + node] = c;
            squares += c * c;
        }
        spread[step] = squares;
    }
    // A denominator at or below 1e-12 means no row has spread or the weights sum to about zero,
    // and the result is reported as 0; any other ratio is clamped to [-1, 1].
    const auto clamped = [](double num, double den) { return den <= 1e-12 ? 0.0 : std::clamp(num / den, -1.0, 1.0); };
    if (!stage_accelerated(selection, saturating_product(steps, edges.size()))) {
        // With no edges, 0 is returned before any loop runs.
        if (edges.empty()) return {0.0, "cpu"};
        double num = 0.0;
        double den = 0.0;
        for (std::size_t step = 0; step < steps; ++step) {
            // Rows whose nodes are all about equal add to neither sum. Continuing the example, a
            // single edge 0→1 of weight 1 gives num = 1 × (-1) × 1 = -1 and den = 1 × 2 = 2, so
            // the correlation is -0.5.
            if (spread[step] <= 1e-12) continue;
            const double* c = centred.data() + step * nodes;
            for (const DiffusionEdge& edge : edges) {
                num += c[edge.target] * (c[edge.source] * edge.weight);
                den += std::fabs(edge.weight) * spread[step];
            }
        }
        return {clamped(num, den), "cpu"};
    }
    // The raw edge weights are grouped here, not the halved and normalised factors of
    // diffuse_once.
    const Csr csr = grouped_by_target(edges, nodes, "spatial correlation edge count exceeds u32",
                                      [](const DiffusionEdge& edge) { return edge.weight; });
    double total_weight = 0.0;
    for (const DiffusionEdge& edge : edges) total_weight += std::fabs(edge.weight);
    const std::vector<float> values = narrowed(centred);
    double den = 0.0;
    // This denominator equals the CPU one: Σ|w| times the summed spread of the rows above 1e-12.
    for (std::size_t step = 0; step < steps; ++step) {
        if (spread[step] > 1e-12) den += spread[step] * total_weight;
    }
    // The centred values of every row go to the kernel, including near-flat rows that the CPU form
    // skips, so such rows can add a tiny amount to the numerator.
    const std::vector<float> out = carrying_lower_errors([&] {
        return accelerator::dispatch_csr_diffusion(selection, csr.indptr, csr.indices, csr.weights, 1, values);
    });
    double num = 0.0;
    // The numerator is the dot product of the kernel output with the same f32 centred values,
    // taken up to the shorter of the two lengths.
    for (std::size_t index = 0; index < std::min(out.size(), values.size()); ++index) {
        num += static_cast<double>(out[index]) * static_cast<double>(values[index]);
    }
    return {clamped(num, den), selection.selected};
}

}  // namespace ferrolinde::prob::diffusion
