/*
 * Builds, trains, runs and stores the homogeneous GraphSAGE encoder by wiring checks, seeded
 * initial weights, the shared forward pass and the link-prediction training loop around one
 * GraphSageEncoder value. `create` validates settings, sizes memory and draws the weights; `fit`
 * trains copies of the layers through `train_link_epochs`, with the forward pass and a backward
 * step as callbacks, and commits weights, loss curve, neighbour lists and output activation
 * together only after the result passes its check. `encode` reuses the neighbour lists kept by the
 * last fit, while `encode_graph` builds lists from a given graph. Artifacts round-trip through
 * `to_artifact` and `from_artifact`, and a loaded model is shape-checked before it is wrapped.
 */
#include "neural/graphsage/graphsage_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "neural/artifact/artifact_file.hpp"
#include "neural/graphsage/encoder_training.hpp"
#include "neural/graphsage/graphsage_backward.hpp"
#include "neural/graphsage/link_objective.hpp"
#include "neural/graphsage/memory_guard.hpp"
#include "neural/graphsage/splitmix.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

// Pairs the configured hidden widths with the feature width, so that layer input widths and the
// output width are derived in one place.
GraphSageWidths widths_of(const GraphSageConfig& config, std::uint64_t input_dim) {
    return GraphSageWidths{input_dim, config.hidden_dims};
}

// The weights themselves and the joined copy a forward pass makes of each layer.
void ensure_layers_fit(const GraphSageWidths& widths) {
    // A parameter count that overflows 64 bits, or a byte total that overflows, reaches the memory
    // check as nullopt instead of a size.
    const auto parameters = graphsage_parameter_count(widths);
    ensure_fits_in_memory("GraphSAGE layers of these widths",
                          parameters ? checked_bytes(*parameters, 2 * sizeof(float)) : std::nullopt);
}

// Prefixes every message of a loaded-model check, so they all read "invalid GraphSAGE encoder
// state: ...".
[[noreturn]] void throw_invalid_state(std::string detail) {
    throw_invalid_argument(fmt::format("invalid GraphSAGE encoder state: {}", detail));
}

// Every shape and setting a loaded model must have before it can run: the same rules `create`
// applies, the layers chained from input_dim through hidden_dims, and each weight list exactly as
// long as its layer's widths say.
void validate_loaded_model(const HomogeneousGraphSageEncoderArtifact& model) {
    const GraphSageConfig& config = model.config;
    if (model.input_dim == 0) throw_invalid_state("input_dim must be positive");
    if (std::find(config.hidden_dims.begin(), config.hidden_dims.end(), 0) != config.hidden_dims.end()) {
        throw_invalid_state("hidden_dims must contain only positive values");
    }
    // For a loaded model only the backend name is checked against the known backends; whether it
    // implements the GraphSAGE operations is not asked here.
    if (!accelerator::is_known_backend_name(config.backend.selected)) {
        throw_invalid_state(fmt::format("backend {} is not a known backend", config.backend.selected));
    }
    // Uses the rule `create` applies, with no narrowing record, since a stored model carries none.
    if (auto defect = graphsage_rates_defect(config.learning_rate, config.l2_regularization)) {
        throw_invalid_state(std::string(*defect));
    }
    const GraphSageWidths widths = widths_of(config, model.input_dim);
    // The expected output width is the last hidden width, or input_dim when there are none:
    // input_dim 8 with hidden_dims [16, 4] expects 4, and with [] expects 8.
    if (model.output_dim != widths.output_dim()) {
        throw_invalid_state(
            fmt::format("output_dim is {}, expected {} from input_dim and hidden_dims", model.output_dim,
                        widths.output_dim()));
    }
    if (model.layers.size() != config.hidden_dims.size()) {
        throw_invalid_state(fmt::format("{} layers for {} hidden_dims", model.layers.size(), config.hidden_dims.size()));
    }
    for (std::size_t index = 0; index < model.layers.size(); ++index) {
        const GraphSageLayer& layer = model.layers[index];
        const std::uint64_t in_dim = widths.layer_in(index);
        const std::uint64_t out_dim = config.hidden_dims[index];
        // Layer 0 must map input_dim to hidden_dims[0], and every later layer must map the
        // previous hidden width to its own.
        if (layer.in_dim != in_dim || layer.out_dim != out_dim) {
            throw_invalid_state(fmt::format("layer {} maps {} to {} values, expected {} to {}", index, layer.in_dim,
                                            layer.out_dim, in_dim, out_dim));
        }
        // The lists exist in memory already, so in_dim × out_dim is compared without overflow.
        const auto matrix = checked_bytes(in_dim, out_dim);
        // A missing expected length means the matrix size overflowed, so any stored length is
        // refused and the message says "more than 2^64".
        const auto check_length = [&](std::string_view name, std::size_t length, std::optional<std::uint64_t> want) {
            if (!want || length != *want) {
                throw_invalid_state(fmt::format("layer {} {} has {} values, expected {}", index, name, length,
                                                want ? fmt::format("{}", *want) : std::string("more than 2^64")));
            }
        };
        check_length("self_weight", layer.self_weight.size(), matrix);
        check_length("neigh_weight", layer.neigh_weight.size(), matrix);
        check_length("bias", layer.bias.size(), out_dim);
    }
}

}  // namespace

// `create` calls ensure_layers_fit before this, so in_dim × out_dim is known to fit when reached
// from there.
std::vector<GraphSageLayer> initial_graphsage_layers(const GraphSageWidths& widths, std::uint64_t seed) {
    std::vector<GraphSageLayer> layers;
    layers.reserve(widths.hidden_dims.size());
    // The generator state carries from layer to layer, so a change in one layer's widths shifts
    // every later layer's draws.
    std::uint64_t state = seed;
    for (std::size_t index = 0; index < widths.hidden_dims.size(); ++index) {
        GraphSageLayer layer;
        layer.in_dim = widths.layer_in(index);
        layer.out_dim = widths.hidden_dims[index];
        // Scales draws by 1 / sqrt(in_dim): in_dim 16 gives a scale of 0.25.
        const float scale = 1.0F / std::sqrt(static_cast<float>(layer.in_dim));
        const std::size_t count = layer.in_dim * layer.out_dim;
        layer.self_weight.resize(count);
        layer.neigh_weight.resize(count);
        for (std::size_t entry = 0; entry < count; ++entry) {
            // Self and neighbour weights take alternate draws; swapping these two lines changes
            // every seeded weight.
            layer.self_weight[entry] = splitmix_initial_weight(state, scale);
            layer.neigh_weight[entry] = splitmix_initial_weight(state, scale);
        }
        layer.bias.assign(layer.out_dim, 0.0F);
        layers.push_back(std::move(layer));
    }
    return layers;
}

// output_dim_ is computed from config_, the member already moved in, which works because config_
// is declared before output_dim_; the `config` parameter is moved-from by then.
GraphSageEncoder::GraphSageEncoder(GraphSageConfig config, std::uint64_t input_dim, std::vector<GraphSageLayer> layers,
                                   std::vector<float> loss_curve, OutputActivation output)
    : config_(std::move(config)),
      layers_(std::move(layers)),
      loss_curve_(std::move(loss_curve)),
      input_dim_(input_dim),
      output_dim_(widths_of(config_, input_dim).output_dim()),
      output_(output) {}

GraphSageEncoder GraphSageEncoder::create(GraphSageConfig config, std::uint64_t input_dim,
                                          const NarrowedSettings& narrowed) {
    // The checks run in the order the header documents, and the memory check comes last so that it
    // sees validated widths.
    if (input_dim == 0) throw_invalid_argument("input feature dimension must be positive");
    check_hidden_dims(config.hidden_dims);
    ensure_graphsage_backend(config.backend);
    check_graphsage_rates(config.learning_rate, config.l2_regularization, narrowed);
    const GraphSageWidths widths = widths_of(config, input_dim);
    ensure_layers_fit(widths);
    std::vector<GraphSageLayer> layers = initial_graphsage_layers(widths, config.seed);
    return GraphSageEncoder(std::move(config), input_dim, std::move(layers), {}, OutputActivation::Linear);
}

NeighbourLists GraphSageEncoder::neighbour_lists_of(const GraphSageGraph& graph) const {
    // Self-loop lists are a new copy with each node added to its own list; otherwise the graph's
    // lists are returned as they are.
    return config_.add_self_loop ? GraphSageGraph::with_self_loops(graph.neighbors()) : graph.neighbors();
}

FloatRowList GraphSageEncoder::encode(const FloatRowList& node_features) const {
    check_feature_widths(node_features, input_dim_);
    // With no layers the features are the embeddings, so no training graph is needed.
    if (layers_.empty()) return node_features;
    if (node_features.empty()) return {};
    // Needs a fitted graph whose node count equals the row count: 10 rows after a fit on 12 nodes
    // are refused, and the message names 12.
    if (!training_neighbors_ || training_neighbors_->node_count() != node_features.size()) {
        const std::size_t fitted_nodes = training_neighbors_ ? training_neighbors_->node_count() : 0;
        throw_invalid_argument(
            fmt::format("encode needs the graph of the last fit ({} nodes); use encode_graph", fitted_nodes));
    }
    return graphsage_forward(node_features, layers_, *training_neighbors_, config_.backend, KeepTraces::No, output_)
        .output;
}

FloatRowList GraphSageEncoder::encode_graph(const GraphSageGraph& graph, const FloatRowList& node_features) const {
    check_feature_rows(node_features, graph.node_count(), input_dim_);
    if (layers_.empty()) return node_features;
    return graphsage_forward(node_features, layers_, neighbour_lists_of(graph), config_.backend, KeepTraces::No,
                             output_)
        .output;
}

FloatRowList GraphSageEncoder::encode_graph(std::uint64_t node_count, std::vector<GraphSageEdge> edges,
                                            const FloatRowList& node_features) const {
    // The graph and the feature rows are both checked before the graph and its neighbour lists are
    // built.
    GraphSageGraph::check(node_count, edges);
    check_feature_rows(node_features, node_count, input_dim_);
    return encode_graph(GraphSageGraph::create(node_count, std::move(edges)), node_features);
}

FloatRowList GraphSageEncoder::fit(std::uint64_t node_count, std::vector<GraphSageEdge> edges,
                                   const FloatRowList& node_features) {
    GraphSageGraph::check(node_count, edges);
    check_feature_rows(node_features, node_count, input_dim_);
    return fit(GraphSageGraph::create(node_count, std::move(edges)), node_features);
}

FloatRowList GraphSageEncoder::fit(const GraphSageGraph& graph, const FloatRowList& node_features) {
    const std::uint64_t node_count = graph.node_count();
    check_feature_rows(node_features, node_count, input_dim_);
    // Without layers there is nothing to train: the loss curve becomes config.epochs zeros and
    // training_neighbors_ is left as it was.
    if (layers_.empty()) {
        loss_curve_ = zero_loss_curve(config_.epochs);
        return node_features;
    }

    // Everything is trained on copies and put in place only when the whole fit has succeeded.
    NeighbourLists lists = neighbour_lists_of(graph);
    // Training works on this copy, so a failure or interrupt part-way leaves layers_ untouched.
    std::vector<GraphSageLayer> layers = layers_;
    const auto& edges = graph.edges();
    // The objective is built from the node count, the edge count and the negatives per edge.
    const LinkObjective objective = link_objective(node_count, edges.size(), config_.negative_samples);
    // Training always gives the model a linear output, also when it continues from a model read
    // with a ReLU output.
    std::vector<float> loss_curve = train_link_epochs(
        layers, config_.epochs, config_.seed, objective, output_dim_, edges, graph.neighbors(),
        graphsage_update(config_.learning_rate, config_.l2_regularization),
        [&](const std::vector<GraphSageLayer>& current) {
            // Traces are kept because the backward step reads each layer's input, neighbour means
            // and pre-activation values.
            return graphsage_forward(node_features, current, lists, config_.backend, KeepTraces::Yes,
                                     OutputActivation::Linear);
        },
        [&](GraphSageLayer& layer, const GraphSageLayerTrace& trace, const FloatRowList& gradient,
            const GraphSageUpdate& update, LayerMoments& moments, InputGradient input_gradient) {
            return graphsage_backward_step(layer, trace, gradient, lists, config_.backend, update, moments,
                                           input_gradient);
        });
    // The returned embeddings come from one more pass with the final weights, not from the last
    // training step.
    FloatRowList embeddings =
        graphsage_forward(node_features, layers, lists, config_.backend, KeepTraces::No, OutputActivation::Linear)
            .output;
    // Only after this check passes are the members replaced; each move below cannot fail, so the
    // members change together.
    check_fit_result(layers, embeddings);
    layers_ = std::move(layers);
    loss_curve_ = std::move(loss_curve);
    // The lambdas that referenced `lists` are done by now, so moving it into the member is the
    // last use.
    training_neighbors_ = std::move(lists);
    output_ = OutputActivation::Linear;
    return embeddings;
}

GraphSageEncoder::Artifact GraphSageEncoder::to_artifact() const {
    HomogeneousGraphSageEncoderArtifact model;
    model.input_dim = input_dim_;
    model.output_dim = output_dim_;
    model.config = config_;
    model.layers = layers_;
    model.loss_curve = loss_curve_;
    // The version follows the output activation, so a model still holding a ReLU output is saved
    // in the form it was read from.
    return Artifact{std::string(kGraphSageEncoderArtifactType), encoder_artifact_version(output_), std::move(model)};
}

std::string GraphSageEncoder::to_artifact_json() const { return artifact_to_text(to_artifact()); }

GraphSageEncoder GraphSageEncoder::from_artifact(Artifact artifact) {
    // The envelope check returns the output activation that the artifact version implies, so the
    // rebuilt encoder keeps it.
    const OutputActivation output = check_encoder_envelope(artifact.artifact_type, artifact.artifact_version);
    if (!artifact.model) throw_invalid_argument("artifact model kind is not homogeneous");
    HomogeneousGraphSageEncoderArtifact& model = *artifact.model;
    // Validation runs before anything is moved out of the model, so a refused artifact builds no
    // encoder.
    validate_loaded_model(model);
    return GraphSageEncoder(std::move(model.config), model.input_dim, std::move(model.layers),
                            std::move(model.loss_curve), output);
}

GraphSageEncoder GraphSageEncoder::from_artifact_json(std::string_view text) {
    return from_artifact(artifact_from_text<Artifact>(text));
}

void GraphSageEncoder::save_artifact_file(const std::string& path) const {
    // The whole text exists before the file is touched.
    const std::string text = to_artifact_json();
    // Serialisation failures therefore surface before the file is replaced.
    replace_artifact_file(path, text);
}

GraphSageEncoder GraphSageEncoder::load_artifact_file(const std::string& path) {
    // A loaded encoder has no training neighbour lists, so `encode` refuses it until it is fitted
    // again; `encode_graph` works at once.
    return from_artifact_json(read_artifact_file(path));
}

}  // namespace ferrolinde::neural
