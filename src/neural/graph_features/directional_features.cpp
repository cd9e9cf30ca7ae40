/*
 * Computes per-node directional graph features from node embeddings and directed edges. After
 * validating the inputs, it sums each node's outgoing and incoming edge weight and
 * weight-times-timestamp, then groups the edges into outgoing and incoming CSR adjacencies. It
 * diffuses the embeddings over each adjacency to get every node's mean out-neighbour and
 * in-neighbour embedding on a selected accelerator backend. Each node's embedding is compared with
 * both means by cosine, and those two cosines plus the strength sums fill 23 named columns. A
 * request selects a subset of the columns by prefixed name, and rows are built in parallel blocks
 * of nodes and checked for finite values before being returned.
 */
#include "neural/graph_features/directional_features.hpp"

#include <algorithm>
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

// Number of nodes handed to each parallel block while feature rows are built.
constexpr std::size_t kNodeGrain = 2048;

// Column names without the caller's prefix, in exactly the order node_features fills its array.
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

// Used on embedding rows, edge weights, edge timestamps and the finished feature rows.
bool all_finite(std::span<const float> values) {
    for (const float value : values) {
        if (!std::isfinite(value)) return false;
    }
    return true;
}

// The embedding width, after checking that every row has it and holds finite values.
std::size_t checked_width(std::span<const std::vector<float>> embeddings) {
    // An empty list or a zero-width first row is refused, so the returned width is at least 1.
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
    // An absent list passes; a present one must hold exactly one value per edge.
    if (values && values->size() != edges) throw_invalid_argument(fmt::format("{} length must match edge count", name));
}

accelerator::BackendSelection select_diffusion_backend(std::optional<std::string_view> backend,
                                                       std::size_t edges, std::size_t width) {
    try {
        // The requested backend is resolved first even when the work ends up on the CPU, so a
        // request that selection rejects is refused whatever the size.
        accelerator::BackendSelection selection =
            accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::CsrDiffusion);
        std::size_t workload = 0;
        // An edges x width product that overflows size_t counts as large instead of wrapping to a
        // small workload.
        const bool large = __builtin_mul_overflow(edges, width, &workload) ||
                           workload >= accelerator::default_minimum_accelerated_size;
        if (large) return selection;
        // Workloads below the accelerator threshold run on the CPU backend regardless of the
        // requested one.
        return accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::CsrDiffusion);
    } catch (const accelerator::AcceleratorError& error) {
        throw_invalid_argument(error.message());
    }
}

// Every node's neighbours along one direction: row r lists, in edge order, the other endpoint of
// every edge whose `row_end` is r (a repeated edge twice).
struct Adjacency {
    std::vector<std::uint32_t> indptr;
    std::vector<std::uint32_t> neighbours;
};

Adjacency group_edges(std::span<const DirectedEdge> edges, std::size_t nodes, bool by_source) {
    Adjacency adjacency;
    adjacency.indptr.assign(nodes + 1, 0);
    // The counting pass bumps the slot after each edge's row node, so the prefix sum below turns
    // counts into row starts; for example, rows with 2, 0 and 1 edges give indptr 0, 2, 2, 3.
    for (const auto& [source, target] : edges) ++adjacency.indptr[(by_source ? source : target) + 1];
    for (std::size_t node = 0; node < nodes; ++node) adjacency.indptr[node + 1] += adjacency.indptr[node];
    adjacency.neighbours.resize(edges.size());
    // next[r] is the write cursor for row r, starting at its row start; filling in edge order
    // keeps each row's neighbours in edge order.
    std::vector<std::uint32_t> next(adjacency.indptr.begin(), adjacency.indptr.end() - 1);
    for (const auto& [source, target] : edges) {
        adjacency.neighbours[next[by_source ? source : target]++] = static_cast<std::uint32_t>(by_source ? target : source);
    }
    return adjacency;
}

// The mean embedding of every node's neighbours in `adjacency`, one repeated edge counting again,
// zero for a node without neighbours: a CSR diffusion with weight 1 / row length.
std::vector<float> neighbour_means(const accelerator::BackendSelection& selection, const Adjacency& adjacency,
                                   std::size_t width, std::span<const float> values) {
    std::vector<float> weights(adjacency.neighbours.size());
    // Every entry of a row gets 1 / row length, so the diffusion averages; for example, a node
    // with 4 neighbour entries gives each entry 0.25.
    for (std::size_t row = 0; row + 1 < adjacency.indptr.size(); ++row) {
        const std::uint32_t begin = adjacency.indptr[row];
        const std::uint32_t end = adjacency.indptr[row + 1];
        // A row without neighbours computes 1/0 here, but it has no entries, so that value is
        // never stored.
        const float weight = 1.0f / static_cast<float>(end - begin);
        for (std::uint32_t edge = begin; edge < end; ++edge) weights[edge] = weight;
    }
    try {
        // values is node-major with width floats per node, and the result is read back in the same
        // layout below.
        return accelerator::dispatch_csr_diffusion(selection, adjacency.indptr, adjacency.neighbours, weights, width,
                                                   values);
    } catch (const accelerator::AcceleratorError& error) {
        throw_invalid_argument(error.message());
    }
}

// cos(a, b) in single precision, each sum in index order from -0; 0 when either sum of squares is
// exactly 0.
float cosine(const float* a, const float* b, std::size_t width) {
    float dot = -0.0f;
    float norm_a = -0.0f;
    float norm_b = -0.0f;
    for (std::size_t index = 0; index < width; ++index) {
        dot += a[index] * b[index];
        norm_a += a[index] * a[index];
        norm_b += b[index] * b[index];
    }
    // An all-zero embedding, including the zero mean of a node without neighbours, gives 0 instead
    // of a division by zero.
    if (norm_a == 0.0f || norm_b == 0.0f) return 0.0f;
    return dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
}

// Per node: weight and weight x timestamp summed over the edges leaving it and entering it, in
// edge order and single precision.
struct Strengths {
    std::vector<float> out_weight;
    std::vector<float> in_weight;
    std::vector<float> out_time;
    std::vector<float> in_time;
};

Strengths strengths(std::span<const DirectedEdge> edges, std::size_t nodes, std::span<const float> weights,
                    std::span<const float> timestamps) {
    Strengths sums{std::vector<float>(nodes, 0.0f), std::vector<float>(nodes, 0.0f), std::vector<float>(nodes, 0.0f),
                   std::vector<float>(nodes, 0.0f)};
    for (std::size_t edge = 0; edge < edges.size(); ++edge) {
        const auto [source, target] = edges[edge];
        // Without weights each edge counts as 1, and without timestamps every time sum stays 0.
        const float weight = weights.empty() ? 1.0f : weights[edge];
        const float time = timestamps.empty() ? 0.0f : timestamps[edge];
        // A self-loop adds its weight to both the out sums and the in sums of its node.
        sums.out_weight[source] += weight;
        sums.in_weight[target] += weight;
        sums.out_time[source] += weight * time;
        sums.in_time[target] += weight * time;
    }
    return sums;
}

// The 23 columns of one node; N = 0 means exactly zero, so a NaN strength stays NaN.
std::array<float, directional_feature_count> node_features(float cos_out, float cos_in, float forward, float reverse,
                                                            float out_time, float in_time) {
    // forward is the node's outgoing strength and reverse its incoming strength; share divides by
    // their total unless that total is exactly zero.
    const float total = forward + reverse;
    const auto share = [&](float part) { return total == 0.0f ? 0.0f : part / total; };
    const float imbalance = share(forward - reverse);
    const float asymmetry = share(std::abs(forward - reverse));
    const float affinity = share(forward);
    const float reverse_affinity = share(reverse);
    // Drift is the weight-averaged timestamp of outgoing edges minus that of incoming ones; for
    // example, out_time 30 over forward 3 and in_time 10 over reverse 2 give 10 - 5 = 5.
    const float drift = forward != 0.0f && reverse != 0.0f ? out_time / forward - in_time / reverse : 0.0f;
    // Several columns repeat a value under another name; this order must stay aligned with
    // kBaseNames.
    return {
        cos_out, cos_in,  cos_out - cos_in, forward, reverse, imbalance, drift,   affinity,
        reverse_affinity, forward, reverse, asymmetry, forward, reverse, cos_out, cos_in,
        forward, reverse, forward, reverse, drift,   affinity, imbalance,
    };
}

// The column indices a request selects, in request order.
std::vector<std::size_t> selected_columns(std::span<const std::string> names,
                                          std::span<const std::string> requested_features) {
    std::vector<std::size_t> columns;
    // An empty request selects all 23 columns in base order.
    if (requested_features.empty()) {
        for (std::size_t index = 0; index < directional_feature_count; ++index) columns.push_back(index);
        return columns;
    }
    // A name that matches no column is skipped and a repeated name yields its column twice; only a
    // request matching nothing at all is refused.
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
    // Every node needs exactly one embedding row; this count check runs before the rows' widths
    // are inspected.
    if (node_count != embeddings.size()) throw NeuralError::invalid_row_count(node_count, embeddings.size());
    const std::size_t width = checked_width(embeddings);
    check_edge_values(edge_weights, "edge_weights", edges.size());
    check_edge_values(edge_timestamps, "edge_timestamps", edges.size());
    // A non-finite weight or timestamp would turn every sum it enters into NaN or infinity.
    if ((edge_weights && !all_finite(*edge_weights)) || (edge_timestamps && !all_finite(*edge_timestamps))) {
        throw_invalid_argument("edge weights and timestamps must be finite");
    }
    // Endpoints are checked before strengths indexes its per-node arrays with them.
    for (const auto& [source, target] : edges) {
        if (source >= node_count || target >= node_count) {
            throw_invalid_argument("edge endpoint must be in [0, node_count)");
        }
    }
    const auto nodes = static_cast<std::size_t>(node_count);
    const std::span<const float> weights = edge_weights ? std::span<const float>(*edge_weights) : std::span<const float>();
    const std::span<const float> timestamps =
        edge_timestamps ? std::span<const float>(*edge_timestamps) : std::span<const float>();
    const Strengths sums = strengths(edges, nodes, weights, timestamps);

    const accelerator::BackendSelection selection = select_diffusion_backend(backend, edges.size(), width);
    constexpr std::uint64_t kU32Limit = std::numeric_limits<std::uint32_t>::max();
    // Node indices up to 2^32 - 1 fit u32, so 2^32 nodes are still allowed; the edge count must
    // fit the u32 CSR offsets.
    if (node_count > kU32Limit + 1) throw_invalid_argument("graph node index exceeds u32");
    if (edges.size() > kU32Limit) throw_invalid_argument("graph edge count exceeds u32");

    std::vector<float> values;
    values.reserve(nodes * width);
    // Flattened node-major, so node n's embedding starts at n * width.
    for (const auto& row : embeddings) values.insert(values.end(), row.begin(), row.end());
    Adjacency outgoing;
    Adjacency incoming;
    // Each grouping writes its own object and only reads the edges, so the two run concurrently.
    base::parallel_invoke([&] { outgoing = group_edges(edges, nodes, true); },
                          [&] { incoming = group_edges(edges, nodes, false); });
    const std::vector<float> out_means = neighbour_means(selection, outgoing, width, values);
    const std::vector<float> in_means = neighbour_means(selection, incoming, width, values);

    // Columns are chosen once the diffusion has run, so its failures come first.
    std::vector<std::string> names;
    names.reserve(directional_feature_count);
    // Each name is the prefix, an underscore and the base name, and requests are matched against
    // these prefixed forms; for example, prefix dir gives dir_flow_asymmetry.
    for (const std::string_view base : kBaseNames) names.push_back(fmt::format("{}_{}", feature_prefix, base));
    const std::vector<std::size_t> columns = selected_columns(names, requested_features);

    DirectionalFeatures result;
    result.rows.resize(nodes);
    // Each node writes only its own preallocated result row, so the blocks share no written state.
    base::parallel_for(nodes, kNodeGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t node = begin; node < end; ++node) {
            const float* embedding = values.data() + node * width;
            const float cos_out = cosine(embedding, out_means.data() + node * width, width);
            const float cos_in = cosine(embedding, in_means.data() + node * width, width);
            const auto features = node_features(cos_out, cos_in, sums.out_weight[node], sums.in_weight[node],
                                                sums.out_time[node], sums.in_time[node]);
            result.rows[node] = select_feature_values(columns, features);
        }
    });
    // Names come from the same column list as every row, so names and values line up position by
    // position.
    result.names = select_feature_names(columns, names);
    // Finite weights and timestamps near the single-precision limit can still overflow their
    // weighted sums; such a row would reach the caller as infinities.
    if (!std::all_of(result.rows.begin(), result.rows.end(), [](const std::vector<float>& row) { return all_finite(row); })) {
        throw_invalid_argument("directional features produced non-finite values");
    }
    return result;
}

std::vector<float> select_feature_values(std::span<const std::size_t> indices,
                                         const std::array<float, directional_feature_count>& values) {
    std::vector<float> selected;
    selected.reserve(indices.size());
    for (const std::size_t index : indices) {
        // An out-of-range index stops at FL_ENSURE instead of reading past the array.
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
        // Same guard for names, checked against the actual length of the name list.
        FL_ENSURE(index < names.size(), "directional feature name index out of range");
        selected.push_back(names[index]);
    }
    return selected;
}

}  // namespace ferrolinde::neural
