#pragma once

#include <span>
#include <vector>

#include "geo_st/diffusion_graph.hpp"
#include "geo_st/dcrnn.hpp"

// The diffusion recurrent cell of the DCRNN forecaster. A row x holds one value per node; a hidden
// state is N × Hs values, node after node. The operations read the model's configuration and
// encoder matrices only, so the read-out tasks of a fit call them concurrently.
namespace ferrolinde::geo_st {

// The two diffusion graphs of one fit or forecast.
struct DcrnnGraphs {
    DiffusionGraph forward;
    DiffusionGraph reverse;
};

// N·P values, node after node: x, the K forward powers, the K reverse powers, then 1.0.
std::vector<double> dcrnn_diffusion_convolution(const DcrnnForecaster& model, std::span<const double> x,
                                                const DcrnnGraphs& graphs);

// tanh(encoder · diffusion features + 0.35 · recurrent · hidden), per node and unit.
std::vector<double> dcrnn_cell_step(const DcrnnForecaster& model, std::span<const double> hidden,
                                    std::span<const double> x, const DcrnnGraphs& graphs);

// N·F values, node after node: the node's P diffusion features, then its Hs hidden values.
std::vector<double> dcrnn_readout_features(const DcrnnForecaster& model, std::span<const double> x,
                                           std::span<const double> hidden, const DcrnnGraphs& graphs);

}  // namespace ferrolinde::geo_st
