/*
 * Turns a classifier model and a feature matrix into raw margins, probabilities and class labels.
 * `raw_score_values` checks the input and the model's shape, then sums the trees on the CPU or
 * through an accelerator dense layer. The CPU sum either walks compiled lockstep trees in row
 * chunks or walks every tree per row. `predict_proba_values` maps each row's margins through the
 * objective's link, and `predict` picks the most probable class. All results travel as flat
 * row-major buffers, and the nested-vector methods split them into rows only at the end.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "base/parallel.hpp"
#include "core/booster/classifier_model.hpp"
#include "core/booster/fit_support.hpp"
#include "core/core_error.hpp"
#include "core/data/matrix.hpp"
#include "core/objectives/ranking_order.hpp"
#include "core/predictors/row_addends.hpp"
#include "core/tree/flat_forest.hpp"
#include "core/tree/model.hpp"

namespace ferrolinde::core {

namespace {

// Rows per parallel chunk, used by the per-row tree walk, the row splitting and the link step.
constexpr std::size_t row_grain = 1024;

// A model assembled by hand or read from a file may disagree with itself; refuse it before any
// index can run past a list.
void check_model_shape(const ClassifierModel& model) {
    const std::size_t dim = model.output_dim();
    // Both summing routes copy exactly `dim` initial margins into each row, so a longer or shorter
    // list would read or write past a row.
    if (model.init_margins.size() != dim) {
        throw_invalid_input(fmt::format("classifier model has {} init_margins, but {} raw outputs",
                                        model.init_margins.size(), dim));
    }
    // Binary log loss keeps one raw output but still names two classes, because the sigmoid link
    // yields two probability columns.
    const std::size_t expected_classes =
        model.objective == ClassificationObjective::BinaryLogLoss ? 2 : model.class_values.size();
    if (model.class_values.size() != expected_classes) {
        throw_invalid_input(fmt::format("classifier model has {} class_values, but its objective needs {}",
                                        model.class_values.size(), expected_classes));
    }
    for (std::size_t iteration = 0; iteration < model.trees.size(); ++iteration) {
        if (model.trees[iteration].size() != dim) {
            throw_invalid_input(fmt::format("classifier model iteration {} holds {} trees, but the model has {} raw outputs",
                                            iteration + 1, model.trees[iteration].size(), dim));
        }
    }
}

// Cell (row, k) of the row-major rows x dim buffer starts at init margin k and receives
// `tree x lr + cell` for tree k of every iteration in order, on both routes below.
std::vector<double> cpu_raw_score_values(const ClassifierModel& model, const FeatureMatrix& x,
                                         const std::vector<LockstepTree>* compiled) {
    const std::size_t rows = x.rows();
    const std::size_t dim = model.output_dim();
    const double learning_rate = model.learning_rate;
    std::vector<double> raw(rows * dim);
    std::optional<std::vector<LockstepTree>> compiled_here;
    // Compiling is tried only when no caller supplied a compiled form and there are enough rows to
    // repay it. A nullopt result, from any tree that cannot be compiled, falls through to the
    // per-row walk below.
    if (compiled == nullptr && rows >= lockstep_min_rows) {
        compiled_here = model.compile_lockstep_trees();
        if (compiled_here) compiled = &*compiled_here;
    }
    if (compiled != nullptr) {
        const std::vector<LockstepTree>& flat = *compiled;
        // The compiled trees are laid out iteration-major with `dim` trees per iteration, so
        // `index % dim` is the output each tree feeds.
        FL_ENSURE(flat.size() == model.trees.size() * dim, "compiled trees do not match the classifier model");
        // Tree-major within row chunks; the matrix holds only finite values, which the flat walk
        // routes exactly as the tree walk does.
        const double* values = x.values().data();
        const std::size_t cols = x.cols();
        // Each chunk writes the initial margins of its own rows before adding to them, so chunks
        // never touch the same cells.
        base::parallel_for(rows, flat_chunk_rows(rows), [&](std::size_t begin, std::size_t end) {
            std::vector<double> leaf(end - begin);
            for (std::size_t row = begin; row < end; ++row) {
                std::copy(model.init_margins.begin(), model.init_margins.end(), raw.begin() + row * dim);
            }
            for (std::size_t index = 0; index < flat.size(); ++index) {
                lockstep_values(flat[index], values, cols, begin, end, leaf.data());
                const std::size_t k = index % dim;
                for (std::size_t row = begin; row < end; ++row) {
                    double& cell = raw[row * dim + k];
                    // Written in the same `leaf x lr + cell` form as the tree-walk route so that
                    // both routes accumulate alike.
                    cell = leaf[row - begin] * learning_rate + cell;
                }
            }
        });
        return raw;
    }
    base::parallel_for(rows, row_grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            double* cells = raw.data() + row * dim;
            std::copy(model.init_margins.begin(), model.init_margins.end(), cells);
            for (const auto& iteration : model.trees) {
                for (std::size_t k = 0; k < iteration.size(); ++k) {
                    // `iteration.size()` equals `dim` here, because `check_model_shape` has
                    // already refused any other count.
                    cells[k] = iteration[k].root.predict_matrix_row(x, row) * learning_rate + cells[k];
                }
            }
        }
    });
    return raw;
}

// check_input; a compiled form exists only for Axis splits, so with one no tree needs sparse
// sets and the walk over every node that would establish it is skipped.
void check_input_with(const ClassifierModel& model, const FeatureMatrix& x, const std::vector<LockstepTree>* compiled) {
    // Without a compiled form, `check_input` walks every tree to learn whether sparse sets are
    // required.
    if (compiled == nullptr) return model.check_input(x);
    check_model_input(model.feature_count, false, x.sparse_set_count() > 0, x.cols());
}

// Rows of `width` values (a model without outputs still gives one empty row per input row).
std::vector<std::vector<double>> split_rows(std::span<const double> values, std::size_t rows, std::size_t width) {
    // Guards the pointer arithmetic below, where row `r` takes values `r*width` up to
    // `(r+1)*width`.
    FL_ENSURE(values.size() == rows * width, "row-major buffer does not hold rows x width values");
    std::vector<std::vector<double>> out(rows);
    base::parallel_for(rows, row_grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            out[row].assign(values.begin() + static_cast<std::ptrdiff_t>(row * width),
                            values.begin() + static_cast<std::ptrdiff_t>((row + 1) * width));
        }
    });
    return out;
}

// Estimates the dense-layer work as rows x (iterations + 1) x dim x dim, and compares it with
// `accelerated_minimum`. For example, 1000 rows, 9 iterations and 3 outputs give 1000 x 10 x 3 x 3
// = 90000. A product that overflows counts as large enough to accelerate.
bool accelerated_sum_applies(const ClassifierModel& model, const FeatureMatrix& x,
                             const accelerator::BackendSelection& selection) {
    if (selection.selected == "cpu" || model.trees.empty()) return false;
    const std::uint64_t dim = model.output_dim();
    std::uint64_t cells = 0;
    const std::uint64_t blocks = static_cast<std::uint64_t>(model.trees.size()) + 1;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(x.rows()), blocks, &cells) ||
        __builtin_mul_overflow(cells, dim, &cells) || __builtin_mul_overflow(cells, dim, &cells)) {
        return true;
    }
    return cells >= fit_detail::accelerated_minimum;
}

}  // namespace

std::size_t ClassifierModel::output_dim() const noexcept {
    return objective == ClassificationObjective::BinaryLogLoss ? 1 : class_values.size();
}

bool ClassifierModel::requires_sparse_sets() const noexcept {
    for (const auto& iteration : trees) {
        if (trees_require_sparse_sets(iteration)) return true;
    }
    return false;
}

void ClassifierModel::check_input(const FeatureMatrix& x) const {
    check_model_input(feature_count, requires_sparse_sets(), x.sparse_set_count() > 0, x.cols());
}

// The sigmoid link turns its single margin into two columns (1 - p, p); every other link keeps one
// column per output.
std::size_t ClassifierModel::probability_width(std::uint8_t link) const noexcept {
    return link == link_sigmoid ? 2 : output_dim();
}

// All or nothing: if one iteration cannot be compiled, the whole model gets nullopt. On success
// the trees are appended iteration by iteration in order.
std::optional<std::vector<LockstepTree>> ClassifierModel::compile_lockstep_trees() const {
    std::vector<LockstepTree> out;
    for (const auto& iteration : trees) {
        auto compiled = lockstep_trees(iteration, feature_count);
        if (!compiled) return std::nullopt;
        for (auto& tree : *compiled) out.push_back(std::move(tree));
    }
    return out;
}

std::vector<double> ClassifierModel::raw_score_values(const FeatureMatrix& x,
                                                      const accelerator::BackendSelection& selection,
                                                      const std::vector<LockstepTree>* compiled) const {
    // Input columns are checked before the model's own shape, so a mismatched matrix is reported
    // first.
    check_input_with(*this, x, compiled);
    check_model_shape(*this);
    if (!accelerated_sum_applies(*this, x, selection)) return cpu_raw_score_values(*this, x, compiled);

    const std::size_t dim = output_dim();
    const std::size_t blocks = trees.size() + 1;
    const auto inputs = classifier_row_addends(*this, x, 0, x.rows());
    // n + 1 stacked D x D identity blocks: output j sums term j of every block.
    std::vector<float> weights(blocks * dim * dim, 0.0f);
    for (std::size_t block = 0; block < blocks; ++block) {
        for (std::size_t j = 0; j < dim; ++j) weights[(block * dim + j) * dim + j] = 1.0f;
    }
    const std::vector<float> biases(dim, 0.0f);
    const auto sums = fit_detail::with_accelerator_errors(
        [&] { return accelerator::dispatch_dense_layer(selection, inputs, weights, biases); });
    std::vector<double> out;
    out.reserve(sums.size() * dim);
    for (const auto& row : sums) {
        // Each dense-layer row must hold exactly `dim` sums, or the flattened buffer would no
        // longer match rows x dim.
        FL_ENSURE(row.size() == dim, "dense layer returned a row of another width");
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

std::vector<std::vector<double>> ClassifierModel::raw_scores(const FeatureMatrix& x,
                                                             const accelerator::BackendSelection& selection) const {
    return split_rows(raw_score_values(x, selection), x.rows(), output_dim());
}

std::vector<double> ClassifierModel::decision_function_values(const FeatureMatrix& x,
                                                              const std::vector<LockstepTree>* compiled) const {
    // A stored backend lets the decision function take the accelerated route; without one it
    // always sums on the CPU.
    if (training_config && training_config->backend) return raw_score_values(x, *training_config->backend, compiled);
    check_input_with(*this, x, compiled);
    check_model_shape(*this);
    return cpu_raw_score_values(*this, x, compiled);
}

std::vector<std::vector<double>> ClassifierModel::decision_function(const FeatureMatrix& x) const {
    return split_rows(decision_function_values(x), x.rows(), output_dim());
}

std::vector<double> ClassifierModel::predict_proba_values(const FeatureMatrix& x, std::uint8_t& link,
                                                          const std::vector<LockstepTree>* compiled) const {
    accelerator::BackendSelection selection;
    if (training_config && training_config->backend) {
        selection = *training_config->backend;
    } else {
        // The default selection asks for the dense layer, and for multiclass also the per-row
        // softmax, starting from a "cpu" preference.
        std::vector<accelerator::AcceleratorOperation> operations{accelerator::AcceleratorOperation::Dense};
        if (objective == ClassificationObjective::MulticlassLogLoss) {
            operations.push_back(accelerator::AcceleratorOperation::CsrRowSoftmax);
        }
        selection = fit_detail::with_accelerator_errors(
            [&] { return accelerator::select_backend_for_operations("cpu", operations); });
    }
    const auto link_objective = build_classification_objective(objective, class_values.size());
    // The link is handed back through `link` so that callers can size each row with
    // `probability_width`.
    link = link_objective->link();
    const std::vector<double> raw = raw_score_values(x, selection, compiled);
    const std::size_t dim = output_dim();
    const std::size_t rows = x.rows();

    if (link == link_softmax) {
        const std::size_t classes = class_values.size();
        // The accelerated softmax may decline by returning nothing. In that case the per-row link
        // below computes the same columns.
        if (auto probabilities = accelerated_class_softmax(selection, raw, rows, classes)) {
            return std::vector<double>(probabilities->begin(), probabilities->end());
        }
    }
    const std::size_t width = probability_width(link);
    std::vector<double> out(rows * width);
    base::parallel_for(rows, row_grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            // Each row reads `dim` margins and writes `width` probabilities, so binary rows expand
            // from one value to two.
            apply_link_into(link, std::span<const double>(raw).subspan(row * dim, dim), out.data() + row * width);
        }
    });
    return out;
}

std::vector<std::vector<double>> ClassifierModel::predict_proba(const FeatureMatrix& x) const {
    std::uint8_t link = 0;
    const std::vector<double> values = predict_proba_values(x, link);
    return split_rows(values, x.rows(), probability_width(link));
}

std::vector<double> ClassifierModel::predict(const FeatureMatrix& x, const std::vector<LockstepTree>* compiled) const {
    std::uint8_t link = 0;
    const std::vector<double> probabilities = predict_proba_values(x, link, compiled);
    const std::size_t width = probability_width(link);
    std::vector<double> out(x.rows());
    for (std::size_t row = 0; row < out.size(); ++row) {
        const double* values = probabilities.data() + row * width;
        std::size_t best = 0;
        for (std::size_t position = 1; position < width; ++position) {
            // Greater or equal moves on, so ties go to the later class.
            if (total_order_key(values[position]) >= total_order_key(values[best])) best = position;
        }
        // `width` can exceed the number of class values only for a model whose shape disagrees
        // with its link.
        FL_ENSURE(best < class_values.size(), "probability row longer than the class values");
        out[row] = class_values[best];
    }
    return out;
}

void apply_link_into(std::uint8_t link, std::span<const double> raw, double* out) noexcept {
    if (link == link_sigmoid) {
        // An empty margin acts as 0 and gives p = 0.5. The caller must provide two output slots.
        const double x = raw.empty() ? 0.0 : raw[0];
        // Splitting on the sign keeps the argument of `exp` at or below zero, so neither branch
        // overflows for large magnitudes.
        const double p = x >= 0.0 ? 1.0 / (1.0 + std::exp(-x)) : std::exp(x) / (1.0 + std::exp(x));
        out[0] = 1.0 - p;
        out[1] = p;
        return;
    }
    if (link == link_softmax) {
        // Subtracting the maximum makes the largest term exp(0) = 1, which keeps the sum finite
        // and at least 1 for finite margins. For example, [1, 2] gives 0.368 and 1, with a sum of
        // 1.368, so the probabilities are 0.269 and 0.731. An empty row writes nothing.
        double maximum = -std::numeric_limits<double>::infinity();
        for (double value : raw) {
            if (value > maximum) maximum = value;
        }
        double sum = -0.0;
        for (std::size_t k = 0; k < raw.size(); ++k) {
            out[k] = std::exp(raw[k] - maximum);
            sum += out[k];
        }
        for (std::size_t k = 0; k < raw.size(); ++k) out[k] /= sum;
        return;
    }
    // Any other link returns the raw margins unchanged, one column per output.
    std::copy(raw.begin(), raw.end(), out);
}

std::vector<double> apply_link_to_row(std::uint8_t link, std::span<const double> raw) {
    // Sized to match `probability_width`: two columns for the sigmoid, otherwise one per margin.
    std::vector<double> out(link == link_sigmoid ? 2 : raw.size());
    apply_link_into(link, raw, out.data());
    return out;
}

}  // namespace ferrolinde::core
