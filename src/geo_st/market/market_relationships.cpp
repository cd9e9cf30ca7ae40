/*
 * Builds each lane's list of related lanes for the market forecaster and evaluates the weighted
 * neighbour signal from those lists. build_market_relationships transposes the [time][lane]
 * residuals into per-lane columns, indexes lanes by origin, destination and endpoint pair, and
 * maps the expert priors to lane positions. It then scores every lane's candidates in parallel
 * through lane_relationships, which sums fixed per-kind contributions, keeps the best top_k and
 * normalises their scores into weights. RelationshipSignal resolves the finished lists to lane
 * positions once, so each later signal is a single pass over one lane's edges.
 */
#include "geo_st/market/market_relationships.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "geo_st/geo_st_error.hpp"

namespace ferrolinde::geo_st {

namespace {

// Fixed contributions: each shared endpoint adds 0.35 and a reverse lane 0.45; a lane within
// distance 2 adds 0.2/(distance+1), correlation adds 0.5×r, the neural kernel adds 0.2×cosine, and
// an expert prior adds its weight but at least 0.01.
constexpr double kSharedEndpointScore = 0.35;
constexpr double kReverseLaneScore = 0.45;
constexpr double kGeographicRadius = 2.0;
constexpr double kGeographicScale = 0.2;
constexpr double kCorrelationScale = 0.5;
constexpr double kNeuralScale = 0.2;
// Because of this floor, an allowed prior with weight 0 or below still adds a positive score.
constexpr double kExpertFloor = 0.01;
// Floors the centred sums, the embedding norms and the weight denominator, so near-zero values
// never become divisors.
constexpr double kVarianceFloor = 1e-12;

// One lane's residuals and observation flags over time, so the pairwise sums walk contiguous memory.
struct LaneColumn {
    std::vector<double> residuals;
    std::vector<char> observed;
};

// Transposes every lane at once and takes only the first min(residuals, observed) rows, so a
// shorter table shortens every column; each row must hold at least `lanes` entries.
std::vector<LaneColumn> lane_columns(const Rows& residuals, const ObservedRows& observed, std::size_t lanes) {
    const std::size_t rows = std::min(residuals.size(), observed.size());
    std::vector<LaneColumn> columns(lanes);
    for (auto& column : columns) {
        column.residuals.resize(rows);
        column.observed.resize(rows);
    }
    for (std::size_t row = 0; row < rows; ++row) {
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            columns[lane].residuals[row] = residuals[row][lane];
            columns[lane].observed[row] = observed[row][lane] ? 1 : 0;
        }
    }
    return columns;
}

// Copies a single lane, for the one-off public helpers that need only two columns.
LaneColumn lane_column(const Rows& residuals, const ObservedRows& observed, std::size_t lane) {
    const std::size_t rows = std::min(residuals.size(), observed.size());
    LaneColumn column;
    column.residuals.reserve(rows);
    column.observed.reserve(rows);
    for (std::size_t row = 0; row < rows; ++row) {
        column.residuals.push_back(residuals[row][lane]);
        column.observed.push_back(observed[row][lane] ? 1 : 0);
    }
    return column;
}

// The one-pass form over the jointly observed rows (sums in row order).
double column_correlation(const LaneColumn& a, const LaneColumn& c) {
    double sum_x = 0.0;
    double sum_y = 0.0;
    double sum_xx = 0.0;
    double sum_yy = 0.0;
    double sum_xy = 0.0;
    std::size_t count = 0;
    // Walks a's rows, so c must hold at least as many.
    for (std::size_t row = 0; row < a.residuals.size(); ++row) {
        if (a.observed[row] == 0 || c.observed[row] == 0) continue;
        const double x = a.residuals[row];
        const double y = c.residuals[row];
        sum_x += x;
        sum_y += y;
        sum_xx += x * x;
        sum_yy += y * y;
        sum_xy += x * y;
        ++count;
    }
    // Two or fewer jointly observed rows give 0 instead of an unstable estimate.
    if (count <= 2) return 0.0;
    const auto n = static_cast<double>(count);
    // The centred sum of squares Σx² − (Σx)²/n; for x = 1, 2, 3 it is 14 − 36/3 = 2.
    const double sxx = sum_xx - sum_x * sum_x / n;
    const double syy = sum_yy - sum_y * sum_y / n;
    // A near-constant lane gives 0 rather than dividing by a near-zero root.
    if (sxx <= kVarianceFloor || syy <= kVarianceFloor) return 0.0;
    return (sum_xy - sum_x * sum_y / n) / std::sqrt(sxx * syy);
}

std::vector<double> column_periodic_weights(const LaneColumn& a, const LaneColumn& c,
                                            std::span<const std::int64_t> timestamps, double positive_correlation) {
    // Rows are also bounded by the timestamps, so residual rows without a timestamp are ignored.
    const std::size_t rows = std::min(a.residuals.size(), timestamps.size());
    std::vector<double> weights(7);
    std::vector<double> xs;
    std::vector<double> ys;
    for (std::size_t weekday = 0; weekday < 7; ++weekday) {
        xs.clear();
        ys.clear();
        for (std::size_t row = 0; row < rows; ++row) {
            if (a.observed[row] != 0 && c.observed[row] != 0 && market_weekday(timestamps[row]) == weekday) {
                xs.push_back(a.residuals[row]);
                ys.push_back(c.residuals[row]);
            }
        }
        // A weekday with fewer than three jointly observed rows falls back to the overall
        // correlation.
        double weekday_correlation = positive_correlation;
        if (xs.size() >= 3) {
            // Here the correlation uses the two-pass mean-centred form over the weekday's
            // collected rows.
            const auto n = static_cast<double>(xs.size());
            double mean_x = 0.0;
            double mean_y = 0.0;
            for (std::size_t index = 0; index < xs.size(); ++index) {
                mean_x += xs[index];
                mean_y += ys[index];
            }
            mean_x /= n;
            mean_y /= n;
            double sxx = 0.0;
            double syy = 0.0;
            double sxy = 0.0;
            for (std::size_t index = 0; index < xs.size(); ++index) {
                const double dx = xs[index] - mean_x;
                const double dy = ys[index] - mean_y;
                sxx += dx * dx;
                syy += dy * dy;
                sxy += dx * dy;
            }
            // A negative weekday correlation counts as 0, and a near-constant weekday as 0 too.
            weekday_correlation =
                (sxx <= kVarianceFloor || syy <= kVarianceFloor) ? 0.0 : std::max(sxy / std::sqrt(sxx * syy), 0.0);
        }
        // Blend 0.5 + 0.5×(0.3×weekday + 0.7×overall), clamped to [0.25, 1]; weekday 0.4 with
        // overall 0.6 gives 0.5 + 0.5×(0.12 + 0.42) = 0.77.
        weights[weekday] =
            std::min(1.0, std::max(0.25, 0.5 + 0.5 * (0.3 * weekday_correlation + 0.7 * positive_correlation)));
    }
    return weights;
}

// Compares only the common prefix of the two rows; a near-zero norm gives 0, so an all-zero
// embedding never adds a NeuralKernel kind.
double cosine_similarity(const std::vector<float>& x, const std::vector<float>& y) {
    const std::size_t width = std::min(x.size(), y.size());
    double dot = 0.0;
    double norm_x = 0.0;
    double norm_y = 0.0;
    for (std::size_t index = 0; index < width; ++index) {
        const auto a = static_cast<double>(x[index]);
        const auto b = static_cast<double>(y[index]);
        dot += a * b;
        norm_x += a * a;
        norm_y += b * b;
    }
    if (norm_x <= kVarianceFloor || norm_y <= kVarianceFloor) return 0.0;
    return dot / std::sqrt(norm_x * norm_y);
}

using PositionIndex = std::unordered_map<std::string_view, std::vector<std::size_t>>;

// Maps each id to every lane carrying it, in ascending lane order; the keys view the strings of
// `ids`, which must outlive the index.
PositionIndex index_positions(const std::vector<std::string>& ids) {
    PositionIndex index;
    for (std::size_t lane = 0; lane < ids.size(); ++lane) index[ids[lane]].push_back(lane);
    return index;
}

// An absent key appends nothing; repeats across calls are removed by the caller.
void append_positions(const PositionIndex& index, std::string_view key, std::vector<std::size_t>& out) {
    if (const auto found = index.find(key); found != index.end()) {
        out.insert(out.end(), found->second.begin(), found->second.end());
    }
}

// What the per-lane work shares, read-only.
struct GraphContext {
    // These references and the string_view keys point into the frame and the columns, which must
    // outlive the context.
    const MarketPanelFrame& frame;
    const std::vector<LaneColumn>& columns;
    PositionIndex by_origin;
    PositionIndex by_destination;
    // Keyed by (origin, destination); looking up the swapped pair finds the reverse lanes.
    std::map<std::pair<std::string_view, std::string_view>, std::vector<std::size_t>> by_endpoints;
    // (source position, target position) -> the prior that holds for the pair (the later one).
    std::map<std::pair<std::size_t, std::size_t>, const ExpertRelationshipPrior*> priors;
    // A candidate whose correlation reaches this floor gains the ResidualCorrelation kind.
    double correlation_floor;
    // The most relationships kept per lane; 0 keeps none.
    std::uint64_t top_k;
    // Null disables the NeuralKernel kind.
    const EmbeddingRows* embeddings;
};

// The correlation is kept even below the floor, because the periodic weights of a kept candidate
// are derived from it.
struct Candidate {
    std::size_t lane;
    double score;
    double correlation;
    std::vector<MarketRelationshipKind> kinds;
};

// Gathers the candidates of lane a, scores each, keeps the best and turns them into relationships
// with weights and weekday weights.
std::vector<MarketRelationship> lane_relationships(const GraphContext& context, std::size_t a) {
    const MarketPanelFrame& frame = context.frame;
    std::vector<std::size_t> positions;
    // Lane a shares its own origin, so it lands in the list and is skipped in the scoring loop.
    append_positions(context.by_origin, frame.origin_ids[a], positions);
    append_positions(context.by_destination, frame.destination_ids[a], positions);
    if (const auto found = context.by_endpoints.find({frame.destination_ids[a], frame.origin_ids[a]});
        found != context.by_endpoints.end()) {
        positions.insert(positions.end(), found->second.begin(), found->second.end());
    }
    // Priors are ordered by (source, target), so lower_bound({a, 0}) reaches a's first prior and
    // the loop stops at the first prior of another source.
    const auto first_prior = context.priors.lower_bound({a, 0});
    for (auto prior = first_prior; prior != context.priors.end() && prior->first.first == a; ++prior) {
        positions.push_back(prior->first.second);
    }
    // A lane found through several indexes (both endpoints shared, or also a prior target) appears
    // once after sorting and removing repeats.
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());

    std::vector<Candidate> kept;
    for (const std::size_t c : positions) {
        if (c == a) continue;
        const auto prior_entry = context.priors.find({a, c});
        const ExpertRelationshipPrior* prior = prior_entry == context.priors.end() ? nullptr : prior_entry->second;
        // A forbidding prior drops the pair before any scoring, whatever endpoints or correlation
        // the lanes share.
        if (prior != nullptr && !prior->allowed) continue;
        Candidate candidate{c, 0.0, 0.0, {}};
        const auto add = [&candidate](MarketRelationshipKind kind, double contribution) {
            candidate.kinds.push_back(kind);
            candidate.score += contribution;
        };
        // The kinds are tested in the enum's order, so each kinds list is ascending.
        if (frame.origin_ids[a] == frame.origin_ids[c]) add(MarketRelationshipKind::SharedOrigin, kSharedEndpointScore);
        if (frame.destination_ids[a] == frame.destination_ids[c]) {
            add(MarketRelationshipKind::SharedDestination, kSharedEndpointScore);
        }
        if (frame.origin_ids[a] == frame.destination_ids[c] && frame.destination_ids[a] == frame.origin_ids[c]) {
            add(MarketRelationshipKind::ReverseLane, kReverseLaneScore);
        }
        // The root mean square of the origin and the destination displacements.
        double squares = 0.0;
        for (std::size_t axis = 0; axis < 4; ++axis) {
            const double delta = frame.coordinates[a][axis] - frame.coordinates[c][axis];
            squares += delta * delta;
        }
        // Origin and destination displaced by 1 each give squares = 2 and distance √1 = 1, so the
        // geographic contribution is 0.2/2 = 0.1.
        const double distance = std::sqrt(0.5 * squares);
        if (distance < kGeographicRadius) add(MarketRelationshipKind::Geographic, kGeographicScale / (distance + 1.0));
        candidate.correlation = column_correlation(context.columns[a], context.columns[c]);
        // With a negative floor a negative correlation passes and lowers the score.
        if (candidate.correlation >= context.correlation_floor) {
            add(MarketRelationshipKind::ResidualCorrelation, kCorrelationScale * candidate.correlation);
        }
        if (context.embeddings != nullptr) {
            const double similarity = cosine_similarity((*context.embeddings)[a], (*context.embeddings)[c]);
            if (similarity > 0.0) add(MarketRelationshipKind::NeuralKernel, kNeuralScale * similarity);
        }
        if (prior != nullptr) add(MarketRelationshipKind::Expert, std::max(prior->weight, kExpertFloor));
        // A candidate with no kind, or whose contributions sum to zero or less, is dropped.
        if (!candidate.kinds.empty() && candidate.score > 0.0) kept.push_back(std::move(candidate));
    }

    const auto& ids = frame.lane_ids;
    // Descending score with ties broken by ascending lane id, so the order does not depend on lane
    // positions.
    std::stable_sort(kept.begin(), kept.end(), [&ids](const Candidate& left, const Candidate& right) {
        if (left.score > right.score) return true;
        if (right.score > left.score) return false;
        return ids[left.lane] < ids[right.lane];
    });
    // Truncating before the total is taken makes the kept weights sum to 1.
    if (kept.size() > context.top_k) kept.resize(context.top_k);
    double total = 0.0;
    for (const auto& candidate : kept) total += candidate.score;
    // Scores 0.6 and 0.2 give weights 0.75 and 0.25.
    const double denominator = std::max(total, kVarianceFloor);

    std::vector<MarketRelationship> relationships;
    relationships.reserve(kept.size());
    // The kinds are moved out of the candidate; the weekday weights use the correlation taken at 0
    // or above.
    for (auto& candidate : kept) {
        relationships.push_back(MarketRelationship{
            ids[a], ids[candidate.lane], candidate.score / denominator,
            column_periodic_weights(context.columns[a], context.columns[candidate.lane], frame.timestamps,
                                    std::max(candidate.correlation, 0.0)),
            std::move(candidate.kinds)});
    }
    return relationships;
}

}  // namespace

// Prepares the shared context once, then scores every lane against it.
RelationshipLists build_market_relationships(const MarketPanelFrame& frame, const Rows& residuals,
                                             const ObservedRows& observed, double correlation_floor,
                                             std::uint64_t top_k, const EmbeddingRows* embeddings) {
    const std::size_t lanes = frame.lane_ids.size();
    // Transposed once and shared read-only by every lane's work.
    const std::vector<LaneColumn> columns = lane_columns(residuals, observed, lanes);
    GraphContext context{frame, columns, index_positions(frame.origin_ids), index_positions(frame.destination_ids),
                         {}, {}, correlation_floor, top_k, embeddings};
    // Filled after construction because the map is keyed by views of the frame's own id strings.
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        context.by_endpoints[{frame.origin_ids[lane], frame.destination_ids[lane]}].push_back(lane);
    }
    std::unordered_map<std::string_view, std::size_t> lane_index;
    for (std::size_t lane = 0; lane < lanes; ++lane) lane_index[frame.lane_ids[lane]] = lane;
    // An unknown lane throws before any lane is scored; for a repeated (source, target) pair the
    // later prior overwrites the earlier. The stored pointers address the frame's prior list.
    for (const auto& prior : frame.expert_priors) {
        const auto source = lane_index.find(prior.source_lane_id);
        if (source == lane_index.end()) throw_invalid_frame("unknown expert source");
        const auto target = lane_index.find(prior.target_lane_id);
        if (target == lane_index.end()) throw_invalid_frame("unknown expert target");
        context.priors[{source->second, target->second}] = &prior;
    }
    return base::parallel_map<std::vector<MarketRelationship>>(
        lanes, 8, [&context](std::size_t lane) {
            // Polls for an interrupt before each lane, so a long build can stop between lanes.
            base::check_interrupt();
            return lane_relationships(context, lane);
        });
}

// Transposes only the two lanes involved.
double lane_residual_correlation(const Rows& residuals, const ObservedRows& observed, std::size_t a, std::size_t c) {
    return column_correlation(lane_column(residuals, observed, a), lane_column(residuals, observed, c));
}

std::vector<double> relationship_periodic_weights(const Rows& residuals, const ObservedRows& observed,
                                                  std::span<const std::int64_t> timestamps, std::size_t a,
                                                  std::size_t c, double positive_correlation) {
    return column_periodic_weights(lane_column(residuals, observed, a), lane_column(residuals, observed, c),
                                   timestamps, positive_correlation);
}

// emplace keeps the first lane carrying an id. Each edge points at its relationship's periodic
// weights, so `lists` must outlive the signal and stay unchanged.
RelationshipSignal::RelationshipSignal(const RelationshipLists& lists, const std::vector<std::string>& lane_ids) {
    std::unordered_map<std::string_view, std::size_t> first_position;
    for (std::size_t lane = 0; lane < lane_ids.size(); ++lane) first_position.emplace(lane_ids[lane], lane);
    edges_.resize(lists.size());
    for (std::size_t lane = 0; lane < lists.size(); ++lane) {
        for (const auto& relationship : lists[lane]) {
            const auto found = first_position.find(relationship.target_lane_id);
            if (found == first_position.end()) continue;
            edges_[lane].push_back(Edge{found->second, relationship.weight, &relationship.periodic_weights});
        }
    }
}

double RelationshipSignal::operator()(std::size_t lane, std::span<const double> values, std::span<const double> means,
                                      std::int64_t timestamp, const std::vector<bool>* observed) const {
    // A lane with no list yields 0.
    if (lane >= edges_.size()) return 0.0;
    const std::size_t weekday = market_weekday(timestamp);
    double signal = 0.0;
    for (const Edge& edge : edges_[lane]) {
        FL_ENSURE(edge.target < values.size() && edge.target < means.size(),
                  "relationship target lies outside the lane values");
        // The flags are indexed by target position, so they must cover every target.
        if (observed != nullptr && !(*observed)[edge.target]) continue;
        // A weekday list too short for the weekday weighs it by 1.
        const double periodic =
            edge.periodic_weights->size() > weekday ? (*edge.periodic_weights)[weekday] : 1.0;
        // Value 12, mean 10, weekday weight 0.8 and weight 0.5 add 2 × 0.4 = 0.8.
        signal += (values[edge.target] - means[edge.target]) * (periodic * edge.weight);
    }
    return signal;
}

// Resolves the lists on every call; repeated evaluations should build one RelationshipSignal and
// reuse it.
double market_relationship_signal(std::size_t lane, std::span<const double> values, std::span<const double> means,
                                  const RelationshipLists& lists, const std::vector<std::string>& lane_ids,
                                  std::int64_t timestamp) {
    return RelationshipSignal(lists, lane_ids)(lane, values, means, timestamp);
}

}  // namespace ferrolinde::geo_st
