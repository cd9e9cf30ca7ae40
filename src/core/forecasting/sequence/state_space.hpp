#pragma once

// A two-state (axis value, rate per unit of position) Kalman-type filter that explains each row
// of a sequence by a point on the reference curve: the expected target of a row is the reference
// signal at the latent axis value. The filter predicts the state from row to row, corrects it with
// the row's target (and, when configured, its observed rate), keeps the axis value inside the
// reference range, and reports the state, expected signal, covariance and innovation per row with
// the Gaussian log-likelihood of the targets. Every operation validates the series, the reference
// and the configuration first.

#include <vector>

#include "core/forecasting/sequence/records.hpp"

namespace ferrolinde::core {

// The forward extended Kalman filter (the signal linearised by the reference curve's slope).
StateSpacePathResult state_space_forward_ekf(const SequenceSeries& series, const ReferenceSignal& reference,
                                             const SequenceStateSpaceConfig& config);

// The forward filter followed by a Rauch–Tung–Striebel backward pass; innovations and the
// log-likelihood are the forward pass's.
StateSpacePathResult state_space_rts_smoother(const SequenceSeries& series, const ReferenceSignal& reference,
                                              const SequenceStateSpaceConfig& config);

// The forward filter with an unscented (five sigma point) signal update.
StateSpacePathResult state_space_ukf_reference(const SequenceSeries& series, const ReferenceSignal& reference,
                                               const SequenceStateSpaceConfig& config);

// The forward filter's points of the prediction suffix only.
std::vector<StateSpacePoint> state_space_continuation(const SequenceSeries& series, const ReferenceSignal& reference,
                                                      const SequenceStateSpaceConfig& config);

}  // namespace ferrolinde::core
