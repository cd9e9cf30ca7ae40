/*
 * Validates the parts of a graph temporal frame before one is built: create runs validate on the
 * parts and only then moves them into a frame. validate checks in a fixed order (node ids, owner
 * mask, target length and horizon, masks, weights, target values, adjacency, covariates), so the
 * first failing rule decides the refusal, and every refusal here is an InvalidFrame carrying one
 * of the messages below.
 */
#include "geo_st/graph_temporal_frame.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "geo_core/text.hpp"
#include "geo_st/geo_st_error.hpp"

namespace ferrolinde::geo_st {

namespace {

constexpr std::string_view kEmptyNodes = "node ids cannot be empty";
constexpr std::string_view kOwnerMask = "owner mask must match node ids and select at least one owner";
constexpr std::string_view kTimestamps = "timestamps and target must have the same length";
constexpr std::string_view kHorizon = "target length must exceed a positive horizon";
// Filled with the mask's name at run time, giving for instance "target mask must have shape [time,
// node]".
constexpr std::string_view kMaskShape = "{} must have shape [time, node]";
constexpr std::string_view kWeights = "target weights must be finite, non-negative, and have shape [time, node]";
constexpr std::string_view kTarget = "active target values must be finite with shape [time, node]";
constexpr std::string_view kRolesWithoutCovariates = "covariate roles require covariates";
constexpr std::string_view kCovariateShape = "covariates must have shape [time, node, feature]";
constexpr std::string_view kCovariateFeatures = "covariates must have a non-empty, finite, consistent feature axis";
constexpr std::string_view kRoles = "covariate roles must name every covariate channel";

[[noreturn]] void refuse(std::string_view message) { throw_invalid_frame(std::string(message)); }

template <class Row>
bool has_shape(const std::vector<Row>& rows, std::size_t times, std::size_t nodes) {
    return rows.size() == times &&
           std::all_of(rows.begin(), rows.end(), [nodes](const Row& row) { return row.size() == nodes; });
}

void check_mask(const std::optional<BoolRows>& mask, std::size_t times, std::size_t nodes, std::string_view name) {
    // An absent mask is accepted.
    if (mask && !has_shape(*mask, times, nodes)) {
        throw_invalid_frame(fmt::format(fmt::runtime(kMaskShape), name));
    }
}

void check_weights(const std::optional<Rows>& weights, std::size_t times, std::size_t nodes) {
    if (!weights) return;
    if (!has_shape(*weights, times, nodes)) refuse(kWeights);
    for (const auto& row : *weights) {
        // `!(w >= 0)` also refuses NaN; -0.0 compares equal to zero and passes.
        for (const double weight : row) {
            // Example: weights 0 and 2.5 pass, while -1e-300 and infinity are refused.
            if (!std::isfinite(weight) || !(weight >= 0.0)) refuse(kWeights);
        }
    }
}

void check_target(const GraphTemporalFrameParts& parts, std::size_t nodes) {
    for (std::size_t time = 0; time < parts.target.size(); ++time) {
        const auto& row = parts.target[time];
        // A row of the wrong length fails whatever the mask says.
        if (row.size() != nodes) refuse(kTarget);
        // The mask's shape was checked earlier in validate, so indexing it by time and node stays
        // in range.
        const std::vector<bool>* active = parts.target_mask ? &(*parts.target_mask)[time] : nullptr;
        for (std::size_t node = 0; node < nodes; ++node) {
            // A masked-out value may be NaN or infinite; without a mask every value must be
            // finite.
            if ((active == nullptr || (*active)[node]) && !std::isfinite(row[node])) refuse(kTarget);
        }
    }
}

void check_covariates(const GraphTemporalFrameParts& parts, std::size_t times, std::size_t nodes) {
    if (!parts.covariates) {
        if (parts.covariate_roles) refuse(kRolesWithoutCovariates);
        return;
    }
    const CovariateTensor& covariates = *parts.covariates;
    if (covariates.times != times || covariates.nodes != nodes) refuse(kCovariateShape);
    const std::size_t features = covariates.features;
    // Example: 10 times, 3 nodes and 2 features need exactly 60 values; zero features is refused
    // even with no values.
    if (features == 0 || covariates.values.size() != times * nodes * features) refuse(kCovariateFeatures);
    for (const double value : covariates.values) {
        if (!std::isfinite(value)) refuse(kCovariateFeatures);
    }
    if (!parts.covariate_roles) return;
    const auto& roles = *parts.covariate_roles;
    if (roles.size() != features) refuse(kRoles);
    for (const std::string& role : roles) {
        // One role per feature, and a role that geo_core::is_blank accepts as blank is refused.
        if (geo_core::is_blank(role)) refuse(kRoles);
    }
}

}  // namespace

GraphTemporalFrame GraphTemporalFrame::create(GraphTemporalFrameParts parts) {
    validate(parts);
    return GraphTemporalFrame(std::move(parts));
}

void GraphTemporalFrame::validate(const GraphTemporalFrameParts& parts) {
    const std::size_t nodes = parts.node_ids.size();
    const std::size_t times = parts.timestamps.size();
    // Refused before anything else, so no later check sees a frame without nodes.
    if (nodes == 0) refuse(kEmptyNodes);
    if (parts.owner_mask) {
        const auto& owners = *parts.owner_mask;
        // Example: the mask {false, false} over two nodes is refused for selecting no owner, as is
        // a mask of any other length.
        if (owners.size() != nodes || std::find(owners.begin(), owners.end(), true) == owners.end()) {
            refuse(kOwnerMask);
        }
    }
    if (parts.target.size() != times) refuse(kTimestamps);
    // The horizon must lie in 1 … times−1: with 10 timestamps, 9 passes and 10 is refused.
    if (parts.horizon == 0 || parts.horizon >= times) refuse(kHorizon);
    check_mask(parts.target_mask, times, nodes, "target mask");
    check_mask(parts.imputed_mask, times, nodes, "imputed mask");
    check_weights(parts.target_weights, times, nodes);
    check_target(parts, nodes);
    // The adjacency's own checks, on its lists in place (the same result as on copies).
    parts.adjacency.check(nodes);
    check_covariates(parts, times, nodes);
}

}  // namespace ferrolinde::geo_st
