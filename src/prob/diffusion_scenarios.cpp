/*
 * Generates probabilistic scenarios around a point forecast by spreading random shocks across a
 * graph of weighted node edges. create resolves a backend that can run both CSR diffusion and
 * dense operations, checks the counts and the shock scale, and fixes the base metadata. generate
 * validates the forecast and edges, draws shocks, diffuses them a fixed number of times, adds the
 * forecast, then summarizes mean, variance, spatial correlation and distance from the forecast.
 * diffusion_scenario_generate runs both steps and returns the set as JSON text.
 */
#include "prob/diffusion_scenarios.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/interrupt.hpp"
#include "base/number_text.hpp"
#include "base/parallel.hpp"
#include "json/json.hpp"
#include "prob/diffusion_stages.hpp"
#include "prob/prob_error.hpp"

namespace ferrolinde::json {

template <>
struct Codec<prob::DiffusionScenarioSet> {
    using S = prob::DiffusionScenarioSet;
    static constexpr auto record = json::record<S>(
        "DiffusionScenarioSet", field("scenarios", &S::scenarios), field("scenario_mean", &S::scenario_mean),
        field("scenario_variance", &S::scenario_variance), field("spatial_correlation", &S::spatial_correlation),
        field("point_forecast_comparison", &S::point_forecast_comparison), field("metadata", &S::metadata));
};

}  // namespace ferrolinde::json

namespace ferrolinde::prob {

namespace {

using accelerator::AcceleratorOperation;

// Rows of `width` values each from a row-major block.
std::vector<std::vector<double>> as_rows(std::span<const double> values, std::size_t width) {
    // A width of 0 gives no rows, which avoids a division by zero. Values past the last whole row
    // are dropped. For example, 7 values of width 3 give 2 rows.
    std::vector<std::vector<double>> rows(width == 0 ? 0 : values.size() / width);
    for (std::size_t row = 0; row < rows.size(); ++row) {
        rows[row].assign(values.begin() + static_cast<std::ptrdiff_t>(row * width),
                         values.begin() + static_cast<std::ptrdiff_t>((row + 1) * width));
    }
    return rows;
}

}  // namespace

DiffusionScenarioGenerator DiffusionScenarioGenerator::create(std::uint64_t scenario_count,
                                                              std::uint64_t diffusion_steps,
                                                              const std::optional<std::string>& backend,
                                                              double shock_scale) {
    static constexpr AcceleratorOperation kOperations[] = {AcceleratorOperation::CsrDiffusion,
                                                           AcceleratorOperation::Dense};
    // With no backend requested, "cpu" is used.
    const std::string_view name = backend ? std::string_view(*backend) : std::string_view("cpu");
    DiffusionScenarioGenerator generator;
    // The backend is selected before the count and scale checks, so a backend failure is reported
    // first.
    generator.backend_ =
        carrying_lower_errors([&] { return accelerator::select_backend_for_operations(name, kOperations); });
    if (scenario_count == 0) throw_invalid_input("scenario_count must be positive");
    if (diffusion_steps == 0) throw_invalid_input("diffusion_steps must be positive");
    // Written as a negated conjunction so that NaN is refused along with infinite, zero and
    // negative scales.
    if (!(std::isfinite(shock_scale) && shock_scale > 0.0)) throw_invalid_input("shock_scale must be finite and positive");
    generator.scenario_count_ = static_cast<std::size_t>(scenario_count);
    generator.diffusion_steps_ = static_cast<std::size_t>(diffusion_steps);
    generator.shock_scale_ = shock_scale;
    // These entries are copied into every set this generator produces. generate adds the per-run
    // values on top.
    generator.metadata_ = {
        {"architecture", "geo_temporal_diffusion_scenario"},
        {"capability_tier", generator.capability_tier_},
        {"auto_geo_enabled", "false"},
        {"primary_benchmark_evidence", "false"},
        {"backend_requested", generator.backend_.requested},
        {"backend_selected", generator.backend_.selected},
    };
    return generator;
}

DiffusionScenarioSet DiffusionScenarioGenerator::generate(ValueRows point_forecast,
                                                          std::span<const DiffusionEdge> edges) const {
    if (point_forecast.empty()) throw_invalid_input("point_forecast must contain at least one horizon row");
    // Rows are horizons and columns are nodes. The first row fixes the width that every other row
    // must match.
    const std::size_t nodes = point_forecast[0].size();
    if (nodes == 0) throw_invalid_input("point_forecast must contain at least one node column");
    for (std::size_t step = 0; step < point_forecast.size(); ++step) {
        const std::span<const double> row = point_forecast[step];
        if (row.size() != nodes) throw_invalid_input("point_forecast must have a fixed node width");
        ensure_finite_values(row, "point_forecast");
    }
    for (const DiffusionEdge& edge : edges) {
        // Only the range of the edge indices and the finiteness of the weights are checked, so
        // weights of any sign pass.
        if (edge.source >= nodes || edge.target >= nodes) {
            throw_invalid_input("edge source and target must reference point_forecast columns");
        }
        if (!std::isfinite(edge.weight)) throw_invalid_input("edge weights must be finite");
    }
    const std::size_t steps = point_forecast.size();
    const std::size_t cells = steps * nodes;
    // The set holds scenario_count x steps x nodes values, and the working grid as many again.
    check_result_size(saturating_product(scenario_count_, cells), "scenario_count");

    // The grid holds scenario_count × steps rows of nodes values each. Row r belongs to scenario r
    // / steps at step r % steps. For example, with 3 steps, row 4 is scenario 1, step 1.
    diffusion::Grid state = diffusion::draw_shocks(scenario_count_, steps, nodes, diffusion_steps_, shock_scale_);
    for (std::size_t step = 0; step < diffusion_steps_; ++step) {
        // The interrupt is checked before each diffusion pass, so a long run can stop between
        // passes.
        base::check_interrupt();
        diffusion::diffuse_once(state, edges, backend_);
    }
    // The scenarios: the diffused shocks added to the point forecast, in place.
    base::parallel_for(state.rows(), 64, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            const std::span<const double> forecast = point_forecast[row % steps];
            double* values = state.values.data() + row * nodes;
            for (std::size_t node = 0; node < nodes; ++node) values[node] = values[node] + forecast[node];
        }
    });
    const diffusion::Summary mean = diffusion::scenario_mean(state, backend_);
    // The variance needs the mean's values, so the mean is computed first.
    const diffusion::Summary variance = diffusion::scenario_variance(state, mean.values, backend_);
    const diffusion::Correlation correlation =
        diffusion::spatial_correlation(mean.values, steps, nodes, edges, backend_);

    double absolute_delta = 0.0;
    double variance_sum = 0.0;
    for (std::size_t cell = 0; cell < cells; ++cell) {
        // Cell c maps to forecast step c / nodes and node c % nodes. There is at least one cell,
        // so the averages below never divide by zero.
        absolute_delta += std::fabs(mean.values[cell] - point_forecast[cell / nodes][cell % nodes]);
        variance_sum += variance.values[cell];
    }
    const double cell_count = static_cast<double>(cells);

    DiffusionScenarioSet set;
    set.scenarios.resize(scenario_count_);
    base::parallel_for(scenario_count_, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t scenario = begin; scenario < end; ++scenario) {
            // Each scenario's block of steps × nodes values is split into its own rows.
            set.scenarios[scenario] = as_rows(std::span<const double>(state.values).subspan(scenario * cells, cells), nodes);
        }
    });
    set.scenario_mean = as_rows(mean.values, nodes);
    set.scenario_variance = as_rows(variance.values, nodes);
    set.spatial_correlation = correlation.value;
    set.point_forecast_comparison = {
        {"mean_absolute_delta", absolute_delta / cell_count},
        {"mean_variance", variance_sum / cell_count},
    };
    set.metadata = metadata_;
    // The counts are written as decimal text, and the scale through number_text. Each summary also
    // records the backend it actually ran on.
    set.metadata["scenario_count"] = fmt::format("{}", scenario_count_);
    set.metadata["diffusion_steps"] = fmt::format("{}", diffusion_steps_);
    set.metadata["shock_scale"] = base::number_text(shock_scale_);
    set.metadata["scenario_mean_backend"] = mean.backend;
    set.metadata["scenario_variance_backend"] = variance.backend;
    set.metadata["spatial_correlation_backend"] = correlation.backend;
    return set;
}

// Builds a generator and uses it for one call, so its errors and the generate errors surface from
// this one entry point.
std::string diffusion_scenario_generate(ValueRows point_forecast, std::span<const DiffusionEdge> edges,
                                        std::uint64_t scenario_count, std::uint64_t diffusion_steps,
                                        double shock_scale, const std::optional<std::string>& backend) {
    const auto generator = DiffusionScenarioGenerator::create(scenario_count, diffusion_steps, backend, shock_scale);
    return json::to_text(generator.generate(point_forecast, edges));
}

}  // namespace ferrolinde::prob
