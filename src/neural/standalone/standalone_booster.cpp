#include "neural/standalone/standalone_booster.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/booster/fit.hpp"
#include "core/data/matrix.hpp"
#include "neural/finite_checks.hpp"

namespace ferrolinde::neural {

namespace {

// The standalone models always train on histogram-binned axis splits: embedding columns are dense
// and continuous, where 256 bins lose nothing that matters and keep the split search linear.
constexpr std::uint64_t kHistogramBins = 256;

}  // namespace

void StandaloneBoosterConfig::validate() const {
    if (n_estimators == 0) throw_invalid_argument("n_estimators must be positive");
    if (!(std::isfinite(learning_rate) && learning_rate > 0.0)) {
        throw_invalid_argument("learning_rate must be positive and finite");
    }
    if (max_depth == 0) throw_invalid_argument("max_depth must be positive");
    if (min_samples_leaf == 0) throw_invalid_argument("min_samples_leaf must be positive");
}

core::BoosterConfig StandaloneBoosterConfig::to_training_config() const {
    core::BoosterConfig config;
    config.n_estimators = n_estimators;
    config.learning_rate = learning_rate;
    config.max_depth = max_depth;
    config.min_samples_leaf = min_samples_leaf;
    config.min_gain = min_gain;
    config.splitters = {core::SplitterKind::axis_histogram(kHistogramBins)};
    config.loss = core::LossConfig::L2{};
    config.leaf_predictor = core::LeafPredictorKind::Constant;
    config.linear_lambda_l2 = 1.0;
    config.constant_lambda_l2 = 0.0;
    config.fuzzy = false;
    config.fuzzy_bandwidth = 0.0;
    config.fuzzy_kernel = core::FuzzyKernel::Linear;
    return config;
}

std::string default_standalone_backend() { return "cpu"; }

NeuralError booster_error_to_neural_error(const core::CoreError& error) {
    return NeuralError::invalid_argument(error.what());
}

std::uint64_t check_dense_width(const std::optional<DenseRows>& dense) {
    if (!dense || dense->empty()) return 0;
    const std::size_t width = dense->front().size();
    for (const auto& row : *dense) {
        if (row.size() != width) throw_invalid_argument("dense rows must have a consistent width");
    }
    return width;
}

core::Model fit_standalone_booster(const StandaloneBoosterConfig& settings, std::span<const std::vector<double>> rows,
                                   std::span<const double> target) {
    try {
        const core::FeatureMatrix matrix = core::FeatureMatrix::from_rows(rows);
        const core::TrainingConfigMetadata config = settings.to_training_config().resolve_backend(settings.backend);
        return core::fit_regressor(config, matrix, target, std::nullopt);
    } catch (const core::CoreError& error) {
        throw booster_error_to_neural_error(error);
    }
}

std::vector<double> predict_standalone_booster(const core::Model& model, std::span<const std::vector<double>> rows) {
    try {
        const core::FeatureMatrix matrix = core::FeatureMatrix::from_rows(rows);
        // The trees index columns without bounds of their own: rows of another width would read
        // the neighbouring row's values.
        if (matrix.cols() != model.feature_count) {
            throw_invalid_argument(fmt::format("feature rows have {} values but the model was trained on {}",
                                               matrix.cols(), model.feature_count));
        }
        std::vector<double> predictions = model.predict(matrix);
        // A stored model's learning rate or leaf values near the largest double add up to an
        // infinity; such a prediction is refused rather than returned.
        if (!accelerator::all_finite_nested(predictions)) throw_invalid_argument("standalone prediction produced non-finite values");
        return predictions;
    } catch (const core::CoreError& error) {
        throw booster_error_to_neural_error(error);
    }
}

}  // namespace ferrolinde::neural
