#pragma once

// The argument forms shared by the standalone link predictor and regressor classes: the encoder
// settings and schemas of the GraphSAGE family, the booster settings, the
// graph data a fit takes and the rows of a regression request. Each reads its parameters from the
// call in signature order, so the first failed conversion is the one raised.

#include <optional>
#include <string>
#include <string_view>

#include "neural/standalone/feature_rows.hpp"
#include "neural/standalone/graph_families.hpp"
#include "neural/standalone/link_scoring.hpp"
#include "neural/standalone/standalone_booster.hpp"
#include "py/kit/call.hpp"
#include "py/neural/graph_encoder_arguments.hpp"

namespace ferrolinde::py::standalone {

// What the constructor fixes besides the encoder settings: input_dim, then relation_count, or
// node_type_count and edge_type_triples.
template <class Family>
typename Family::Schema schema_arguments(kit::Call& call);

// hidden_dims (None: [16]) through l2_regularization, with add_self_loop (homogeneous) or
// neighbor_samples (HinSAGE, None: none); the backend is left for the caller to select, and
// `narrowed` records the rates given beyond single precision for the model's create.
template <class Family>
typename Family::Config encoder_arguments(kit::Call& call, neural::NarrowedSettings& narrowed) {
    return graph_encoders::encoder_settings<typename Family::Config>(call, narrowed);
}

// The graph of a fit: the edges, preceded by node_types for HinSAGE.
template <class Family>
typename Family::GraphData graph_arguments(kit::Call& call);

// n_estimators, the booster learning rate under `learning_rate_name`, max_depth,
// min_samples_leaf, min_gain and backend (None: "cpu", any text kept as given).
neural::StandaloneBoosterConfig booster_arguments(kit::Call& call, std::string_view learning_rate_name);

// row_targets and dense, after the caller has read row_nodes (and the target between them).
neural::GraphRegressionRows regression_rows(kit::Call& call, std::vector<std::uint64_t> row_nodes);

// The accelerator's selection for a GraphSAGE-family link predictor: dense, the two CSR
// diffusions and pair scoring (None lets it choose).
accelerator::BackendSelection select_link_predictor_backend(const std::optional<std::string>& backend);

// Any sequence (not a str) of (source, target) tuples of non-negative ints.
std::vector<neural::NodePair> to_node_pairs(kit::Borrowed object);

// Any sequence (not a str) of non-negative ints.
std::vector<std::uint64_t> to_u64_list(kit::Borrowed object);

// None, or a sequence of sequences of numbers.
std::optional<neural::DenseRows> to_optional_dense(kit::Borrowed object);

}  // namespace ferrolinde::py::standalone
