#pragma once

// The small fully connected networks of the neural panel forecaster: ReLU hidden layers and a
// linear output. A layer keeps one weight row per output unit; the layer sizes are
// [input_width, hidden_layers..., output_width].

#include <cstdint>
#include <vector>

#include "json/record.hpp"

namespace ferrolinde::neural {

struct DenseLayer {
    std::vector<std::vector<double>> weights;  // one row per output unit, one weight per input
    std::vector<double> biases;                // one per output unit

    bool operator==(const DenseLayer&) const = default;
};

struct MlpState {
    std::uint64_t input_width = 0;
    std::uint64_t output_width = 0;
    std::vector<std::uint64_t> hidden_layers;  // the requested hidden sizes
    std::vector<DenseLayer> layers;            // input side first

    bool operator==(const MlpState&) const = default;
};

}  // namespace ferrolinde::neural

namespace ferrolinde::json {

template <>
struct Codec<neural::DenseLayer> {
    using L = neural::DenseLayer;
    static constexpr auto record =
        json::record<L>("DenseLayer", field("weights", &L::weights), field("biases", &L::biases));
};

template <>
struct Codec<neural::MlpState> {
    using M = neural::MlpState;
    static constexpr auto record = json::record<M>(
        "MlpState", field("input_width", &M::input_width), field("output_width", &M::output_width),
        field("hidden_layers", &M::hidden_layers), field("layers", &M::layers));
};

}  // namespace ferrolinde::json
