/*
 * Computes a ranker's score for each row of a feature matrix, and ranking metrics from those
 * scores. `predict` checks the input and then picks one of three paths. With a non-CPU backend and
 * enough work, it builds per-row term vectors and sums them with one dense-layer dispatch.
 * Otherwise it runs lockstep trees over row chunks when a compiled form is given or can be
 * compiled here, and else it walks each tree row by row. A row's score is init_score plus the sum
 * of learning_rate times each tree's value.
 */
#include <algorithm>

#include "accelerator/operations.hpp"
#include "base/parallel.hpp"
#include "core/booster/fit_support.hpp"
#include "core/booster/ranker_model.hpp"
#include "core/data/matrix.hpp"
#include "core/tree/flat_forest.hpp"
#include "core/tree/model.hpp"

namespace ferrolinde::core {

namespace {

// Rows per parallel task in the per-row paths: the plain tree walk and the accelerated term
// building.
constexpr std::size_t row_grain = 1024;

}  // namespace

bool RankerModel::requires_sparse_sets() const noexcept { return trees_require_sparse_sets(trees); }

void RankerModel::check_input(const FeatureMatrix& x) const {
    // Compares what the model needs (feature count, whether any tree needs sparse sets) with what
    // the matrix supplies (its sparse sets and column count).
    check_model_input(feature_count, requires_sparse_sets(), x.sparse_set_count() > 0, x.cols());
}

// An empty result makes `predict` fall back to walking the trees row by row.
std::optional<std::vector<LockstepTree>> RankerModel::compile_lockstep_trees() const {
    return lockstep_trees(trees, feature_count);
}

std::vector<double> RankerModel::predict(const FeatureMatrix& x, const std::vector<LockstepTree>* compiled) const {
    // A compiled form exists only for Axis splits, so with one no tree needs sparse sets and the
    // walk over every node that would establish it is skipped.
    if (compiled == nullptr) {
        check_input(x);
    } else {
        check_model_input(feature_count, false, x.sparse_set_count() > 0, x.cols());
    }
    // One term per tree plus one for init_score; for example, 100 trees give 101 terms per row.
    // rows × width is also what the accelerator threshold is compared against.
    const std::uint64_t width = static_cast<std::uint64_t>(trees.size()) + 1;
    // All four conditions must hold: a backend is configured, it is not "cpu", there is at least
    // one tree, and rows × width reaches fit_detail::accelerated_minimum.
    const bool accelerated = training_config && training_config->backend &&
                             training_config->backend->selected != "cpu" && !trees.empty() &&
                             fit_detail::product_at_least(x.rows(), width, fit_detail::accelerated_minimum);
    if (!accelerated) {
        std::optional<std::vector<LockstepTree>> compiled_here;
        // Compiling only pays off from lockstep_min_rows rows; smaller inputs use the per-row
        // walk. A local compilation lives in compiled_here until the call returns.
        if (compiled == nullptr && x.rows() >= lockstep_min_rows) {
            compiled_here = compile_lockstep_trees();
            if (compiled_here) compiled = &*compiled_here;
        }
        if (compiled != nullptr) {
            // A caller-supplied compiled set must have one entry per tree, because its trees
            // replace the model's trees one for one.
            FL_ENSURE(compiled->size() == trees.size(), "compiled trees do not match the ranker model");
            // Tree-major within row chunks, each row's sum still taken from -0.0 in tree order
            // and only then added to init_score; the matrix holds only finite values, which the
            // flat walk routes exactly as the tree walk does.
            const std::size_t rows = x.rows();
            const std::size_t cols = x.cols();
            const double* values = x.values().data();
            std::vector<double> out(rows);
            const std::size_t chunk = flat_chunk_rows(rows);
            base::parallel_for(rows, chunk, [&](std::size_t begin, std::size_t end) {
                // Holds one tree's values for this chunk's rows and is refilled for each tree.
                std::vector<double> leaf(end - begin);
                // -0.0 is the additive identity that keeps a negative zero: -0.0 + -0.0 stays
                // -0.0, while 0.0 + -0.0 would give 0.0. This matches the per-row walk below bit
                // for bit.
                std::fill(out.begin() + static_cast<std::ptrdiff_t>(begin),
                          out.begin() + static_cast<std::ptrdiff_t>(end), -0.0);
                for (const auto& tree : *compiled) {
                    lockstep_values(tree, values, cols, begin, end, leaf.data());
                    for (std::size_t row = begin; row < end; ++row) out[row] += leaf[row - begin] * learning_rate;
                }
                // init_score is added after the tree sum, as in the per-row walk. Doing it the
                // other way round could round differently.
                for (std::size_t row = begin; row < end; ++row) out[row] = init_score + out[row];
            });
            return out;
        }
        // The fallback when the trees cannot be compiled or the input has too few rows.
        return base::parallel_map<double>(x.rows(), row_grain, [&](std::size_t row) {
            double sum = -0.0;
            for (const auto& tree : trees) sum += tree.root.predict_matrix_row(x, row) * learning_rate;
            return init_score + sum;
        });
    }
    // Each row's terms are init_score, then learning_rate × each tree's value in tree order. Each
    // term is computed in double and narrowed to float.
    const auto inputs = base::parallel_map<std::vector<float>>(x.rows(), row_grain, [&](std::size_t row) {
        std::vector<float> terms;
        terms.reserve(width);
        terms.push_back(static_cast<float>(init_score));
        for (const auto& tree : trees) {
            terms.push_back(static_cast<float>(learning_rate * tree.root.predict_matrix_row(x, row)));
        }
        return terms;
    });
    // With every weight 1 and a single zero bias, the dense layer's one output per row is the
    // plain sum of its terms; for example, terms [0.5, 0.1, -0.2] give 0.4 in float.
    const std::vector<float> weights(width, 1.0f);
    const std::vector<float> biases{0.0f};
    const auto sums = fit_detail::with_accelerator_errors(
        [&] { return accelerator::dispatch_dense_layer(*training_config->backend, inputs, weights, biases); });
    std::vector<double> out(sums.size());
    for (std::size_t row = 0; row < sums.size(); ++row) {
        // Only the first output of each row is read, and it is widened back to double.
        FL_ENSURE(!sums[row].empty(), "dense layer returned an empty row");
        out[row] = static_cast<double>(sums[row][0]);
    }
    return out;
}

RankingMetricValues RankerModel::metrics(const FeatureMatrix& x, std::span<const double> targets,
                                         std::span<const std::uint64_t> group_sizes) const {
    // Scores come from `predict` without a compiled set, so the input check and path choice above
    // apply. group_sizes is passed to ranking_metrics unchanged.
    const auto scores = predict(x);
    return ranking_metrics(targets, scores, group_sizes);
}

}  // namespace ferrolinde::core
