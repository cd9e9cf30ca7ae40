// The parameter inventory and the edge diagnostics: two read-only looks into a fitted model's flat
// parameter vector.

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "geo_st/geo_st_error.hpp"
#include "geo_st/lsttn/forecaster.hpp"
#include "geo_st/lsttn/siphash.hpp"

namespace ferrolinde::geo_st::lsttn {

namespace {

// The 16 hexadecimal digits of the zero-key SipHash-1-3 of the values' IEEE-754 bytes (no length
// prefix): equal slices give equal hashes, whatever model holds them.
std::string slice_hash(std::span<const double> values) {
    SipHash13 hasher;
    for (const double value : values) hasher.write_f64(value);
    return fmt::format("{:016x}", hasher.finish());
}

GraphTransformerParameterInventoryRow parameter_inventory_row(std::string name, std::span<const double> values,
                                                              ParameterOwnership ownership, bool node_count_dependent) {
    GraphTransformerParameterInventoryRow row;
    row.name = std::move(name);
    row.shape = {values.size()};
    // Each parameter is an 8-byte double, and the shape is one-dimensional with the slice length.
    row.byte_size = 8 * values.size();
    row.ownership = ownership;
    // Optimizer ownership is always set equal to ownership.
    row.optimizer_ownership = ownership;
    row.hash = slice_hash(values);
    row.node_count_dependent = node_count_dependent;
    return row;
}

std::uint64_t segment_size(const SharedSegmentRange& segment) {
    // A reversed range counts as empty instead of wrapping around.
    return segment.range.end < segment.range.start ? 0 : segment.range.end - segment.range.start;
}

}  // namespace

std::vector<GraphTransformerParameterInventoryRow> PaperGraphTransformerForecaster::parameter_inventory() const {
    // Only a fitted model, one with trainable state, has parameters to list.
    if (!trainable_state) throw GeoStError::not_fit();
    const TrainableGraphTransformerState& state = *trainable_state;
    const std::span<const double> parameters(state.parameters);
    // The layout is rebuilt for one more node; the count is not raised at the u64 maximum, where
    // it would wrap to 0.
    LayoutDimensions grown = state.layout_dimensions();
    if (grown.nodes != std::numeric_limits<std::uint64_t>::max()) ++grown.nodes;
    const auto segments = shared_segment_ranges(state.layout());
    // The grown layout's shared segments are compared with the current ones position by position.
    const auto grown_segments = shared_segment_ranges(lsttn_parameter_layout(grown));
    std::vector<GraphTransformerParameterInventoryRow> rows;
    // A shared segment must keep its size when the node count changes, or shards could not exchange it.
    for (std::size_t index = 0; index < segments.size(); ++index) {
        const SharedSegmentRange& segment = segments[index];
        // A segment is accepted only if its name and size match in the grown layout and it ends
        // within the parameter vector; otherwise InvalidFrame is thrown with the segment's name.
        if (segment.name != grown_segments[index].name || segment_size(segment) != segment_size(grown_segments[index]) ||
            segment.range.end > parameters.size()) {
            throw_invalid_frame(fmt::format(
                "shared LSTTN parameter segment {} is node-count-dependent or out of bounds", segment.name));
        }
        rows.push_back(parameter_inventory_row(std::string(segment.name),
                                               parameters.subspan(segment.range.start, segment_size(segment)),
                                               ParameterOwnership::Shared, false));
    }
    // The local ranges follow the shared rows in layout order, named local_0, local_1 and so on,
    // and are marked node-count-dependent.
    const auto locals = local_parameter_ranges(state.layout());
    for (std::size_t index = 0; index < locals.size(); ++index) {
        const ParameterRange& range = locals[index];
        rows.push_back(parameter_inventory_row(fmt::format("local_{}", index),
                                               parameters.subspan(range.start, range.end - range.start),
                                               ParameterOwnership::Local, true));
    }
    return rows;
}

std::vector<GraphTransformerEdgeDiagnostic> PaperGraphTransformerForecaster::edge_diagnostics() const {
    // Both the trained state and the fitted adjacency are needed.
    if (!trainable_state || !adjacency) throw GeoStError::not_fit();
    const TrainableGraphTransformerState& state = *trainable_state;
    const CsrAdjacency& graph = *adjacency;
    const std::vector<double>& parameters = state.parameters;
    const LsttnParameterLayout layout = state.layout();
    const std::size_t nodes = static_cast<std::size_t>(state.nodes);
    const std::size_t hidden = static_cast<std::size_t>(state.hidden);

    std::vector<double> column_sums(nodes, 0.0);
    // Only entries present in both indices and data are summed, and column indices at or past the
    // node count are skipped.
    const std::size_t entries = std::min(graph.indices.size(), graph.data.size());
    for (std::size_t entry = 0; entry < entries; ++entry) {
        // column_sums[j] is the absolute weight of all entries in column j across every row; it is
        // used for backward_diffusion below.
        if (graph.indices[entry] < nodes) column_sums[graph.indices[entry]] += std::abs(graph.data[entry]);
    }
    // The forecast head holds H + 1 values per horizon step; their absolute sum is the step's
    // sensitivity to its decoder input.
    std::vector<double> sensitivity(state.horizons, 0.0);
    for (std::uint64_t step = 0; step < state.horizons; ++step) {
        // Step s reads parameters layout[30] + s(H + 1) through layout[30] + s(H + 1) + H; with H
        // = 4, step 2 covers offsets 10 to 14.
        for (std::size_t m = 0; m <= hidden; ++m) sensitivity[step] += std::abs(parameters[layout[30] + step * (hidden + 1) + m]);
    }

    std::vector<GraphTransformerEdgeDiagnostic> rows;
    for (std::size_t target = 0; target < nodes; ++target) {
        // Rows are built only for the targets this model owns, and each target's entries give its
        // sources.
        if (!owner_mask.at(target)) continue;
        const std::uint64_t begin = graph.indptr[target];
        const std::uint64_t end = graph.indptr[target + 1];
        double row_sum = 0.0;
        for (std::uint64_t entry = begin; entry < end; ++entry) row_sum += std::abs(graph.data[entry]);
        // The row sum is floored so that a row of zero weights does not divide by zero.
        row_sum = std::max(row_sum, 1e-12);
        std::vector<double> scores;
        for (std::uint64_t entry = begin; entry < end; ++entry) {
            const std::uint64_t source = graph.indices[entry];
            double dot = 0.0;
            // The score is the 10-component dot product of the target's vector in block 20 and the
            // source's vector in block 21, clipped at 0.
            for (std::size_t m = 0; m < 10; ++m) dot += parameters[layout[20] + 10 * target + m] * parameters[layout[21] + 10 * source + m];
            scores.push_back(std::max(0.0, dot));
        }
        // The softmax over the row's scores is shifted by the largest score so that exp cannot
        // overflow, and its denominator is floored at 1e-12; an empty row yields no diagnostics.
        double top = -std::numeric_limits<double>::infinity();
        for (const double score : scores) top = std::max(top, score);
        double denominator = 0.0;
        for (const double score : scores) denominator += std::exp(score - top);
        denominator = std::max(denominator, 1e-12);
        for (std::uint64_t entry = begin; entry < end; ++entry) {
            const std::uint64_t source = graph.indices[entry];
            const double weight = graph.data[entry];
            const double score = scores[entry - begin];
            GraphTransformerEdgeDiagnostic row;
            row.source = source;
            row.target = target;
            row.structural_prior = weight;
            // Forward diffusion divides by the row's absolute sum, so weights 1 and 3 in one row
            // give 0.25 and 0.75.
            row.forward_diffusion = weight / row_sum;
            // Backward diffusion divides by the source column's absolute sum, floored in the same
            // way.
            row.backward_diffusion = weight / std::max(column_sums[source], 1e-12);
            row.learned_adaptive_contribution = score;
            row.normalized_attention = std::exp(score - top) / denominator;
            // Every edge carries the same per-horizon sensitivity vector.
            row.horizon_sensitivity = sensitivity;
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

}  // namespace ferrolinde::geo_st::lsttn
