/*
 * Fits one quantile regressor per level and predicts all levels for each row as a non-decreasing
 * list of values; it also holds the checks and interval metrics used on such predictions.
 * fit_quantile_set selects a dense backend, fits each level and stores the selection in the set.
 * predict_quantile_set uses that stored selection to pick a path. The CPU path predicts every
 * model separately, while the accelerated path sums each model's additive terms in a single dense
 * layer. Both paths end in assemble_rows, which reads one value per model and row, lifts them with
 * non_crossing_values and pairs them with the levels.
 */
#include "core/booster/quantile_set.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "accelerator/error.hpp"
#include "accelerator/operations.hpp"
#include "base/parallel.hpp"
#include "core/booster/fit.hpp"
#include "core/core_error.hpp"
#include "core/data/matrix.hpp"

namespace ferrolinde::core {

namespace {

// Rows per parallel chunk; assemble_rows also uses it to map a chunk's first row to that chunk's
// failure slot.
constexpr std::size_t row_grain = 512;

// The dense product pays for its transfers only from this many multiply-adds up.
constexpr std::uint64_t accelerated_minimum = 16384;

// Accelerator errors become invalid-input errors carrying the same message.
accelerator::BackendSelection select_dense(std::optional<std::string_view> name) {
    try {
        return accelerator::select_backend_for_operation(name, accelerator::AcceleratorOperation::Dense);
    } catch (const accelerator::AcceleratorError& error) {
        throw_invalid_input(error.message());
    }
}

void require_models(const QuantileRegressorSet& set) {
    if (set.models.empty()) throw_invalid_input("quantile regressor set must contain at least one model");
}

// Every model of the set was fitted on the same dense columns; a matrix of another width would
// make the trees read the wrong features (or past the end of a row).
void check_width(const QuantileRegressorSet& set, const FeatureMatrix& x) {
    for (const Model& model : set.models) {
        if (x.cols() != model.feature_count) {
            throw_invalid_input(fmt::format("X has {} features, but model expects {}", x.cols(), model.feature_count));
        }
    }
}

// The per-row assembly shared by both paths: row r of every model, lifted to non-crossing values.
std::vector<QuantilePrediction> assemble_rows(const QuantileRegressorSet& set, std::size_t rows,
                                              const std::function<double(std::size_t row, std::size_t model)>& value) {
    const std::size_t count = set.models.size();
    std::vector<QuantilePrediction> out(rows);
    // Rows fail independently; the first failing row in row order is the one reported.
    std::vector<std::optional<CoreError>> failures(base::chunk_count(rows, row_grain));
    base::parallel_for(rows, row_grain, [&](std::size_t begin, std::size_t end) {
        // The buffer belongs to one chunk and is reused for each of its rows, so workers never
        // share it.
        std::vector<double> values(count);
        for (std::size_t row = begin; row < end; ++row) {
            for (std::size_t model = 0; model < count; ++model) values[model] = value(row, model);
            try {
                out[row] = make_quantile_prediction(set.quantiles, non_crossing_values(values));
            } catch (const CoreError& error) {
                // Slot begin / row_grain is this chunk's own, so no two workers write the same
                // slot. Returning ends only this chunk, at its first failing row.
                failures[begin / row_grain] = error;
                return;
            }
        }
    });
    // Slots follow chunk order and each holds its chunk's first failure, so the first filled slot
    // carries the error of the lowest failing row.
    for (auto& failure : failures) {
        if (failure) throw *failure;
    }
    return out;
}

// Tells whether a * b * c is below bound without overflowing; an intermediate product past 64 bits
// counts as not below. For example, 3 models, 100 rows and width 50 give 15000, below 16384, while
// 200 rows give 30000.
bool product_below(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t bound) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    if (a != 0 && b > max / a) return false;
    const std::uint64_t ab = a * b;
    if (ab != 0 && c > max / ab) return false;
    return ab * c < bound;
}

}  // namespace

void validate_quantile_levels(std::span<const double> levels) {
    if (levels.empty()) throw_invalid_input("quantiles must contain at least one level");
    // Starting from minus infinity lets the first level pass the ordering test; the negated
    // comparisons also reject NaN.
    double previous = -std::numeric_limits<double>::infinity();
    for (const double level : levels) {
        if (!(std::isfinite(level) && level > 0.0 && level < 1.0)) {
            throw_invalid_input("quantile must be finite and in (0, 1)");
        }
        if (!(level > previous)) throw_invalid_input("quantiles must be strictly increasing");
        previous = level;
    }
}

QuantileRegressorSet fit_quantile_set(const FeatureMatrix& x, std::span<const double> y,
                                      std::optional<std::span<const double>> sample_weight,
                                      std::span<const double> levels, const BoosterConfig& config,
                                      std::optional<std::string_view> backend) {
    validate_quantile_levels(levels);
    if (y.size() != x.rows()) throw_invalid_input("X row count must match y length");
    for (const double target : y) {
        if (!std::isfinite(target)) throw_invalid_input("targets must be finite");
    }
    // Selection comes after the input checks, so bad input is reported before any backend error.
    accelerator::BackendSelection selection = select_dense(backend);

    QuantileRegressorSet set;
    set.quantiles.assign(levels.begin(), levels.end());
    // Each member is fitted with the backend name as given, not with the selection made above.
    auto fit_level = [&](std::size_t index) {
        Model model = fit_quantile_member(config, levels[index], backend, x, y, sample_weight);
        // The level's name is also the model's description, so a member read on its own still
        // says which quantile it predicts.
        if (model.metadata) model.metadata->description = model.target_name;
        return model;
    };
    if (selection.selected == "cpu") {
        // One task per level; each level's fit is itself parallel inside the same pool, and a
        // level's model does not depend on which worker fitted it.
        set.models = base::parallel_map<Model>(levels.size(), 1, fit_level);
    } else {
        // Accelerated levels run one after another so the device is not shared between fits.
        set.models.reserve(levels.size());
        // Models are appended in level order, so models[k] belongs to quantiles[k].
        for (std::size_t index = 0; index < levels.size(); ++index) set.models.push_back(fit_level(index));
    }
    // Storing the selection is what later sends predict_quantile_set to the accelerated path.
    set.backend = std::move(selection);
    return set;
}

std::vector<QuantilePrediction> predict_quantile_set(const QuantileRegressorSet& set, const FeatureMatrix& x) {
    // A set without a stored selection is predicted on the CPU.
    if (!set.backend) return predict_quantiles_cpu(set, x);
    return predict_quantiles_accelerated(set, x, *set.backend);
}

std::vector<QuantilePrediction> predict_quantiles_cpu(const QuantileRegressorSet& set, const FeatureMatrix& x) {
    require_models(set);
    check_width(set, x);
    // The CPU path still goes through predict_trees_accelerated, but with an explicit cpu
    // selection.
    const accelerator::BackendSelection cpu = select_dense("cpu");
    std::vector<std::vector<double>> predictions;
    predictions.reserve(set.models.size());
    // One full prediction vector per model is kept, so memory grows with models times rows.
    for (const Model& model : set.models) predictions.push_back(predict_trees_accelerated(model, x, cpu));
    return assemble_rows(set, x.rows(),
                         [&](std::size_t row, std::size_t model) { return predictions[model][row]; });
}

std::vector<QuantilePrediction> predict_quantiles_accelerated(const QuantileRegressorSet& set,
                                                              const FeatureMatrix& x,
                                                              const accelerator::BackendSelection& selection) {
    require_models(set);
    check_width(set, x);
    std::uint64_t width = 0;
    bool transformed = false;
    for (const Model& model : set.models) {
        // Each model adds its tree count plus one columns to the dense input; for two models of 2
        // and 1 trees the width is 3 + 2 = 5.
        width += static_cast<std::uint64_t>(model.trees.size()) + 1;
        // The dense layer yields only untransformed sums, so a single model with a non-identity
        // transform sends the whole set to the CPU path.
        transformed = transformed || model.prediction_transform != PredictionTransform::Identity;
    }
    const std::size_t count = set.models.size();
    // An explicit cpu selection and small workloads, measured as models times rows times width,
    // also stay on the CPU.
    if (selection.selected == "cpu" || transformed || product_below(count, x.rows(), width, accelerated_minimum)) {
        return predict_quantiles_cpu(set, x);
    }

    std::vector<std::vector<std::vector<double>>> terms;
    terms.reserve(count);
    // The weight layout below assumes terms[model][row] holds trees.size() + 1 values for every
    // row.
    for (const Model& model : set.models) terms.push_back(model.predict_additive(x));

    // One input row per data row: the models' additive terms side by side, in model order.
    std::vector<std::vector<float>> rows(x.rows());
    base::parallel_for(x.rows(), row_grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            // Each row's buffer is reserved and filled only by the worker that owns its chunk.
            rows[row].reserve(static_cast<std::size_t>(width));
            for (std::size_t model = 0; model < count; ++model) {
                for (const double term : terms[model][row]) rows[row].push_back(static_cast<float>(term));
            }
        }
    });
    // Column c of the input belongs to exactly one model k: weight (c, k) is 1, the rest 0.
    std::vector<float> weights(static_cast<std::size_t>(width) * count, 0.0f);
    std::size_t column = 0;
    for (std::size_t model = 0; model < count; ++model) {
        for (std::size_t term = 0; term < set.models[model].trees.size() + 1; ++term, ++column) {
            // Weights are laid out as width rows of count columns. In the two-model example,
            // columns 0 to 2 set indices 0, 2 and 4, and columns 3 and 4 set indices 7 and 9, so
            // each output sums exactly its own model's terms.
            weights[column * count + model] = 1.0f;
        }
    }
    // A zero bias keeps each output equal to the plain sum of terms.
    const std::vector<float> bias(count, 0.0f);
    std::vector<std::vector<float>> sums;
    try {
        sums = accelerator::dispatch_dense_layer(selection, rows, weights, bias);
    } catch (const accelerator::AcceleratorError& error) {
        throw_invalid_input(error.message());
    }
    FL_ENSURE(sums.size() == x.rows(), "dense layer returned a wrong row count");
    return assemble_rows(set, x.rows(), [&](std::size_t row, std::size_t model) {
        FL_ENSURE(model < sums[row].size(), "dense layer returned a short row");
        // The f32 sum is widened back to double before the values are lifted and checked.
        return static_cast<double>(sums[row][model]);
    });
}

std::vector<double> non_crossing_values(std::span<const double> values) {
    for (const double value : values) {
        if (!std::isfinite(value)) throw_invalid_input("values must contain only finite values");
    }
    if (values.empty()) throw_invalid_input("values must contain at least one quantile prediction");
    std::vector<double> out(values.begin(), values.end());
    for (std::size_t index = 1; index < out.size(); ++index) {
        // Raises each value to the largest value before it, never lowering any: [1.0, 0.5, 2.0]
        // becomes [1.0, 1.0, 2.0].
        if (out[index] < out[index - 1]) out[index] = out[index - 1];
    }
    return out;
}

// Both vectors are taken by value and moved into the result once they pass the checks.
QuantilePrediction make_quantile_prediction(std::vector<double> levels, std::vector<double> values) {
    validate_quantile_levels(levels);
    for (const double value : values) {
        if (!std::isfinite(value)) throw_invalid_input("values must contain only finite values");
    }
    if (levels.size() != values.size()) throw_invalid_input("quantiles and values must have the same length");
    return QuantilePrediction{std::move(levels), std::move(values)};
}

// The rules run in order: finiteness of first, finiteness of second, equal length, then
// non-emptiness. The first rule that fails is the one reported.
void validate_value_pair(std::span<const double> first, std::span<const double> second, std::string_view first_name,
                         std::string_view second_name) {
    for (const double value : first) {
        if (!std::isfinite(value)) throw_invalid_input(fmt::format("{} must contain only finite values", first_name));
    }
    for (const double value : second) {
        if (!std::isfinite(value)) throw_invalid_input(fmt::format("{} must contain only finite values", second_name));
    }
    if (first.size() != second.size()) {
        throw_invalid_input(fmt::format("{} and {} must have the same length", first_name, second_name));
    }
    if (first.empty()) {
        throw_invalid_input(fmt::format("{} and {} must contain at least one value", first_name, second_name));
    }
}

namespace {

// Expects equal lengths, which both callers establish with validate_value_pair beforehand.
void check_ordered_bounds(std::span<const double> lower, std::span<const double> upper) {
    for (std::size_t row = 0; row < lower.size(); ++row) {
        if (lower[row] > upper[row]) throw_invalid_input("lower bounds must be less than or equal to upper bounds");
    }
}

}  // namespace

double unweighted_interval_coverage(std::span<const double> actual, std::span<const double> lower,
                                    std::span<const double> upper) {
    // Checking actual against both bounds makes all three lists the same non-empty length, so the
    // division below never divides by zero.
    validate_value_pair(actual, lower, "actual", "lower");
    validate_value_pair(actual, upper, "actual", "upper");
    check_ordered_bounds(lower, upper);
    std::size_t covered = 0;
    for (std::size_t row = 0; row < actual.size(); ++row) {
        if (lower[row] <= actual[row] && actual[row] <= upper[row]) ++covered;
    }
    // For example, 3 covered rows out of 4 give 0.75.
    return static_cast<double>(covered) / static_cast<double>(actual.size());
}

double unweighted_interval_width(std::span<const double> lower, std::span<const double> upper) {
    validate_value_pair(lower, upper, "lower", "upper");
    check_ordered_bounds(lower, upper);
    // Summed in row order so the mean does not depend on how the rows were produced.
    double total = 0.0;
    for (std::size_t row = 0; row < lower.size(); ++row) total += upper[row] - lower[row];
    // After the bounds check each width is non-negative, and so is the mean: bounds (0, 1) and (2,
    // 5) give (1 + 3) / 2 = 2.
    return total / static_cast<double>(lower.size());
}

}  // namespace ferrolinde::core
