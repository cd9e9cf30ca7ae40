/*
 * Forecasts a field observed on graph nodes one step ahead, for every time row.
 * graph_neural_operator_predict first resolves the settings, which checks smoothing and scale and
 * picks a backend. graph_neural_operator then checks field, coordinates, edges and exogenous rows,
 * diffuses each row through the weighted in-edges and hands the diffused rows to
 * operator_output_fields. That function blends momentum, diffusion, a positional term and an
 * exogenous term. The accelerator path and the CPU path must normalise the diffusion the same way,
 * because either one can feed the blend. Any non-finite result is refused before serialisation to
 * JSON.
 */
#include "neural/operator/graph_neural_operator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "accelerator/operations.hpp"
#include "base/interrupt.hpp"
#include "json/writer.hpp"
#include "neural/deep/deep_backend.hpp"
#include "neural/finite_checks.hpp"
#include "neural/neural_error.hpp"
#include "neural/report_json.hpp"

namespace ferrolinde::neural {

namespace {

// Threshold on rows times edges. Below it, or on the "cpu" backend, the f64 CPU loop runs. For
// example, 4 rows with 30 edges give 120, so the CPU loop runs; 100 rows with 200 edges give
// 20000, so the accelerator runs on a backend other than "cpu".
constexpr std::uint64_t kAcceleratedDiffusionWorkload = 16384;
constexpr std::uint64_t kLargestU32 = std::numeric_limits<std::uint32_t>::max();

// Clamps to the largest u64 on overflow, so a huge product still compares at or above the
// threshold and cannot wrap to a small value.
std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

// Runs before any diffusion, so the accelerator path can index incoming[target] and store source
// as a column without checking bounds again.
void check_edges(const std::vector<OperatorEdge>& edges, std::size_t node_count) {
    for (const OperatorEdge& edge : edges) {
        if (edge.source >= node_count || edge.target >= node_count) {
            throw_invalid_argument("edge source and target must reference field nodes");
        }
        if (!std::isfinite(edge.weight)) throw_invalid_argument("edge weights must be finite");
    }
}

// The CSR over target nodes: per node v first its self-loop, then its incoming edges in input
// order, each weight divided by max(1 + sum |w|, 1) in f64 before narrowing.
FieldRows diffuse_on_accelerator(const accelerator::BackendSelection& backend, const FieldRows& field,
                                 const std::vector<OperatorEdge>& edges, std::size_t node_count) {
    // Column indices and row offsets are 32-bit: refuse what would not fit instead of wrapping.
    if (node_count > kLargestU32 + 1) throw_invalid_argument("operator node index exceeds u32");
    // The CSR holds one self-loop per node plus one entry per edge, and the last indptr entry
    // equals that total. Checking edges.size() first keeps the subtraction from underflowing.
    if (edges.size() > kLargestU32 || node_count > kLargestU32 - edges.size()) {
        throw_invalid_argument("operator edge count exceeds u32");
    }
    // Groups edge positions by target in input order, so each CSR row sums in the same order as
    // the CPU loop. The degree starts at 1.0 for the implicit self-loop.
    std::vector<std::vector<std::size_t>> incoming(node_count);
    std::vector<double> degree(node_count, 1.0);
    for (std::size_t position = 0; position < edges.size(); ++position) {
        incoming[edges[position].target].push_back(position);
        degree[edges[position].target] += std::fabs(edges[position].weight);
    }
    std::vector<std::uint32_t> indptr{0};
    std::vector<std::uint32_t> indices;
    std::vector<float> weights;
    indptr.reserve(node_count + 1);
    indices.reserve(node_count + edges.size());
    weights.reserve(node_count + edges.size());
    for (std::size_t node = 0; node < node_count; ++node) {
        // The degree is already at least 1, so the max changes no value; it keeps the formula
        // identical to the CPU path.
        const double divisor = std::max(degree[node], 1.0);
        // The self-loop comes first in each row. For a node with one incoming edge of weight -2,
        // the divisor is 3, the self weight is 1/3 and the edge weight is -2/3.
        indices.push_back(static_cast<std::uint32_t>(node));
        weights.push_back(static_cast<float>(1.0 / divisor));
        for (const std::size_t position : incoming[node]) {
            indices.push_back(static_cast<std::uint32_t>(edges[position].source));
            weights.push_back(static_cast<float>(edges[position].weight / divisor));
        }
        // Each indptr entry records the running entry count, so row v spans indptr[v] to
        // indptr[v+1].
        indptr.push_back(static_cast<std::uint32_t>(indices.size()));
    }
    std::vector<float> values;
    values.reserve(field.size() * node_count);
    // Flattens the rows row-major and narrows each value to float, so node v of row r sits at r *
    // node_count + v. Every row has node_count values because the field was validated.
    for (const std::vector<double>& row : field) values.insert(values.end(), row.begin(), row.end());
    const std::vector<float> diffused = deep_accelerator_call(
        [&] { return accelerator::dispatch_csr_diffusion(backend, indptr, indices, weights, 1, values); });
    FieldRows rows;
    rows.reserve(field.size());
    for (std::size_t row = 0; row < field.size(); ++row) {
        // Slices the flat f32 result back into field.size() rows of node_count values each,
        // widening them to double.
        const auto begin = diffused.begin() + static_cast<std::ptrdiff_t>(row * node_count);
        rows.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(node_count));
    }
    return rows;
}

}  // namespace

// Smoothing and scale are checked before the backend is looked up, so a bad number is reported
// ahead of an unknown backend name. An absent name selects "cpu".
GraphNeuralOperatorSettings resolve_operator_backend(std::optional<std::string_view> backend, double smoothing,
                                                     double coordinate_scale) {
    if (!std::isfinite(smoothing) || smoothing < 0.0 || smoothing > 1.0) {
        throw_invalid_argument("smoothing must be finite and between 0 and 1");
    }
    if (!std::isfinite(coordinate_scale)) throw_invalid_argument("coordinate_scale must be finite");
    accelerator::BackendSelection selection = deep_accelerator_call([&] {
        return accelerator::select_backend_for_operation(backend.value_or("cpu"),
                                                         accelerator::AcceleratorOperation::CsrDiffusion);
    });
    return GraphNeuralOperatorSettings{"advanced_experimental", std::move(selection), smoothing, coordinate_scale};
}

// The width comes from the first row, and every later row must match it. The empty-row and
// zero-width checks come first, so front() is only read on a non-empty matrix.
void validate_field_matrix(const FieldRows& rows, std::string_view name) {
    if (rows.empty()) throw_invalid_argument(fmt::format("{} must contain at least one row", name));
    const std::size_t width = rows.front().size();
    if (width == 0) throw_invalid_argument(fmt::format("{} must contain at least one column", name));
    for (const std::vector<double>& row : rows) {
        if (row.size() != width) throw_invalid_argument(fmt::format("{} must have a fixed width", name));
        if (!std::all_of(row.begin(), row.end(), [](double value) { return std::isfinite(value); })) {
            throw_invalid_argument(fmt::format("{} must contain only finite values", name));
        }
    }
}

std::vector<double> operator_field_diffusion(const std::vector<double>& row, const std::vector<OperatorEdge>& edges,
                                             std::size_t node_count) {
    // Starts each node with its own value as the self-loop term. A row shorter than node_count is
    // padded with zeros.
    std::vector<double> sums(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(std::min(row.size(), node_count)));
    sums.resize(node_count, 0.0);
    std::vector<double> degree(node_count, 1.0);
    for (const OperatorEdge& edge : edges) {
        // The source is also checked against row.size(), because a caller may pass a row shorter
        // than node_count.
        if (edge.source >= node_count || edge.target >= node_count || edge.source >= row.size()) {
            throw_invalid_argument("edge source and target must reference field nodes");
        }
        // Example: with x = [2, 4] and an edge 0→1 of weight 0.5, node 1 sums to 4 + 1 = 5 over
        // degree 1.5, giving about 3.333.
        sums[edge.target] += row[edge.source] * edge.weight;
        degree[edge.target] += std::fabs(edge.weight);
    }
    for (std::size_t node = 0; node < node_count; ++node) sums[node] /= std::max(degree[node], 1.0);
    return sums;
}

// Expects the checks made by graph_neural_operator. Coordinates need node_count rows with at least
// two columns, and diffused needs one row per field row. Exogenous may have fewer rows than the
// field.
GraphNeuralOperatorOutput operator_output_fields(const GraphNeuralOperatorSettings& settings, const FieldRows& field,
                                                 const FieldRows& coordinates, const FieldRows& exogenous,
                                                 const FieldRows& diffused) {
    constexpr double kTau = 2.0 * std::numbers::pi;
    const double smoothing = settings.smoothing;
    const double scale = settings.coordinate_scale;
    // An empty field yields zero nodes and empty output rows.
    const std::size_t node_count = field.empty() ? 0 : field.front().size();
    // The positional term depends on the node only.
    std::vector<double> positional(node_count);
    for (std::size_t node = 0; node < node_count; ++node) {
        // Example: coordinates (0.25, 0) give sin(π/2) + 0.25·cos(0) = 1.25.
        positional[node] = std::sin(kTau * coordinates[node][0]) + 0.25 * std::cos(kTau * coordinates[node][1]);
    }
    GraphNeuralOperatorOutput output;
    output.future_field.reserve(field.size());
    output.residual_field.reserve(field.size());
    output.uncertainty_field.reserve(field.size());
    for (std::size_t time = 0; time < field.size(); ++time) {
        const std::vector<double>& current = field[time];
        // At time 0 the previous row is the current one, so the momentum term value - previous is
        // zero.
        const std::vector<double>& previous = field[time == 0 ? 0 : time - 1];
        std::vector<double> future(node_count);
        std::vector<double> residual(node_count);
        std::vector<double> uncertainty(node_count);
        for (std::size_t node = 0; node < node_count; ++node) {
            // Time rows beyond the last exogenous row get no exogenous contribution.
            const double exogenous_term = time < exogenous.size() ? 0.05 * exogenous[time][node] : 0.0;
            const double value = current[node];
            // Example: value 1, previous 0.5, smoothing 0.35, diffused 0.8, positional 1.25, scale
            // 0.08, exogenous 0 give 1.5·0.65 + 0.28 + 0.1 = 1.355.
            const double forecast =
                exogenous_term + (((value + (value - previous[node])) * (1.0 - smoothing) +
                                   diffused[time][node] * smoothing) +
                                  positional[node] * scale);
            future[node] = forecast;
            residual[node] = forecast - value;
            // The 1e-9 keeps the uncertainty strictly positive even where the forecast equals the
            // diffused value.
            uncertainty[node] = std::fabs(forecast - diffused[time][node]) + 1e-9;
        }
        output.future_field.push_back(std::move(future));
        output.residual_field.push_back(std::move(residual));
        output.uncertainty_field.push_back(std::move(uncertainty));
    }
    output.metadata.emplace("architecture", "spatiotemporal_operator");
    output.metadata.emplace("backend_requested", settings.backend.requested);
    output.metadata.emplace("backend_selected", settings.backend.selected);
    output.metadata.emplace("capability_tier", settings.capability_tier);
    output.metadata.emplace("model_class", "GraphNeuralOperator");
    output.metadata.emplace("outputs", "future_field,residual_field,uncertainty_field");
    return output;
}

GraphNeuralOperatorOutput graph_neural_operator(const GraphNeuralOperatorSettings& settings, const FieldRows& field,
                                                const FieldRows& coordinates, const std::vector<OperatorEdge>& edges,
                                                const FieldRows& exogenous) {
    validate_field_matrix(field, "field_values");
    const std::size_t node_count = field.front().size();
    // One coordinate row per node; only the first two columns are used.
    if (coordinates.size() != node_count) throw_invalid_argument("coordinates row count must match field node width");
    for (const std::vector<double>& row : coordinates) {
        if (row.size() < 2 || !std::all_of(row.begin(), row.end(), [](double value) { return std::isfinite(value); })) {
            throw_invalid_argument("coordinates must be finite with at least two columns");
        }
    }
    check_edges(edges, node_count);
    // An empty exogenous matrix is allowed and adds nothing. Otherwise only its width must match
    // the field; its row count may differ.
    if (!exogenous.empty()) {
        validate_field_matrix(exogenous, "exogenous_fields");
        if (exogenous.front().size() != node_count) {
            throw_invalid_argument("exogenous_fields node width must match field_values");
        }
    }
    FieldRows diffused;
    const std::uint64_t workload = saturating_multiply(field.size(), edges.size());
    // Both paths produce the same row layout, so the blend never depends on which one ran.
    if (settings.backend.selected != "cpu" && workload >= kAcceleratedDiffusionWorkload) {
        diffused = diffuse_on_accelerator(settings.backend, field, edges, node_count);
    } else {
        diffused.reserve(field.size());
        for (const std::vector<double>& row : field) {
            // Checked once per row before that row is diffused.
            base::check_interrupt();
            diffused.push_back(operator_field_diffusion(row, edges, node_count));
        }
    }
    GraphNeuralOperatorOutput output = operator_output_fields(settings, field, coordinates, exogenous, diffused);
    // Finite inputs near the largest double can still overflow a sum; such fields would be written
    // as null.
    if (!accelerator::all_finite_nested(output.future_field) || !accelerator::all_finite_nested(output.residual_field) ||
        !accelerator::all_finite_nested(output.uncertainty_field)) {
        // Checked after the blend, because finite inputs can still sum past the double range.
        throw_invalid_argument("graph neural operator produced non-finite values");
    }
    return output;
}

std::string graph_neural_operator_json(const GraphNeuralOperatorOutput& output) {
    std::string text;
    json::Writer writer(text, json::Style::Compact);
    writer.begin_object();
    // Members are written in this fixed order.
    write_report_member(writer, "future_field", output.future_field);
    write_report_member(writer, "residual_field", output.residual_field);
    write_report_member(writer, "uncertainty_field", output.uncertainty_field);
    write_report_member(writer, "metadata", output.metadata);
    writer.end_object();
    return text;
}

std::string graph_neural_operator_predict(const FieldRows& field, const FieldRows& coordinates,
                                          const std::vector<OperatorEdge>& edges, double smoothing,
                                          double coordinate_scale, const FieldRows& exogenous,
                                          std::optional<std::string_view> backend) {
    // Settings are resolved before any field check, so a bad smoothing value fails first.
    const GraphNeuralOperatorSettings settings = resolve_operator_backend(backend, smoothing, coordinate_scale);
    return graph_neural_operator_json(graph_neural_operator(settings, field, coordinates, edges, exogenous));
}

}  // namespace ferrolinde::neural
