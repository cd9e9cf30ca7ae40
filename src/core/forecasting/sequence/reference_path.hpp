#pragma once

// Decoding which knot of the reference curve each row of a sequence sits at. The knots are the
// hidden states; a row's target is scored against the knot's signal with a Student-t penalty,
// moves between knots cost their squared axis distance, and an optional prior pulls the first row
// towards a start axis. Both decoders validate the series, the reference and the configuration.

#include "core/forecasting/sequence/records.hpp"

namespace ferrolinde::core {

// The minimum-cost path (a Viterbi search whose curvature penalty remembers one predecessor per
// knot); each point sits on its knot, and the score is the path's cost. Equal costs go to the
// lowest knot, so with no transition penalty the rows without a target all decode to knot 0.
ReferencePathResult reference_path_viterbi(const SequenceSeries& series, const ReferenceSignal& reference,
                                           const ReferencePathConfig& config);

// Per row, the mean axis value under the posterior over knots (forward–backward in the log
// domain, without the curvature penalty), clamped to the axis range; the score is 0.
ReferencePathResult reference_path_posterior_mean(const SequenceSeries& series, const ReferenceSignal& reference,
                                                  const ReferencePathConfig& config);

}  // namespace ferrolinde::core
