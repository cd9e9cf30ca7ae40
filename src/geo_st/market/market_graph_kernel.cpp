/*
 * Gives each lane a learned embedding, built from six standardized features: its
 * origin–destination midpoint, its displacement and its two means. When the first relationship
 * pass yields any edges, a GraphSAGE encoder refines these features over the lanes' relationship
 * graph. Relationship lane ids are mapped to positions, and relationships naming unknown lanes are
 * dropped. Neural and accelerator failures are rethrown as InvalidFrame with a context message.
 * When no edge remains, the standardized features themselves are returned.
 */
#include "geo_st/market/market_graph_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "accelerator/backend.hpp"
#include "geo_st/geo_st_error.hpp"
#include "neural/graphsage/graphsage_encoder.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::geo_st {

namespace {

// This must match the six values pushed per row in market_lane_features and is passed to the
// encoder as its input width.
constexpr std::size_t kLaneFeatureWidth = 6;

std::vector<neural::GraphSageEdge> lane_graph_edges(const MarketPanelFrame& frame, const RelationshipLists& lists) {
    // The keys view strings owned by frame.lane_ids, so the map must not outlive the frame. A
    // duplicate id keeps the last position.
    std::unordered_map<std::string_view, std::uint64_t> position;
    for (std::size_t lane = 0; lane < frame.lane_ids.size(); ++lane) position[frame.lane_ids[lane]] = lane;
    std::vector<neural::GraphSageEdge> edges;
    for (const auto& list : lists) {
        for (const auto& relationship : list) {
            const auto source = position.find(relationship.source_lane_id);
            const auto target = position.find(relationship.target_lane_id);
            if (source == position.end() || target == position.end()) continue;
            // Edges keep the relationship's direction, from source to target.
            edges.emplace_back(source->second, target->second);
        }
    }
    return edges;
}

[[noreturn]] void fail_with(std::string_view context, const base::Error& error) {
    // context holds the `{}` hole for the error message. fmt::runtime is needed because context is
    // not a compile-time string.
    throw_invalid_frame(fmt::format(fmt::runtime(context), error.message()));
}

}  // namespace

EmbeddingRows market_lane_features(const MarketPanelFrame& frame, std::span<const double> primary_means,
                                   std::span<const double> secondary_means) {
    const std::size_t lanes = frame.lane_ids.size();
    EmbeddingRows rows;
    rows.reserve(lanes);
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        const auto& [origin_x, origin_y, destination_x, destination_y] = frame.coordinates[lane];
        rows.push_back({static_cast<float>((origin_x + destination_x) * 0.5),
                        static_cast<float>((origin_y + destination_y) * 0.5),
                        static_cast<float>(destination_x - origin_x), static_cast<float>(destination_y - origin_y),
                        static_cast<float>(primary_means[lane]), static_cast<float>(secondary_means[lane])});
    }
    // This guard keeps rows.front() and the division by the lane count away from an empty frame.
    if (rows.empty()) return rows;
    const auto count = static_cast<double>(lanes);
    for (std::size_t column = 0; column < rows.front().size(); ++column) {
        double mean = 0.0;
        for (const auto& row : rows) mean += static_cast<double>(row[column]);
        mean /= count;
        double squares = 0.0;
        for (const auto& row : rows) {
            const double deviation = static_cast<double>(row[column]) - mean;
            squares += deviation * deviation;
        }
        // This is the population standard deviation. The 1e-6 floor turns a constant column into
        // zeros instead of dividing by zero. For example, a column {1, 3} has mean 2 and spread 1,
        // giving {-1, 1}.
        const double spread = std::max(std::sqrt(squares / count), 1e-6);
        for (auto& row : rows) row[column] = static_cast<float>((static_cast<double>(row[column]) - mean) / spread);
    }
    return rows;
}

EmbeddingRows fit_market_graph_kernel(const MarketPanelFrame& frame, std::span<const double> primary_means,
                                      std::span<const double> secondary_means,
                                      const RelationshipLists& first_pass, std::uint64_t hidden_dim,
                                      std::uint64_t epochs, const std::string& backend) {
    EmbeddingRows features = market_lane_features(frame, primary_means, secondary_means);
    std::vector<neural::GraphSageEdge> edges = lane_graph_edges(frame, first_pass);
    // Without edges the encoder is skipped entirely, and the embeddings stay six wide regardless
    // of hidden_dim.
    if (edges.empty()) return features;

    std::optional<neural::GraphSageGraph> graph;
    try {
        // The graph spans every lane, including lanes without any edge.
        graph.emplace(neural::GraphSageGraph::create(frame.lane_ids.size(), std::move(edges)));
    } catch (const neural::NeuralError& error) {
        fail_with("invalid learned market graph: {}", error);
    }
    accelerator::BackendSelection selection;
    try {
        selection = accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::Dense);
    } catch (const accelerator::AcceleratorError& error) {
        fail_with("invalid market graph backend: {}", error);
    }
    // The encoder's defaults with the market's width, epochs and backend.
    neural::GraphSageConfig config = neural::GraphSageConfig::defaults();
    config.hidden_dims = {hidden_dim};
    config.epochs = epochs;
    config.backend = std::move(selection);
    std::optional<neural::GraphSageEncoder> encoder;
    try {
        encoder.emplace(neural::GraphSageEncoder::create(std::move(config), kLaneFeatureWidth));
    } catch (const neural::NeuralError& error) {
        fail_with("invalid market graph kernel: {}", error);
    }
    try {
        // The encoder's fitted output is the embedding table returned to the fit.
        return encoder->fit(*graph, features);
    } catch (const neural::NeuralError& error) {
        fail_with("market graph kernel fitting failed: {}", error);
    }
}

}  // namespace ferrolinde::geo_st
