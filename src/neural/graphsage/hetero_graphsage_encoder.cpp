/*
 * Runs the relation-typed GraphSAGE encoder from creation through training, encoding and saved
 * form. create checks the settings in a fixed order, bounds the layers' memory and draws seeded
 * weights. encode, encode_graph and fit check the feature rows against the graph, bound the
 * forward pass with ensure_forward_fits and call hetero_graphsage_forward on a relation-list
 * table. fit trains copies of the layers through train_link_epochs with the hetero forward and
 * backward steps, then assigns weights, loss curve, training lists and output together after
 * check_fit_result. from_artifact admits a read model only once hetero_model_defect finds nothing.
 */
#include "neural/graphsage/hetero_graphsage_encoder.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "neural/artifact/artifact_file.hpp"
#include "neural/graphsage/encoder_training.hpp"
#include "neural/graphsage/graphsage_graph.hpp"
#include "neural/graphsage/hetero_backward.hpp"
#include "neural/graphsage/hetero_forward.hpp"
#include "neural/graphsage/link_objective.hpp"
#include "neural/graphsage/memory_guard.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

GraphSageWidths widths_of(const HeteroGraphSageConfig& config, std::uint64_t input_dim) {
    return GraphSageWidths{input_dim, config.hidden_dims};
}

// The weights themselves and the joined copy a forward pass makes of each layer.
void ensure_layers_fit(const GraphSageWidths& widths, std::uint64_t relation_count) {
    // An overflowing parameter count goes to the guard as an empty size.
    const auto parameters = graphsage_parameter_count(widths, relation_count);
    ensure_fits_in_memory("relation-typed GraphSAGE layers of these widths",
                          parameters ? checked_bytes(*parameters, 2 * sizeof(float)) : std::nullopt);
}

// The edges as (source, target) pairs: the positive pairs of the link objective, which ignores
// relations.
std::vector<GraphSageEdge> positive_pairs(const std::vector<HeteroTypedEdge>& edges) {
    std::vector<GraphSageEdge> pairs;
    pairs.reserve(edges.size());
    // Order and repeats are kept and the relation is dropped, so two edges that differ only in
    // relation give two equal pairs.
    for (const HeteroTypedEdge& edge : edges) pairs.emplace_back(edge.source, edge.target);
    return pairs;
}

}  // namespace

std::optional<std::string> hetero_model_defect(const HeteroGraphSageEncoderArtifact& model) {
    const HeteroGraphSageConfig& config = model.config;
    // Checks run in a fixed order, and the first failure is the message returned.
    if (model.input_dim == 0) return "input_dim must be positive";
    if (model.relation_count == 0) return "relation_count must be positive";
    if (std::find(config.hidden_dims.begin(), config.hidden_dims.end(), 0) != config.hidden_dims.end()) {
        return "hidden_dims must contain only positive values";
    }
    if (!accelerator::is_known_backend_name(config.backend.selected)) {
        return fmt::format("backend {} is not a known backend", config.backend.selected);
    }
    if (auto defect = graphsage_rates_defect(config.learning_rate, config.l2_regularization)) {
        return std::string(*defect);
    }
    const GraphSageWidths widths = widths_of(config, model.input_dim);
    // output_dim is stored in the record and must agree with the width derived from input_dim and
    // hidden_dims.
    if (model.output_dim != widths.output_dim()) {
        return fmt::format("output_dim is {}, expected {} from input_dim and hidden_dims", model.output_dim,
                           widths.output_dim());
    }
    // Comparing the counts first keeps hidden_dims[index] in range inside the loop.
    if (model.layers.size() != config.hidden_dims.size()) {
        return fmt::format("{} layers for {} hidden_dims", model.layers.size(), config.hidden_dims.size());
    }
    for (std::size_t index = 0; index < model.layers.size(); ++index) {
        const HeteroGraphSageLayer& layer = model.layers[index];
        // Each layer's expected input is the previous layer's output, starting at input_dim.
        const std::uint64_t in_dim = widths.layer_in(index);
        const std::uint64_t out_dim = config.hidden_dims[index];
        if (layer.in_dim != in_dim || layer.out_dim != out_dim) {
            return fmt::format("layer {} maps {} to {} values, expected {} to {}", index, layer.in_dim, layer.out_dim,
                               in_dim, out_dim);
        }
        if (layer.relation_weights.size() != model.relation_count) {
            return fmt::format("layer {} has {} relation blocks, expected {}", index, layer.relation_weights.size(),
                               model.relation_count);
        }
        // The lists exist in memory already, so in_dim × out_dim is compared without overflow.
        const auto matrix = checked_bytes(in_dim, out_dim);
        const auto wrong_length = [&](std::string_view name, std::size_t length,
                                      std::optional<std::uint64_t> want) -> std::optional<std::string> {
            // An empty want, a size past 64 bits, never matches, so such a layer is always
            // reported.
            if (want && length == *want) return std::nullopt;
            return fmt::format("layer {} {} has {} values, expected {}", index, name, length,
                               want ? fmt::format("{}", *want) : std::string("more than 2^64"));
        };
        // Self block first, then relation blocks in ascending order, then the bias; the first
        // wrong length is returned.
        if (auto defect = wrong_length("self_weight", layer.self_weight.size(), matrix)) return defect;
        for (std::size_t relation = 0; relation < layer.relation_weights.size(); ++relation) {
            const std::string name = fmt::format("relation_weights[{}]", relation);
            if (auto defect = wrong_length(name, layer.relation_weights[relation].size(), matrix)) return defect;
        }
        if (auto defect = wrong_length("bias", layer.bias.size(), out_dim)) return defect;
    }
    return std::nullopt;
}

HeteroGraphSageEncoder::HeteroGraphSageEncoder(HeteroGraphSageConfig config, std::uint64_t input_dim,
                                               std::uint64_t relation_count, std::vector<HeteroGraphSageLayer> layers,
                                               std::vector<float> loss_curve, OutputActivation output)
    : config_(std::move(config)),
      layers_(std::move(layers)),
      loss_curve_(std::move(loss_curve)),
      input_dim_(input_dim),
      output_dim_(widths_of(config_, input_dim).output_dim()),
      relation_count_(relation_count),
      output_(output) {}

HeteroGraphSageEncoder HeteroGraphSageEncoder::create(HeteroGraphSageConfig config, std::uint64_t input_dim,
                                                      std::uint64_t relation_count,
                                                      const NarrowedSettings& narrowed) {
    // The order of these checks fixes which message a call with several faults gets.
    if (input_dim == 0) throw_invalid_argument("input feature dimension must be positive");
    if (relation_count == 0) throw_invalid_argument("relation_count must be positive for a hetero model");
    check_hidden_dims(config.hidden_dims);
    ensure_graphsage_backend(config.backend);
    check_graphsage_rates(config.learning_rate, config.l2_regularization, narrowed);
    const GraphSageWidths widths = widths_of(config, input_dim);
    // Memory is refused before initial_hetero_graphsage_layers allocates the weights.
    ensure_layers_fit(widths, relation_count);
    std::vector<HeteroGraphSageLayer> layers = initial_hetero_graphsage_layers(widths, relation_count, config.seed);
    // A new encoder has an empty loss curve, no training lists and a linear output.
    return HeteroGraphSageEncoder(std::move(config), input_dim, relation_count, std::move(layers), {},
                                  OutputActivation::Linear);
}

void HeteroGraphSageEncoder::ensure_forward_fits(std::uint64_t row_count, KeepTraces keep_traces) const {
    // Per row and layer: the joined row ((R + 1) × in), the relation means (R × in), the input
    // copy, the dense output and its ReLU. A fit keeps every layer's share at once, an encode
    // about one layer's, so the sum over layers bounds both.
    std::optional<std::uint64_t> per_row = 0;
    const GraphSageWidths widths = widths_of(config_, input_dim_);
    for (std::size_t layer = 0; layer < layers_.size() && per_row; ++layer) {
        const auto relation_terms = checked_bytes(relation_count_, 2);
        const auto inputs = relation_terms ? checked_bytes(*relation_terms + 2, widths.layer_in(layer)) : std::nullopt;
        const auto outputs = checked_bytes(widths.hidden_dims[layer], 2);
        std::uint64_t sum = 0;
        // The second addition reads sum and writes it back, folding this layer's floats into the
        // running total.
        if (!inputs || !outputs || __builtin_add_overflow(*inputs, *outputs, &sum) ||
            __builtin_add_overflow(*per_row, sum, &sum)) {
            per_row = std::nullopt;
        } else {
            per_row = sum;
        }
    }
    const auto values = per_row ? checked_bytes(*per_row, row_count) : std::nullopt;
    ensure_fits_in_memory(fmt::format("a {} over {} nodes", keep_traces == KeepTraces::Yes ? "fit" : "forward pass",
                                      row_count),
                          values ? checked_bytes(*values, sizeof(float)) : std::nullopt);
}

FloatRowList HeteroGraphSageEncoder::encode(const FloatRowList& node_features) const {
    check_feature_widths(node_features, input_dim_);
    // With no layers the encoder is the identity on the rows.
    if (layers_.empty()) return node_features;
    // Empty input returns before the memory check or any edgeless table is built.
    if (node_features.empty()) return {};
    ensure_forward_fits(node_features.size(), KeepTraces::No);
    // Only the row count is compared: any rows of the training size are aggregated over the
    // training lists.
    if (training_neighbors_ && training_neighbors_->node_count() == node_features.size()) {
        return hetero_graphsage_forward(node_features, layers_, *training_neighbors_, config_.backend, KeepTraces::No,
                                        output_)
            .output;
    }
    const RelationNeighbourLists edgeless = RelationNeighbourLists::edgeless(node_features.size(), relation_count_);
    return hetero_graphsage_forward(node_features, layers_, edgeless, config_.backend, KeepTraces::No, output_).output;
}

FloatRowList HeteroGraphSageEncoder::encode_graph(const HeteroGraphSageGraph& graph,
                                                  const FloatRowList& node_features) const {
    // check_feature_rows ties the rows to the graph's node_count, which is positive by
    // construction, so there is no empty-rows shortcut here.
    check_feature_rows(node_features, graph.node_count(), input_dim_);
    if (layers_.empty()) return node_features;
    ensure_forward_fits(node_features.size(), KeepTraces::No);
    return hetero_graphsage_forward(node_features, layers_, graph.neighbors(), config_.backend, KeepTraces::No,
                                    output_)
        .output;
}

FloatRowList HeteroGraphSageEncoder::encode_graph(std::uint64_t node_count, std::vector<HeteroTypedEdge> edges,
                                                  const FloatRowList& node_features) const {
    // create repeats these graph checks, which pass again; running them first lets
    // check_feature_rows refuse mismatched rows before any list is built.
    HeteroGraphSageGraph::check(node_count, relation_count_, edges);
    check_feature_rows(node_features, node_count, input_dim_);
    return encode_graph(HeteroGraphSageGraph::create(node_count, relation_count_, std::move(edges)), node_features);
}

FloatRowList HeteroGraphSageEncoder::fit(std::uint64_t node_count, std::vector<HeteroTypedEdge> edges,
                                         const FloatRowList& node_features) {
    HeteroGraphSageGraph::check(node_count, relation_count_, edges);
    check_feature_rows(node_features, node_count, input_dim_);
    // Same order as encode_graph: graph checks, then rows, then the build.
    return fit(HeteroGraphSageGraph::create(node_count, relation_count_, std::move(edges)), node_features);
}

FloatRowList HeteroGraphSageEncoder::fit(const HeteroGraphSageGraph& graph, const FloatRowList& node_features) {
    const std::uint64_t node_count = graph.node_count();
    check_feature_rows(node_features, node_count, input_dim_);
    if (layers_.empty()) {
        // With no layers nothing trains: only the loss curve is replaced, the features come back
        // unchanged, and training_neighbors_ and output_ keep their values.
        loss_curve_ = zero_loss_curve(config_.epochs);
        return node_features;
    }
    // KeepTraces::Yes accounts for the traces that every layer keeps for the backward steps.
    ensure_forward_fits(node_count, KeepTraces::Yes);

    // Everything is trained on copies and put in place only when the whole fit has succeeded.
    const RelationNeighbourLists& table = graph.neighbors();
    // train_link_epochs updates this copy; layers_ stays as it was until the end.
    std::vector<HeteroGraphSageLayer> layers = layers_;
    const std::vector<GraphSageEdge> pairs = positive_pairs(graph.edges());
    // The link objective's target sets: for each source, its targets under any relation.
    const NeighbourLists targets = build_graphsage_neighbours(node_count, pairs);
    // The objective is sized by the node count, the positive pair count and the negatives per
    // pair.
    const LinkObjective objective = link_objective(node_count, pairs.size(), config_.negative_samples);
    // Training always gives the model a linear output, also when it continues from a model read
    // with a ReLU output.
    std::vector<float> loss_curve = train_link_epochs(
        layers, config_.epochs, config_.seed, objective, output_dim_, pairs, targets,
        graphsage_update(config_.learning_rate, config_.l2_regularization),
        [&](const std::vector<HeteroGraphSageLayer>& current) {
            return hetero_graphsage_forward(node_features, current, table, config_.backend, KeepTraces::Yes,
                                            OutputActivation::Linear);
        },
        [&](HeteroGraphSageLayer& layer, const HeteroGraphSageLayerTrace& trace, const FloatRowList& gradient,
            const GraphSageUpdate& update, LayerMoments& moments, InputGradient input_gradient) {
            return hetero_graphsage_backward_step(layer, trace, gradient, table, config_.backend, update, moments,
                                                  input_gradient);
        });
    // A last pass without traces gives the returned embeddings from the trained copy.
    FloatRowList embeddings = hetero_graphsage_forward(node_features, layers, table, config_.backend,
                                                       KeepTraces::No, OutputActivation::Linear)
                                  .output;
    // The finiteness check comes before any member is assigned, so a refused result leaves the
    // encoder as it was.
    check_fit_result(layers, embeddings);
    layers_ = std::move(layers);
    loss_curve_ = std::move(loss_curve);
    // A copy of the graph's lists, which encode reuses for inputs with this node count.
    training_neighbors_ = table;
    output_ = OutputActivation::Linear;
    return embeddings;
}

HeteroGraphSageEncoderArtifact HeteroGraphSageEncoder::to_model() const {
    HeteroGraphSageEncoderArtifact model;
    model.input_dim = input_dim_;
    model.output_dim = output_dim_;
    // training_neighbors_ is not written, and output_ is carried by the artifact version instead.
    model.relation_count = relation_count_;
    model.config = config_;
    model.layers = layers_;
    model.loss_curve = loss_curve_;
    return model;
}

HeteroGraphSageEncoder::Artifact HeteroGraphSageEncoder::to_artifact() const {
    // encoder_artifact_version maps output_ to the version, and check_encoder_envelope maps it
    // back on reading.
    return Artifact{std::string(kGraphSageEncoderArtifactType), encoder_artifact_version(output_), to_model()};
}

std::string HeteroGraphSageEncoder::to_artifact_json() const { return artifact_to_text(to_artifact()); }

HeteroGraphSageEncoder HeteroGraphSageEncoder::from_artifact(Artifact artifact) {
    const OutputActivation output = check_encoder_envelope(artifact.artifact_type, artifact.artifact_version);
    // An empty model means the artifact's model record is of another kind.
    if (!artifact.model) throw_invalid_argument("artifact model kind is not heterogeneous");
    HeteroGraphSageEncoderArtifact& model = *artifact.model;
    // The defect check runs before the constructor, which checks nothing itself.
    if (auto defect = hetero_model_defect(model)) {
        throw_invalid_argument(fmt::format("invalid heterogeneous GraphSAGE encoder state: {}", *defect));
    }
    // The artifact is owned by value, so its config, layers and loss curve are moved, not copied.
    return HeteroGraphSageEncoder(std::move(model.config), model.input_dim, model.relation_count,
                                  std::move(model.layers), std::move(model.loss_curve), output);
}

HeteroGraphSageEncoder HeteroGraphSageEncoder::from_artifact_json(std::string_view text) {
    return from_artifact(artifact_from_text<Artifact>(text));
}

void HeteroGraphSageEncoder::save_artifact_file(const std::string& path) const {
    // The whole text exists before the file is touched.
    const std::string text = to_artifact_json();
    replace_artifact_file(path, text);
}

HeteroGraphSageEncoder HeteroGraphSageEncoder::load_artifact_file(const std::string& path) {
    return from_artifact_json(read_artifact_file(path));
}

}  // namespace ferrolinde::neural
