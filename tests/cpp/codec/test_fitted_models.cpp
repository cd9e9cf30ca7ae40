/*
 * Fits real models on seeded synthetic rows, saves and reloads them, and requires equal models and
 * identical predictions. The regressor uses every splitter family with linear leaves and is also
 * checked through the weights envelope. The classifier is fitted multiclass on targets bucketed
 * into three labels.
 */
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "codec_fixtures.hpp"
#include "core/booster/fit.hpp"
#include "core/data/matrix.hpp"
#include "codec/booster_models_json.hpp"
#include "codec/model_json.hpp"
#include "codec/weights_artifact.hpp"

namespace ferrolinde::codec {
namespace {

using testing::ScratchFolder;

// Rows over four dense features (two coordinates, an hour, a category id) and one sparse-set
// column, with a target every split family can explain in part.
core::FeatureMatrix training_rows(std::size_t rows, std::vector<double>& y) {
    // Fixed seed 17 makes the rows and the fitted models reproducible.
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> values;
    std::vector<std::vector<std::uint64_t>> sets(rows);
    y.clear();
    for (std::size_t row = 0; row < rows; ++row) {
        const double x = unit(rng);
        const double z = unit(rng);
        const double hour = std::floor(unit(rng) * 24.0);
        const double category = std::floor(unit(rng) * 5.0);
        values.insert(values.end(), {x, z, hour, category});
        // The ids are row%3 in 0–2 and 3+row%4 in 3–6, so the two ranges never overlap. For
        // example, row 5 gives {2, 4}.
        sets[row] = {static_cast<std::uint64_t>(row % 3), static_cast<std::uint64_t>(3 + row % 4)};
        // For x=0.5, z=0.2, hour=10, category=3 and row 1 the target is 1.0−0.2+1.0+1.5+0.7 = 4.0.
        y.push_back(2.0 * x - z + (hour > 6 && hour < 18 ? 1.0 : 0.0) + 0.5 * category + (row % 3 == 1 ? 0.7 : 0.0));
    }
    return core::FeatureMatrix(rows, 4, std::move(values))
        .with_sparse_sets({core::SparseSetColumn(std::move(sets))});
}

TEST(FittedModels, RegressorOfEverySplitFamilyLoadsAndPredictsTheSame) {
    std::vector<double> y;
    const core::FeatureMatrix x = training_rows(300, y);
    core::BoosterConfig config;
    config.n_estimators = 6;
    config.learning_rate = 0.3;
    config.max_depth = 5;
    config.min_samples_leaf = 5;
    config.splitters = {core::SplitterKind::axis(), core::SplitterKind::axis_histogram(32),
                        core::SplitterKind::diagonal_2d(), core::SplitterKind::gaussian_2d(),
                        core::SplitterKind::periodic(24.0), core::SplitterKind::sparse_set()};
    config.leaf_predictor = core::LeafPredictorKind::Linear;
    config.linear_leaf_features = {0, 1};
    const core::Model model = core::fit_regressor(std::move(config).resolve_backend("cpu"), x, y, std::nullopt);
    ScratchFolder folder;
    const auto path = folder.path("fitted.json");
    write_model_file(model, path.string());
    const core::Model loaded = load_model_file(path.string());
    EXPECT_EQ(loaded, model);
    // Predictions are compared exactly, so the reloaded trees must be bitwise identical in use as
    // well as equal.
    EXPECT_EQ(loaded.predict(x), model.predict(x));
    const auto weights = folder.path("weights.json");
    write_weights_file(model, weights.string());
    EXPECT_EQ(load_weights_file(weights.string()).predict(x), model.predict(x));
}

TEST(FittedModels, MulticlassClassifierLoadsAndPredictsTheSame) {
    std::vector<double> y;
    const core::FeatureMatrix x = training_rows(240, y);
    // Clamping to [0, 2.999] and flooring leaves only labels 0, 1 and 2, matching class_count 3.
    for (double& target : y) target = std::floor(std::clamp(target, 0.0, 2.999));
    core::ClassifierConfig config;
    config.n_estimators = 4;
    config.learning_rate = 0.3;
    config.max_depth = 4;
    config.min_samples_leaf = 5;
    config.splitters = {core::SplitterKind::axis(), core::SplitterKind::sparse_set()};
    config.objective = core::ClassificationObjective::MulticlassLogLoss;
    config.class_count = 3;
    const core::ClassifierModel model =
        core::fit_classifier(std::move(config).resolve_backend("cpu"), x, y, std::nullopt);
    ScratchFolder folder;
    const auto path = folder.path("classifier.json");
    write_classifier_model_file(model, path.string());
    const core::ClassifierModel loaded = load_classifier_model_file(path.string());
    EXPECT_EQ(loaded, model);
    EXPECT_EQ(loaded.predict_proba(x), model.predict_proba(x));
}

}  // namespace
}  // namespace ferrolinde::codec
