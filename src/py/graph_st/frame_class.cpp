// GraphTemporalFrame: the input of every graph forecaster. It has no constructor; `from_numpy`
// converts the buffers (each value copied once), builds the adjacency, then the validated frame,
// all with the interpreter lock held.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "geo_st/graph_temporal_frame.hpp"
#include "py/graph_st/family.hpp"
#include "py/kit/arrays.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/numpy.hpp"

namespace ferrolinde::py::graph_st {

namespace {

using kit::Call;
using kit::Owned;

constexpr std::string_view kFromNumpyParameters =
    "node_ids, timestamps, target, indptr, indices, data, horizon, frequency, covariates=None, owner_mask=None, "
    "target_mask=None, imputed_mask=None, target_weights=None, covariate_roles=None";

// A contiguous (time, node, feature) array in logical order, whatever its memory order: one copy.
geo_st::CovariateTensor covariate_tensor(const kit::ArrayView& array) {
    std::vector<double> values = kit::logical_f64(array);  // TypeError when not contiguous
    return geo_st::CovariateTensor{array.shape()[0], array.shape()[1], array.shape()[2], std::move(values)};
}

Owned from_numpy(Call& call) {
    const auto u64_list = kit::list_of(kit::to_u64);
    geo_st::GraphTemporalFrameParts parts;
    // Arguments convert in parameter order; the first that does not ends the call.
    parts.node_ids = call.get("node_ids", kit::to_str_list);
    parts.timestamps = call.get("timestamps", kit::list_of(kit::to_i64));
    const kit::ArrayView target = call.get("target", kit::f64_array_of_rank<2>);
    auto indptr = call.get("indptr", u64_list);
    auto indices = call.get("indices", u64_list);
    auto data = call.get("data", kit::to_f64_list);
    parts.horizon = call.get("horizon", kit::to_u64);
    parts.frequency = call.get("frequency", kit::to_str);
    const auto covariates = call.get("covariates", kit::optional(kit::f64_array_of_rank<3>));
    parts.owner_mask = call.get("owner_mask", kit::optional(kit::list_of(kit::to_bool)));
    const auto target_mask = call.get("target_mask", kit::optional(kit::bool_array_of_rank<2>));
    const auto imputed_mask = call.get("imputed_mask", kit::optional(kit::bool_array_of_rank<2>));
    const auto target_weights = call.get("target_weights", kit::optional(kit::f64_array_of_rank<2>));
    parts.covariate_roles = call.get("covariate_roles", kit::optional(kit::to_str_list));

    // Array contents in a fixed order: target, covariates, the two masks, the weights.
    parts.target = kit::array2_rows_f64(target, "target");
    if (covariates) parts.covariates = covariate_tensor(*covariates);
    if (target_mask) parts.target_mask = kit::array2_rows_bool(*target_mask, "target_mask");
    if (imputed_mask) parts.imputed_mask = kit::array2_rows_bool(*imputed_mask, "imputed_mask");
    if (target_weights) parts.target_weights = kit::array2_rows_f64(*target_weights, "target_weights");

    // The adjacency's errors come before any check of the frame.
    parts.adjacency =
        geo_st::CsrAdjacency::create(std::move(indptr), std::move(indices), std::move(data), parts.node_ids.size());
    return kit::wrap(geo_st::GraphTemporalFrame::create(std::move(parts)));
}

Owned horizon(const geo_st::GraphTemporalFrame& frame) { return kit::to_py(frame.horizon()); }

Owned node_ids(const geo_st::GraphTemporalFrame& frame) { return kit::to_py(frame.node_ids()); }

Owned frequency(const geo_st::GraphTemporalFrame& frame) { return kit::to_py(frame.frequency()); }

}  // namespace

void register_frame_class(kit::ModuleBuilder& module) {
    module.add_class(kit::ClassBuilder<geo_st::GraphTemporalFrame>("GraphTemporalFrame")
                         .static_method<from_numpy>("from_numpy", kFromNumpyParameters,
                                                    "Buffer-oriented constructor used by every Python graph-frame "
                                                    "surface.")
                         .getter<horizon>("horizon")
                         .getter<node_ids>("node_ids")
                         .getter<frequency>("frequency"));
}

}  // namespace ferrolinde::py::graph_st
