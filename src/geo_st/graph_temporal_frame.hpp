#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "geo_st/csr_adjacency.hpp"

namespace ferrolinde::geo_st {

using Rows = std::vector<std::vector<double>>;
using BoolRows = std::vector<std::vector<bool>>;

// Covariate channels [time][node][feature] held in one row-major block: cell (t, n) is the F
// values starting at (t * nodes + n) * features. One block instead of a list per cell keeps a
// long panel to one allocation.
struct CovariateTensor {
    std::size_t times = 0;
    std::size_t nodes = 0;
    std::size_t features = 0;
    std::vector<double> values;

    std::span<const double> cell(std::size_t time, std::size_t node) const {
        return std::span<const double>(values).subspan((time * nodes + node) * features, features);
    }

    bool operator==(const CovariateTensor&) const = default;
};

// The parts of a frame, as given to `GraphTemporalFrame::create`. N is the number of node ids and
// T the number of timestamps; node n and time step t mean the same position in every array.
struct GraphTemporalFrameParts {
    std::vector<std::string> node_ids;    // N ids; repeats allowed
    std::vector<std::int64_t> timestamps;  // T values, kept unchanged (order and spacing free)
    Rows target;                           // T rows of N values, [time][node]
    CsrAdjacency adjacency;                // the directed weighted graph over the N nodes
    std::uint64_t horizon = 0;             // 0 < horizon < T
    std::string frequency;                 // kept as given, never parsed
    std::optional<CovariateTensor> covariates;           // T x N x F, F >= 1
    std::optional<std::vector<bool>> owner_mask;         // N flags, at least one true
    std::optional<BoolRows> target_mask;                 // T x N, true marks an active cell
    std::optional<BoolRows> imputed_mask;                // T x N
    std::optional<Rows> target_weights;                  // T x N, finite and not below zero
    std::optional<std::vector<std::string>> covariate_roles;  // F non-blank names
};

// The node x time panel every graph forecaster reads: immutable once built, always valid. Absent
// optional parts stay absent (no default array is made in their place).
class GraphTemporalFrame {
public:
    // Takes every part unchanged after `validate`; the first failing check's InvalidFrame error
    // is thrown and nothing is kept.
    static GraphTemporalFrame create(GraphTemporalFrameParts parts);

    // The thirteen checks, in order (see graph_temporal_frame.cpp). Reads only.
    static void validate(const GraphTemporalFrameParts& parts);
    // Every fit checks the frame it is given again.
    void validate() const { validate(parts_); }

    const std::vector<std::string>& node_ids() const noexcept { return parts_.node_ids; }
    const std::vector<std::int64_t>& timestamps() const noexcept { return parts_.timestamps; }
    const Rows& target() const noexcept { return parts_.target; }
    const CsrAdjacency& adjacency() const noexcept { return parts_.adjacency; }
    std::uint64_t horizon() const noexcept { return parts_.horizon; }
    const std::string& frequency() const noexcept { return parts_.frequency; }
    const std::optional<CovariateTensor>& covariates() const noexcept { return parts_.covariates; }
    const std::optional<std::vector<bool>>& owner_mask() const noexcept { return parts_.owner_mask; }
    const std::optional<BoolRows>& target_mask() const noexcept { return parts_.target_mask; }
    const std::optional<BoolRows>& imputed_mask() const noexcept { return parts_.imputed_mask; }
    const std::optional<Rows>& target_weights() const noexcept { return parts_.target_weights; }
    const std::optional<std::vector<std::string>>& covariate_roles() const noexcept { return parts_.covariate_roles; }

    std::size_t node_count() const noexcept { return parts_.node_ids.size(); }
    std::size_t time_count() const noexcept { return parts_.timestamps.size(); }

private:
    explicit GraphTemporalFrame(GraphTemporalFrameParts parts) : parts_(std::move(parts)) {}

    GraphTemporalFrameParts parts_;
};

}  // namespace ferrolinde::geo_st
