// Feeds arbitrary bytes to the artifact readers of the standalone graph and embedding models: the
// regressors and link predictors over the three GraphSAGE-family encoders and over node2vec, and
// the embedding regressor. Only NeuralError may come out. A model that reads writes back to an
// artifact that reads to the same text, and predicts for a few rows of its own layout (or refuses
// with a NeuralError) without touching memory it does not own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "neural/artifact/artifact_file.hpp"
#include "neural/neural_error.hpp"
#include "neural/standalone/embedding_regressor.hpp"
#include "neural/standalone/graphsage_link_predictor.hpp"
#include "neural/standalone/graphsage_regressor.hpp"
#include "neural/standalone/node2vec_link_predictor.hpp"
#include "neural/standalone/node2vec_regressor.hpp"
#include "fuzz_support.hpp"

namespace neural = ferrolinde::neural;

namespace {

using ferrolinde::harness::require;

constexpr ferrolinde::harness::Tolerating<neural::NeuralError> tolerate_neural_errors{};

[[maybe_unused]] const bool cpu_only = ferrolinde::harness::without_device();

// Feature rows wider than this, graphs of more nodes and dense rows wider than this are not built:
// a stored model may declare any width and node id.
constexpr std::uint64_t kLargest = 4096;

template <class Model>
std::optional<Model> read(std::string_view text) {
    auto artifact = neural::artifact_from_text<typename Model::Artifact>(text);
    Model model = Model::from_artifact(std::move(artifact));
    const std::string written = neural::artifact_to_text(model.to_artifact());
    require(neural::artifact_to_text(Model::from_artifact(
                neural::artifact_from_text<typename Model::Artifact>(written)).to_artifact()) == written);
    return model;
}

// The node count of a family model's stored graph: the typed graphs fix it, the others need every
// edge endpoint below it.
template <class Model>
std::uint64_t node_count_of(const Model& model) {
    if constexpr (std::is_same_v<typename Model::GraphData, neural::HinSageFamily::GraphData>) {
        return model.graph().node_types.size();
    } else {
        std::uint64_t count = 3;
        for (const auto& edge : model.graph().edges) {
            if constexpr (std::is_same_v<std::decay_t<decltype(edge)>, neural::GraphSageEdge>) {
                count = std::max({count, edge.first + 1, edge.second + 1});
            } else {
                count = std::max({count, edge.source + 1, edge.target + 1});
            }
        }
        return count;
    }
}

template <class Model>
std::optional<neural::FloatRowList> features_of(const Model& model) {
    const std::uint64_t nodes = node_count_of(model);
    const std::uint64_t width = model.schema().input_dim;
    if (nodes == 0 || nodes > kLargest || width > kLargest || nodes * width > kLargest * 16) return std::nullopt;
    return neural::FloatRowList(nodes, std::vector<float>(width, 0.25F));
}

// Rows in the layout of the fitted booster: node or pair mode, dense columns of its width.
neural::GraphRegressionRows rows_for(const std::optional<neural::GraphBooster>& booster, std::uint64_t last_node) {
    neural::GraphRegressionRows rows;
    rows.row_nodes = {0, last_node};
    if (booster && booster->mode == neural::EmbeddingRegressionMode::Pair) rows.row_targets = {{last_node, 0}};
    if (booster && booster->dense_width > 0 && booster->dense_width <= kLargest) {
        rows.dense = neural::DenseRows(2, std::vector<double>(booster->dense_width, 0.5));
    }
    return rows;
}

template <class Family>
void family_models(std::string_view text) {
    tolerate_neural_errors([&] {
        const auto model = read<neural::GraphSageFamilyRegressor<Family>>(text);
        const auto features = features_of(*model);
        if (!features) return;
        tolerate_neural_errors(
            [&] { static_cast<void>(model->predict(*features, rows_for(model->booster(), features->size() - 1))); });
    });
    tolerate_neural_errors([&] {
        const auto model = read<neural::GraphSageFamilyLinkPredictor<Family>>(text);
        const auto features = features_of(*model);
        if (!features) return;
        const std::vector<neural::NodePair> pairs{{0, 0}, {0, features->size() - 1}};
        tolerate_neural_errors([&] { static_cast<void>(model->predict_scores(*features, pairs)); });
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    family_models<neural::HomogeneousFamily>(text);
    family_models<neural::HeteroFamily>(text);
    family_models<neural::HinSageFamily>(text);
    tolerate_neural_errors([&] {
        const auto model = read<neural::StandaloneNode2VecRegressor>(text);
        const std::uint64_t nodes = model->encoder().node_count();
        if (nodes == 0) return;
        tolerate_neural_errors([&] { static_cast<void>(model->predict(rows_for(model->booster(), nodes - 1))); });
    });
    tolerate_neural_errors([&] {
        const auto model = read<neural::StandaloneNode2VecLinkPredictor>(text);
        const std::uint64_t nodes = model->encoder().node_count();
        const std::vector<neural::NodePair> pairs{{0, 0}, {0, nodes == 0 ? 0 : nodes - 1}};
        tolerate_neural_errors([&] { static_cast<void>(model->predict_scores(pairs)); });
    });
    tolerate_neural_errors([&] {
        const auto model = read<neural::StandaloneNeuralEmbeddingRegressor>(text);
        const std::vector<std::uint64_t> ids{0, 1, 1u << 20};
        std::optional<neural::DenseRows> dense;
        const std::uint64_t width = model->dense_width();
        if (width > kLargest) return;
        if (width > 0) dense = neural::DenseRows(ids.size(), std::vector<double>(width, 0.5));
        tolerate_neural_errors([&] { static_cast<void>(model->predict(ids, dense)); });
    });
    return 0;
}
