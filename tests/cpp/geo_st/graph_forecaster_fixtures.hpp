#pragma once

// Frames and helpers shared by the tests of the four graph forecasters.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/parallel.hpp"
#include "geo_st/backend_selection.hpp"
#include "geo_st/graph_temporal_frame.hpp"

namespace geo_st_test {

namespace geo_st = ferrolinde::geo_st;

inline geo_st::ComputeBackendSelection cpu_backend() { return {"cpu", "cpu", {"cpu"}}; }

// A stored selection that takes the accelerated paths and is refused there with a fixed message:
// the routing of a workload shows without a device.
inline geo_st::ComputeBackendSelection cuda_backend() { return {"cuda", "cuda", {"cpu", "cuda"}}; }
inline const std::string kCudaRefusal = "invalid compute backend: the CUDA toolchain is not available in this build";

// N nodes on a directed ring with a chord from every node to the one two ahead, T smooth rows with a
// different phase per node, horizon H.
inline geo_st::GraphTemporalFrameParts ring_parts(std::size_t times, std::size_t nodes, std::uint64_t horizon) {
    geo_st::GraphTemporalFrameParts parts;
    for (std::size_t node = 0; node < nodes; ++node) parts.node_ids.push_back("n" + std::to_string(node));
    for (std::size_t time = 0; time < times; ++time) parts.timestamps.push_back(static_cast<std::int64_t>(time));
    for (std::size_t time = 0; time < times; ++time) {
        std::vector<double> row(nodes);
        for (std::size_t node = 0; node < nodes; ++node) {
            row[node] = 10.0 + 3.0 * std::sin(0.7 * static_cast<double>(time) + 0.9 * static_cast<double>(node)) +
                        0.05 * static_cast<double>(time) + 0.5 * static_cast<double>(node % 3);
        }
        parts.target.push_back(row);
    }
    parts.adjacency.indptr.push_back(0);
    for (std::size_t node = 0; node < nodes; ++node) {
        parts.adjacency.indices.push_back((node + 1) % nodes);
        parts.adjacency.data.push_back(1.0 + 0.25 * static_cast<double>(node % 4));
        if (nodes > 2) {
            parts.adjacency.indices.push_back((node + 2) % nodes);
            parts.adjacency.data.push_back(0.5);
        }
        parts.adjacency.indptr.push_back(parts.adjacency.indices.size());
    }
    parts.horizon = horizon;
    parts.frequency = "H";
    return parts;
}

inline geo_st::GraphTemporalFrame ring_frame(std::size_t times, std::size_t nodes, std::uint64_t horizon) {
    return geo_st::GraphTemporalFrame::create(ring_parts(times, nodes, horizon));
}

// `run` inside pools of one and of eight workers gives the same value.
template <class T>
void expect_same_in_pools_of_1_and_8(const std::function<T()>& run) {
    T one{};
    T eight{};
    ferrolinde::base::WorkerPool(1).run([&] { one = run(); });
    ferrolinde::base::WorkerPool(8).run([&] { eight = run(); });
    EXPECT_EQ(one, eight);
}

// A fresh folder per test, removed afterwards.
class TempFolder {
public:
    TempFolder() {
        path_ = std::filesystem::temp_directory_path() /
                ("ferrolinde_graph_forecasters_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::size_t entry_count() const {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path_)) ++count;
        return count;
    }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace geo_st_test
