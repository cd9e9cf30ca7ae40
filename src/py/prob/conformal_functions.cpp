// Conformal residual quantiles. The split, group, weighted and rolling-origin functions compute
// with the interpreter lock held; the nearest-neighbour one, whose work grows with queries ×
// calibration points, releases it.

#include <cstdint>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "prob/conformal.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/entries.hpp"
#include "py/kit/gil.hpp"
#include "py/prob/arguments.hpp"
#include "py/prob/family.hpp"

namespace ferrolinde::py::prob_family {

namespace {

using kit::Call;
using kit::Owned;

// The window is validated but selects no rows: every given row is a calibration row.
#define FERROLINDE_CALIBRATION_ROWS_NOTE                                                                  \
    "The row window (train_end_exclusive, calibration_start, calibration_end_exclusive, test_start) is\n" \
    "validated and plays no further part: the residuals of every given row are used, so pass the\n"     \
    "calibration rows only."

// Each docstring ends with the shared calibration-rows note, joined by literal concatenation
// before the macro is undefined.
constexpr const char* kSplitDoc =
    "Split-conformal quantile of the absolute residuals |actual - prediction|.\n\n" FERROLINDE_CALIBRATION_ROWS_NOTE;
constexpr const char* kGroupDoc =
    "Split-conformal quantile per group label, as a JSON object in byte order of the labels.\n\n"
    FERROLINDE_CALIBRATION_ROWS_NOTE;
constexpr const char* kWeightedDoc =
    "Weighted conformal quantile: the first sorted residual whose running weight reaches (1 - alpha) of the\n"
    "total weight.\n\n" FERROLINDE_CALIBRATION_ROWS_NOTE;
constexpr const char* kNearestDoc =
    "Conformal quantile per query point over the residuals of its neighbor_count nearest calibration points.\n\n"
    FERROLINDE_CALIBRATION_ROWS_NOTE;

#undef FERROLINDE_CALIBRATION_ROWS_NOTE

// The four window parameters starting at `first`.
prob::ConformalSplit split_from(Call& call, std::size_t first) {
    // Reads four consecutive positions as unsigned 64-bit values; with first = 3 these are
    // positions 3, 4, 5 and 6, matching the split function's parameter list.
    prob::ConformalSplit split;
    split.train_end_exclusive = call.get(first, kit::to_u64);
    split.calibration_start = call.get(first + 1, kit::to_u64);
    split.calibration_end_exclusive = call.get(first + 2, kit::to_u64);
    split.test_start = call.get(first + 3, kit::to_u64);
    return split;
}

// Converts in parameter order and computes with the lock held; actual and prediction may view
// caller buffers that stay exported while these Values live.
Owned prob_split_conformal_residual_quantile_value(Call& call) {
    const auto actual = call.get(0, to_values);
    const auto prediction = call.get(1, to_values);
    const auto alpha = call.get(2, kit::to_f64);
    const auto split = split_from(call, 3);
    return kit::to_py(prob::split_conformal_residual_quantile(actual, prediction, alpha, split));
}

// groups converts to a list of strings, and the per-group quantiles come back as JSON text, not a
// Python dict.
Owned prob_group_conformal_residual_quantiles_value(Call& call) {
    const auto actual = call.get(0, to_values);
    const auto prediction = call.get(1, to_values);
    const auto groups = call.get(2, kit::to_str_list);
    const auto alpha = call.get(3, kit::to_f64);
    const auto split = split_from(call, 4);
    const auto quantiles = prob::group_conformal_residual_quantiles(actual, prediction, groups, alpha, split);
    return kit::to_py(json::to_text(quantiles));
}

Owned prob_weighted_conformal_residual_quantile_value(Call& call) {
    const auto actual = call.get(0, to_values);
    const auto prediction = call.get(1, to_values);
    // weights uses the same conversion as actual, so a float64 array is read in place.
    const auto weights = call.get(2, to_values);
    const auto alpha = call.get(3, kit::to_f64);
    // The window starts at position 4 here because weights takes position 3.
    const auto split = split_from(call, 4);
    return kit::to_py(prob::weighted_conformal_residual_quantile(actual, prediction, weights, alpha, split));
}

// Reads thirteen positions: six float vectors, neighbor_count, alpha, the window at 8 to 11 and
// backend at 12.
Owned prob_nearest_conformal_residual_quantiles_value(Call& call) {
    const auto actual = call.get(0, to_values);
    const auto prediction = call.get(1, to_values);
    const auto calibration_x = call.get(2, to_values);
    const auto calibration_y = call.get(3, to_values);
    const auto query_x = call.get(4, to_values);
    const auto query_y = call.get(5, to_values);
    const auto neighbor_count = call.get(6, kit::to_u64);
    const auto alpha = call.get(7, kit::to_f64);
    const auto split = split_from(call, 8);
    const auto backend = call.get(12, kit::to_optional_str);
    // Conversion calls into Python, so it must finish before the lock is released. The lambda
    // captures the converted values by reference, and any exported buffers stay alive until this
    // function returns.
    const auto quantiles = kit::without_gil([&] {
        return prob::nearest_conformal_residual_quantiles(actual, prediction, calibration_x, calibration_y, query_x,
                                                          query_y, neighbor_count, alpha, split, backend);
    });
    return kit::to_py(quantiles);
}

// Reads no window; cutoffs is a list of unsigned integers, and the computation keeps the lock.
Owned prob_rolling_origin_conformal_residual_quantiles_value(Call& call) {
    const auto actual = call.get(0, to_values);
    const auto prediction = call.get(1, to_values);
    const auto cutoffs = call.get(2, kit::list_of(kit::to_u64));
    const auto alpha = call.get(3, kit::to_f64);
    return kit::to_py(prob::rolling_origin_conformal_residual_quantiles(actual, prediction, cutoffs, alpha));
}

}  // namespace

// Each parameter string must name the positions its function reads, in that order. backend=None on
// the nearest-neighbour entry is the only default in this file.
void register_conformal_functions(kit::ModuleBuilder& module) {
    module.function<prob_split_conformal_residual_quantile_value>(
        "prob_split_conformal_residual_quantile_value",
        "actual, prediction, alpha, train_end_exclusive, calibration_start, calibration_end_exclusive, test_start",
        kSplitDoc);
    module.function<prob_weighted_conformal_residual_quantile_value>(
        "prob_weighted_conformal_residual_quantile_value",
        "actual, prediction, weights, alpha, train_end_exclusive, calibration_start, calibration_end_exclusive, "
        "test_start",
        kWeightedDoc);
    module.function<prob_group_conformal_residual_quantiles_value>(
        "prob_group_conformal_residual_quantiles_value",
        "actual, prediction, groups, alpha, train_end_exclusive, calibration_start, calibration_end_exclusive, "
        "test_start",
        kGroupDoc);
    // The rolling-origin entry is the only one registered without a docstring.
    module.function<prob_rolling_origin_conformal_residual_quantiles_value>(
        "prob_rolling_origin_conformal_residual_quantiles_value", "actual, prediction, cutoffs, alpha");
    module.function<prob_nearest_conformal_residual_quantiles_value>(
        "prob_nearest_conformal_residual_quantiles_value",
        "actual, prediction, calibration_x, calibration_y, query_x, query_y, neighbor_count, alpha, "
        "train_end_exclusive, calibration_start, calibration_end_exclusive, test_start, backend=None",
        kNearestDoc);
}

}  // namespace ferrolinde::py::prob_family
