// Graph preparation and the input embedding grid: the derived graphs and degrees are plain
// numbers; the window, the weights, the features and the grid go on the tape.

#include <algorithm>

#include "base/error.hpp"
#include "geo_st/lsttn/forward_stages.hpp"

namespace ferrolinde::geo_st::lsttn::forward {

namespace {

// The adjacency with (i, i, 1.0) appended to every row that has no diagonal entry.
CsrAdjacency with_self_loops(const CsrAdjacency& adjacency, std::size_t nodes) {
    // Rows are copied in stored order and a missing loop is appended at the row's end. For
    // example, row 3 with entries at columns 2 and 5, each weighted 0.5, becomes columns 2, 5, 3
    // with weights 0.5, 0.5, 1.0. Rows stay unsorted and unnormalised.
    CsrAdjacency out;
    out.indptr.reserve(nodes + 1);
    out.indptr.push_back(0);
    for (std::size_t row = 0; row < nodes; ++row) {
        bool has_diagonal = false;
        for (std::uint64_t entry = adjacency.indptr[row]; entry < adjacency.indptr[row + 1]; ++entry) {
            out.indices.push_back(adjacency.indices[entry]);
            out.data.push_back(adjacency.data[entry]);
            // An existing diagonal entry keeps its own weight, even a zero one, and no loop is
            // added for that row.
            has_diagonal = has_diagonal || adjacency.indices[entry] == row;
        }
        if (!has_diagonal) {
            out.indices.push_back(row);
            out.data.push_back(1.0);
        }
        // Each row ends at the running entry count, so out.indptr holds nodes + 1 offsets and its
        // last offset equals the total number of entries.
        out.indptr.push_back(out.indices.size());
    }
    return out;
}

}  // namespace

// Tape nodes are appended in a fixed order. Window values, edge weights and reverse weights become
// constants first. The returned PreparedGraph carries their ids, and periodic_graph_states and
// propagate read them from it.
PreparedGraph prepare_graph(Context& context) {
    ActivationTape& tape = context.tape;
    const ForwardInput& input = context.input;
    const CsrAdjacency& adjacency = *input.adjacency;
    const std::size_t nodes = context.nodes;
    const std::size_t hidden = context.hidden;
    const std::size_t steps = context.steps;
    // Fails unless the CSR has exactly nodes + 1 row offsets. window_rows may hold more than steps
    // rows, and only the first steps rows are read.
    FL_ENSURE(adjacency.indptr.size() == nodes + 1, "an LSTTN graph has one row per node");
    FL_ENSURE(input.window_rows.size() >= steps, "an LSTTN window holds its rows");

    PreparedGraph graph;
    // The transpose comes back row-normalised and is normalised once more.
    graph.reverse_graph = adjacency.transpose_row_normalized(nodes).row_normalized();
    graph.self_loop_graph = with_self_loops(adjacency, nodes);

    // window_constants[step][node] is the constant id of that node's input value at that step.
    graph.window_constants.reserve(steps);
    for (std::size_t step = 0; step < steps; ++step) {
        FL_ENSURE(input.window_rows[step].size() >= nodes, "an LSTTN window row holds every node");
        graph.window_constants.push_back(tape_constants(tape, input.window_rows[step]));
    }
    // edge_weight_constants is indexed by CSR entry, in step with adjacency.indices. The reverse
    // weights follow the reverse graph's entries in the same way.
    graph.edge_weight_constants = tape_constants(tape, adjacency.data);
    graph.reverse_weight_constants = tape_constants(tape, graph.reverse_graph.data);

    // In long_short_fusion with recorded long-term states, every step is masked out. Neither
    // neighbour aggregates nor embedding-grid cells are then built, and their slots keep node id
    // 0. In every other case all steps are kept.
    const bool masked = input.profile == GraphTransformerProfile::LongShortFusion &&
                        input.long_term_states != nullptr && steps > 0;
    graph.step_mask.assign(steps, !masked);

    // neighbour_aggregate[step][node] is the sum, over the node's row, of edge weight times the
    // column node's window value. A row with no entries keeps only the constant 0.
    graph.neighbour_aggregate.assign(steps, NodeIds(nodes, 0));
    for (std::size_t step = 0; step < steps; ++step) {
        if (!graph.step_mask[step]) continue;
        for (std::size_t node = 0; node < nodes; ++node) {
            NodeId acc = tape_constant(tape, 0.0);
            for (std::uint64_t entry = adjacency.indptr[node]; entry < adjacency.indptr[node + 1]; ++entry) {
                const NodeId product = tape_mul(tape, graph.edge_weight_constants[entry],
                                                graph.window_constants[step][adjacency.indices[entry]]);
                acc = tape_add(tape, acc, product);
            }
            graph.neighbour_aggregate[step][node] = acc;
        }
    }

    // row_degree counts a node's stored row entries and column_degree counts how often the node
    // appears as a column. Self-loops and duplicate entries count each time.
    graph.column_degree.assign(nodes, 0);
    graph.row_degree.assign(nodes, 0);
    for (std::size_t node = 0; node < nodes; ++node) {
        graph.row_degree[node] = adjacency.indptr[node + 1] - adjacency.indptr[node];
    }
    for (const std::uint64_t column : adjacency.indices) {
        // The check comes before the increment, so an out-of-range column fails instead of writing
        // past column_degree.
        FL_ENSURE(column < nodes, "an LSTTN graph column names a node");
        ++graph.column_degree[column];
    }

    // Positions run from 1/steps up to 1. For example, 4 steps give 0.25, 0.5, 0.75 and 1.0.
    for (std::size_t step = 0; step < steps; ++step) {
        graph.time_positions.push_back(
            tape_constant(tape, static_cast<double>(step + 1) / static_cast<double>(steps)));
    }
    graph.step_features = step_sine_pair(tape, input.origin_step, steps, context.short_period, context.period);
    // The integer degrees are widened to double for scaled_degree_pair.
    const std::vector<double> column_degree(graph.column_degree.begin(), graph.column_degree.end());
    const std::vector<double> row_degree(graph.row_degree.begin(), graph.row_degree.end());
    graph.node_features = scaled_degree_pair(tape, column_degree, row_degree, nodes);

    graph.embedding_grid.assign(steps, TapeVectors(nodes, NodeIds(hidden, 0)));
    // Blocks 0 to 4 are the input map, the per-unit frequencies and phases, and the column-degree
    // and row-degree tables. Each is addressed as an offset from its block start.
    const NodeId input_map = context.block(0);
    const NodeId frequencies = context.block(1);
    const NodeId phases = context.block(2);
    const NodeId column_table = context.block(3);
    const NodeId row_table = context.block(4);
    for (std::size_t step = 0; step < steps; ++step) {
        if (!graph.step_mask[step]) continue;
        for (std::size_t node = 0; node < nodes; ++node) {
            // A degree above N uses the table's last row.
            const std::uint64_t column_row = std::min<std::uint64_t>(nodes, graph.column_degree[node]);
            // With 10 nodes, a degree of 12 reads row 10 and a degree of 3 reads row 3. Each table
            // therefore needs nodes + 1 rows of hidden entries.
            const std::uint64_t row_row = std::min<std::uint64_t>(nodes, graph.row_degree[node]);
            for (std::size_t unit = 0; unit < hidden; ++unit) {
                // sin(frequency_unit · t + phase_unit) gives each unit its own periodic code of
                // the step's time position.
                const NodeId scaled_time = tape_mul(tape, frequencies + unit, graph.time_positions[step]);
                const NodeId shifted = tape_add(tape, scaled_time, phases + unit);
                const NodeId time2vec = tape_sin(tape, shifted);
                // The position in this array fixes the weight row: feature f is weighted by
                // input_map + f·hidden + unit.
                const NodeId features[7] = {graph.window_constants[step][node],
                                            graph.neighbour_aggregate[step][node],
                                            time2vec,
                                            graph.step_features[step].first,
                                            graph.step_features[step].second,
                                            graph.node_features[node].first,
                                            graph.node_features[node].second};
                // The sum starts at the bias stored after the seven weight rows. For example,
                // hidden 8 and unit 2 read offset 7·8 + 2 = 58.
                NodeId acc = input_map + 7 * hidden + unit;
                for (std::size_t feature = 0; feature < 7; ++feature) {
                    const NodeId product = tape_mul(tape, input_map + feature * hidden + unit, features[feature]);
                    acc = tape_add(tape, acc, product);
                }
                // The degree tables are row-major with hidden entries per row, so degree row r and
                // unit u sit at r·hidden + u.
                acc = tape_add(tape, acc, column_table + column_row * hidden + unit);
                acc = tape_add(tape, acc, row_table + row_row * hidden + unit);
                // tanh bounds every filled embedding entry to (-1, 1).
                graph.embedding_grid[step][node][unit] = tape_tanh(tape, acc);
            }
        }
    }
    return graph;
}

}  // namespace ferrolinde::geo_st::lsttn::forward
