// Feeds arbitrary bytes to the boosted-model readers (regressor, classifier and ranker, as texts
// and as the files `load` streams, the weights file, quantile set, feature schema, categorical
// encoder). Only the codec's errors may come out. A regressor that loads must predict over rows of
// its declared width without reading outside them, and must write and read back to the same text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "core/data/matrix.hpp"
#include "codec/booster_models_json.hpp"
#include "codec/categorical_encoder_json.hpp"
#include "codec/feature_schema_json.hpp"
#include "codec/model_json.hpp"
#include "codec/model_validation.hpp"
#include "codec/quantile_set_json.hpp"
#include "codec/weights_artifact.hpp"
#include "fuzz_support.hpp"

namespace core = ferrolinde::core;
namespace codec = ferrolinde::codec;
namespace json = ferrolinde::json;

namespace {

using ferrolinde::harness::require;

constexpr ferrolinde::harness::Tolerating<core::CoreError, json::JsonError> tolerate_codec_errors{};

// Rows of the model's width with values on both sides of typical thresholds, NaN included, and
// sparse-set columns as the schema counts them.
void predict_everywhere(const core::Model& model) {
    if (model.feature_count == 0 || model.feature_count > 64) return;
    const std::size_t cols = static_cast<std::size_t>(model.feature_count);
    const double probes[] = {-1e300, -1.0, 0.0, 0.5, 1.0, 3.0, 1e300, std::numeric_limits<double>::quiet_NaN()};
    const std::size_t rows = std::size(probes);
    std::vector<double> values(rows * cols);
    for (std::size_t row = 0; row < rows; ++row) {
        for (std::size_t col = 0; col < cols; ++col) values[row * cols + col] = probes[(row + col) % rows];
    }
    std::size_t sparse = 0;
    const codec::FeatureBounds bounds = codec::feature_bounds(model.feature_count, model.feature_schema);
    if (bounds.sparse && *bounds.sparse <= 16) sparse = static_cast<std::size_t>(*bounds.sparse);
    std::vector<core::SparseSetColumn> columns;
    for (std::size_t column = 0; column < sparse; ++column) {
        std::vector<std::vector<std::uint64_t>> entries(rows);
        for (std::size_t row = 0; row < rows; ++row) entries[row] = {row, row + column};
        columns.emplace_back(std::move(entries));
    }
    tolerate_codec_errors([&] {
        std::vector<double> finite(values);
        for (double& value : finite) {
            if (!std::isfinite(value)) value = 0.5;
        }
        const core::FeatureMatrix matrix = core::FeatureMatrix(rows, cols, std::move(finite)).with_sparse_sets(columns);
        for (const auto& tree : model.trees) {
            for (std::size_t row = 0; row < rows; ++row) static_cast<void>(tree.root.predict_matrix_row(matrix, row));
        }
    });
    for (const auto& tree : model.trees) {
        for (std::size_t row = 0; row < rows; ++row) {
            static_cast<void>(tree.root.predict_dense_row(std::span<const double>(values).subspan(row * cols, cols)));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    tolerate_codec_errors([&] {
        const core::Model model = codec::read_model_text(text);
        predict_everywhere(model);
        const std::string written = codec::model_to_json_text(model, json::Style::Compact);
        require(codec::model_to_json_text(codec::read_model_text(written), json::Style::Compact) == written);
        // The generic-value reader maps the same document to the same model.
        const core::Model from_value = json::from_value<core::Model>(json::parse(written));
        require(codec::model_to_json_text(from_value, json::Style::Compact) == written);
    });
    // Read and written as the module does, on its deep stack: a document nested thousands of
    // levels deep is refused there instead of overflowing the caller's stack.
    tolerate_codec_errors([&] {
        const auto model = codec::read_classifier_model_text(text);
        const std::string written = codec::classifier_model_to_json_text(model, json::Style::Compact);
        require(codec::classifier_model_to_json_text(codec::read_classifier_model_text(written),
                                                     json::Style::Compact) == written);
    });
    tolerate_codec_errors([&] {
        const auto model = codec::read_ranker_model_text(text);
        const std::string written = codec::ranker_model_to_json_text(model, json::Style::Compact);
        require(codec::ranker_model_to_json_text(codec::read_ranker_model_text(written), json::Style::Compact) ==
                written);
    });
    // The model files as `load` streams them (the classifier's and ranker's `load_weights` too),
    // and the regressor's weights file: its envelope, or a bare model document.
    const ferrolinde::harness::MemoryFile file(text);
    tolerate_codec_errors([&] { predict_everywhere(codec::load_model_file(file.path())); });
    tolerate_codec_errors([&] { static_cast<void>(codec::load_classifier_model_file(file.path())); });
    tolerate_codec_errors([&] { static_cast<void>(codec::load_ranker_model_file(file.path())); });
    tolerate_codec_errors([&] { predict_everywhere(codec::load_weights_file(file.path())); });
    tolerate_codec_errors([&] { codec::read_quantile_set_text(text); });
    tolerate_codec_errors([&] {
        const auto schema = codec::read_feature_schema_text(text);
        require(codec::read_feature_schema_text(codec::feature_schema_to_json_string(schema)) == schema);
    });
    tolerate_codec_errors([&] { codec::read_categorical_encoder_text(text); });
    return 0;
}
