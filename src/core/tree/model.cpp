/*
 * Predicts with the boosted regressor: init_prediction plus learning_rate times each tree's
 * unscaled value, then the prediction transform. Matrix input goes row by row through predict_cpu,
 * unless the training config names a backend and the batch is large enough; then predict_additive
 * builds per-row components that the accelerator's dense layer sums in f32. Array input is
 * validated first (shape, feature count, finiteness, sparse offsets) and then takes the first form
 * that applies: a constant, compiled stumps, a flat forest, or the tree-major walk. The
 * component-row and input-check helpers share these conventions with the classifier and ranker.
 */
#include "core/tree/model.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "base/parallel.hpp"
#include "core/core_error.hpp"
#include "core/data/matrix.hpp"
#include "core/tree/flat_forest.hpp"

namespace ferrolinde::core {

namespace {

// Rows per parallel chunk of the row-wise paths; each row is independent, so the result does
// not depend on the chunking either way.
constexpr std::size_t row_grain = 512;

// Below this many tree-sum elements the accelerator's transfer costs more than it saves.
constexpr std::uint64_t accelerated_minimum = 16384;

// Throws only when the model has a split that reads sparse-set columns and the caller supplied
// none; a model without such splits accepts input either way.
void check_sparse_sets(const Model& model, bool sparse_given) {
    if (!sparse_given && model.requires_sparse_sets()) throw_invalid_input(sparse_sets_required_message);
}

// lr x sum of the trees, summed first (from -0.0), then init added.
double raw_matrix_row(const Model& model, const FeatureMatrix& matrix, std::size_t row) {
    // Starting from -0.0 makes an empty forest add nothing at all: x + (-0.0) is x for every x, so
    // init_prediction comes back unchanged, including a -0.0 init that a +0.0 start would turn
    // into +0.0.
    double sum = -0.0;
    for (const auto& tree : model.trees) sum += tree.root.predict_matrix_row(matrix, row) * model.learning_rate;
    return model.init_prediction + sum;
}

// Only Expm1 changes values; Identity returns at once without touching the vector.
void apply_transform_in_place(PredictionTransform transform, std::vector<double>& values) {
    if (transform != PredictionTransform::Expm1) return;
    base::parallel_for(values.size(), 4096, [&](std::size_t begin, std::size_t end) {
        for (std::size_t index = begin; index < end; ++index) values[index] = std::expm1(values[index]);
    });
}

// Tests a * b >= bound without forming a product that could wrap. A wrapping product is certainly
// above any uint64 bound, so it returns true. Example: width 101, 163 rows gives 16463, which is
// at least 16384, so the accelerated path is taken.
bool product_at_least(std::uint64_t a, std::uint64_t b, std::uint64_t bound) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return true;  // overflow counts as large
    return a * b >= bound;
}

}  // namespace

// Any transform other than Expm1 returns raw unchanged.
double apply_prediction_transform(PredictionTransform transform, double raw) noexcept {
    return transform == PredictionTransform::Expm1 ? std::expm1(raw) : raw;
}

bool Model::requires_sparse_sets() const noexcept { return trees_require_sparse_sets(trees); }

double Model::predict_row(const FeatureMatrix& matrix, std::size_t row) const {
    check_sparse_sets(*this, matrix.sparse_set_count() > 0);
    return apply_prediction_transform(prediction_transform, raw_matrix_row(*this, matrix, row));
}

// Each row is written by exactly one chunk into its own slot of out, so the parallel loop needs no
// locking.
std::vector<double> Model::predict_cpu(const FeatureMatrix& matrix) const {
    check_sparse_sets(*this, matrix.sparse_set_count() > 0);
    std::vector<double> out(matrix.rows());
    base::parallel_for(matrix.rows(), row_grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            out[row] = apply_prediction_transform(prediction_transform, raw_matrix_row(*this, matrix, row));
        }
    });
    return out;
}

std::vector<double> Model::predict(const FeatureMatrix& matrix) const {
    // The backend comes only from the training metadata; a model without one, or without a
    // selected backend, always predicts on the CPU.
    if (training_config && training_config->backend) {
        return predict_trees_accelerated(*this, matrix, *training_config->backend);
    }
    return predict_cpu(matrix);
}

std::vector<std::vector<double>> Model::predict_additive(const FeatureMatrix& matrix) const {
    check_sparse_sets(*this, matrix.sparse_set_count() > 0);
    std::vector<std::vector<double>> out(matrix.rows());
    base::parallel_for(matrix.rows(), row_grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            std::vector<double>& components = out[row];
            components.reserve(trees.size() + 1);
            components.push_back(init_prediction);
            for (const auto& tree : trees) {
                components.push_back(learning_rate * tree.root.predict_matrix_row(matrix, row));
            }
        }
    });
    return out;
}

std::vector<double> predict_trees_accelerated(const Model& model, const FeatureMatrix& matrix,
                                              const accelerator::BackendSelection& selection) {
    // One component for init_prediction plus one per tree, so a 99-tree model has width 100 and
    // needs at least 164 rows to reach 16384.
    const std::uint64_t width = static_cast<std::uint64_t>(model.trees.size()) + 1;
    // A "cpu" selection keeps the f64 row-by-row sum at every size, so a row's prediction never
    // depends on the size of the batch it arrives in; only an accelerated backend trades that
    // for the single-precision dense-layer sum.
    if (model.trees.empty() || selection.selected == "cpu" ||
        !product_at_least(width, matrix.rows(), accelerated_minimum)) {
        return model.predict_cpu(matrix);
    }
    // Components are computed in f64 and narrowed to f32 per element, so the accelerated result
    // can differ from predict_cpu in the low bits.
    const std::vector<std::vector<double>> components = model.predict_additive(matrix);
    std::vector<std::vector<float>> rows(components.size());
    base::parallel_for(components.size(), row_grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            rows[row].assign(components[row].begin(), components[row].end());
        }
    });
    // The weight vector is width ones and the bias a single zero; the first entry of each output
    // row is read as the row's ensemble sum.
    const std::vector<float> ones(static_cast<std::size_t>(width), 1.0f);
    const std::vector<float> bias{0.0f};
    std::vector<std::vector<float>> sums;
    try {
        sums = accelerator::dispatch_dense_layer(selection, rows, ones, bias);
    } catch (const accelerator::AcceleratorError& error) {
        throw_invalid_input(error.message());
    }
    std::vector<double> out(sums.size());
    for (std::size_t row = 0; row < sums.size(); ++row) {
        FL_ENSURE(!sums[row].empty(), "dense layer returned an empty row");
        // The f32 sum is widened back to double before the transform is applied.
        out[row] = apply_prediction_transform(model.prediction_transform, static_cast<double>(sums[row][0]));
    }
    return out;
}

// Total width is counted first so the reserve is exact. The leading values come first, then every
// tree of round 0, round 1 and so on in order. Each tree term is multiplied in double before
// narrowing to float.
std::vector<float> tree_component_row(std::span<const double> leading, std::span<const std::vector<Tree>> rounds,
                                      double learning_rate, const FeatureMatrix& matrix, std::size_t row) {
    std::vector<float> out;
    std::size_t width = leading.size();
    for (const auto& round : rounds) width += round.size();
    out.reserve(width);
    for (double value : leading) out.push_back(static_cast<float>(value));
    for (const auto& round : rounds) {
        for (const auto& tree : round) {
            out.push_back(static_cast<float>(learning_rate * tree.root.predict_matrix_row(matrix, row)));
        }
    }
    return out;
}

// The single-round form has the same layout: leading values, then one learning_rate-scaled f32
// term per tree.
std::vector<float> tree_component_row(std::span<const double> leading, std::span<const Tree> trees,
                                      double learning_rate, const FeatureMatrix& matrix, std::size_t row) {
    std::vector<float> out;
    out.reserve(leading.size() + trees.size());
    for (double value : leading) out.push_back(static_cast<float>(value));
    for (const auto& tree : trees) {
        out.push_back(static_cast<float>(learning_rate * tree.root.predict_matrix_row(matrix, row)));
    }
    return out;
}

void validate_prediction_arrays(const Model& model, std::size_t rows, std::size_t cols,
                                std::span<const double> values) {
    // The division guard catches a rows * cols that would wrap before comparing it with the value
    // count. With cols 0 the product is 0, so only an empty values span passes.
    if ((cols != 0 && rows > std::numeric_limits<std::size_t>::max() / cols) || rows * cols != values.size()) {
        throw_invalid_input(fmt::format("matrix shape {}x{} does not match {} values", rows, cols, values.size()));
    }
    if (cols != model.feature_count) {
        throw_invalid_input(fmt::format("X has {} features, but model expects {}", cols, model.feature_count));
    }
    constexpr std::size_t grain = prediction_check_grain;
    // A char per chunk rather than vector<bool>: neighbouring bool bits share storage, so
    // concurrent chunk writes would race. Slot begin / grain belongs to the chunk that starts at
    // begin.
    std::vector<char> chunk_ok(base::chunk_count(values.size(), grain), 1);
    base::parallel_for(values.size(), grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t index = begin; index < end; ++index) {
            if (!std::isfinite(values[index])) {
                // Stops scanning this chunk at its first non-finite value; the other chunks keep
                // running.
                chunk_ok[begin / grain] = 0;
                return;
            }
        }
    });
    // The throw happens here, on the calling thread, after every chunk has finished.
    for (char ok : chunk_ok) {
        if (!ok) throw_invalid_input("dataset values must be finite");
    }
}

void validate_prediction_arrays_with_sparse(const Model& model, const ArrayInput& input) {
    validate_prediction_arrays(model, input.rows, input.cols, input.values);
    if (input.sparse_offsets.size() != input.sparse_ids.size()) {
        throw_invalid_input("sparse_offsets and sparse_ids must contain the same number of columns");
    }
    // No sparse columns at all is acceptable only for a model with no sparse-set splits.
    if (input.sparse_offsets.empty()) {
        check_sparse_sets(model, false);
        return;
    }
    for (std::size_t column = 0; column < input.sparse_offsets.size(); ++column) {
        const auto& offsets = input.sparse_offsets[column];
        // Offsets per column must have rows + 1 entries, start at 0, end at the id count, and
        // never decrease. Example: 2 rows with offsets {0, 2, 3} over 3 ids give row 0 ids[0..2)
        // and row 1 ids[2..3).
        if (offsets.size() != input.rows + 1) {
            throw_invalid_input(fmt::format("sparse_offsets column {} must have rows + 1 entries", column));
        }
        if (offsets.front() != 0 || offsets.back() != input.sparse_ids[column].size()) {
            throw_invalid_input(fmt::format("sparse_offsets column {} must span sparse_ids exactly", column));
        }
        for (std::size_t index = 1; index < offsets.size(); ++index) {
            if (offsets[index] < offsets[index - 1]) {
                throw_invalid_input(fmt::format("sparse_offsets column {} must be non-decreasing", column));
            }
        }
    }
}

void check_model_input(std::uint64_t feature_count, bool requires_sparse_sets, bool sparse_given, std::size_t cols) {
    // The feature count is checked before sparse sets, so a wrong column count is reported first.
    if (cols != feature_count) {
        throw_invalid_input(fmt::format("X has {} features, but model expects {}", cols, feature_count));
    }
    if (requires_sparse_sets && !sparse_given) throw_invalid_input(sparse_sets_required_message);
}

// Sums from init_prediction, adding each leaf value times learning_rate. The first linear leaf or
// branch gives nullopt. With no trees the result is the transformed init_prediction.
std::optional<double> Model::constant_prediction() const noexcept {
    double value = init_prediction;
    for (const auto& tree : trees) {
        const auto* leaf = tree.root.get_if<Node::Leaf>();
        if (leaf == nullptr) return std::nullopt;
        value += leaf->value * learning_rate;
    }
    return apply_prediction_transform(prediction_transform, value);
}

namespace {

// A model read from a file may name features beyond its feature count; the flat and stump forms
// read values without bounds checks, so such models stay on the checked tree walk.
bool axis_features_below(const Node& node, std::uint64_t bound) {
    // Leaves pass, and non-Axis splits are not checked themselves; their subtrees still are,
    // because both children are always visited.
    const auto* branch = node.get_if<Node::Branch>();
    if (branch == nullptr) return true;
    const auto* axis = branch->split.get_if<Split::Axis>();
    if (axis != nullptr && axis->feature >= bound) return false;
    return axis_features_below(*branch->left, bound) && axis_features_below(*branch->right, bound);
}

bool all_axis_features_below(std::span<const Tree> trees, std::uint64_t bound) {
    for (const auto& tree : trees) {
        if (!axis_features_below(tree.root, bound)) return false;
    }
    return true;
}

}  // namespace

// Bounds are checked against the model's feature_count. If any single tree fails to flatten, there
// is no flat form for the whole model. seal runs only after the shared fields are set.
std::optional<FlatForest> Model::compile_flat_trees() const {
    if (requires_sparse_sets()) return std::nullopt;
    if (!all_axis_features_below(trees, feature_count)) return std::nullopt;
    FlatForest forest;
    forest.trees.reserve(trees.size());
    for (const auto& tree : trees) {
        std::vector<FlatNode> nodes;
        if (!flatten_node(tree.root, nodes)) return std::nullopt;
        forest.trees.push_back(std::move(nodes));
    }
    forest.init_prediction = init_prediction;
    forest.learning_rate = learning_rate;
    forest.prediction_transform = prediction_transform;
    forest.seal();
    return forest;
}

std::vector<double> Model::predict_tree_major(const ArrayInput& input) const {
    // Trees run one after another, each over all rows in parallel, so every row accumulates its
    // terms in tree order starting from init_prediction.
    std::vector<double> out(input.rows, init_prediction);
    for (const auto& tree : trees) {
        base::parallel_for(input.rows, row_grain, [&](std::size_t begin, std::size_t end) {
            for (std::size_t row = begin; row < end; ++row) {
                out[row] = learning_rate * tree.root.predict_array_row(input, row) + out[row];
            }
        });
    }
    apply_transform_in_place(prediction_transform, out);
    return out;
}

std::vector<double> Model::predict_arrays(const ArrayInput& input) const {
    validate_prediction_arrays_with_sparse(*this, input);
    // When every tree is a plain leaf, every row gets the same value and no tree is walked.
    if (const auto constant = constant_prediction()) return std::vector<double>(input.rows, *constant);
    // After validation input.cols equals feature_count. Any out-of-range axis feature sends the
    // model to the tree-major walk, whose reads return NaN beyond the row.
    if (!requires_sparse_sets() && all_axis_features_below(trees, input.cols)) {
        // Stumps are tried first, then the flat forest; if neither compiles, the tree-major walk
        // is the fallback.
        if (const auto stumps = compile_stumps(trees)) {
            return predict_stumps(*this, *stumps, input.rows, input.cols, input.values);
        }
        if (const auto forest = compile_flat_trees()) return forest->predict(input.rows, input.cols, input.values);
    }
    return predict_tree_major(input);
}

// Same per-row layout as predict_additive: init_prediction, then each scaled tree term, with no
// transform.
std::vector<std::vector<double>> Model::predict_additive_arrays(const ArrayInput& input) const {
    validate_prediction_arrays_with_sparse(*this, input);
    std::vector<std::vector<double>> out(input.rows);
    base::parallel_for(input.rows, row_grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            std::vector<double>& components = out[row];
            components.reserve(trees.size() + 1);
            components.push_back(init_prediction);
            for (const auto& tree : trees) {
                components.push_back(learning_rate * tree.root.predict_array_row(input, row));
            }
        }
    });
    return out;
}

}  // namespace ferrolinde::core
