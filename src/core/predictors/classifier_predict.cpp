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
#include "core/tree/model.hpp"

namespace ferrolinde::core {

namespace {

constexpr std::size_t row_grain = 1024;

// A model assembled by hand or read from a file may disagree with itself; refuse it before any
// index can run past a list.
void check_model_shape(const ClassifierModel& model) {
    const std::size_t dim = model.output_dim();
    if (model.init_margins.size() != dim) {
        throw_invalid_input(fmt::format("classifier model has {} init_margins, but {} raw outputs",
                                        model.init_margins.size(), dim));
    }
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

std::vector<std::vector<double>> cpu_raw_scores(const ClassifierModel& model, const FeatureMatrix& x) {
    return base::parallel_map<std::vector<double>>(x.rows(), row_grain, [&](std::size_t row) {
        std::vector<double> raw = model.init_margins;
        for (const auto& iteration : model.trees) {
            for (std::size_t k = 0; k < iteration.size(); ++k) {
                raw[k] = iteration[k].root.predict_matrix_row(x, row) * model.learning_rate + raw[k];
            }
        }
        return raw;
    });
}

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

std::vector<std::vector<double>> ClassifierModel::raw_scores(const FeatureMatrix& x,
                                                             const accelerator::BackendSelection& selection) const {
    check_input(x);
    check_model_shape(*this);
    if (!accelerated_sum_applies(*this, x, selection)) return cpu_raw_scores(*this, x);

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
    std::vector<std::vector<double>> out(sums.size());
    for (std::size_t row = 0; row < sums.size(); ++row) out[row].assign(sums[row].begin(), sums[row].end());
    return out;
}

std::vector<std::vector<double>> ClassifierModel::decision_function(const FeatureMatrix& x) const {
    if (training_config && training_config->backend) return raw_scores(x, *training_config->backend);
    check_input(x);
    check_model_shape(*this);
    return cpu_raw_scores(*this, x);
}

std::vector<std::vector<double>> ClassifierModel::predict_proba(const FeatureMatrix& x) const {
    accelerator::BackendSelection selection;
    if (training_config && training_config->backend) {
        selection = *training_config->backend;
    } else {
        std::vector<accelerator::AcceleratorOperation> operations{accelerator::AcceleratorOperation::Dense};
        if (objective == ClassificationObjective::MulticlassLogLoss) {
            operations.push_back(accelerator::AcceleratorOperation::CsrRowSoftmax);
        }
        selection = fit_detail::with_accelerator_errors(
            [&] { return accelerator::select_backend_for_operations("cpu", operations); });
    }
    const auto link_objective = build_classification_objective(objective, class_values.size());
    const std::uint8_t link = link_objective->link();
    const auto raw = raw_scores(x, selection);

    if (link == link_softmax) {
        const std::size_t classes = class_values.size();
        std::vector<double> flat;
        flat.reserve(raw.size() * classes);
        for (const auto& row : raw) flat.insert(flat.end(), row.begin(), row.end());
        if (auto probabilities = accelerated_class_softmax(selection, flat, raw.size(), classes)) {
            std::vector<std::vector<double>> out(raw.size());
            for (std::size_t row = 0; row < raw.size(); ++row) {
                const auto begin = probabilities->begin() + static_cast<std::ptrdiff_t>(row * classes);
                out[row].assign(begin, begin + static_cast<std::ptrdiff_t>(classes));
            }
            return out;
        }
    }
    return base::parallel_map<std::vector<double>>(raw.size(), row_grain,
                                                   [&](std::size_t row) { return apply_link_to_row(link, raw[row]); });
}

std::vector<double> ClassifierModel::predict(const FeatureMatrix& x) const {
    const auto probabilities = predict_proba(x);
    std::vector<double> out(probabilities.size());
    for (std::size_t row = 0; row < probabilities.size(); ++row) {
        const auto& values = probabilities[row];
        std::size_t best = 0;
        for (std::size_t position = 1; position < values.size(); ++position) {
            // Greater or equal moves on, so ties go to the later class.
            if (total_order_key(values[position]) >= total_order_key(values[best])) best = position;
        }
        FL_ENSURE(best < class_values.size(), "probability row longer than the class values");
        out[row] = class_values[best];
    }
    return out;
}

std::vector<double> apply_link_to_row(std::uint8_t link, std::span<const double> raw) {
    if (link == link_sigmoid) {
        const double x = raw.empty() ? 0.0 : raw[0];
        const double p = x >= 0.0 ? 1.0 / (1.0 + std::exp(-x)) : std::exp(x) / (1.0 + std::exp(x));
        return {1.0 - p, p};
    }
    if (link == link_softmax) {
        double maximum = -std::numeric_limits<double>::infinity();
        for (double value : raw) {
            if (value > maximum) maximum = value;
        }
        std::vector<double> out(raw.size());
        double sum = -0.0;
        for (std::size_t k = 0; k < raw.size(); ++k) {
            out[k] = std::exp(raw[k] - maximum);
            sum += out[k];
        }
        for (double& value : out) value /= sum;
        return out;
    }
    return {raw.begin(), raw.end()};
}

}  // namespace ferrolinde::core
