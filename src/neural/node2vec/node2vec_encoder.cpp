/*
 * Trains, serves and stores node2vec embeddings. fit first checks its input and estimates the
 * fit's peak memory before anything is allocated. It then builds the walk graph and the walks,
 * draws the initial tables from the main stream and hands them to the CPU or the accelerated
 * skip-gram trainer. Last, it checks the trained table, normalises it if asked and installs it.
 * The graph and the walks are held in optionals, so each is freed once the next stage has taken
 * what it needs. Members change only by swaps at the very end of fit, and artifacts carry the
 * settings, embeddings, loss curve and backend but not the context embeddings.
 */
#include "neural/node2vec/node2vec_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "accelerator/error.hpp"
#include "base/error.hpp"
#include "neural/artifact/artifact_file.hpp"
#include "neural/finite_checks.hpp"
#include "neural/graphsage/memory_guard.hpp"
#include "neural/neural_error.hpp"
#include "neural/node2vec/alias_table.hpp"
#include "neural/node2vec/context_pair_order.hpp"
#include "neural/node2vec/node2vec_config.hpp"
#include "neural/node2vec/node2vec_random.hpp"
#include "neural/node2vec/skipgram_accelerated.hpp"
#include "neural/node2vec/skipgram_cpu.hpp"

namespace ferrolinde::neural {

namespace {

// Written by to_artifact and required to match exactly by from_artifact; an artifact of any other
// type or version is refused.
constexpr std::string_view kArtifactType = "ferrolinde.neural.node2vec_encoder";
constexpr std::uint32_t kArtifactVersion = 1;

// Byte estimates with overflow carried as "absent" (more than any machine holds).
class ByteEstimate {
public:
    // Adds count * each bytes. The total becomes absent when that product overflows, when the
    // total is already absent, or when the sum overflows, and it stays absent for every later add.
    // So a chain of adds needs no checks and is read once at the end. !total_ is tested before
    // *total_ is dereferenced.
    ByteEstimate& add(std::uint64_t count, std::uint64_t each) {
        const auto bytes = checked_bytes(count, each);
        if (!bytes || !total_ || __builtin_add_overflow(*total_, *bytes, &*total_)) total_.reset();
        return *this;
    }
    std::optional<std::uint64_t> total() const noexcept { return total_; }

private:
    // Starts engaged at zero, so the first add has something to add to.
    std::optional<std::uint64_t> total_ = 0;
};

// Clamps instead of wrapping, so a count that overflows still reads as enormous rather than as a
// small wrapped value.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

// Used for negative_samples + 1, so the largest count does not wrap to 0.
std::uint64_t saturating_increment(std::uint64_t value) noexcept {
    return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// What a fit holds at once before its context pairs exist: the walk graph, the walks, both tables
// (flat, then as rows, and the CPU route's aligned copy), the accelerated route's parameter and
// moment lists, the CPU route's two windows (per update a target, a loss and a previous toucher;
// per pair its plan, level, order and group; per node two row marks), and the loss curve (one
// value per epoch).
ByteEstimate fit_estimate(const Node2VecConfig& config, std::uint64_t node_count, std::uint64_t edge_count,
                          bool accelerated) {
    // One value per node per column, shared by the table terms below. For example, 1000 nodes at
    // dim 16 give 16000 values, and the 16-bytes-per-value add charges 256000 bytes for them.
    const std::uint64_t table = saturating_product(node_count, config.dim);
    ByteEstimate estimate;
    estimate.add(node_count, 96).add(edge_count, 48);
    // One 8-byte length per walk and one 4-byte node per slot, with each walk reserving
    // walk_length slots whether or not it ends early.
    estimate.add(saturating_product(node_count, config.walks_per_node), 8)
        .add(saturating_product(saturating_product(node_count, config.walks_per_node), config.walk_length), 4);
    estimate.add(table, 16);
    // The CPU route trains on a copy whose rows start and fill 64-byte lines.
    estimate.add(table, 8).add(node_count, 2 * 64);
    // Only a fit that may take the accelerated route pays for the parameter and moment lists.
    if (accelerated) estimate.add(table, 24);
    // The update windows are sized for the larger of 2^20 and negative_samples + 1 updates, and
    // the pair windows for 2^16 pairs, so these terms do not shrink with a small graph.
    estimate.add(std::max<std::uint64_t>(saturating_increment(config.negative_samples), std::uint64_t{1} << 20), 2 * 12)
        .add(std::uint64_t{1} << 16, 2 * 32)
        .add(node_count, 32);
    estimate.add(config.epochs, sizeof(float));
    return estimate;
}

// A fresh draw of the input table: (u - 0.5) * 2 * (0.5 / dim) per value, row by row.
SkipGramTables initial_tables(std::uint64_t node_count, std::uint64_t dim, Node2VecStream& stream) {
    SkipGramTables tables;
    tables.node_count = node_count;
    tables.dim = dim;
    tables.input.resize(node_count * dim);
    // Values land in [-0.5/dim, 0.5/dim] because unit() lies in [0, 1]; at dim 16 that is
    // [-0.03125, 0.03125]. The draws run node by node and column by column, and the trainer
    // continues on the same stream, so this order fixes every later draw of the fit.
    const float scale = 0.5f / static_cast<float>(dim);
    for (float& value : tables.input) value = (stream.unit() - 0.5f) * 2.0f * scale;
    // The context table starts at zero, so every initial score is 0.
    tables.context.assign(node_count * dim, 0.0f);
    return tables;
}

// The negative-sampling distribution: max(out-strength, 1)^0.75 per node, normalised.
AliasTable negative_distribution(const WalkGraph& graph) {
    std::vector<float> weights = negative_sampling_weights(graph.out_edges, 0, graph.node_count());
    float total = 0.0f;
    for (const float weight : weights) total += weight;
    for (float& weight : weights) weight /= total;
    return AliasTable(weights);
}

void normalize_rows(SkipGramTables& tables) {
    for (std::uint64_t node = 0; node < tables.node_count; ++node) {
        float* row = tables.input_row(node);
        float squares = 0.0f;
        for (std::uint64_t index = 0; index < tables.dim; ++index) squares += row[index] * row[index];
        // A zero row is left as it is rather than divided by zero, and the negated test also skips
        // a NaN sum. For example, the row (3, 4) has squares 25 and norm 5 and becomes (0.6, 0.8).
        if (!(squares > 0.0f)) continue;
        const float norm = std::sqrt(squares);
        for (std::uint64_t index = 0; index < tables.dim; ++index) row[index] /= norm;
    }
}

// Splits the flat node-major table into one dim-wide row per node: row n holds the values n * dim
// through n * dim + dim - 1.
Node2VecEncoder::Rows to_rows(const std::vector<float>& flat, std::uint64_t node_count, std::uint64_t dim) {
    Node2VecEncoder::Rows rows(node_count);
    for (std::uint64_t node = 0; node < node_count; ++node) {
        const auto begin = flat.begin() + static_cast<std::ptrdiff_t>(node * dim);
        rows[node].assign(begin, begin + static_cast<std::ptrdiff_t>(dim));
    }
    return rows;
}

// Any AcceleratorError becomes an InvalidArgument NeuralError carrying the accelerator's message,
// so callers only ever see NeuralError.
accelerator::BackendSelection select_training_backend(std::optional<std::string_view> backend) {
    try {
        return accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::ScalarGraphTraining);
    } catch (const accelerator::AcceleratorError& error) {
        throw_invalid_argument(error.message());
    }
}

}  // namespace

Node2VecEncoder Node2VecEncoder::create(Node2VecConfig config, std::optional<std::string_view> backend,
                                        const NarrowedSettings& narrowed) {
    // The settings are checked before any backend is chosen, so an invalid config is reported even
    // when the backend would also be refused.
    validate_node2vec_config(config, narrowed);
    return Node2VecEncoder(config, select_training_backend(backend));
}

Node2VecEncoder::Rows Node2VecEncoder::fit(std::uint64_t node_count, std::span<const Node2VecEdge> edges,
                                           const std::optional<std::vector<float>>& edge_weights) {
    if (node_count == 0) throw_invalid_argument("node_count must be positive");
    check_walk_edges(node_count, edges, edge_weights);
    // Walks, pairs and the accelerator's graphs hold node indices in 32 bits.
    if (node_count > std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1) {
        throw_invalid_argument("graph node index exceeds u32");
    }
    // The route is not known until the pairs are counted, so any backend other than "cpu" is
    // charged for the accelerated lists up front.
    const bool may_accelerate = backend_.selected != "cpu";
    const ByteEstimate before_pairs = fit_estimate(config_, node_count, edges.size(), may_accelerate);
    // Checked before the graph, the walks or the tables are built.
    ensure_fits_in_memory("node2vec fit", before_pairs.total());

    // Held in optionals so that each can be released with reset() once the next stage has consumed
    // it, which lowers the peak memory held during training.
    std::optional<WalkGraph> graph = build_walk_graph(node_count, edges, edge_weights);
    std::optional<Walks> walks = generate_walks(
        *graph, WalkSettings{config_.walks_per_node, config_.walk_length, config_.p, config_.q, config_.seed});

    // The main stream is seeded differently from every walk stream. The initial tables consume its
    // first node_count * dim draws, and the trainer continues from there.
    Node2VecStream stream(main_stream_state(config_.seed));
    SkipGramTables tables = initial_tables(node_count, config_.dim, stream);

    const std::uint64_t pair_count = context_pair_count(*walks, config_.window_size);
    std::vector<float> loss_curve;
    // No pairs arise when every walk has length 1, as when walk_length is 1 or no node has an
    // outgoing edge of non-zero weight. The tables then keep their initial draw and the curve
    // holds one zero per epoch, so the encoder still counts as fitted.
    if (pair_count == 0) {
        loss_curve.assign(config_.epochs, 0.0f);
    } else {
        const bool accelerated = skipgram_takes_accelerated_route(backend_.selected, pair_count, config_);
        // The CPU route reads its pairs back from the walks through an order of packed labels, half
        // the size of the pairs themselves; the accelerated route takes the pairs.
        const bool labelled = !accelerated && ContextPairOrder::labels_fit(*walks, config_.window_size);
        // A second, tighter estimate, now that the pair count and the storage per pair are known.
        ByteEstimate with_pairs = before_pairs;
        with_pairs.add(pair_count, labelled ? ContextPairOrder::bytes_per_pair(*walks, config_.window_size)
                                            : sizeof(ContextPair));
        ensure_fits_in_memory("node2vec fit", with_pairs.total());
        if (labelled) {
            // The walks move into the order, which reads its pairs back from them, and the
            // moved-from optional is then reset. The negative distribution must be built before
            // the graph is released.
            ContextPairOrder order(std::move(*walks), config_.window_size);
            walks.reset();
            const AliasTable negatives = negative_distribution(*graph);
            graph.reset();
            loss_curve = train_skipgram_cpu(config_, order, negatives, stream, tables);
        } else {
            // Every pair is materialised here, and the walks and graph are then dropped before
            // training starts.
            std::vector<ContextPair> pairs = context_pairs(*walks, config_.window_size);
            walks.reset();
            const AliasTable negatives = negative_distribution(*graph);
            graph.reset();
            if (accelerated) {
                loss_curve = train_skipgram_accelerated(backend_, config_, pairs, negatives, stream, tables);
            } else {
                loss_curve = train_skipgram_cpu(config_, pairs, negatives, stream, tables);
            }
        }
    }
    // A finite but huge rate can still overflow an update; such a table is refused, not installed.
    require_finite_fit(accelerator::all_finite_nested(tables.input), "node2vec", "embeddings");
    if (config_.normalize) normalize_rows(tables);

    Rows embeddings = to_rows(tables.input, node_count, config_.dim);
    // The flat input is freed before the context rows are built, so both flat tables and both row
    // copies are never held at the same time.
    std::vector<float>().swap(tables.input);
    Rows context = to_rows(tables.context, node_count, config_.dim);
    // Copied before the swap, since the swap empties the local rows.
    Rows result = embeddings;
    // Every member update is a swap that does not throw, done after every step that can fail, so a
    // failed fit leaves the encoder unchanged.
    embeddings_.swap(embeddings);
    context_embeddings_.swap(context);
    loss_curve_.swap(loss_curve);
    return result;
}

Node2VecEncoder::Rows Node2VecEncoder::encode() const {
    // Tested on the embeddings, not on the loss curve that is_fitted reads.
    if (embeddings_.empty()) throw_invalid_argument("Node2VecEncoder must be fitted before encode");
    return embeddings_;
}

Node2VecEncoderArtifact Node2VecEncoder::to_artifact() const {
    Node2VecEncoderArtifact artifact;
    artifact.artifact_type = std::string(kArtifactType);
    artifact.artifact_version = kArtifactVersion;
    // Taken from the embeddings, so an unfitted encoder writes 0 nodes.
    artifact.node_count = embeddings_.size();
    artifact.output_dim = config_.dim;
    artifact.config = config_;
    artifact.embeddings = embeddings_;
    artifact.loss_curve = loss_curve_;
    artifact.backend = backend_;
    return artifact;
}

std::string Node2VecEncoder::to_artifact_json() const { return artifact_to_text(to_artifact()); }

Node2VecEncoder Node2VecEncoder::from_artifact(Node2VecEncoderArtifact artifact) {
    if (artifact.artifact_type != kArtifactType) {
        throw_invalid_argument(fmt::format("unexpected node2vec artifact type: {}", artifact.artifact_type));
    }
    if (artifact.artifact_version != kArtifactVersion) {
        throw_invalid_argument(fmt::format("unsupported node2vec artifact version: {}", artifact.artifact_version));
    }
    // Checked without a NarrowedSettings record, so only the stored values themselves are tested.
    validate_node2vec_config(artifact.config);
    if (artifact.output_dim != artifact.config.dim) {
        throw_invalid_argument("node2vec artifact output_dim must match config.dim");
    }
    if (artifact.node_count != artifact.embeddings.size()) {
        throw_invalid_argument("node2vec artifact node_count must match embeddings length");
    }
    // Every row must be exactly output_dim wide; an empty list of rows passes only when node_count
    // is 0.
    for (const auto& row : artifact.embeddings) {
        if (row.size() != artifact.output_dim) throw_invalid_argument("node2vec artifact embedding row width mismatch");
    }
    // The reader takes null as NaN and narrows a number beyond the single-precision range to an
    // infinity; rows like that would be served as embeddings and scored.
    if (!accelerator::all_finite_nested(artifact.embeddings)) throw_invalid_argument("node2vec artifact embeddings must be finite");
    accelerator::BackendSelection backend;
    // A stored selection is kept as written and not selected again.
    if (artifact.backend) {
        backend = std::move(*artifact.backend);
    } else {
        try {
            backend = accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::ScalarGraphTraining);
        } catch (const accelerator::AcceleratorError&) {
            // Selecting the CPU for this operation is expected to succeed, so a failure here is
            // treated as a broken invariant rather than a bad artifact.
            FL_ENSURE(false, "CPU scalar graph training is always available");
        }
    }
    Node2VecEncoder encoder(artifact.config, std::move(backend));
    // Context embeddings are not restored, so context_embeddings() stays empty until the next fit.
    encoder.embeddings_ = std::move(artifact.embeddings);
    encoder.loss_curve_ = std::move(artifact.loss_curve);
    return encoder;
}

Node2VecEncoder Node2VecEncoder::from_artifact_json(std::string_view text) {
    return from_artifact(artifact_from_text<Node2VecEncoderArtifact>(text));
}

void Node2VecEncoder::save_artifact_file(const std::string& path) const {
    replace_artifact_file(path, to_artifact_json());
}

Node2VecEncoder Node2VecEncoder::load_artifact_file(const std::string& path) {
    return from_artifact_json(read_artifact_file(path));
}

}  // namespace ferrolinde::neural
