// Feeds arbitrary bytes to the readers of the five deep-model artifacts (response curve, event
// outcome, service residual, temporal entity, directional pair), as the module reads them, and
// scores rows of each artifact's own width with what reads. Only the JSON reader's error and
// NeuralError may come out. An artifact that reads writes back to a text that reads to the same
// text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "neural/artifact/deep_artifact_json.hpp"
#include "neural/artifact/deep_rows_json.hpp"
#include "neural/deep/directional_pair_predict.hpp"
#include "neural/deep/event_outcome.hpp"
#include "neural/deep/response_curve.hpp"
#include "neural/deep/service_residual.hpp"
#include "neural/deep/temporal_entity.hpp"
#include "neural/neural_error.hpp"
#include "fuzz_support.hpp"

namespace json = ferrolinde::json;
namespace neural = ferrolinde::neural;

namespace {

using ferrolinde::harness::require;

constexpr ferrolinde::harness::Tolerating<neural::NeuralError, json::JsonError> tolerate_library_errors{};

[[maybe_unused]] const bool cpu_only = ferrolinde::harness::without_device();

// Rows wider than this are not built: an artifact may declare any width.
constexpr std::size_t kWidest = 4096;

template <class T>
T read_round_trip(std::string_view text) {
    T value = json::from_text<T>(text);
    const std::string written = json::to_text(value);
    require(json::to_text(json::from_text<T>(written)) == written);
    return value;
}

// Feature rows of the artifact's width, one at the means, one off them, one far out.
std::vector<std::vector<double>> feature_rows(std::size_t width) {
    if (width > kWidest) return {};
    return {std::vector<double>(width, 0.0), std::vector<double>(width, 1.5), std::vector<double>(width, -1e6)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tolerate_library_errors([&] {
        const auto artifact = read_round_trip<neural::DeepResponseArtifact>(text);
        std::vector<neural::DeepResponseRow> rows;
        for (auto& features : feature_rows(artifact.feature_means.size())) {
            rows.push_back({std::move(features), 2.0, std::nullopt, std::string("g"), std::nullopt});
        }
        static_cast<void>(neural::deep_response_curve_predict(artifact, rows));
    });
    tolerate_library_errors([&] {
        const auto artifact = read_round_trip<neural::DeepEventArtifact>(text);
        static_cast<void>(neural::deep_event_outcome_predict(artifact, feature_rows(artifact.feature_means.size())));
    });
    tolerate_library_errors([&] {
        const auto artifact = read_round_trip<neural::DeepServiceResidualArtifact>(text);
        std::vector<neural::DeepServiceResidualRow> rows;
        for (auto& features : feature_rows(artifact.feature_means.size())) {
            rows.push_back({3.0, std::nullopt, std::move(features)});
        }
        static_cast<void>(neural::deep_service_residual_predict(artifact, rows));
    });
    tolerate_library_errors([&] {
        const auto artifact = read_round_trip<neural::DeepTemporalEntityArtifact>(text);
        tolerate_library_errors([&] { static_cast<void>(neural::deep_temporal_entity_predict(artifact, 2)); });
        // Horizon 0 asks for the artifact's own horizon.
        tolerate_library_errors([&] { static_cast<void>(neural::deep_temporal_entity_predict(artifact, 0)); });
    });
    tolerate_library_errors([&] {
        const auto artifact = read_round_trip<neural::DeepDirectionalPairArtifact>(text);
        std::vector<std::string> sources{"__unknown__", "never-seen"};
        std::vector<std::string> targets{"__unknown__", "never-seen"};
        for (const auto& [key, value] : artifact.source_id_map) {
            sources.push_back(key);
            break;
        }
        for (const auto& [key, value] : artifact.target_id_map) {
            targets.push_back(key);
            break;
        }
        // The network families take rows of at most their projection's width, the shrinkage family
        // rows of its feature means' width: both are tried.
        for (const std::size_t width : {artifact.feature_means.size(), artifact.dense_projection.size()}) {
            std::vector<neural::DeepDirectionalPairRow> rows;
            for (auto& features : feature_rows(width)) {
                for (const auto& source : sources) {
                    rows.push_back({source, targets[rows.size() % targets.size()], 86400, features, std::nullopt});
                }
            }
            tolerate_library_errors(
                [&] { static_cast<void>(neural::deep_directional_pair_predict_artifact(artifact, rows)); });
        }
    });
    // The row documents and fit options the same functions read beside an artifact.
    tolerate_library_errors([&] { read_round_trip<std::vector<neural::DeepResponseRow>>(text); });
    tolerate_library_errors([&] { read_round_trip<std::vector<neural::DeepServiceResidualRow>>(text); });
    tolerate_library_errors([&] { read_round_trip<std::vector<neural::DeepDirectionalPairRow>>(text); });
    tolerate_library_errors([&] { read_round_trip<neural::DirectionalPairFitOptions>(text); });
    return 0;
}
