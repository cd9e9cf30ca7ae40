#pragma once

// The argument and result forms shared by the graph encoder classes: the encoder settings, edge
// lists of (source, target) and (source, target, relation) tuples, edge type triples, node feature
// rows narrowed to single precision, and embedding rows widened back to Python floats.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "neural/graphsage/graphsage_forward.hpp"
#include "neural/graphsage/graphsage_graph.hpp"
#include "neural/graphsage/hetero_graph.hpp"
#include "neural/graphsage/hinsage_graph.hpp"
#include "neural/node2vec/node2vec_config.hpp"
#include "neural/single_precision_settings.hpp"
#include "py/kit/call.hpp"
#include "py/kit/convert.hpp"

namespace ferrolinde::py::graph_encoders {

// The backend of a GraphSAGE-family encoder: the accelerator's selection for the dense, CSR
// diffusion and CSR diffusion backward operations (None lets it choose).
accelerator::BackendSelection select_graphsage_backend(const std::optional<std::string>& backend);

// A number narrowed to single precision (a magnitude beyond its range becomes an infinity).
float to_f32(kit::Borrowed object);

// The encoder setting `name` (a rate or a decay), which the encoders hold in single precision,
// narrowed through `narrowed`: a finite value beyond that range is not refused here but by the
// encoder's finiteness check of that setting, in the encoder's order of checks.
float f32_setting(kit::Call& call, std::string_view name, neural::NarrowedSettings& narrowed);

// The settings of a GraphSAGE-family encoder in signature order: hidden_dims (None: [16]),
// epochs, learning_rate, negative_samples, seed, add_self_loop where the configuration has it
// (homogeneous), l2_regularization, then neighbor_samples where it has them (HinSAGE, None: none).
// The backend is left for the caller to select; `narrowed` records the rates given beyond single
// precision, for the encoder's create.
template <class Config>
Config encoder_settings(kit::Call& call, neural::NarrowedSettings& narrowed) {
    Config config;
    config.hidden_dims =
        call.get("hidden_dims", kit::optional(kit::list_of(kit::to_u64))).value_or(std::vector<std::uint64_t>{16});
    config.epochs = call.get("epochs", kit::to_u64);
    config.learning_rate = f32_setting(call, "learning_rate", narrowed);
    config.negative_samples = call.get("negative_samples", kit::to_u64);
    config.seed = call.get("seed", kit::to_u64);
    if constexpr (requires { config.add_self_loop; }) config.add_self_loop = call.get("add_self_loop", kit::to_bool);
    config.l2_regularization = f32_setting(call, "l2_regularization", narrowed);
    if constexpr (requires { config.neighbor_samples; }) {
        config.neighbor_samples = call.get("neighbor_samples", kit::optional(kit::list_of(kit::to_u64)))
                                      .value_or(std::vector<std::uint64_t>{});
    }
    return config;
}

// The settings of a node2vec encoder in signature order, dim through normalize (`narrowed` as
// for encoder_settings).
neural::Node2VecConfig node2vec_settings(kit::Call& call, neural::NarrowedSettings& narrowed);

// Any sequence (not a str) of tuples of exactly two non-negative ints; a list or a NumPy row in
// place of a tuple, or a tuple of another length, is a TypeError.
std::vector<neural::GraphSageEdge> to_graph_edges(kit::Borrowed object);

// Any sequence (not a str) of tuples of exactly three non-negative ints (source, target,
// relation); another item or length is a TypeError.
std::vector<neural::HeteroTypedEdge> to_typed_edges(kit::Borrowed object);

// Any sequence (not a str) of tuples of exactly three non-negative ints (source_type, relation,
// target_type); another item or length is a TypeError.
std::vector<neural::EdgeTypeTriple> to_edge_type_triples(kit::Borrowed object);

// A new list of (source_type, relation, target_type) tuples.
kit::Owned edge_type_triples_to_py(const std::vector<neural::EdgeTypeTriple>& triples);

// A sequence of sequences of numbers (a two-dimensional NumPy array row by row), each value
// narrowed to single precision: a magnitude beyond its range becomes an infinity.
neural::FloatRowList to_f32_rows(kit::Borrowed object);

// A new list of lists of Python floats.
kit::Owned float_rows_to_py(const neural::FloatRowList& rows);

// A new list of Python floats.
kit::Owned floats_to_py(const std::vector<float>& values);

// A Python float holding the single-precision value exactly (0.05 gives 0.05000000074505806).
inline kit::Owned f32_to_py(float value) { return kit::to_py(static_cast<double>(value)); }

}  // namespace ferrolinde::py::graph_encoders
