/*
 * Applies one AdamW optimizer step to an LSTTN trainable state, taking one of three paths. When
 * segmented updates are on, shared and local parameters keep separate step counters, and the
 * shared ones can be frozen. Otherwise every parameter advances on a single counter, either in f64
 * on the CPU or in f32 through the accelerator for large vectors. All paths share the same
 * per-parameter rule defined in adamw_update.
 */
#include "geo_st/lsttn/adamw.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "accelerator/error.hpp"
#include "accelerator/operations.hpp"
#include "base/error.hpp"
#include "geo_st/geo_st_error.hpp"

namespace ferrolinde::geo_st::lsttn {

namespace {

void segmented_step(TrainableGraphTransformerState& state, std::span<const double> gradient, double learning_rate,
                    double weight_decay) {
    // The shared/local split comes from the parameter layout, so the mask must lie inside the
    // parameter vector.
    const LsttnParameterLayout layout = state.layout();
    FL_ENSURE(layout.parameter_count() <= state.parameters.size(),
              "the LSTTN shared segments lie within the parameter vector");
    const std::vector<std::uint8_t> shared = shared_parameter_mask(layout);
    // While frozen, the shared counter does not advance, so bias correction resumes from the same
    // t when shared parameters are unfrozen.
    const std::uint64_t shared_step = state.shared_frozen ? state.shared_steps : state.shared_steps + 1;
    const std::uint64_t local_step = state.local_steps + 1;
    for (std::size_t index = 0; index < gradient.size(); ++index) {
        const double g = gradient[index];
        // A NaN gradient is not zero and updates its parameter.
        if (g == 0.0) continue;
        // Indices past the end of the mask count as local.
        const bool is_shared = index < shared.size() && shared[index] != 0;
        if (is_shared && state.shared_frozen) continue;
        adamw_update(state.parameters[index], state.first_moment[index], state.second_moment[index], g,
                     is_shared ? shared_step : local_step, learning_rate, weight_decay);
    }
    // Both counters advance even when every gradient entry was zero and nothing was updated.
    state.shared_steps = shared_step;
    state.local_steps = local_step;
    // steps takes the maximum, so it never falls behind either segment.
    state.steps = std::max({state.steps, state.shared_steps, state.local_steps});
}

void accelerated_step(TrainableGraphTransformerState& state, std::span<const double> gradient,
                      const ComputeBackendSelection& backend, std::uint64_t step, double learning_rate,
                      double weight_decay) {
    // The accelerator updates the full vector, so a shorter gradient is refused here instead of
    // being padded.
    FL_ENSURE(gradient.size() == state.parameters.size(), "the accelerated LSTTN update covers every parameter");
    std::vector<float> parameters(state.parameters.begin(), state.parameters.end());
    std::vector<float> first(state.first_moment.begin(), state.first_moment.end());
    std::vector<float> second(state.second_moment.begin(), state.second_moment.end());
    const std::vector<float> gradients(gradient.begin(), gradient.end());
    try {
        accelerator::dispatch_adamw_step(backend.to_accelerator(), parameters, first, second, gradients, step,
                                         static_cast<float>(learning_rate), static_cast<float>(weight_decay));
    } catch (const accelerator::AcceleratorError& error) {
        throw GeoStError::invalid_backend(error.message());
    }
    std::copy(parameters.begin(), parameters.end(), state.parameters.begin());
    std::copy(first.begin(), first.end(), state.first_moment.begin());
    std::copy(second.begin(), second.end(), state.second_moment.begin());
    // The counter is written only after a successful dispatch.
    state.steps = step;
}

}  // namespace

void adamw_update(double& parameter, double& first_moment, double& second_moment, double gradient,
                  std::uint64_t step, double learning_rate, double weight_decay) {
    const double t = static_cast<double>(step);
    const double g = gradient + weight_decay * parameter;
    first_moment = 0.9 * first_moment + 0.1 * g;
    second_moment = 0.999 * second_moment + 0.001 * g * g;
    // Worked example with wd = 0, t = 1, g = 0.5: m = 0.05 gives 0.5 after correction, v = 0.00025
    // gives 0.25, so the first step moves by 0.5·lr/0.5 = lr. This relies on step being at least
    // 1, since t = 0 would divide by zero.
    const double corrected_first = first_moment / (1.0 - std::pow(0.9, t));
    const double corrected_second = second_moment / (1.0 - std::pow(0.999, t));
    parameter -= corrected_first * learning_rate / (std::sqrt(corrected_second) + 1e-8);
}

void lsttn_adamw_step(TrainableGraphTransformerState& state, std::span<const double> gradient,
                      const ComputeBackendSelection& backend, double learning_rate, double weight_decay) {
    FL_ENSURE(gradient.size() <= state.parameters.size() && state.first_moment.size() >= gradient.size() &&
                  state.second_moment.size() >= gradient.size(),
              "an LSTTN gradient matches its parameters");
    // Segmented updates always run on the CPU, whatever backend is selected.
    if (state.segmented_update) {
        segmented_step(state, gradient, learning_rate, weight_decay);
        return;
    }
    const std::uint64_t step = state.steps + 1;
    // The size threshold is measured on the parameter count, not on the gradient length.
    if (backend.selected != "cpu" && state.parameters.size() >= kAcceleratedAdamWParameters) {
        accelerated_step(state, gradient, backend, step, learning_rate, weight_decay);
        return;
    }
    state.steps = step;
    // Only the first gradient.size() parameters are updated; any beyond that keep their values and
    // moments.
    for (std::size_t index = 0; index < gradient.size(); ++index) {
        adamw_update(state.parameters[index], state.first_moment[index], state.second_moment[index],
                     gradient[index], step, learning_rate, weight_decay);
    }
}

}  // namespace ferrolinde::geo_st::lsttn
