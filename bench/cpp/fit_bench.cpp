// Times fit_regressor and flat-forest prediction on a generated regression problem, for
// profiling the native core without the Python layer (perf, callgrind).
//
// Build (from the checkout, after `ninja -C build/bench ferrolinde_core`):
//   g++ -std=c++20 -O2 -g -Isrc bench/cpp/fit_bench.cpp -o build/bench/fit_bench \
//       build/bench/libferrolinde_core.a build/bench/libferrolinde_accelerator.a \
//       build/bench/libferrolinde_json.a build/bench/libferrolinde_base.a -ltbb -lfmt -ldl -lpthread
// Run: build/bench/fit_bench [rows] [threads] [rounds] [loss: l2|l1|huber|quantile] [splitter: hist|axis]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "base/parallel.hpp"
#include "core/booster/fit.hpp"
#include "core/data/matrix.hpp"
#include "core/tree/flat_forest.hpp"
#include "core/tree/model.hpp"

namespace {

constexpr std::size_t kFeatures = 20;

// Same shape of signal as bench/boosting_vs_peers.py: a few nonlinear terms, a few linear ones,
// the rest noise features, plus Gaussian noise.
void generate(std::size_t rows, std::uint64_t seed, std::vector<double>& x, std::vector<double>& y) {
    std::mt19937_64 engine(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    x.resize(rows * kFeatures);
    y.resize(rows);
    for (std::size_t row = 0; row < rows; ++row) {
        double* v = x.data() + row * kFeatures;
        for (std::size_t feature = 0; feature < kFeatures; ++feature) v[feature] = normal(engine);
        y[row] = 2.0 * std::sin(v[0]) + 0.5 * (v[1] + 1.0) * (v[2] + 1.0) + 0.5 * v[3] * v[3] + std::fabs(v[4]) + 0.3 * v[5] - 0.2 * v[6] +
                 (v[7] > 0.5 ? 1.0 : 0.0) + 0.5 * normal(engine);
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ferrolinde;
    const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const std::size_t threads = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8;
    const std::uint64_t rounds = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100;

    std::vector<double> x;
    std::vector<double> y;
    generate(rows, 42, x, y);
    std::vector<double> x_test;
    std::vector<double> y_test;
    generate(rows, 43, x_test, y_test);
    const core::FeatureMatrix matrix(rows, kFeatures, x);

    core::BoosterConfig config;
    config.n_estimators = rounds;
    config.learning_rate = 0.1;
    config.max_depth = 6;
    config.min_samples_leaf = 20;
    const char* loss = argc > 4 ? argv[4] : "l2";
    if (std::strcmp(loss, "l1") == 0) config.loss = core::LossConfig::L1{};
    if (std::strcmp(loss, "huber") == 0) config.loss = core::LossConfig::Huber{1.0};
    if (std::strcmp(loss, "quantile") == 0) config.loss = core::LossConfig::Quantile{0.9};
    const bool exact_axis = argc > 5 && std::strcmp(argv[5], "axis") == 0;
    config.splitters = {exact_axis ? core::SplitterKind::axis() : core::SplitterKind::axis_histogram(512)};
    const core::TrainingConfigMetadata meta = std::move(config).resolve_backend("cpu");

    base::WorkerPool pool(threads);
    core::Model model;
    const auto fit_start = std::chrono::steady_clock::now();
    pool.run([&] { model = core::fit_regressor(meta, matrix, y, std::nullopt); });
    const double fit_seconds = seconds_since(fit_start);

    const auto flat = model.compile_flat_trees();
    if (!flat) {
        std::fprintf(stderr, "model has no flat form\n");
        return 1;
    }
    std::vector<double> predictions;
    const auto predict_start = std::chrono::steady_clock::now();
    pool.run([&] { predictions = flat->predict(rows, kFeatures, x_test); });
    const double predict_seconds = seconds_since(predict_start);

    double squared = 0.0;
    for (std::size_t row = 0; row < rows; ++row) squared += (predictions[row] - y_test[row]) * (predictions[row] - y_test[row]);
    std::printf("rows=%zu threads=%zu rounds=%llu fit_s=%.3f predict_s=%.3f test_rmse=%.5f\n", rows, threads,
                static_cast<unsigned long long>(rounds), fit_seconds, predict_seconds,
                std::sqrt(squared / static_cast<double>(rows)));
    return 0;
}
