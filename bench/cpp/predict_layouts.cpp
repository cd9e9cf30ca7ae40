// Single-thread micro-benchmark of flat-forest prediction loop shapes, to size proposals for
// the flat forest with numbers. 100 random trees of depth 6 (not all complete), 20 features,
// rows in blocks of 16384 evaluated tree by tree, as the flat forest does for large inputs.
//
//   current  : 48-byte node {u64 feature, f64 threshold, u64 left, u64 right, f64 value, bool},
//              one row at a time down each tree (a chain of dependent loads per row).
//   lockstep : 16-byte node {f64 threshold or leaf value, u32 feature, u32 left (right = left +
//              1, children stored side by side)}; a leaf points at itself, so every row takes
//              exactly `depth` branch-free steps, and 8 rows walk together, which lets their
//              independent load chains overlap.
//
// Build: g++ -std=c++20 -O2 bench/cpp/predict_layouts.cpp -o build/bench/predict_layouts
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr std::size_t kFeatures = 20;
constexpr std::size_t kTrees = 100;
constexpr unsigned kDepth = 6;
constexpr std::size_t kBlock = 16384;
constexpr std::size_t kLanes = 8;

struct WideNode {
    std::uint64_t feature = 0;
    double threshold = 0.0;
    std::uint64_t left = 0;
    std::uint64_t right = 0;
    double value = 0.0;
    bool is_leaf = true;
};

struct NarrowNode {
    double threshold_or_value = 0.0;
    std::uint32_t feature = 0;
    std::uint32_t left = 0;  // right child at left + 1; a leaf has left == its own index
};

// Pre-order wide tree; a node becomes a leaf early with probability 0.15 below depth 2.
std::uint64_t grow_wide(std::vector<WideNode>& out, unsigned depth, std::mt19937_64& engine) {
    const std::uint64_t index = out.size();
    out.push_back({});
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    if (depth == kDepth || (depth >= 2 && unit(engine) < 0.15)) {
        out[index].value = unit(engine) - 0.5;
        return index;
    }
    std::normal_distribution<double> normal;
    const std::uint64_t feature = engine() % kFeatures;
    const double threshold = 0.7 * normal(engine);
    const std::uint64_t left = grow_wide(out, depth + 1, engine);
    const std::uint64_t right = grow_wide(out, depth + 1, engine);
    out[index] = {feature, threshold, left, right, 0.0, false};
    return index;
}

// The same tree with siblings side by side (breadth-first), leaves pointing at themselves.
std::vector<NarrowNode> narrow(const std::vector<WideNode>& wide) {
    std::vector<NarrowNode> out(1);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> queue{{0, 0}};
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const auto [source, target] = queue[head];
        const WideNode& node = wide[source];
        if (node.is_leaf) {
            out[target] = {node.value, 0, target};
            continue;
        }
        const auto left = static_cast<std::uint32_t>(out.size());
        out.resize(out.size() + 2);
        out[target] = {node.threshold, static_cast<std::uint32_t>(node.feature), left};
        queue.push_back({node.left, left});
        queue.push_back({node.right, left + 1});
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    std::mt19937_64 engine(11);
    std::normal_distribution<double> normal;
    std::vector<double> x(rows * kFeatures);
    for (auto& value : x) value = normal(engine);
    std::vector<std::vector<WideNode>> wide(kTrees);
    std::vector<std::vector<NarrowNode>> slim(kTrees);
    for (std::size_t tree = 0; tree < kTrees; ++tree) {
        grow_wide(wide[tree], 0, engine);
        slim[tree] = narrow(wide[tree]);
    }

    std::vector<double> current(rows, 0.0);
    auto start = std::chrono::steady_clock::now();
    for (std::size_t begin = 0; begin < rows; begin += kBlock) {
        const std::size_t end = std::min(rows, begin + kBlock);
        for (const auto& tree : wide) {
            const WideNode* nodes = tree.data();
            for (std::size_t row = begin; row < end; ++row) {
                const double* values = x.data() + row * kFeatures;
                const WideNode* node = nodes;
                while (!node->is_leaf) node = nodes + (node->threshold >= values[node->feature] ? node->left : node->right);
                current[row] += 0.1 * node->value;
            }
        }
    }
    const double t_current = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::vector<double> lockstep(rows, 0.0);
    start = std::chrono::steady_clock::now();
    for (std::size_t begin = 0; begin < rows; begin += kBlock) {
        const std::size_t end = std::min(rows, begin + kBlock);
        for (const auto& tree : slim) {
            const NarrowNode* nodes = tree.data();
            std::size_t row = begin;
            for (; row + kLanes <= end; row += kLanes) {
                std::uint32_t at[kLanes] = {};
                for (unsigned step = 0; step < kDepth; ++step) {
                    for (std::size_t lane = 0; lane < kLanes; ++lane) {
                        const NarrowNode& node = nodes[at[lane]];
                        const double value = x[(row + lane) * kFeatures + node.feature];
                        // A leaf has left == itself: stays put whatever the comparison says.
                        const std::uint32_t go_right = node.left == at[lane] ? 0u : (node.threshold_or_value >= value ? 0u : 1u);
                        at[lane] = node.left + go_right;
                    }
                }
                for (std::size_t lane = 0; lane < kLanes; ++lane) {
                    lockstep[row + lane] += 0.1 * nodes[at[lane]].threshold_or_value;
                }
            }
            for (; row < end; ++row) {
                std::uint32_t at = 0;
                for (unsigned step = 0; step < kDepth; ++step) {
                    const NarrowNode& node = nodes[at];
                    const double value = x[row * kFeatures + node.feature];
                    at = node.left + (node.left == at ? 0u : (node.threshold_or_value >= value ? 0u : 1u));
                }
                lockstep[row] += 0.1 * nodes[at].threshold_or_value;
            }
        }
    }
    const double t_lockstep = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    double worst = 0.0;
    for (std::size_t row = 0; row < rows; ++row) worst = std::max(worst, std::fabs(current[row] - lockstep[row]));
    std::printf("rows=%zu trees=%zu depth=%u max_abs_difference=%g\n", rows, kTrees, kDepth, worst);
    std::printf("current   %.3f s single thread\n", t_current);
    std::printf("lockstep  %.3f s single thread (%.2fx)\n", t_lockstep, t_current / t_lockstep);
    return worst == 0.0 ? 0 : 1;
}
