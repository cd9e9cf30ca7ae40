#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "geo_st/diffusion_graph.hpp"
#include "geo_st/geo_st_error.hpp"
#include "geo_st/graph_temporal_frame.hpp"
#include "geo_st/memory_budget.hpp"
#include "geo_st/readout.hpp"

// The window forecasters (GraphWaveNet, STAEformer): the features of the last `lookback` rows of
// the standardised target, diffused over the graph, feed one ridge read-out per forecast step.
namespace ferrolinde::geo_st {

// The read-outs of every window of `z`: origin o reads rows o … o + lookback − 1, and step h
// learns row o + lookback + h. `window_features(window)` gives the N rows of `width` features of
// one window, node after node. len(z) must exceed lookback + steps − 1.
template <class WindowFeatures>
Rows fit_window_readouts(const Rows& z, std::size_t lookback, std::size_t steps, std::size_t nodes, std::size_t width,
                         double penalty, WindowFeatures&& window_features) {
    const std::size_t origins = z.size() - lookback - steps + 1;
    return fit_step_readouts(
        origins, steps, nodes, width, penalty,
        [&](std::size_t origin) {
            return Rows{window_features(std::span<const std::vector<double>>(z).subspan(origin, lookback))};
        },
        [&](std::size_t origin, std::size_t step) -> const std::vector<double>& { return z[origin + lookback + step]; });
}

// A fitted window model's forecast of `steps` rows, after the horizon, fit and state checks: each
// step scores the features of the last lookback rows of the history, earlier forecasts appended,
// with that step's read-out (the last read-out past the fitted horizon), then undoes the
// standardisation. `window_features(window, graph)` gives a window's features over the model's
// adjacency.
template <class Model, class WindowFeatures>
Rows forecast_by_windows(const Model& model, std::uint64_t steps, WindowFeatures&& window_features) {
    check_prediction_horizon(steps);
    if (!model.is_fitted()) throw GeoStError::not_fit();
    model.check_state();
    const std::size_t lookback = model.config.lookback;
    check_prediction_budget(steps, model.history.size(), model.node_ids.size());

    Rows working = model.history;
    working.reserve(model.history.size() + steps);
    Rows forecasts;
    forecasts.reserve(steps);
    const DiffusionGraph graph(*model.adjacency, model.config.backend);
    for (std::uint64_t step = 0; step < steps; ++step) {
        const auto window = std::span<const std::vector<double>>(working).last(lookback);
        const std::vector<double> features = window_features(window, graph);
        const std::size_t index = std::min<std::uint64_t>(step, model.weights.size() - 1);
        std::vector<double> scores =
            affine_readout(model.config.backend, features, model.weights[index], model.intercepts[index]);
        working.push_back(scores);
        for (double& score : scores) score = score * model.target_scale + model.target_mean;
        forecasts.push_back(std::move(scores));
    }
    return forecasts;
}

// The root mean squared error of `forecasts` against `actual`, over every value (0 for none);
// rows of different widths: InvalidFrame "prediction and actual rows must have the same width".
double forecast_rmse(const Rows& forecasts, const Rows& actual);

}  // namespace ferrolinde::geo_st
