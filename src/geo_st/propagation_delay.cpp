/*
 * Fits and runs a graph forecaster with one linear readout: a node's next standardized value from
 * an intercept, its own current value and a delay-aware graph signal over the directed edges.
 * trained reads the edges from the CSR adjacency, resolves one delay per edge, sums ridge normal
 * equations over every step the longest delay allows and returns a new fitted model. predict rolls
 * forward from the stored standardized history, feeding each standardized step back and rescaling
 * only the output. check_state applies the same configuration and length rules to a state read
 * from JSON.
 */
#include "geo_st/propagation_delay.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "base/interrupt.hpp"
#include "geo_st/csr_rows.hpp"
#include "geo_st/forecast_checks.hpp"
#include "geo_st/geo_st_error.hpp"
#include "geo_st/memory_budget.hpp"
#include "geo_st/model_state_checks.hpp"
#include "geo_st/readout.hpp"
#include "geo_st/target_scaling.hpp"

namespace ferrolinde::geo_st {

namespace {

constexpr double kRidgeFloor = 1e-12;
// Scale factor for rounding to 12 decimal places.
constexpr double kDecimals = 1e12;
constexpr std::string_view kModel = "propagation-delay";
// Only the own-value and graph-signal coefficients are penalised; the intercept is free.
constexpr std::size_t kPenalised[] = {1, 2};

// Shared by create, trained and check_state, so a built, a retrained and a loaded configuration
// obey the same rules.
void check_config(const DelayAwareGraphConfig& config) {
    if (config.horizon == 0) throw_invalid_frame("horizon must be positive");
    // `>= 0.0` is false for NaN; negative zero passes.
    if (!(std::isfinite(config.ridge) && config.ridge >= 0.0)) throw_invalid_frame("ridge must be finite and non-negative");
    for (const std::uint64_t delay : config.edge_delay_prior) {
        if (delay == 0) throw_invalid_frame("edge_delay_prior values must be positive");
    }
}

// Rounds a finite forecast to 12 decimal places (halves away from zero). A value too large for
// the scaled product to stay finite has no digits below the 12th place to round and is returned
// as it is, where the plain formula would turn it into an infinity.
double round_forecast(double value) {
    // Example: 1.23456789012345 scales to 1234567890123.45, rounds to 1234567890123 and returns
    // 1.234567890123; 1e300 scales to infinity and is returned unchanged.
    if (!std::isfinite(value)) return value;
    const double scaled = value * kDecimals;
    if (!std::isfinite(scaled)) return value;
    return std::round(scaled) / kDecimals;
}

}  // namespace

// An empty prior gives every edge a delay of 1; otherwise the prior is taken in edge order. Zero
// delays are refused by check_config, not here.
std::vector<std::uint64_t> resolve_edge_delays(std::span<const std::uint64_t> prior, std::size_t edge_count) {
    if (prior.empty()) return std::vector<std::uint64_t>(edge_count, 1);
    if (prior.size() != edge_count) throw_invalid_frame("edge_delay_prior must match edge count");
    return std::vector<std::uint64_t>(prior.begin(), prior.end());
}

DelayAwareGraphTransformer DelayAwareGraphTransformer::create(DelayAwareGraphConfig config) {
    check_config(config);
    DelayAwareGraphTransformer model;
    model.config = std::move(config);
    return model;
}

void DelayAwareGraphTransformer::check_state() const {
    const StateCheck state(kModel);
    state.run([&] { check_config(config); });
    // An unfitted state needs only a valid configuration.
    if (!is_fitted()) return;
    const std::size_t nodes = node_ids.size();
    if (nodes == 0) state.fail("node_ids must not be empty");
    if (coefficients.size() != 3) state.fail("coefficients must hold three values");
    state.finite(coefficients, "coefficients");
    // fail never returns, so past this line edges is non-empty, and the delays resolved below hold
    // one value per edge, which makes max_element safe.
    if (edges.empty()) state.fail("a fitted state needs at least one directed edge");
    if (edge_weights.size() != edges.size()) state.fail("edge_weights must hold one weight per edge");
    state.finite(edge_weights, "edge_weights");
    for (const auto& [source, target] : edges) {
        if (source >= nodes || target >= nodes) state.fail("edge endpoint exceeds node count");
    }
    std::vector<std::uint64_t> delays;
    // A prior whose length differs from the edge count is reported as a detail of this state
    // rather than as a bare frame error.
    state.run([&] { delays = resolve_edge_delays(config.edge_delay_prior, edges.size()); });
    const std::uint64_t longest = *std::max_element(delays.begin(), delays.end());
    // Mirrors the training rule that the series must be longer than longest delay plus horizon;
    // the saturating sum keeps a huge delay from wrapping to a small bound.
    state.history(history, saturating_sum(longest, config.horizon), nodes);
    state.scaling(target_mean, target_scale);
}

DelayAwareGraphTransformer DelayAwareGraphTransformer::trained(const GraphTemporalFrame& frame) const {
    frame.validate();
    check_config(config);
    const CsrAdjacency& adjacency = frame.adjacency();
    const std::size_t nodes = frame.node_count();
    std::vector<DirectedEdge> graph_edges;
    graph_edges.reserve(adjacency.edge_count());
    const CsrRows rows(adjacency);
    for (std::size_t row = 0; row < nodes; ++row) {
        const auto [begin, end] = rows.range(row);
        // Edges run from CSR row to column index in storage order; edge_weights is later copied
        // from adjacency.data in that same order, so weight i belongs to edge i.
        for (std::size_t entry = begin; entry < end; ++entry) graph_edges.emplace_back(row, adjacency.indices[entry]);
    }
    if (graph_edges.empty()) throw_invalid_frame("delay-aware graph transformer requires at least one directed edge");
    const std::vector<std::uint64_t> delays = resolve_edge_delays(config.edge_delay_prior, graph_edges.size());
    const std::uint64_t longest = *std::max_element(delays.begin(), delays.end());
    const Rows& target = frame.target();
    const std::size_t times = target.size();
    // Example: longest delay 3 and horizon 2 need at least 6 time rows.
    if (times <= saturating_sum(longest, config.horizon)) {
        throw_invalid_frame("target length must exceed maximum edge delay plus horizon");
    }

    const TargetScaling scaling = target_scaling(target);
    const Rows z = standardized_history(target, scaling);
    NormalEquations equations(3);
    // The first feature stays 1.0 as the intercept column; the other two are overwritten per node.
    double sample[3] = {1.0, 0.0, 0.0};
    // Delays are at least 1, so longest - 1 cannot underflow; the loop ends one row short of the
    // end because each sample's target is the following row.
    for (std::size_t step = longest - 1; step + 1 < times; ++step) {
        base::check_interrupt();
        const std::vector<double> signal =
            delay_aware_graph_features(z, graph_edges, adjacency.data, delays, step, config.backend);
        for (std::size_t node = 0; node < nodes; ++node) {
            sample[1] = z[step][node];
            sample[2] = signal[node];
            equations.add(sample, z[step + 1][node]);
        }
    }
    // Only the own-value and graph-signal coefficients receive the ridge penalty; the intercept is
    // fitted unpenalised.
    std::vector<double> solved = equations.solve(ridge_penalty(config.ridge, kRidgeFloor), kPenalised);
    require_finite_coefficients(solved);
    require_finite_coefficients(std::vector<double>{scaling.mean, scaling.scale});

    DelayAwareGraphTransformer next;
    next.config = config;
    next.node_ids = frame.node_ids();
    next.frequency = frame.frequency();
    next.edges = std::move(graph_edges);
    next.edge_weights = adjacency.data;
    next.coefficients = std::move(solved);
    // The full standardized series is kept, not raw targets, so predict can compute features in
    // the same units it was fitted in.
    next.history = z;
    next.target_mean = scaling.mean;
    next.target_scale = scaling.scale;
    return next;
}

Rows DelayAwareGraphTransformer::predict(std::uint64_t steps) const {
    check_prediction_horizon(steps);
    if (!is_fitted()) throw GeoStError::not_fit();
    const std::vector<std::uint64_t> delays = resolve_edge_delays(config.edge_delay_prior, edges.size());
    check_state();
    check_prediction_budget(steps, history.size(), node_ids.size());

    Rows working = history;
    working.reserve(history.size() + steps);
    Rows forecasts;
    forecasts.reserve(steps);
    // Features are interleaved per node as [own value, graph signal], matching this weight pair;
    // the intercept is passed separately.
    const double readout[2] = {coefficients[1], coefficients[2]};
    for (std::uint64_t step = 0; step < steps; ++step) {
        base::check_interrupt();
        const std::size_t last = working.size() - 1;
        const std::vector<double> signal =
            delay_aware_graph_features(working, edges, edge_weights, delays, last, config.backend);
        const std::vector<double>& current = working[last];
        const std::size_t count = std::min(current.size(), signal.size());
        std::vector<double> features(count * 2);
        for (std::size_t node = 0; node < count; ++node) {
            features[node * 2] = current[node];
            features[node * 2 + 1] = signal[node];
        }
        std::vector<double> scores = affine_readout(config.backend, features, readout, coefficients[0]);
        // The standardized scores are appended before rescaling, so the next step's features stay
        // in fitted units; push_back of an lvalue copies, leaving scores free to be rescaled.
        working.push_back(scores);
        for (double& score : scores) score = round_forecast(score * target_scale + target_mean);
        require_finite_forecast(scores, node_ids);
        forecasts.push_back(std::move(scores));
    }
    return forecasts;
}

double DelayAwareGraphTransformer::score(const Rows& actual) const {
    if (actual.empty()) throw_invalid_frame("actual must contain at least one row");
    // The number of actual rows sets the forecast horizon.
    return forecast_rmse(predict(actual.size()), actual, "prediction and actual row widths must match");
}

// Tolerant of incomplete states: an unfitted model reports a coefficient of 0, and a prior that
// does not match the edge count yields no delay counts instead of throwing.
EdgeDelaySensitivity DelayAwareGraphTransformer::edge_delay_sensitivity() const {
    EdgeDelaySensitivity sensitivity;
    sensitivity.graph_signal_coefficient = coefficients.size() >= 3 ? coefficients[2] : 0.0;
    std::vector<std::uint64_t> delays;
    try {
        delays = resolve_edge_delays(config.edge_delay_prior, edges.size());
    } catch (const GeoStError&) {
        return sensitivity;
    }
    std::map<std::uint64_t, std::uint64_t> counts;
    // The map sorts counts by delay, e.g. delays {1, 3, 1} give (1, 2) and (3, 1).
    for (const std::uint64_t delay : delays) ++counts[delay];
    sensitivity.delay_counts.assign(counts.begin(), counts.end());
    return sensitivity;
}

}  // namespace ferrolinde::geo_st
