#pragma once

// The block stack of the N-BEATS and N-HiTS forecasters: one hidden layer of tanh units over a
// window of standardised values and one linear output unit, predicting the next standardised
// value. Initial weights are closed-form sines and cosines of a frequency constant, so equal
// settings give equal networks. On the CPU everything runs in double precision with sums taken
// strictly left to right from -0.0 (training is per-sample SGD, samples in order), which a
// reference written in any language can reproduce bit for bit; an accelerated backend trains and
// forecasts in single precision.

#include <cstdint>
#include <span>
#include <vector>

#include "accelerator/backend.hpp"

namespace ferrolinde::neural {

struct BlockStackParameters {
    std::vector<double> input_weights;   // hidden_size rows of input_size: [unit * input_size + input]
    std::vector<double> hidden_bias;     // hidden_size
    std::vector<double> output_weights;  // hidden_size
    accelerator::BackendSelection backend;
    std::uint64_t input_size = 0;
    std::uint64_t hidden_size = 0;
    double output_bias = 0.0;

    bool operator==(const BlockStackParameters&) const = default;
};

struct BlockTrainingSample {
    std::vector<double> inputs;  // standardised window
    double target = 0.0;         // standardised next value
};

// input_weights[f] = sin((f + 1) x) / input_size, output_weights[j] = cos((j + 3) x) / hidden_size,
// zero biases. Refuses a network whose weights would not fit in memory.
BlockStackParameters init_block_parameters(std::uint64_t input_size, std::uint64_t hidden_size,
                                           accelerator::BackendSelection backend, double frequency_constant);

// Trains in place: on "cpu" exact per-sample SGD in f64 (nothing to do for zero epochs or no
// samples); on any other backend the accelerator's tanh-MLP training in f32, whose refusal is
// thrown as NeuralError::InvalidArgument with its text and leaves the parameters unchanged.
void train_block_stack(BlockStackParameters& parameters, std::span<const BlockTrainingSample> samples,
                       std::uint64_t epochs, double learning_rate);

// One forecast per window, in order: on the CPU unless the backend is not "cpu" and windows x
// input_size x hidden_size reaches 16384, then through two accelerator dense layers in f32.
// A window shorter than input_size fails ("NBEATS input is shorter than input_size").
std::vector<double> block_stack_forecast(const BlockStackParameters& parameters,
                                         std::span<const std::vector<double>> windows);

// The CPU forecast of one window; values beyond input_size are ignored.
double forecast_block_window(const BlockStackParameters& parameters, std::span<const double> window);

// The hidden_size tanh activations of one window.
std::vector<double> block_hidden_activations(const BlockStackParameters& parameters, std::span<const double> window);

// The first value of every (one-value) output row of the accelerator, widened.
std::vector<double> first_values_as_f64(const std::vector<std::vector<float>>& rows);

}  // namespace ferrolinde::neural
