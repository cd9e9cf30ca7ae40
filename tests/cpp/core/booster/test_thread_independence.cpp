/*
 * Fits a regressor, a binary classifier and a ranker on 20,000 planted rows, once on a one-worker
 * pool and once on a four-worker pool. Each pair of models must compare equal, so no fitted result
 * may depend on the worker count. `on_pool` runs the fit as the pool's task and passes its result
 * out through an optional.
 */
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "base/parallel.hpp"
#include "core/booster/boosting_data.hpp"
#include "core/booster/classifier_model.hpp"
#include "core/booster/fit.hpp"
#include "core/booster/ranker_model.hpp"

namespace ferrolinde::core {
namespace {

template <class Fit>
auto on_pool(std::size_t threads, Fit fit) {
    base::WorkerPool pool(threads);
    // Filled inside the task. Dereferencing it relies on run having executed the task before it
    // returns.
    std::optional<decltype(fit())> result;
    pool.run([&] { result.emplace(fit()); });
    return *result;
}

// Enough rows for several parallel chunks, so a chunking that depended on the pool would show.
TEST(ThreadIndependence, FitsAreIdenticalOnOneAndFourWorkers) {
    const auto data = testing::planted_regression(20000, 77);
    BoosterConfig config;
    config.n_estimators = 4;
    config.max_depth = 3;
    const auto meta = BoosterConfig(config).resolve_backend("cpu");
    const auto fit = [&] { return fit_regressor(meta, data.x, data.y, std::nullopt); };
    EXPECT_EQ(on_pool(1, fit), on_pool(4, fit));

    std::vector<double> labels(data.y.size());
    // Binary labels: 1 where the target is above 1.0.
    for (std::size_t row = 0; row < labels.size(); ++row) labels[row] = data.y[row] > 1.0 ? 1.0 : 0.0;
    ClassifierConfig classifier;
    classifier.n_estimators = 3;
    const auto classifier_meta = ClassifierConfig(classifier).resolve_backend("cpu");
    const auto fit_binary = [&] { return fit_classifier(classifier_meta, data.x, labels, std::nullopt); };
    EXPECT_EQ(on_pool(1, fit_binary), on_pool(4, fit_binary));

    RankerConfig ranker;
    ranker.n_estimators = 2;
    const auto ranker_meta = RankerConfig(ranker).resolve_backend("cpu");
    // 1000 groups of 20 rows cover all 20,000 rows.
    const std::vector<std::uint64_t> groups(1000, 20);
    const auto fit_rank = [&] { return fit_ranker(ranker_meta, data.x, labels, groups, std::nullopt); };
    EXPECT_EQ(on_pool(1, fit_rank), on_pool(4, fit_rank));
}

}  // namespace
}  // namespace ferrolinde::core
