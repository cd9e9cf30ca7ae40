/*
 * Wraps a relation-typed GraphSAGE encoder, the inner encoder, behind a schema of edge type
 * triples. `create` and `from_artifact` validate the schema and the caps before they build the
 * inner encoder; when reading, they also check that the copies saved alongside the inner model
 * agree with it. `fit` and `encode_graph` compare a graph's schema with the stored one, convert
 * the graph with the caps and pass it to the inner encoder, which owns the weights and all
 * training state. `link_embeddings` reads no encoder state and turns embedding rows into pair
 * features on the worker pool.
 */
#include "neural/graphsage/hinsage_encoder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "accelerator/checks.hpp"
#include "base/parallel.hpp"
#include "neural/artifact/artifact_file.hpp"
#include "neural/graphsage/encoder_training.hpp"
#include "neural/graphsage/memory_guard.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

// Pairs per task of the pair-feature map.
constexpr std::size_t kPairGrain = 256;

// The first rule of `create` that the schema breaks, or nothing.
std::optional<std::string> schema_defect(std::uint64_t node_type_count,
                                         const std::vector<EdgeTypeTriple>& edge_type_triples) {
    // These checks run in a fixed order and only the first broken rule is reported, so an empty
    // schema with a zero type count reports the count.
    if (node_type_count == 0) return "node_type_count must be positive for a HinSAGE encoder";
    if (edge_type_triples.empty()) return "edge_type_triples must be non-empty for a HinSAGE encoder";
    for (std::size_t position = 0; position < edge_type_triples.size(); ++position) {
        const EdgeTypeTriple& triple = edge_type_triples[position];
        // Relation ids must equal their position. For example, with triples (0,0,1) and (1,2,0),
        // position 1 carries relation 2 and the check fails there, even though both type ids might
        // be in range.
        if (triple.relation != position) return "edge_type_triples relation ids must be zero-based and ordered";
        if (triple.source_type >= node_type_count || triple.target_type >= node_type_count) {
            return "edge_type_triples contain out-of-range node type ids";
        }
    }
    return std::nullopt;
}

bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// Equal settings, floats compared by their bits so that a NaN read back equals itself.
bool same_settings(const HeteroGraphSageConfig& a, const HeteroGraphSageConfig& b) {
    return a.hidden_dims == b.hidden_dims && a.epochs == b.epochs && same_bits(a.learning_rate, b.learning_rate) &&
           a.negative_samples == b.negative_samples && a.seed == b.seed &&
           same_bits(a.l2_regularization, b.l2_regularization) && a.backend == b.backend;
}

// What keeps a read "hin_sage" model from being used, or nothing: the rules of `create` and the
// agreement of the repeated fields with the inner model and the settings.
std::optional<std::string> hinsage_model_defect(const HinSageEncoderArtifact& model) {
    // Repeats the checks of `create`, so a read model must meet the same schema rules as one built
    // in memory.
    if (auto defect = schema_defect(model.node_type_count, model.edge_type_triples)) return defect;
    const std::uint64_t relations = model.edge_type_triples.size();
    if (model.relation_count != relations) {
        return fmt::format("relation_count is {} for {} edge_type_triples", model.relation_count, relations);
    }
    const std::vector<std::uint64_t>& caps = model.config.neighbor_samples;
    // The size of the caps is checked before they are compared with the saved copy, so a wrongly
    // sized list reports its length rather than a mismatch.
    if (!caps.empty() && caps.size() != relations) {
        return "neighbor_samples must be empty or have one entry per relation";
    }
    // The artifact holds neighbor_samples twice, once in the model and once in its config, and the
    // two must be equal element for element.
    if (model.neighbor_samples != caps) return "neighbor_samples differ from the config's neighbor_samples";
    // The inner model's own rules are checked before its relation count and dimensions are
    // trusted.
    if (auto defect = hetero_model_defect(model.inner)) return fmt::format("inner model: {}", *defect);
    if (model.inner.relation_count != relations) {
        return fmt::format("the inner model has relation_count {} for {} edge_type_triples",
                           model.inner.relation_count, relations);
    }
    if (model.input_dim != model.inner.input_dim || model.output_dim != model.inner.output_dim) {
        return fmt::format("input_dim {} and output_dim {} differ from the inner model's {} and {}", model.input_dim,
                           model.output_dim, model.inner.input_dim, model.inner.output_dim);
    }
    // Compares every setting the inner model also stores; a difference in any one, including the
    // backend, fails here.
    if (!same_settings(model.inner.config, model.config.to_hetero_config())) {
        return "the inner model's config differs from the config";
    }
    return std::nullopt;
}

}  // namespace

HinSageEncoder::HinSageEncoder(HinSageConfig config, std::vector<EdgeTypeTriple> edge_type_triples,
                               HeteroGraphSageEncoder inner, std::uint64_t node_type_count)
    : config_(std::move(config)),
      edge_type_triples_(std::move(edge_type_triples)),
      inner_(std::move(inner)),
      node_type_count_(node_type_count) {}

HinSageEncoder HinSageEncoder::create(HinSageConfig config, std::uint64_t input_dim, std::uint64_t node_type_count,
                                      std::vector<EdgeTypeTriple> edge_type_triples,
                                      const NarrowedSettings& narrowed) {
    // These checks all run before the inner encoder is built, so a bad schema costs no allocation.
    if (auto defect = schema_defect(node_type_count, edge_type_triples)) throw_invalid_argument(*defect);
    check_hidden_dims(config.hidden_dims);
    if (!config.neighbor_samples.empty() && config.neighbor_samples.size() != edge_type_triples.size()) {
        throw_invalid_argument("neighbor_samples must be empty or have one entry per relation");
    }
    HeteroGraphSageEncoder inner =
        HeteroGraphSageEncoder::create(config.to_hetero_config(), input_dim, edge_type_triples.size(), narrowed);
    return HinSageEncoder(std::move(config), std::move(edge_type_triples), std::move(inner), node_type_count);
}

void HinSageEncoder::check_graph_schema(const HinSageGraph& graph) const {
    if (graph.node_type_count() != node_type_count_) {
        throw_invalid_argument("HinSAGE graph node_type_count does not match encoder");
    }
    if (graph.relation_count() != relation_count()) {
        throw_invalid_argument("HinSAGE graph relation_count does not match encoder");
    }
    // Compares triple by triple in order, so the same relations listed in a different order are
    // refused.
    if (graph.edge_type_triples() != edge_type_triples_) {
        throw_invalid_argument("HinSAGE graph edge_type_triples do not match encoder");
    }
}

HeteroGraphSageGraph HinSageEncoder::converted(const HinSageGraph& graph) const {
    // The schema check comes before the conversion, so a mismatched graph fails before any edges
    // are rebuilt.
    check_graph_schema(graph);
    return graph.to_hetero_graph(config_.neighbor_samples);
}

FloatRowList HinSageEncoder::fit(const HinSageGraph& graph, const FloatRowList& node_features) {
    // Conversion happens before `inner_.fit`, so a schema or cap failure throws while the inner
    // encoder is still untouched.
    const HeteroGraphSageGraph hetero = converted(graph);
    return inner_.fit(hetero, node_features);
}

FloatRowList HinSageEncoder::encode_graph(const HinSageGraph& graph, const FloatRowList& node_features) const {
    const HeteroGraphSageGraph hetero = converted(graph);
    return inner_.encode_graph(hetero, node_features);
}

FloatRowList HinSageEncoder::link_embeddings(const FloatRowList& embeddings, std::span<const GraphSageEdge> pairs) {
    if (embeddings.empty() || embeddings.front().empty()) {
        throw_invalid_argument("embeddings must be non-empty with positive width");
    }
    // The first row sets the width that every other row must match.
    const std::size_t width = embeddings.front().size();
    for (const std::vector<float>& row : embeddings) {
        if (row.size() != width) throw_invalid_argument("embedding rows must have consistent width");
    }
    // A non-finite value would only come back as NaN or infinite pair features.
    for (const std::vector<float>& row : embeddings) {
        if (!accelerator::all_finite(std::span<const float>(row))) {
            throw_invalid_argument("embeddings must contain only finite values");
        }
    }
    const std::uint64_t row_count = embeddings.size();
    // Checked in pair order before any work, so the reported pair is the first bad one.
    for (const auto& [source, target] : pairs) {
        for (const std::uint64_t node : {source, target}) {
            if (node >= row_count) {
                throw_invalid_argument(fmt::format("node id {} exceeds graph size {}", node, row_count));
            }
        }
    }
    // The expected size is the number of pairs times the width times 4 floats. For example, 1000
    // pairs of width 8 give 8000 values × 16 bytes = 128000 bytes. If the first product comes back
    // empty, an empty size is passed on as well.
    const auto values = checked_bytes(pairs.size(), width);
    ensure_fits_in_memory(fmt::format("pair features of {} pairs of width {}", pairs.size(), width),
                          values ? checked_bytes(*values, 4 * sizeof(float)) : std::nullopt);
    // The list is sized up front so that each task writes only its own slots. This keeps the
    // output in pair order and means no two tasks write to the same row.
    FloatRowList features(pairs.size());
    base::parallel_for(pairs.size(), kPairGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t pair = begin; pair < end; ++pair) {
            const std::vector<float>& a = embeddings[pairs[pair].first];
            const std::vector<float>& b = embeddings[pairs[pair].second];
            // The row layout is [a | b | |a−b| | a·b]. For example, a=[1,−2] and b=[3,4] give
            // [1,−2,3,4,2,6,3,−8].
            std::vector<float> row(4 * width);
            std::copy(a.begin(), a.end(), row.begin());
            std::copy(b.begin(), b.end(), row.begin() + static_cast<std::ptrdiff_t>(width));
            for (std::size_t value = 0; value < width; ++value) {
                row[2 * width + value] = std::fabs(a[value] - b[value]);
                row[3 * width + value] = a[value] * b[value];
            }
            features[pair] = std::move(row);
        }
    });
    return features;
}

HinSageEncoder::Artifact HinSageEncoder::to_artifact() const {
    HinSageEncoderArtifact model;
    model.input_dim = inner_.input_dim();
    model.output_dim = inner_.output_dim();
    model.node_type_count = node_type_count_;
    model.relation_count = relation_count();
    model.edge_type_triples = edge_type_triples_;
    // The caps are written beside the config as well as inside it; `hinsage_model_defect` requires
    // the two to be equal on reading.
    model.neighbor_samples = config_.neighbor_samples;
    model.config = config_;
    model.inner = inner_.to_model();
    // The version depends on the inner model's output activation, not on the HinSAGE settings.
    return Artifact{std::string(kGraphSageEncoderArtifactType), encoder_artifact_version(inner_.output_activation()),
                    std::move(model)};
}

std::string HinSageEncoder::to_artifact_json() const { return artifact_to_text(to_artifact()); }

HinSageEncoder HinSageEncoder::from_artifact(Artifact artifact) {
    check_encoder_envelope(artifact.artifact_type, artifact.artifact_version);
    // An artifact whose model is not of the hin_sage kind stops here, before any of its fields are
    // read.
    if (!artifact.model) throw_invalid_argument("artifact model kind is not hinsage");
    HinSageEncoderArtifact& model = *artifact.model;
    // Checked whole before any weight is looked at: a schema, settings or inner model that
    // disagree would otherwise only show (or read out of bounds) at the next forward pass.
    if (auto defect = hinsage_model_defect(model)) {
        throw_invalid_argument(fmt::format("invalid HinSAGE encoder state: {}", *defect));
    }
    // The envelope's type string is moved into the inner artifact. This is done only after
    // `check_encoder_envelope` has accepted it and `hinsage_model_defect` has passed.
    HeteroGraphSageEncoder inner = HeteroGraphSageEncoder::from_artifact(HeteroGraphSageEncoder::Artifact{
        std::move(artifact.artifact_type), artifact.artifact_version, std::move(model.inner)});
    return HinSageEncoder(std::move(model.config), std::move(model.edge_type_triples), std::move(inner),
                          model.node_type_count);
}

HinSageEncoder HinSageEncoder::from_artifact_json(std::string_view text) {
    // Parsing comes first; all validation then happens in `from_artifact`.
    return from_artifact(artifact_from_text<Artifact>(text));
}

void HinSageEncoder::save_artifact_file(const std::string& path) const {
    // The whole text exists before the file is touched.
    const std::string text = to_artifact_json();
    replace_artifact_file(path, text);
}

HinSageEncoder HinSageEncoder::load_artifact_file(const std::string& path) {
    // A file read goes through the same parse and checks as text passed in directly.
    return from_artifact_json(read_artifact_file(path));
}

}  // namespace ferrolinde::neural
