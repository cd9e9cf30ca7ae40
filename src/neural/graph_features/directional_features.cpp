#include "neural/graph_features/directional_features.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "accelerator/error.hpp"
#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "base/error.hpp"
#include "base/parallel.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

constexpr std::size_t kNodeGrain = 2048;

constexpr std::array<std::string_view, directional_feature_count> kBaseNames = {
    "source_target_embedding",
    "target_source_embedding",
    "forward_reverse_similarity_delta",
    "source_outbound_strength",
    "target_inbound_strength",
    "flow_imbalance_ratio",
    "directed_temporal_drift",
    "source_target_affinity",
    "target_source_affinity",
    "forward_flow_weight",
    "reverse_flow_weight",
    "flow_asymmetry",
    "source_out_degree_weighted",
    "target_in_degree_weighted",
    "od_forward_similarity",
    "od_reverse_similarity",
    "origin_outbound_strength",
    "destination_inbound_strength",
    "forward_flow_volume_30d",
    "reverse_flow_volume_30d",
    "directional_market_drift",
    "directional_acceptance_rate",
    "directional_price_pressure",
};

bool all_finite(std::span<const float> values) {
    for (const float value : values) {
        if (!std::isfinite(value)) return false;
    }
    return true;
}

// The embedding width, after checking that every row has it and holds finite values.
std::size_t checked_width(std::span<const std::vector<float>> embeddings) {
    const bool valid = [&] {
        if (embeddings.empty() || embeddings.front().empty()) return false;
        const std::size_t width = embeddings.front().size();
        for (const auto& row : embeddings) {
            if (row.size() != width || !all_finite(row)) return false;
        }
        return true;
    }();
    if (!valid) throw_invalid_argument("embedding rows must be finite with a consistent positive width");
    return embeddings.front().size();
}

void check_edge_values(const std::optional<std::vector<float>>& values, std::string_view name, std::size_t edges) {
    if (values && values->size() != edges) throw_invalid_argument(fmt::format("{} length must match edge count", name));
}

accelerator::BackendSelection select_diffusion_backend(std::optional<std::string_view> backend,
                                                       std::size_t edges, std::size_t width) {
    try {
        accelerator::BackendSelection selection =
            accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::CsrDiffusion);
        std::size_t workload = 0;
        const bool large = __builtin_mul_overflow(edges, width, &workload) ||
                           workload >= accelerator::default_minimum_accelerated_size;
        if (large) return selection;
        return accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::CsrDiffusion);
    } catch (const accelerator::AcceleratorError& error) {
        throw_invalid_argument(error.message());
    }
}

// The edges grouped by one endpoint: row r lists, in edge order, the other endpoint of every edge
// whose `row_end` is r. Edge order inside a row keeps every per-node sum independent of threads.
struct Adjacency {
    std::vector<std::uint32_t> indptr;
    std::vector<std::uint32_t> neighbours;
    std::vector<std::uint32_t> edge_ids;
};

Adjacency group_edges(std::span<const DirectedEdge> edges, std::size_t nodes, bool by_source) {
    Adjacency adjacency;
    adjacency.indptr.assign(nodes + 1, 0);
    for (const auto& [source, target] : edges) ++adjacency.indptr[(by_source ? source : target) + 1];
    for (std::size_t node = 0; node < nodes; ++node) adjacency.indptr[node + 1] += adjacency.indptr[node];
    adjacency.neighbours.resize(edges.size());
    adjacency.edge_ids.resize(edges.size());
    std::vector<std::uint32_t> next(adjacency.indptr.begin(), adjacency.indptr.end() - 1);
    for (std::size_t edge = 0; edge < edges.size(); ++edge) {
        const auto [source, target] = edges[edge];
        const std::uint32_t slot = next[by_source ? source : target]++;
        adjacency.neighbours[slot] = static_cast<std::uint32_t>(by_source ? target : source);
        adjacency.edge_ids[slot] = static_cast<std::uint32_t>(edge);
    }
    return adjacency;
}

// The mean embedding of every node's neighbours in `adjacency`, one repeated edge counting again,
// zero for a node without neighbours: a CSR diffusion with weight 1 / row length.
std::vector<float> neighbour_means(const accelerator::BackendSelection& selection, const Adjacency& adjacency,
                                   std::size_t width, std::span<const float> values) {
    std::vector<float> weights(adjacency.neighbours.size());
    for (std::size_t row = 0; row + 1 < adjacency.indptr.size(); ++row) {
        const std::uint32_t begin = adjacency.indptr[row];
        const std::uint32_t end = adjacency.indptr[row + 1];
        const float weight = static_cast<float>(1.0 / static_cast<double>(end - begin));
        for (std::uint32_t edge = begin; edge < end; ++edge) weights[edge] = weight;
    }
    try {
        return accelerator::dispatch_csr_diffusion(selection, adjacency.indptr, adjacency.neighbours, weights, width,
                                                   values);
    } catch (const accelerator::AcceleratorError& error) {
        throw_invalid_argument(error.message());
    }
}

// cos(a, b), 0 when either norm is zero. Products and sums are taken in double precision from the
// single-precision inputs, so the result is the single-precision rounding of a near-exact value.
double cosine(const float* a, const float* b, std::size_t width) {
    double dot = 0.0;
    double norm_a = 0.0;
    double norm_b = 0.0;
    for (std::size_t index = 0; index < width; ++index) {
        const double x = a[index];
        const double y = b[index];
        dot += x * y;
        norm_a += x * x;
        norm_b += y * y;
    }
    if (norm_a == 0.0 || norm_b == 0.0) return 0.0;
    return dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
}

// Weight and weight x timestamp summed over one adjacency row, in edge order.
struct Strength {
    double weight = 0.0;
    double weighted_time = 0.0;
};

Strength strength(const Adjacency& adjacency, std::size_t node, std::span<const float> weights,
                  std::span<const float> timestamps) {
    Strength sums;
    for (std::uint32_t slot = adjacency.indptr[node]; slot < adjacency.indptr[node + 1]; ++slot) {
        const std::uint32_t edge = adjacency.edge_ids[slot];
        const double weight = weights.empty() ? 1.0 : static_cast<double>(weights[edge]);
        const double time = timestamps.empty() ? 0.0 : static_cast<double>(timestamps[edge]);
        sums.weight += weight;
        sums.weighted_time += weight * time;
    }
    return sums;
}

std::array<float, directional_feature_count> node_features(double cos_out, double cos_in, Strength out,
                                                            Strength in) {
    const double forward = out.weight;
    const double reverse = in.weight;
    const double total = forward + reverse;
    const auto share = [&](double part) { return total == 0.0 ? 0.0 : part / total; };
    const double imbalance = share(forward - reverse);
    const double asymmetry = share(std::abs(forward - reverse));
    const double affinity = share(forward);
    const double reverse_affinity = share(reverse);
    const double drift = forward != 0.0 && reverse != 0.0
                             ? out.weighted_time / forward - in.weighted_time / reverse
                             : 0.0;
    const double values[directional_feature_count] = {
        cos_out, cos_in,  cos_out - cos_in, forward, reverse, imbalance, drift,   affinity,
        reverse_affinity, forward, reverse, asymmetry, forward, reverse, cos_out, cos_in,
        forward, reverse, forward, reverse, drift,   affinity, imbalance,
    };
    std::array<float, directional_feature_count> features{};
    for (std::size_t index = 0; index < directional_feature_count; ++index) {
        features[index] = static_cast<float>(values[index]);
    }
    return features;
}

// The column indices a request selects, in request order.
std::vector<std::size_t> selected_columns(std::span<const std::string> names,
                                          std::span<const std::string> requested_features) {
    std::vector<std::size_t> columns;
    if (requested_features.empty()) {
        for (std::size_t index = 0; index < directional_feature_count; ++index) columns.push_back(index);
        return columns;
    }
    for (const std::string& requested : requested_features) {
        for (std::size_t index = 0; index < names.size(); ++index) {
            if (names[index] == requested) {
                columns.push_back(index);
                break;
            }
        }
    }
    if (columns.empty()) throw_invalid_argument("directional_features contains no recognized feature names");
    return columns;
}

}  // namespace

const std::array<std::string_view, directional_feature_count>& directional_feature_base_names() { return kBaseNames; }

DirectionalFeatures graph_compute_directional_features_core(std::uint64_t node_count,
                                                            std::span<const DirectedEdge> edges,
                                                            std::span<const std::vector<float>> embeddings,
                                                            const std::optional<std::vector<float>>& edge_weights,
                                                            const std::optional<std::vector<float>>& edge_timestamps,
                                                            std::string_view feature_prefix,
                                                            std::span<const std::string> requested_features,
                                                            std::optional<std::string_view> backend) {
    if (feature_prefix.empty()) throw_invalid_argument("directional feature prefix must be non-empty");
    if (node_count != embeddings.size()) throw NeuralError::invalid_row_count(node_count, embeddings.size());
    const std::size_t width = checked_width(embeddings);
    check_edge_values(edge_weights, "edge_weights", edges.size());
    check_edge_values(edge_timestamps, "edge_timestamps", edges.size());
    // A non-finite weight or timestamp would turn every sum it enters into NaN or infinity.
    if ((edge_weights && !all_finite(*edge_weights)) || (edge_timestamps && !all_finite(*edge_timestamps))) {
        throw_invalid_argument("edge weights and timestamps must be finite");
    }
    for (const auto& [source, target] : edges) {
        if (source >= node_count || target >= node_count) {
            throw_invalid_argument("edge endpoint must be in [0, node_count)");
        }
    }

    const accelerator::BackendSelection selection = select_diffusion_backend(backend, edges.size(), width);
    constexpr std::uint64_t kU32Limit = std::numeric_limits<std::uint32_t>::max();
    if (node_count > kU32Limit + 1) throw_invalid_argument("graph node index exceeds u32");
    if (edges.size() > kU32Limit) throw_invalid_argument("graph edge count exceeds u32");

    std::vector<std::string> names;
    names.reserve(directional_feature_count);
    for (const std::string_view base : kBaseNames) names.push_back(fmt::format("{}_{}", feature_prefix, base));
    const std::vector<std::size_t> columns = selected_columns(names, requested_features);

    const auto nodes = static_cast<std::size_t>(node_count);
    std::vector<float> values;
    values.reserve(nodes * width);
    for (const auto& row : embeddings) values.insert(values.end(), row.begin(), row.end());

    Adjacency outgoing;
    Adjacency incoming;
    base::parallel_invoke([&] { outgoing = group_edges(edges, nodes, true); },
                          [&] { incoming = group_edges(edges, nodes, false); });
    const std::vector<float> out_means = neighbour_means(selection, outgoing, width, values);
    const std::vector<float> in_means = neighbour_means(selection, incoming, width, values);

    const std::span<const float> weights = edge_weights ? std::span<const float>(*edge_weights) : std::span<const float>();
    const std::span<const float> timestamps =
        edge_timestamps ? std::span<const float>(*edge_timestamps) : std::span<const float>();
    DirectionalFeatures result;
    result.rows.resize(nodes);
    base::parallel_for(nodes, kNodeGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t node = begin; node < end; ++node) {
            const float* embedding = values.data() + node * width;
            const double cos_out = cosine(embedding, out_means.data() + node * width, width);
            const double cos_in = cosine(embedding, in_means.data() + node * width, width);
            const auto features = node_features(cos_out, cos_in, strength(outgoing, node, weights, timestamps),
                                                strength(incoming, node, weights, timestamps));
            result.rows[node] = select_feature_values(columns, features);
        }
    });
    result.names = select_feature_names(columns, names);
    return result;
}

std::vector<float> select_feature_values(std::span<const std::size_t> indices,
                                         const std::array<float, directional_feature_count>& values) {
    std::vector<float> selected;
    selected.reserve(indices.size());
    for (const std::size_t index : indices) {
        FL_ENSURE(index < directional_feature_count, "directional feature index out of range");
        selected.push_back(values[index]);
    }
    return selected;
}

std::vector<std::string> select_feature_names(std::span<const std::size_t> indices,
                                              std::span<const std::string> names) {
    std::vector<std::string> selected;
    selected.reserve(indices.size());
    for (const std::size_t index : indices) {
        FL_ENSURE(index < names.size(), "directional feature name index out of range");
        selected.push_back(names[index]);
    }
    return selected;
}

}  // namespace ferrolinde::neural
