#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "geo_st/graph_temporal_frame.hpp"
#include "geo_st/market/market_panel_frame.hpp"
#include "geo_st/market/market_records.hpp"

namespace ferrolinde::geo_st {

// Observation flags by [time][lane].
using ObservedRows = std::vector<std::vector<bool>>;

// One relationship list per lane, in lane order.
using RelationshipLists = std::vector<std::vector<MarketRelationship>>;

// Lane embeddings of the neural kernel, one row per lane.
using EmbeddingRows = std::vector<std::vector<float>>;

// The day of the week of a timestamp: its remainder modulo 7, taken non-negative (-1 gives 6).
inline std::size_t market_weekday(std::int64_t timestamp) {
    const std::int64_t remainder = timestamp % 7;
    return static_cast<std::size_t>(remainder < 0 ? remainder + 7 : remainder);
}

// The relationship lists of every lane: candidates are the lanes sharing an endpoint, the reverse
// lanes and the targets of the lane's expert priors; each kept candidate scores the sum of its
// kinds' contributions, the best `top_k` are kept and their scores normalised into weights.
// `residuals` (R) and `observed` (O) are [time][lane]; `embeddings`, when given, one row per lane.
// The per-lane work runs in parallel, collected in lane order. InvalidFrame "unknown expert
// source" / "unknown expert target" for a prior naming a lane outside the frame.
RelationshipLists build_market_relationships(const MarketPanelFrame& frame, const Rows& residuals,
                                             const ObservedRows& observed, double correlation_floor,
                                             std::uint64_t top_k, const EmbeddingRows* embeddings);

// The correlation of the residuals of lanes a and c over the rows where both are observed (one
// pass over the sums); 0 with at most two such rows or a variance of at most 1e-12.
double lane_residual_correlation(const Rows& residuals, const ObservedRows& observed, std::size_t a, std::size_t c);

// The seven weekday weights of a relationship from a to c, each in [0.5, 1.0], blending the
// weekday's own positive correlation (0.3) with the overall one `positive_correlation` (0.7).
std::vector<double> relationship_periodic_weights(const Rows& residuals, const ObservedRows& observed,
                                                  std::span<const std::int64_t> timestamps, std::size_t a,
                                                  std::size_t c, double positive_correlation);

// The relationship lists with every target resolved to its lane position once (the first lane
// carrying the id; a target that is no lane is dropped), so the signal costs one pass over a list.
class RelationshipSignal {
public:
    RelationshipSignal(const RelationshipLists& lists, const std::vector<std::string>& lane_ids);

    // Σ over lane j's list of (values[i] − means[i]) × (weekday weight × weight) at timestamp t,
    // in list order. With `observed` given, a neighbour whose flag is false contributes 0, as if
    // it sat at its mean.
    double operator()(std::size_t lane, std::span<const double> values, std::span<const double> means,
                      std::int64_t timestamp, const std::vector<bool>* observed = nullptr) const;

private:
    struct Edge {
        std::size_t target;
        double weight;
        const std::vector<double>* periodic_weights;
    };
    std::vector<std::vector<Edge>> edges_;
};

// The relationship signal of lane j as one call: the lists resolved and evaluated once.
double market_relationship_signal(std::size_t lane, std::span<const double> values, std::span<const double> means,
                                  const RelationshipLists& lists, const std::vector<std::string>& lane_ids,
                                  std::int64_t timestamp);

}  // namespace ferrolinde::geo_st
