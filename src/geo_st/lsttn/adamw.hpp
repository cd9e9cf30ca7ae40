#pragma once

#include <cstdint>
#include <span>

#include "geo_st/backend_selection.hpp"
#include "geo_st/lsttn/state.hpp"

namespace ferrolinde::geo_st::lsttn {

// Whole-vector updates of at least this many parameters go to the accelerator's AdamW when the
// selected backend is not the CPU.
inline constexpr std::uint64_t kAcceleratedAdamWParameters = 16384;

// One Adam step with the L2 decay added to the gradient before the moments (coupled, not decoupled):
// g' = g + wd·θ; m = 0.9m + 0.1g'; v = 0.999v + 0.001g'²;
// θ -= (m / (1 - 0.9^t))·lr / (sqrt(v / (1 - 0.999^t)) + 1e-8).
void adamw_update(double& parameter, double& first_moment, double& second_moment, double gradient,
                  std::uint64_t step, double learning_rate, double weight_decay);

// The optimizer step of the state from a gradient (no longer than the parameters).
// Segmented (shard phases): on the CPU, shared parameters with t = shared_steps + 1 (none while
// shared_frozen), local ones with t = local_steps + 1; a parameter whose gradient is exactly 0 is
// skipped; afterwards steps = max of the three counters.
// Whole-vector (plain fits): t = steps + 1 for every parameter; on the CPU in f64, or through the
// accelerator's AdamW in f32 when the selection is not "cpu" and there are at least 16384
// parameters. An accelerator refusal is InvalidBackend and leaves the state unchanged.
void lsttn_adamw_step(TrainableGraphTransformerState& state, std::span<const double> gradient,
                      const ComputeBackendSelection& backend, double learning_rate, double weight_decay);

}  // namespace ferrolinde::geo_st::lsttn
