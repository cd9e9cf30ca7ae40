// Feeds arbitrary bytes to the embedding readers: the node2vec encoder artifact, the embedding
// table artifact and the embedding-features model loaded from a table file. Only NeuralError may
// come out. An encoder that reads writes back to the same text and encodes; a table that reads
// answers lookups of its own ids and of unseen ones with rows of its width.
//
// The table's checksum is a SHA-256 no mutation can keep in step with the rows, so each table is
// also read with the checksum of what it holds: the checks after the checksum get inputs too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "neural/artifact/artifact_file.hpp"
#include "neural/artifact/embedding_table_artifact.hpp"
#include "neural/embedding/embedding_table.hpp"
#include "neural/embedding/neural_embedding_features.hpp"
#include "neural/neural_error.hpp"
#include "neural/node2vec/node2vec_encoder.hpp"
#include "fuzz_support.hpp"

namespace neural = ferrolinde::neural;

namespace {

using ferrolinde::harness::MemoryFile;
using ferrolinde::harness::require;

constexpr ferrolinde::harness::Tolerating<neural::NeuralError> tolerate_neural_errors{};

[[maybe_unused]] const bool cpu_only = ferrolinde::harness::without_device();

void use_table(const neural::EmbeddingTable& table) {
    std::vector<std::uint64_t> ids{0, 1, 7, ~std::uint64_t{0}};
    for (const auto& row : table.rows()) {
        require(row.values.size() == table.dim());
        ids.push_back(row.id);
        if (ids.size() > 16) break;
    }
    for (const std::uint64_t id : ids) require(table.lookup(id).size() == table.dim());
}

void use_features(const std::string& text) {
    const MemoryFile file(text);
    const auto features = neural::NeuralEmbeddingFeatures::from_artifact_file(file.path());
    const std::vector<std::uint64_t> ids{0, 1, 2, 1u << 20};
    const neural::EmbeddingBlock block = features.transform(ids);
    require(block.values.size() == ids.size() * block.dim);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tolerate_neural_errors([&] {
        const auto encoder = neural::Node2VecEncoder::from_artifact_json(text);
        const std::string written = encoder.to_artifact_json();
        require(neural::Node2VecEncoder::from_artifact_json(written).to_artifact_json() == written);
        tolerate_neural_errors([&] {
            const auto rows = encoder.encode();
            require(rows.size() == encoder.node_count());
        });
    });
    tolerate_neural_errors([&] {
        auto artifact = neural::artifact_from_text<neural::EmbeddingTableArtifact>(text);
        tolerate_neural_errors([&] { use_table(neural::EmbeddingTable::from_artifact(artifact)); });
        tolerate_neural_errors([&] { use_features(std::string(text)); });
        artifact.metadata.checksum = neural::embedding_table_checksum(artifact.metadata, artifact.rows);
        tolerate_neural_errors([&] { use_table(neural::EmbeddingTable::from_artifact(artifact)); });
        tolerate_neural_errors([&] { use_features(neural::artifact_to_text(artifact)); });
    });
    return 0;
}
