#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/tree/model.hpp"

namespace ferrolinde::codec::testing {

// A fresh folder under the system's temporary folder, removed with the fixture.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::filesystem::path path(const std::string& name) const { return root_ / name; }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// Random trees over `dense` dense features and `sparse` sparse-set features, using every split
// variant (fuzzy splits over any base, fuzzy chains included), constant and linear leaves.
struct RandomTreeOptions {
    std::uint64_t dense = 4;
    std::uint64_t sparse = 2;
    int max_depth = 5;
};
core::Split random_split(std::mt19937_64& rng, const RandomTreeOptions& options, int fuzzy_depth = 0);
core::Node random_node(std::mt19937_64& rng, const RandomTreeOptions& options, int depth);
core::Tree random_tree(std::mt19937_64& rng, const RandomTreeOptions& options);

// A model holding every optional part (schema, metadata, configuration with graphs, history).
core::Model full_model(std::mt19937_64& rng, const RandomTreeOptions& options, std::size_t trees);
// The smallest regressor: no optional parts, one leaf tree.
core::Model minimal_model();

// A chain of `depth` axis branches ending in leaves (the deepest leaf at `depth`).
core::Tree deep_axis_tree(int depth);

}  // namespace ferrolinde::codec::testing
