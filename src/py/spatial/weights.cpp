// SpatialWeights: the weights of the spatial regressions, built from (row, column, value) triplets.

#include "py/kit/convert.hpp"
#include "py/kit/entries.hpp"
#include "py/spatial/spatial.hpp"
#include "spatial_econ/weights_from_triplets.hpp"

namespace ferrolinde::py::spatial {

namespace {

using kit::Call;
using kit::Owned;

// Reads the two dimensions, the row, column and value lists and the row_standardize flag by name,
// and hands all of them to spatial_weights_from_triplets. Any check on list lengths or index
// ranges happens in the converters or that builder; this function does none.
RegressionWeights make_weights(Call& call) {
    const auto n_rows = call.get("n_rows", kit::to_u64);
    const auto n_cols = call.get("n_cols", kit::to_u64);
    auto rows = call.get("rows", kit::list_of(kit::to_u64));
    auto cols = call.get("cols", kit::list_of(kit::to_u64));
    auto values = call.get("values", kit::to_f64_list);
    const auto row_standardize = call.get("row_standardize", kit::to_bool);
    return RegressionWeights{spatial_econ::spatial_weights_from_triplets(n_rows, n_cols, std::move(rows), std::move(cols),
                                                                         std::move(values), row_standardize)};
}

// Exposed to Python under the name n_rows, but it reports the stored record's n_nodes() count
// rather than the n_rows argument given to the constructor.
Owned n_rows(const RegressionWeights& value) { return kit::to_py(value.weights.n_nodes()); }

Owned isolated_rows(const RegressionWeights& value) { return kit::to_py(value.weights.isolated_nodes()); }

}  // namespace

// The Python constructor goes through make_weights, so every SpatialWeights object holds a record
// built from triplets.
void register_weights_class(kit::ModuleBuilder& module) {
    module.add_class(kit::ClassBuilder<RegressionWeights>("SpatialWeights")
                         .constructor<make_weights>()
                         .getter<n_rows>("n_rows")
                         .method<isolated_rows>("isolated_rows"));
}

}  // namespace ferrolinde::py::spatial
