// Test-only entries of `_testing` that reach the graph numerics directly, so that the Python tests
// can compare them with scipy and scikit-learn, and raise the two library errors of the family.

#include <optional>
#include <string>
#include <vector>

#include "geo_st/csr_adjacency.hpp"
#include "geo_st/geo_st_error.hpp"
#include "geo_st/graph_numerics.hpp"
#include "geo_st/graph_temporal_frame.hpp"
#include "geo_st/hop_distances.hpp"
#include "geo_st/records_json.hpp"
#include "geo_st/residual_report.hpp"
#include "neural/neural_error.hpp"
#include "py/families.hpp"
#include "py/kit/entries.hpp"
#include "py/kit/exceptions.hpp"
#include "py/kit/native.hpp"

namespace ferrolinde::py {

namespace {

using kit::Call;
using kit::Owned;

// The three lists as given, unchecked, the way a model file's adjacency is read.
geo_st::CsrAdjacency adjacency_argument(Call& call) {
    // The lists are read in the order indptr, indices, data, the same order the entry signatures
    // give them.
    const auto u64_list = kit::list_of(kit::to_u64);
    return geo_st::CsrAdjacency{call.get("indptr", u64_list), call.get("indices", u64_list),
                                call.get("data", kit::to_f64_list)};
}

// Returns the three arrays in the order they are read, so a result can be passed straight back as
// arguments.
Owned adjacency_tuple(const geo_st::CsrAdjacency& adjacency) {
    return kit::to_py_tuple(adjacency.indptr, adjacency.indices, adjacency.data);
}

// Row normalization runs on a temporary adjacency, and the result comes back as an (indptr,
// indices, data) tuple.
Owned graph_csr_row_normalized(Call& call) { return adjacency_tuple(adjacency_argument(call).row_normalized()); }

Owned graph_csr_transpose_row_normalized(Call& call) {
    const geo_st::CsrAdjacency adjacency = adjacency_argument(call);
    // node_count is converted after the three lists and passed to the transpose as the number of
    // nodes.
    return adjacency_tuple(adjacency.transpose_row_normalized(call.get("node_count", kit::to_usize)));
}

Owned graph_csr_matvec(Call& call) {
    const geo_st::CsrAdjacency adjacency = adjacency_argument(call);
    const std::vector<double> x = call.get("x", kit::to_f64_list);
    // out holds out_len entries, all -1.0 before matvec, so any entry that matvec does not write
    // comes back as -1.0.
    std::vector<double> out(call.get("out_len", kit::to_usize), -1.0);
    adjacency.matvec(x, out);
    return kit::to_py(out);
}

Owned graph_hop_distances(Call& call) {
    const geo_st::CsrAdjacency adjacency = adjacency_argument(call);
    // The result has node_count rows; each is copied into its own vector, giving a list of
    // node_count lists.
    const geo_st::HopDistances hops = geo_st::graph_hop_distances(adjacency, call.get("node_count", kit::to_usize));
    std::vector<std::vector<std::uint64_t>> rows;
    for (std::size_t source = 0; source < hops.node_count; ++source) {
        const auto row = hops.row(source);
        rows.emplace_back(row.begin(), row.end());
    }
    return kit::to_py(rows);
}

Owned graph_solve_dense_system(Call& call) {
    // matrix is converted before rhs, and the solution is returned as a list of float.
    return kit::to_py(geo_st::solve_dense_system(call.get("matrix", kit::to_f64_rows), call.get("rhs", kit::to_f64_list)));
}

Owned graph_residual_report_json(Call& call) {
    // Arguments convert in signature order: predicted, actual, node_ids, then the three adjacency
    // lists.
    const auto predicted = call.get("predicted", kit::to_f64_rows);
    const auto actual = call.get("actual", kit::to_f64_rows);
    const auto node_ids = call.get("node_ids", kit::to_str_list);
    const geo_st::CsrAdjacency adjacency = adjacency_argument(call);
    // The report is built from the converted arguments and returned as its diagnostics JSON text.
    return kit::to_py(
        geo_st::backtest_diagnostics_json(geo_st::graph_residual_report(predicted, actual, node_ids, adjacency)));
}

Owned graph_seeded_uniform_rows(Call& call) {
    const auto rows = call.get("rows", kit::to_usize);
    const auto columns = call.get("columns", kit::to_usize);
    // state is a mutable local passed to seeded_uniform_rows and returned beside the values, so
    // the caller receives whatever value the call leaves in it and can pass that to a following
    // call.
    std::uint64_t state = call.get("state", kit::to_u64);
    const auto values = geo_st::seeded_uniform_rows(rows, columns, state, call.get("scale", kit::to_f64));
    return kit::to_py_tuple(values, state);
}

// Absent rows become None; present rows are copied into a local vector before conversion.
template <class T>
Owned optional_rows(const std::optional<std::vector<std::vector<T>>>& rows) {
    if (!rows) return Owned::none();
    std::vector<std::vector<T>> copy = *rows;
    return kit::to_py(copy);
}

// What a frame holds beyond its three properties: (target, covariates [t][n][f], owner_mask,
// target_mask, imputed_mask, target_weights, covariate_roles, timestamps), absent parts as None.
Owned graph_frame_parts(Call& call) {
    auto frame = call.get("frame", kit::shared<geo_st::GraphTemporalFrame>);
    Owned covariates = Owned::none();
    // Covariates, when present, are unpacked cell by cell into blocks[time][node], each a feature
    // list: 2 times and 3 nodes give 2 lists of 3 feature lists.
    if (frame->covariates()) {
        const geo_st::CovariateTensor& tensor = *frame->covariates();
        std::vector<std::vector<std::vector<double>>> blocks(tensor.times);
        for (std::size_t time = 0; time < tensor.times; ++time) {
            for (std::size_t node = 0; node < tensor.nodes; ++node) {
                const auto cell = tensor.cell(time, node);
                blocks[time].emplace_back(cell.begin(), cell.end());
            }
        }
        covariates = kit::to_py(blocks);
    }
    Owned owners = Owned::none();
    // The mask is copied into a std::vector<bool>, which converts to a list of bool.
    if (frame->owner_mask()) owners = kit::to_py(std::vector<bool>(*frame->owner_mask()));
    // Target, covariate roles and timestamps are always present; covariates, owner mask and the
    // three optional row parts come as given or None.
    return kit::to_py_tuple(frame->target(), covariates, owners, optional_rows(frame->target_mask()),
                            optional_rows(frame->imputed_mask()), optional_rows(frame->target_weights()),
                            kit::to_py(frame->covariate_roles()), frame->timestamps());
}

// Maps a kind name to one library error and throws it, so the tests can check how each is
// translated; kind must match exactly, and message is ignored by kinds whose constructor takes
// none.
Owned graph_st_raise_error(Call& call) {
    const std::string kind = call.get("kind", kit::to_str);
    const std::string message = call.get("message", kit::to_str);
    if (kind == "invalid_frame") throw geo_st::GeoStError::invalid_frame(message);
    if (kind == "not_fit") throw geo_st::GeoStError::not_fit();
    if (kind == "io") throw geo_st::GeoStError::io(message);
    if (kind == "serialization") throw geo_st::GeoStError::serialization(message);
    if (kind == "invalid_backend") throw geo_st::GeoStError::invalid_backend(message);
    if (kind == "neural_invalid_argument") throw neural::NeuralError::invalid_argument(message);
    if (kind == "neural_io") throw neural::NeuralError::io(message);
    if (kind == "neural_json") throw neural::NeuralError::json(message);
    // The checksum, duplicate and row-count kinds pass fixed arguments, and only the checksum kind
    // uses message.
    if (kind == "neural_checksum") throw neural::NeuralError::checksum_mismatch(message, "b");
    if (kind == "neural_duplicate") throw neural::NeuralError::duplicate_id(18446744073709551615ULL);
    if (kind == "neural_rows") throw neural::NeuralError::invalid_row_count(3, 2);
    // Any other kind raises ValueError listing the accepted names.
    kit::throw_value_error(
        "unknown error kind; expected one of invalid_frame, not_fit, io, serialization, invalid_backend, "
        "neural_invalid_argument, neural_io, neural_json, neural_checksum, neural_duplicate or neural_rows");
}

}  // namespace

// Registers the test entries; their signatures give message the default "" and scale the default
// 1.0.
void register_graph_st_testing(kit::ModuleBuilder& module) {
    module.function<graph_csr_row_normalized>("graph_csr_row_normalized", "indptr, indices, data");
    module.function<graph_csr_transpose_row_normalized>("graph_csr_transpose_row_normalized",
                                                        "indptr, indices, data, node_count");
    module.function<graph_csr_matvec>("graph_csr_matvec", "indptr, indices, data, x, out_len");
    module.function<graph_hop_distances>("graph_hop_distances", "indptr, indices, data, node_count");
    module.function<graph_solve_dense_system>("graph_solve_dense_system", "matrix, rhs");
    module.function<graph_residual_report_json>("graph_residual_report_json",
                                                "predicted, actual, node_ids, indptr, indices, data");
    module.function<graph_seeded_uniform_rows>("graph_seeded_uniform_rows", "rows, columns, state, scale=1.0");
    module.function<graph_frame_parts>("graph_frame_parts", "frame");
    module.function<graph_st_raise_error>("graph_st_raise_error", "kind, message=\"\"");
}

}  // namespace ferrolinde::py
