// Times the design summary of the geographic experiment analysis without the Python layer, on a
// worker pool of a given size, for profiling (perf, callgrind).
//
// Build (from the checkout, after `ninja -C build/cpp ferrolinde_geo_causal`):
//   g++ -std=c++20 -O2 -g -Isrc bench/cpp/geo_causal_bench.cpp -o build/geo_causal_bench \
//       build/cpp/libferrolinde_geo_causal.a build/cpp/libferrolinde_accelerator.a \
//       build/cpp/libferrolinde_json.a build/cpp/libferrolinde_base.a -ltbb -lfmt -ldl -lpthread
// Run: build/geo_causal_bench [units] [periods] [placebos] [threads]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/parallel.hpp"
#include "geo_causal/design_summary.hpp"

int main(int argc, char** argv) {
    using namespace ferrolinde;
    const std::size_t units = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    const std::size_t periods = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 365;
    const std::uint64_t placebos = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 500;
    const std::size_t threads = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 8;

    std::mt19937_64 engine(2024);
    std::normal_distribution<double> level(100.0, 20.0);
    std::normal_distribution<double> noise(0.0, 2.0);
    std::vector<double> levels(units);
    for (double& value : levels) value = level(engine);
    std::vector<geo_causal::GeoCausalRow> rows;
    rows.reserve(units * periods);
    char label[16];
    char unit_id[16];
    for (std::size_t period = 0; period < periods; ++period) {
        std::snprintf(label, sizeof label, "d%04zu", period);
        for (std::size_t unit = 0; unit < units; ++unit) {
            std::snprintf(unit_id, sizeof unit_id, "geo%05zu", unit);
            geo_causal::GeoCausalRow row;
            row.unit_id = unit_id;
            row.time = label;
            row.outcome = levels[unit] + 3.0 * std::sin(static_cast<double>(period) * 0.8975979) + noise(engine);
            rows.push_back(std::move(row));
        }
    }
    std::snprintf(label, sizeof label, "d%04zu", periods * 4 / 5);
    const geo_causal::GeoCausalPanel panel(std::move(rows), {});
    base::WorkerPool pool(threads);
    geo_causal::GeoCausalDesignSummary summary;
    const auto start = std::chrono::steady_clock::now();
    pool.run([&] { summary = geo_causal::design_summary({label, 7}, panel, 50, placebos, "cpu"); });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("units=%zu periods=%zu placebos=%llu threads=%zu seconds=%.3f lift=%.6g\n", units, periods,
                static_cast<unsigned long long>(placebos), threads, seconds, summary.estimated_detectable_lift);
    return 0;
}
