// Times ordinary kriging (ordinary_kriging_predict_many) without the Python layer, for the kriging
// benchmark (bench/kriging_vs_pykrige.py builds and runs it beside PyKrige) and for profiling.
//
// Build (from the checkout, after `ninja -C build/cpp ferrolinde_core`):
//   g++ -std=c++20 -O2 -Isrc bench/cpp/kriging_bench.cpp -o build/kriging_bench \
//       build/cpp/libferrolinde_core.a build/cpp/libferrolinde_accelerator.a build/cpp/libferrolinde_json.a \
//       build/cpp/libferrolinde_base.a -ltbb -lfmt -ldl -lpthread
// Run: build/kriging_bench INPUT OUTPUT MODEL RANGE NUGGET SILL MAX_NEIGHBORS REPEATS
//   INPUT: n, then n × (x, y, value), then m, then m × (x, y), as little-endian u64 and f64;
//   MODEL: exponential, gaussian, spherical or linear; MAX_NEIGHBORS 0 means all neighbours.
//   OUTPUT receives m × (mean, variance) as f64; the shortest time is printed as JSON.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/core_error.hpp"
#include "core/forecasting/kriging/neighborhood.hpp"

namespace {

template <class T>
T read_value(std::ifstream& in) {
    T value{};
    in.read(reinterpret_cast<char*>(&value), sizeof(T));
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ferrolinde::core;
    if (argc < 9) {
        std::fprintf(stderr, "usage: kriging_bench INPUT OUTPUT MODEL RANGE NUGGET SILL MAX_NEIGHBORS REPEATS\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<KrigingObservation> observations(read_value<std::uint64_t>(in));
    for (auto& observation : observations) {
        observation.x = read_value<double>(in);
        observation.y = read_value<double>(in);
        observation.value = read_value<double>(in);
    }
    std::vector<KrigingPoint> targets(read_value<std::uint64_t>(in));
    for (auto& target : targets) {
        target.x = read_value<double>(in);
        target.y = read_value<double>(in);
    }
    const std::string model = argv[3];
    OrdinaryKrigingConfig config = OrdinaryKrigingConfig::from_range_nugget(std::atof(argv[4]), std::atof(argv[5]))
                                       .with_sill(std::atof(argv[6]));
    config.variogram_model = model == "gaussian"    ? VariogramModel::Gaussian
                             : model == "spherical" ? VariogramModel::Spherical
                             : model == "linear"    ? VariogramModel::Linear
                                                    : VariogramModel::Exponential;
    const unsigned long neighbors = std::strtoul(argv[7], nullptr, 10);
    if (neighbors > 0) config = config.with_neighbors(neighbors, 1, std::nullopt);
    const int repeats = std::max(1, std::atoi(argv[8]));

    double best = 1e300;
    std::vector<KrigingPrediction> predictions;
    try {
        for (int repeat = 0; repeat < repeats; ++repeat) {
            predictions.clear();
            const auto start = std::chrono::steady_clock::now();
            predictions = ordinary_kriging_predict_many(observations, targets, config, "cpu");
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            best = std::min(best, elapsed.count());
        }
    } catch (const CoreError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary);
    for (const KrigingPrediction& prediction : predictions) {
        out.write(reinterpret_cast<const char*>(&prediction.mean), sizeof(double));
        out.write(reinterpret_cast<const char*>(&prediction.variance), sizeof(double));
    }
    std::printf("{\"seconds\": %.6f}\n", best);
    return 0;
}
