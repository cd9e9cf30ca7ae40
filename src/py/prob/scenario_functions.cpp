// The conditional flow head, the diffusion scenarios and the interval calibration report. Fit,
// predict and the scenarios copy every input, run with the interpreter lock released and return the
// library's JSON text; the calibration report keeps the lock and is written here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "prob/calibration_report.hpp"
#include "prob/diffusion_scenarios.hpp"
#include "prob/flow_fit.hpp"
#include "prob/flow_predict.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/entries.hpp"
#include "py/kit/gil.hpp"
#include "py/prob/arguments.hpp"
#include "py/prob/family.hpp"

namespace ferrolinde::py::prob_family {

namespace {

using kit::Call;
using kit::Owned;

Owned prob_conditional_flow_fit_value(Call& call) {
    // hidden is copied into owned rows because conditional_flow_fit takes them so; residuals and
    // quantiles may still view caller buffers during the unlocked fit.
    const auto hidden = call.get(0, to_value_rows);
    const auto residuals = call.get(1, to_values);
    const auto quantiles = call.get(2, to_values);
    const auto sample_count = call.get(3, kit::to_u64);
    const auto backend = call.get(4, kit::to_optional_str);
    return kit::to_py(kit::without_gil(
        [&] { return prob::conditional_flow_fit(hidden, residuals, quantiles, sample_count, backend); }));
}

Owned prob_conditional_flow_predict_value(Call& call) {
    const auto artifact_json = call.get(0, kit::to_str);
    const auto hidden = call.get(1, to_value_rows);
    // actual is optional, and to_optional_values yields an empty optional when it is absent.
    const auto actual = call.get(2, to_optional_values);
    // The span is taken with the lock held and points into actual, which outlives the unlocked
    // section below.
    const auto actual_view =
        actual ? std::optional<std::span<const double>>(actual->span()) : std::optional<std::span<const double>>();
    return kit::to_py(
        kit::without_gil([&] { return prob::conditional_flow_predict(artifact_json, hidden, actual_view); }));
}

Owned prob_diffusion_scenario_generate_value(Call& call) {
    // point_forecast stays a RowsArgument so a two-dimensional float64 array is read in place; its
    // rows() view is only taken inside the lambda.
    const auto point_forecast = call.get(0, to_rows);
    // Edges are copied into owned DiffusionEdge records before the lock is released.
    const auto edges = call.get(1, to_edges);
    const auto scenario_count = call.get(2, kit::to_u64);
    const auto diffusion_steps = call.get(3, kit::to_u64);
    const auto shock_scale = call.get(4, kit::to_f64);
    const auto backend = call.get(5, kit::to_optional_str);
    return kit::to_py(kit::without_gil([&] {
        return prob::diffusion_scenario_generate(point_forecast.rows(), edges, scenario_count, diffusion_steps, shock_scale,
                                                 backend);
    }));
}

// Keeps the lock throughout and serializes the report into a string here, instead of returning
// library text.
Owned prob_benchmark_calibration_report_fields_value(Call& call) {
    const auto actual = call.get(0, to_values);
    const auto lower = call.get(1, to_values);
    const auto upper = call.get(2, to_values);
    const auto horizons = call.get(3, kit::list_of(kit::to_u64));
    const auto spatial_blocks = call.get(4, kit::to_str_list);
    // This position is named residual_morans_i_after_calibration in Python and may be absent.
    const auto morans_i = call.get(5, kit::optional(kit::to_f64));
    const prob::CalibrationReport report =
        prob::benchmark_calibration_report_fields(actual, lower, upper, horizons, spatial_blocks, morans_i);
    std::string text;
    report.serialize(text);
    return kit::to_py(text);
}

}  // namespace

void register_scenario_functions(kit::ModuleBuilder& module) {
    module.function<prob_conditional_flow_fit_value>("prob_conditional_flow_fit_value",
                                                     "hidden, residuals, quantiles, sample_count, backend=None");
    module.function<prob_conditional_flow_predict_value>("prob_conditional_flow_predict_value",
                                                         "artifact_json, hidden, actual=None");
    module.function<prob_diffusion_scenario_generate_value>(
        "prob_diffusion_scenario_generate_value",
        "point_forecast, edges, scenario_count, diffusion_steps, shock_scale, backend=None");
    // The sixth parameter is read at position 5 as morans_i.
    module.function<prob_benchmark_calibration_report_fields_value>(
        "prob_benchmark_calibration_report_fields_value",
        "actual, lower, upper, horizons, spatial_blocks, residual_morans_i_after_calibration=None");
}

}  // namespace ferrolinde::py::prob_family
