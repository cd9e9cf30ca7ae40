#pragma once

// The conditional flow distribution head: a location-scale model of an upstream model's residual
// over its hidden features. Two linear maps (intercept first) give the location and a log-scale
// whose exponential, floored at 1e-6, multiplies the overall residual scale. The head lives only
// as its JSON artifact text between a fit and a prediction.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"

namespace ferrolinde::prob {

struct ConditionalFlowDistributionHead {
    std::vector<double> quantiles;         // levels reported by prediction
    std::uint64_t sample_count = 0;        // scenario samples per row
    std::vector<double> location_weights;  // intercept, then one coefficient per hidden feature
    std::vector<double> scale_weights;     // the log-scale map, same layout
    double residual_scale = 0.0;           // root mean square of the fitting residuals, at least 1e-9
    std::map<std::string, std::string> metadata;
    accelerator::BackendSelection backend;  // made when fitting, reused unchanged by prediction

    bool operator==(const ConditionalFlowDistributionHead&) const = default;
};

// The compact artifact text: one object with the seven fields as keys in declaration order.
std::string write_flow_head_artifact(const ConditionalFlowDistributionHead& head);

// The floor of the residual scale a fit stores.
inline constexpr double kMinResidualScale = 1e-9;

inline constexpr std::string_view kFlowLevelsOutOfRange = "flow artifact quantiles must be within [0, 1]";
inline constexpr std::string_view kFlowResidualScaleOutOfRange =
    "flow artifact residual_scale must be finite and at least 1e-9";

// Reads an artifact (object or array form; a missing backend is the CPU selection). A text the
// reader refuses is a ProbError carrying the reader's message and position; a head whose levels
// lie outside [0, 1] or whose residual scale is below the fit's floor is refused too.
ConditionalFlowDistributionHead read_flow_head_artifact(std::string_view text);

// The selection for the name "cpu", which always exists.
accelerator::BackendSelection cpu_backend_selection();

// weights[0] + Σ_j weights[j + 1] · row[j] for every row, by the affine kernel: on the given
// selection when it is not the CPU and rows × width reaches 16384, otherwise on the CPU.
std::vector<double> linear_scores(std::span<const std::vector<double>> rows, std::span<const double> weights,
                                  const accelerator::BackendSelection& selection);

}  // namespace ferrolinde::prob
