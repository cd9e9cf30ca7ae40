/*
 * Helpers for the codec tests: scratch folders, whole-file reads and writes, and models built from
 * a seeded std::mt19937_64, so a given seed yields the same model each time. random_tree starts
 * random_node, which recurses for branch children and asks random_split for each split;
 * random_split may wrap another random_split in a fuzzy split. full_model fills every optional
 * part of a model with fixed values that are hard to escape, and adds random trees. minimal_model
 * and deep_axis_tree build fixed shapes for size and depth cases.
 */
#include "codec_fixtures.hpp"

#include <cmath>

#include <unistd.h>

namespace ferrolinde::codec::testing {

// The process id plus a per-process counter keep apart the folders of concurrent test processes
// and of successive fixtures; remove_all first clears any folder left under the same name.
ScratchFolder::ScratchFolder() {
    static int counter = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("ferrolinde_codec_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
}

// The error_code overload keeps the destructor from throwing when removal fails.
ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

// Copies the whole stream through its buffer in binary mode, so the bytes come back unchanged.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// trunc discards any earlier content, so the file holds exactly `bytes`.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

namespace {

// Floats that stress the shortest round-trip form: both notations, signed zero, tiny and huge.
double random_float(std::mt19937_64& rng) {
    // One draw in four (pick == 0 out of 0..3) takes a fixed special value; otherwise a mantissa
    // in [-1, 1) is scaled by a power of ten from -12 to 12, e.g. 0.5 and exponent -3 give 0.0005.
    static const double specials[] = {0.0,    -0.0,   1.0,      0.1,     1e-8,   1.5e16, -2.5e-7,
                                      123.25, 1e15,   1e16,     5e-324,  1.7976931348623157e308,
                                      0.00001, 0.0001, -3.0e-5, 0.30000000000000004};
    std::uniform_int_distribution<int> pick(0, 3);
    if (pick(rng) == 0) {
        std::uniform_int_distribution<std::size_t> which(0, std::size(specials) - 1);
        return specials[which(rng)];
    }
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-12, 12);
    return mantissa(rng) * std::pow(10.0, exponent(rng));
}

// Between zero and four ids, each from 0 to 9, so empty lists and repeated ids both occur.
std::vector<std::uint64_t> random_ids(std::mt19937_64& rng) {
    std::uniform_int_distribution<int> count(0, 4);
    std::uniform_int_distribution<std::uint64_t> id(0, 9);
    std::vector<std::uint64_t> ids(static_cast<std::size_t>(count(rng)));
    for (auto& value : ids) value = id(rng);
    return ids;
}

}  // namespace

core::Split random_split(std::mt19937_64& rng, const RandomTreeOptions& options, int fuzzy_depth) {
    // Variant 6 (fuzzy) is allowed only below depth 2. A split drawn at depth 0 may wrap one drawn
    // at depth 1, which may wrap one drawn at depth 2, where the range stops at 5, so at most two
    // fuzzy splits nest.
    std::uniform_int_distribution<int> variant(0, fuzzy_depth < 2 ? 6 : 5);
    // Requires options.dense to be at least 1.
    std::uniform_int_distribution<std::uint64_t> dense(0, options.dense - 1);
    std::bernoulli_distribution coin(0.5);
    std::uniform_real_distribution<double> unit(-2.0, 2.0);
    switch (variant(rng)) {
        case 0:
            return core::Split::Axis{dense(rng), unit(rng), coin(rng)};
        case 1:
            return core::Split::Diagonal2D{dense(rng), dense(rng), unit(rng), unit(rng), unit(rng), coin(rng)};
        case 2:
            return core::Split::Gaussian2D{dense(rng), dense(rng), unit(rng), unit(rng), std::abs(unit(rng)),
                                           coin(rng)};
        case 3:
            // Period 7 with a lower bound in [1, 5) and an upper bound in [2, 6).
            return core::Split::PeriodicInterval{dense(rng), 7.0, unit(rng) + 3.0, unit(rng) + 4.0, coin(rng)};
        case 4:
            return core::Split::SparseSetContainsAny{dense(rng), random_ids(rng), coin(rng)};
        case 5:
            // Without sparse-list features this case falls back to an axis split on a random_float
            // threshold.
            if (options.sparse > 0) {
                std::uniform_int_distribution<std::uint64_t> sparse(0, options.sparse - 1);
                return core::Split::SparseListContainsAny{sparse(rng), random_ids(rng), coin(rng)};
            }
            return core::Split::Axis{dense(rng), random_float(rng), coin(rng)};
        default: {
            static const core::FuzzyKernel kernels[] = {
                core::FuzzyKernel::Linear,   core::FuzzyKernel::Gaussian,     core::FuzzyKernel::Exponential,
                core::FuzzyKernel::Bisquare, core::FuzzyKernel::Epanechnikov, core::FuzzyKernel::Tricube};
            std::uniform_int_distribution<int> kernel(0, 5);
            // Bandwidth is |unit| + 0.1, so it lies in [0.1, 2.1] and is never zero.
            return core::Split::Fuzzy{random_split(rng, options, fuzzy_depth + 1), std::abs(unit(rng)) + 0.1,
                                      kernels[kernel(rng)]};
        }
    }
}

core::Node random_node(std::mt19937_64& rng, const RandomTreeOptions& options, int depth) {
    std::uniform_int_distribution<int> shape(0, 9);
    const int choice = shape(rng);
    // Of the ten shapes, 0 and 1 give a constant leaf, 2 a linear leaf and 3 to 9 a branch; at
    // max_depth the node is always a leaf, which bounds the recursion.
    if (depth >= options.max_depth || choice < 2) {
        return core::Node::Leaf{random_float(rng), std::abs(random_float(rng)), std::abs(random_float(rng))};
    }
    if (choice < 3) {
        core::LinearLeafModel model;
        model.intercept = random_float(rng);
        std::uniform_int_distribution<std::uint64_t> dense(0, options.dense - 1);
        std::uniform_int_distribution<int> count(0, 3);
        // Zero to three terms; coefficients are scaled by 1e-3 to keep the linear part small.
        for (int term = count(rng); term > 0; --term) {
            model.features.push_back(dense(rng));
            model.coefficients.push_back(random_float(rng) * 1e-3);
        }
        return core::Node::LinearLeaf{std::move(model), std::abs(random_float(rng)), random_float(rng)};
    }
    // Braced initialisation evaluates left to right, so the draws from rng come in a fixed order
    // and a seed reproduces the tree; each branch's split starts again at fuzzy depth 0.
    return core::Node::Branch{random_split(rng, options), random_node(rng, options, depth + 1),
                              random_node(rng, options, depth + 1), random_float(rng),
                              std::abs(random_float(rng))};
}

core::Tree random_tree(std::mt19937_64& rng, const RandomTreeOptions& options) {
    return core::Tree{random_node(rng, options, 0)};
}

// Fixed values for a model with no optional parts and one single-leaf tree.
core::Model minimal_model() {
    core::Model model;
    model.artifact_version = 1;
    model.init_prediction = 0.5;
    model.learning_rate = 0.1;
    model.feature_count = 2;
    model.trees.push_back(core::Tree{core::Node::Leaf{1.0, 3.0, 0.0}});
    return model;
}

core::Model full_model(std::mt19937_64& rng, const RandomTreeOptions& options, std::size_t trees) {
    core::Model model;
    model.artifact_version = 1;
    // The description holds a newline, quotes, a backslash and a non-ASCII letter to exercise
    // string escaping.
    model.metadata = core::ModelMetadata{"ferrolinde-core", "0.3.11", std::string("line\n\"quoted\" \\ é")};
    model.init_prediction = random_float(rng);
    model.learning_rate = 0.05;
    model.feature_count = options.dense;
    core::FeatureSchema schema;
    for (std::uint64_t feature = 0; feature < options.dense; ++feature) {
        schema.names.push_back("feature_" + std::to_string(feature));
        // Dense names come first, then sparse ones; only feature 0 is periodic.
        schema.kinds.push_back(feature == 0 ? core::FeatureKind::periodic(24) : core::FeatureKind::numeric());
    }
    for (std::uint64_t feature = 0; feature < options.sparse; ++feature) {
        schema.names.push_back("sparse_set_" + std::to_string(feature));
        schema.kinds.push_back(core::FeatureKind::sparse_set());
    }
    model.feature_schema = schema;
    // The tab in the target name is a further escaping case.
    model.target_name = "target\t1";
    core::BoosterConfig config;
    config.splitters = {core::SplitterKind::auto_(), core::SplitterKind::axis_histogram(64),
                        core::SplitterKind::periodic(24.0), core::SplitterKind::sparse_set()};
    config.leaf_predictor = core::LeafPredictorKind::Linear;
    config.linear_leaf_features = {0, options.dense - 1};
    config.fuzzy = true;
    config.fuzzy_bandwidth = 0.25;
    config.fuzzy_kernel = core::FuzzyKernel::Tricube;
    config.loss = core::QuantileLossConfig{0.9};
    config.monotonic_constraints = {1, -1, 0};
    config.interaction_constraints = {{0, 1}, {2}};
    core::CsrGraph graph{3, {0, 1, 3, 3}, {1, 0, 2}, {1.0, 0.5, 2.0}};
    config.graph_split_regularization = core::GraphSplitRegularization{graph, 0.5};
    config.graph_leaf_smoothing = core::GraphLeafSmoothing{graph, 0.25, 3};
    model.training_config = core::TrainingConfigMetadata(
        accelerator::BackendSelection{"auto", "cpu", {"cpu", "webgpu"}}, std::move(config));
    // One history entry per tree, with iterations counted from 1.
    for (std::uint64_t iteration = 1; iteration <= trees; ++iteration) {
        model.training_history.push_back(core::TrainingMetric{iteration, "train/rmse", random_float(rng)});
    }
    model.prediction_transform = core::PredictionTransform::Expm1;
    for (std::size_t tree = 0; tree < trees; ++tree) model.trees.push_back(random_tree(rng, options));
    return model;
}

// Builds bottom-up: the deepest leaf first, then each level wraps the chain so far as the second
// child beside a fresh leaf. For depth 3, levels 2, 1 and 0 split on features 0, 1 and 0 at
// thresholds 1.0, 0.5 and 0.0; depth 0 gives a lone leaf.
core::Tree deep_axis_tree(int depth) {
    core::Node node = core::Node::Leaf{1.0, 1.0, 0.0};
    for (int level = depth - 1; level >= 0; --level) {
        node = core::Node::Branch{core::Split::Axis{static_cast<std::uint64_t>(level % 2), 0.5 * level, true},
                                  core::Node::Leaf{-1.0, 1.0, 0.0}, std::move(node), 0.1, 2.0};
    }
    return core::Tree{std::move(node)};
}

}  // namespace ferrolinde::codec::testing
