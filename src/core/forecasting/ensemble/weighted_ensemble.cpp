/*
 * Combines member forecasters into one weighted forecast. WeightedEnsemble::create picks the dense
 * backend and scales the weights to sum to one. fit trains clones of every member in parallel, and
 * predict runs the positive-weight members in parallel and passes their results to
 * combine_weighted_member_forecasts. That function requires every member to match the first
 * member's forecast and interval indexes row by row, then adds weighted means and bounds by
 * position. For large inputs on a non-cpu backend, it recomputes the mean sums on the accelerator
 * in 32-bit floats.
 */
#include "core/forecasting/ensemble/weighted_ensemble.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "accelerator/error.hpp"
#include "accelerator/operations.hpp"
#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "core/booster/config.hpp"
#include "core/core_error.hpp"
#include "core/forecasting/ensemble_steps.hpp"
#include "core/forecasting/local/metadata_object.hpp"
#include "core/forecasting/timestamp.hpp"
#include "core/json_value_form.hpp"

namespace ferrolinde::core {

namespace {

// Accelerator errors are rethrown as invalid input carrying the same message, so callers see one
// error kind.
accelerator::BackendSelection select_dense_backend(std::string_view backend) {
    try {
        return accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::Dense);
    } catch (const accelerator::AcceleratorError& error) {
        throw_invalid_input(error.message());
    }
}

void normalise_weights(std::vector<EnsembleMember>& members) {
    // Checks run member by member in list order: blank name, then a name repeated from an earlier
    // member, then the weight. Zero weights pass.
    if (members.empty()) throw_invalid_input("weighted ensemble requires at least one member");
    for (std::size_t index = 0; index < members.size(); ++index) {
        const EnsembleMember& member = members[index];
        if (trim_unicode_whitespace(member.name).empty()) {
            throw_invalid_input("weighted ensemble member names must be non-empty");
        }
        for (std::size_t earlier = 0; earlier < index; ++earlier) {
            if (members[earlier].name == member.name) {
                throw_invalid_input(fmt::format("duplicate weighted ensemble member name '{}'", member.name));
            }
        }
        if (!std::isfinite(member.weight) || member.weight < 0.0) {
            throw_invalid_input("weighted ensemble weights must be finite and non-negative");
        }
    }
    double largest = 0.0;
    for (const EnsembleMember& member : members) largest = std::max(largest, member.weight);
    // The negated test means a list of all-zero weights fails here.
    if (!(largest > 0.0)) throw_invalid_input("weighted ensemble requires at least one positive weight");
    // Dividing by the largest first keeps very small and very large weights representable.
    double sum = 0.0;
    for (const EnsembleMember& member : members) sum += member.weight / largest;
    if (!std::isfinite(sum) || !(sum > 0.0)) throw_invalid_input("weighted ensemble weights could not be normalized");
    // For weights {2, 6}, the largest is 6, which scales them to {1/3, 1} with sum 4/3, giving
    // {0.25, 0.75}. Zero weights stay zero and predict skips them.
    for (EnsembleMember& member : members) member.weight = (member.weight / largest) / sum;
}

// Runs task(index) for every index on the worker pool, one task per item. Every task runs (so
// the outcome does not depend on scheduling) and the error of the first failing item in item
// order is rethrown. A stop request ends the run at once.
template <class Task>
void run_members(std::size_t count, Task&& task) {
    // One slot per item, written only by that item's task, so the first failure in item order can
    // be found afterwards.
    std::vector<std::exception_ptr> errors(count);
    // A grain of 1 lets each item run as its own task.
    base::parallel_for(count, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t index = begin; index < end; ++index) {
            base::check_interrupt();
            try {
                task(index);
            } catch (const base::Interrupted&) {
                throw;
            } catch (...) {
                errors[index] = std::current_exception();
            }
        }
    });
    for (const std::exception_ptr& error : errors) {
        if (error) std::rethrow_exception(error);
    }
}

std::uint64_t saturating_product(std::uint64_t left, std::uint64_t right) {
    // Caps at the maximum instead of wrapping, so 2^33 keys × 2^32 members still compare above the
    // threshold.
    if (left != 0 && right > std::numeric_limits<std::uint64_t>::max() / left) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return left * right;
}

bool same_forecast_key(const ForecastPrediction& left, const ForecastPrediction& right) {
    return left.series_id == right.series_id && left.timestamp == right.timestamp && left.horizon == right.horizon;
}

// Keys are compared position by position, so the same keys in another order count as a mismatch.
bool same_forecast_index(std::span<const ForecastPrediction> member, std::span<const ForecastPrediction> reference) {
    if (member.size() != reference.size()) return false;
    for (std::size_t row = 0; row < member.size(); ++row) {
        if (!same_forecast_key(member[row], reference[row])) return false;
    }
    return true;
}

// Every number passes through number_or_null, and weighted_mean is mean × weight: 10 × 0.25 = 2.5.
json::Value contribution(std::string_view member, double weight, double mean, const json::Value* detail) {
    MetadataObject out;
    out.set("member", member);
    out.set("weight", detail::number_or_null(weight));
    out.set("mean", detail::number_or_null(mean));
    out.set("weighted_mean", detail::number_or_null(mean * weight));
    out.set("detail", detail != nullptr ? *detail : json::Value(nullptr));
    return out.build();
}

}  // namespace

ForecastResult combine_weighted_member_forecasts(std::span<const WeightedMemberForecast> members,
                                                 const accelerator::BackendSelection& backend) {
    // Weights are used as given here, without rescaling. WeightedEnsemble::predict passes weights
    // scaled at create.
    if (members.empty()) throw_invalid_input("ensemble requires at least one positive-weight member");
    // Contribution records are built only when a detail will carry them: most members give none,
    // and a JSON object per key and member would cost more than the whole combination otherwise.
    const bool any_detail = std::any_of(members.begin(), members.end(), [](const WeightedMemberForecast& member) {
        return !member.result->details().empty();
    });
    // Every member's index equals the reference key by key, so the sums are kept by position; each
    // key still adds its members' terms in member order.
    const std::vector<ForecastPrediction>* reference = nullptr;
    bool accelerated = false;
    std::vector<double> sums;
    std::vector<std::vector<json::Value>> contributions;
    std::vector<std::vector<float>> columns;
    std::vector<float> weights32;
    std::vector<IntervalIndexKey> interval_reference;
    std::vector<WeightedBounds> bounds;

    for (std::size_t position = 0; position < members.size(); ++position) {
        const WeightedMemberForecast& member = members[position];
        const double weight = member.weight;
        if (!std::isfinite(weight) || !(weight > 0.0)) {
            throw_invalid_input(
                fmt::format("ensemble member '{}' must have a finite positive aggregation weight", member.name));
        }
        const ForecastResult& result = *member.result;
        const std::vector<ForecastPrediction>& predictions = result.predictions();
        // Only neighbouring rows are compared, so a repeated key is caught when it sits next to
        // its twin.
        for (std::size_t row = 1; row < predictions.size(); ++row) {
            if (same_forecast_key(predictions[row - 1], predictions[row])) {
                throw_invalid_input(
                    fmt::format("ensemble member '{}' produced duplicate forecast index values", member.name));
            }
        }
        if (position == 0) {
            reference = &predictions;
            sums.assign(predictions.size(), 0.0);
            if (any_detail) contributions.resize(predictions.size());
            // Decided once, from the first member's row count times the member count. For example,
            // 1000 keys × 3 members gives 3000 against kEnsembleAcceleratedProducts. The cpu
            // backend never accelerates.
            accelerated = backend.selected != "cpu" &&
                          saturating_product(predictions.size(), members.size()) > kEnsembleAcceleratedProducts;
        } else if (!same_forecast_index(predictions, *reference)) {
            throw_invalid_input(fmt::format("ensemble member '{}' produced a mismatched forecast index", member.name));
        }

        std::map<ForecastIndexKey, json::Value> details;
        for (const ForecastPredictionDetail& detail : result.details()) {
            ForecastDetailJsonEntry entry = forecast_detail_json_entry(detail);
            // A later detail with the same key replaces an earlier one.
            details.insert_or_assign(ForecastIndexKey{std::move(entry.series_id), entry.timestamp, entry.horizon},
                                     std::move(entry.detail));
        }

        if (accelerated) {
            std::vector<float> column;
            column.reserve(predictions.size());
            // Means are narrowed to float for the accelerator only. The 64-bit sums below are
            // still accumulated and are replaced afterwards.
            for (const ForecastPrediction& prediction : predictions) column.push_back(static_cast<float>(prediction.mean));
            columns.push_back(std::move(column));
            weights32.push_back(static_cast<float>(weight));
        }

        for (std::size_t row = 0; row < predictions.size(); ++row) {
            const ForecastPrediction& prediction = predictions[row];
            // Each key adds its terms in member order, so the 64-bit result does not depend on
            // scheduling.
            sums[row] += weight * prediction.mean;
            if (!any_detail) continue;
            const auto found =
                details.find(ForecastIndexKey{prediction.series_id, prediction.timestamp, prediction.horizon});
            contributions[row].push_back(contribution(member.name, weight, prediction.mean,
                                                      found != details.end() ? &found->second : nullptr));
        }

        if (position == 0) {
            // The first member fixes the interval layout, and its bounds come back already
            // multiplied by its weight.
            interval_reference = member_interval_index(result.intervals());
            bounds = weighted_member_bounds(result.intervals(), weight);
        } else {
            if (member_interval_index(result.intervals()) != interval_reference) {
                throw_invalid_input(
                    fmt::format("ensemble member '{}' produced mismatched interval levels or indices", member.name));
            }
            // Entries line up by position because the interval index was just checked equal to the
            // reference.
            for (std::size_t entry = 0; entry < bounds.size(); ++entry) {
                bounds[entry].lower += weight * result.intervals()[entry].lower;
                bounds[entry].upper += weight * result.intervals()[entry].upper;
            }
        }
    }

    if (accelerated) {
        // The accelerator sums in 32-bit floats; intervals and contributions stay 64-bit above.
        const std::vector<std::vector<float>> rows = member_columns_for_accelerator(columns);
        // A zero bias makes each output the plain weighted sum of that key's member means.
        const float bias = 0.0F;
        std::vector<std::vector<float>> output;
        try {
            output = accelerator::dispatch_dense_layer(backend, rows, weights32, std::span<const float>(&bias, 1));
        } catch (const accelerator::AcceleratorError& error) {
            throw_invalid_input(error.message());
        }
        // Each key's 64-bit sum is replaced by the first value of its output row.
        for (std::size_t row = 0; row < sums.size(); ++row) sums[row] = static_cast<double>(output[row][0]);
    }

    std::vector<ForecastPrediction> predictions;
    predictions.reserve(sums.size());
    for (std::size_t row = 0; row < sums.size(); ++row) {
        // Keys come from the first member, and the model name becomes the ensemble's.
        const ForecastPrediction& key = (*reference)[row];
        predictions.push_back(ForecastPrediction{key.series_id, key.timestamp, key.horizon,
                                                 std::string(kWeightedEnsembleModel), sums[row]});
    }
    std::vector<ForecastIntervalPrediction> intervals;
    intervals.reserve(bounds.size());
    for (const WeightedBounds& bound : bounds) {
        intervals.push_back(ForecastIntervalPrediction{bound.key.series_id, bound.key.timestamp, bound.key.horizon,
                                                       std::string(kWeightedEnsembleModel), bound.key.level,
                                                       bound.lower, bound.upper});
    }
    std::vector<ForecastPredictionDetail> details;
    if (any_detail) {
        std::map<ForecastIndexKey, std::vector<json::Value>> by_key;
        for (std::size_t row = 0; row < sums.size(); ++row) {
            const ForecastPrediction& key = (*reference)[row];
            // emplace keeps the first row seen for a key, with its contributions in member order.
            by_key.emplace(ForecastIndexKey{key.series_id, key.timestamp, key.horizon}, std::move(contributions[row]));
        }
        details = ensemble_prediction_details(by_key, kWeightedEnsembleModel);
    }
    return ForecastResult::with_details(std::move(predictions), std::move(intervals), std::move(details));
}

WeightedEnsemble WeightedEnsemble::create(std::vector<EnsembleMember> members, std::string_view backend) {
    accelerator::BackendSelection selection = select_dense_backend(backend);
    normalise_weights(members);
    return WeightedEnsemble(std::move(members), std::move(selection));
}

void WeightedEnsemble::fit(const ForecastFrame& frame) {
    // Every member fits a copy; the copies are installed only once all of them succeeded.
    std::vector<std::unique_ptr<Forecaster>> fitted(members_.size());
    // If any member throws, run_members rethrows after all tasks have run, and members_ keeps its
    // previous forecasters.
    run_members(members_.size(), [&](std::size_t index) {
        std::unique_ptr<Forecaster> copy = members_[index].forecaster->clone();
        copy->fit(frame);
        fitted[index] = std::move(copy);
    });
    // Installation runs on the calling thread, only after run_members returned without error.
    for (std::size_t index = 0; index < members_.size(); ++index) members_[index].forecaster = std::move(fitted[index]);
}

ForecastResult WeightedEnsemble::predict(std::uint64_t horizon) const {
    if (horizon == 0) throw_invalid_input("forecast horizon must be positive");
    std::vector<const EnsembleMember*> active;
    // Only positive weights are kept, so combine's positive-weight check holds for every member
    // passed on.
    for (const EnsembleMember& member : members_) {
        if (member.weight > 0.0) active.push_back(&member);
    }
    // Each task fills only its own slot. The forecasts below point into this vector, which
    // outlives the combine call.
    std::vector<std::optional<ForecastResult>> results(active.size());
    run_members(active.size(), [&](std::size_t index) { results[index] = active[index]->forecaster->predict(horizon); });
    std::vector<WeightedMemberForecast> forecasts;
    forecasts.reserve(active.size());
    for (std::size_t index = 0; index < active.size(); ++index) {
        forecasts.push_back(WeightedMemberForecast{active[index]->name, active[index]->weight, &*results[index]});
    }
    // The result's row order follows the first active member's predictions.
    return combine_weighted_member_forecasts(forecasts, backend_);
}

json::Value WeightedEnsemble::metadata() const {
    MetadataObject out;
    out.set("backend", backend_selection_to_json_value(backend_));
    out.set("model", kWeightedEnsembleModel);
    json::Value::Object weights;
    for (const EnsembleMember& member : members_) {
        // Zero-weight members are listed too, each under its own name, since create refuses
        // duplicates.
        weights.insert_or_assign(member.name, detail::number_or_null(member.weight));
    }
    out.set("weights", json::Value(std::move(weights)));
    return out.build();
}

}  // namespace ferrolinde::core
