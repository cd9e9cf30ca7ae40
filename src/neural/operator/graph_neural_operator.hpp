#pragma once

// The graph neural operator: a training-free one-step-ahead forecast of a field observed on the
// nodes of a graph, for every time row at once. Each node's next value blends a momentum
// extrapolation of its own history with the value diffused from its in-neighbours (every node
// keeps an implicit self-loop of weight 1), adds a smooth positional term of its coordinates and,
// where given, an exogenous field. Only the diffusion may run on an accelerator (f32), and only
// for T x edges >= 16384 on a backend other than "cpu"; the blend always runs in f64.
//
// Every failure is NeuralError::InvalidArgument; all inputs are checked before any diffusion.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "neural/forecasting/panel_config.hpp"

namespace ferrolinde::neural {

using FieldRows = std::vector<std::vector<double>>;

struct OperatorEdge {
    std::uint64_t source = 0;
    std::uint64_t target = 0;
    double weight = 0.0;
};

struct GraphNeuralOperatorSettings {
    std::string capability_tier;  // "advanced_experimental"
    accelerator::BackendSelection backend;
    double smoothing = 0.0;
    double coordinate_scale = 0.0;
};

struct GraphNeuralOperatorOutput {
    FieldRows future_field;
    FieldRows residual_field;
    FieldRows uncertainty_field;
    NameMap<std::string> metadata;
};

// "smoothing must be finite and between 0 and 1", "coordinate_scale must be finite", then the
// backend selected for csr_diffusion from the name ("cpu" when none is given).
GraphNeuralOperatorSettings resolve_operator_backend(std::optional<std::string_view> backend, double smoothing,
                                                     double coordinate_scale);

// "{} must contain at least one row", "{} must contain at least one column", then row by row
// "{} must have a fixed width" and "{} must contain only finite values", filled with `name`.
void validate_field_matrix(const FieldRows& rows, std::string_view name);

// The forecast of every field row; validates the inputs first.
GraphNeuralOperatorOutput graph_neural_operator(const GraphNeuralOperatorSettings& settings, const FieldRows& field,
                                                const FieldRows& coordinates, const std::vector<OperatorEdge>& edges,
                                                const FieldRows& exogenous);

// One row diffused on the CPU in f64: (x[v] + sum w x[u]) / max(1 + sum |w|, 1) over the edges into v,
// sums in edge order. An edge outside the N nodes fails.
std::vector<double> operator_field_diffusion(const std::vector<double>& row, const std::vector<OperatorEdge>& edges,
                                             std::size_t node_count);

// The blend of every row and node from the diffused rows, and the metadata.
GraphNeuralOperatorOutput operator_output_fields(const GraphNeuralOperatorSettings& settings, const FieldRows& field,
                                                 const FieldRows& coordinates, const FieldRows& exogenous,
                                                 const FieldRows& diffused);

// Compact JSON: "future_field", "residual_field", "uncertainty_field", then "metadata" (sorted).
std::string graph_neural_operator_json(const GraphNeuralOperatorOutput& output);

// resolve_operator_backend, graph_neural_operator, then the JSON text.
std::string graph_neural_operator_predict(const FieldRows& field, const FieldRows& coordinates,
                                          const std::vector<OperatorEdge>& edges, double smoothing,
                                          double coordinate_scale, const FieldRows& exogenous,
                                          std::optional<std::string_view> backend);

}  // namespace ferrolinde::neural
