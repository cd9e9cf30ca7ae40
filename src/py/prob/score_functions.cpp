// The scores of probabilistic forecasts and the PIT histogram. Each entry converts its arguments in
// parameter order with the interpreter lock held, scores with the lock released and returns a float
// (or the histogram's JSON text).

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "prob/pit_histogram.hpp"
#include "prob/scores.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/entries.hpp"
#include "py/kit/gil.hpp"
#include "py/prob/arguments.hpp"
#include "py/prob/family.hpp"
#include "py/utility/tuple_arguments.hpp"

namespace ferrolinde::py::prob_family {

namespace {

using kit::Call;
using kit::Owned;

// An absent sample_weight becomes an empty prob::Weights, and a present one becomes a view of its
// span, valid only while the optional Values lives.
prob::Weights weights_view(const std::optional<Values>& weights) {
    if (!weights) return std::nullopt;
    return weights->span();
}

// The intervals with their bounds as converted values, kept alive beside the views.
struct IntervalsArgument {
    // Two entries per tuple, lower then upper; every CentralInterval is built from a pair of
    // these.
    std::vector<Values> bounds;
    std::vector<prob::CentralInterval> intervals;
};

IntervalsArgument to_intervals_argument(kit::Borrowed object) {
    // tuples is non-const so that lower and upper can be moved out below.
    auto tuples = kit::list_of(rows::strict_tuple_of(kit::to_f64, to_values, to_values))(object);
    IntervalsArgument argument;
    // Reserving two slots per tuple means bounds never reallocates in the loop, so the elements
    // earlier intervals were built from stay where they are; 3 tuples reserve 6 slots.
    argument.bounds.reserve(2 * tuples.size());
    for (auto& [alpha, lower, upper] : tuples) {
        argument.bounds.push_back(std::move(lower));
        argument.bounds.push_back(std::move(upper));
        // The two bounds just pushed are the last two elements: size() - 2 is lower and back() is
        // upper.
        argument.intervals.push_back(
            prob::CentralInterval{alpha, argument.bounds[argument.bounds.size() - 2], argument.bounds.back()});
    }
    return argument;
}

constexpr const char* kWeightedIntervalScoreDoc =
    "Weighted interval score of a median and central intervals (alpha, lower, upper).\n\n"
    "The median's absolute error weighs 1/2 and each interval's score alpha/2; the total is divided by\n"
    "(0.5 + sum(alpha_k / 2)) * n, not by the K + 1/2 of the published definition.";

Owned prob_brier_score_value(Call& call) {
    const auto targets = call.get(0, to_values);
    const auto probabilities = call.get(1, to_values);
    const auto backend = call.get(2, kit::to_optional_str);
    // sample_weight is the fourth position and may be absent; weights_view turns it into an
    // optional view inside the unlocked section.
    const auto sample_weight = call.get(3, to_optional_values);
    return kit::to_py(kit::without_gil(
        [&] { return prob::brier_score(targets, probabilities, backend, weights_view(sample_weight)); }));
}

Owned prob_pinball_loss_value(Call& call) {
    const auto actual = call.get(0, to_values);
    const auto prediction = call.get(1, to_values);
    const auto quantile = call.get(2, kit::to_f64);
    const auto backend = call.get(3, kit::to_optional_str);
    // The quantile level is a plain float; only the sample weights are optional.
    const auto sample_weight = call.get(4, to_optional_values);
    return kit::to_py(kit::without_gil(
        [&] { return prob::pinball_loss(actual, prediction, quantile, backend, weights_view(sample_weight)); }));
}

Owned prob_interval_coverage_value(Call& call) {
    const auto actual = call.get(0, to_values);
    const auto lower = call.get(1, to_values);
    const auto upper = call.get(2, to_values);
    const auto backend = call.get(3, kit::to_optional_str);
    const auto sample_weight = call.get(4, to_optional_values);
    // lower and upper are separate vectors, each read in place when it is a float64 array.
    return kit::to_py(kit::without_gil(
        [&] { return prob::interval_coverage(actual, lower, upper, backend, weights_view(sample_weight)); }));
}

Owned prob_mean_interval_width_value(Call& call) {
    const auto lower = call.get(0, to_values);
    const auto upper = call.get(1, to_values);
    const auto backend = call.get(2, kit::to_optional_str);
    const auto sample_weight = call.get(3, to_optional_values);
    return kit::to_py(kit::without_gil(
        [&] { return prob::mean_interval_width(lower, upper, backend, weights_view(sample_weight)); }));
}

Owned prob_crps_approximation_value(Call& call) {
    const auto actual = call.get(0, to_values);
    const auto quantiles = call.get(1, to_values);
    // predictions goes through to_rows, so a two-dimensional float64 array is read in place rather
    // than copied row by row.
    const auto predictions = call.get(2, to_rows);
    const auto backend = call.get(3, kit::to_optional_str);
    return kit::to_py(
        kit::without_gil([&] { return prob::crps_approximation(actual, quantiles, predictions.rows(), backend); }));
}

// intervals is converted whole with the lock held; the lambda passes only the views in
// intervals.intervals, while bounds keeps their data alive.
Owned prob_weighted_interval_score_value(Call& call) {
    const auto actual = call.get(0, to_values);
    const auto median = call.get(1, to_values);
    const auto intervals = call.get(2, to_intervals_argument);
    const auto backend = call.get(3, kit::to_optional_str);
    return kit::to_py(kit::without_gil(
        [&] { return prob::weighted_interval_score(actual, median, intervals.intervals, backend); }));
}

Owned prob_pit_bins_value(Call& call) {
    const auto actual = call.get(0, to_values);
    const auto quantiles = call.get(1, to_values);
    const auto predictions = call.get(2, to_rows);
    // bins is read as an unsigned 64-bit count.
    const auto bins = call.get(3, kit::to_u64);
    const auto backend = call.get(4, kit::to_optional_str);
    // The histogram is built and serialized inside the unlocked section; only the Python string is
    // made with the lock held.
    const std::string text = kit::without_gil([&] {
        const prob::PitHistogram histogram = prob::pit_bins(actual, quantiles, predictions.rows(), bins, backend);
        std::string out;
        // 128 bytes are reserved ahead of serialization, and longer output still grows the string.
        out.reserve(128);
        histogram.serialize(out);
        return out;
    });
    return kit::to_py(text);
}

}  // namespace

// Each parameter string lists the positions its entry reads; only the weighted interval score
// carries a docstring here.
void register_score_functions(kit::ModuleBuilder& module) {
    module.function<prob_pinball_loss_value>("prob_pinball_loss_value",
                                             "actual, prediction, quantile, backend=None, sample_weight=None");
    module.function<prob_interval_coverage_value>("prob_interval_coverage_value",
                                                  "actual, lower, upper, backend=None, sample_weight=None");
    module.function<prob_mean_interval_width_value>("prob_mean_interval_width_value",
                                                    "lower, upper, backend=None, sample_weight=None");
    module.function<prob_brier_score_value>("prob_brier_score_value",
                                            "targets, probabilities, backend=None, sample_weight=None");
    module.function<prob_crps_approximation_value>("prob_crps_approximation_value",
                                                   "actual, quantiles, predictions, backend=None");
    module.function<prob_weighted_interval_score_value>("prob_weighted_interval_score_value",
                                                        "actual, median, intervals, backend=None",
                                                        kWeightedIntervalScoreDoc);
    module.function<prob_pit_bins_value>("prob_pit_bins_value", "actual, quantiles, predictions, bins, backend=None");
}

}  // namespace ferrolinde::py::prob_family
