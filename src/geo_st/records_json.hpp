#pragma once

#include <optional>
#include <string>

#include "geo_st/backend_selection.hpp"
#include "geo_st/csr_adjacency.hpp"
#include "geo_st/residual_report.hpp"
#include "json/json.hpp"

// JSON forms of the records the graph-forecaster states and reports embed. Readers take each
// record as an object (keys in any order, unknown keys skipped) or as an array of its values in
// field order, and check nothing beyond the JSON types: an adjacency is taken as read (its
// operations guard their own reads) and a backend selection's names are not compared with the
// accelerator's list.
namespace ferrolinde::json {

template <>
struct Codec<geo_st::CsrAdjacency> {
    using A = geo_st::CsrAdjacency;
    static constexpr auto record = json::record<A>("CsrAdjacency", field("indptr", &A::indptr),
                                                   field("indices", &A::indices), field("data", &A::data));
};

template <>
struct Codec<geo_st::ComputeBackendSelection> {
    using S = geo_st::ComputeBackendSelection;
    static constexpr auto record =
        json::record<S>("ComputeBackendSelection", field("requested", &S::requested),
                        field("selected", &S::selected), field("available", &S::available));
};

template <>
struct Codec<geo_st::HorizonResidualMetrics> {
    using M = geo_st::HorizonResidualMetrics;
    static constexpr auto record =
        json::record<M>("HorizonResidualMetrics", field<U64>("horizon", &M::horizon), field("mae", &M::mae),
                        field("rmse", &M::rmse), field("wape", &M::wape));
};

template <>
struct Codec<geo_st::NodeResidualMetrics> {
    using M = geo_st::NodeResidualMetrics;
    static constexpr auto record = json::record<M>("NodeResidualMetrics", field("node_id", &M::node_id),
                                                   field("mae", &M::mae), field("rmse", &M::rmse),
                                                   field("wape", &M::wape));
};

template <>
struct Codec<geo_st::GraphDistanceResidual> {
    using M = geo_st::GraphDistanceResidual;
    static constexpr auto record =
        json::record<M>("GraphDistanceResidual", field<U64>("distance", &M::distance),
                        field("mean_abs_residual", &M::mean_abs_residual), field<U64>("count", &M::count));
};

template <>
struct Codec<geo_st::GraphBacktestDiagnostics> {
    using D = geo_st::GraphBacktestDiagnostics;
    static constexpr auto record =
        json::record<D>("GraphBacktestDiagnostics", field("by_horizon", &D::by_horizon),
                        field("by_node", &D::by_node), field("graph_distance_residuals", &D::graph_distance_residuals));
};

}  // namespace ferrolinde::json

namespace ferrolinde::geo_st {

// An adjacency key of a model state: null (after white space) for an absent adjacency, written as
// null when absent. A defaulted "backend" key of a configuration takes
// `field("backend", ...).defaulted(&default_compute_backend_selection)`: the reading machine's choice.
using OptionalAdjacencyKind = json::Optional<json::RecordKind<CsrAdjacency>>;

// The backtest report as compact JSON (non-finite numbers as null).
std::string backtest_diagnostics_json(const GraphBacktestDiagnostics& diagnostics);

}  // namespace ferrolinde::geo_st
