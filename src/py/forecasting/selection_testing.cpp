// A test-only entry for validation gating, which no module function exposes: the automatic
// forecaster calls it from C++, and the tests compare its bounded projection with an optimiser.

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/forecasting/gating.hpp"
#include "py/forecasting/selection_family.hpp"
#include "py/kit/call.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/gil.hpp"
#include "py/utility/tuple_arguments.hpp"

namespace ferrolinde::py::forecasting {

namespace {

// (expert, series_id or None, horizon or None, metric, value) tuples.
core::ValidationScoreTable to_score_table(kit::Borrowed object) {
    // Each row must be a tuple of exactly five items read by the five converters in order;
    // series_id and horizon accept None, which becomes an empty optional.
    auto tuples = kit::list_of(rows::strict_tuple_of(kit::to_str, kit::to_optional_str, kit::optional(kit::to_u64),
                                                     kit::to_str, kit::to_f64))(object);
    core::ValidationScoreTable table;
    table.reserve(tuples.size());
    for (auto& [expert, series_id, horizon, metric, value] : tuples) {
        // The strings are moved out of the converted tuples, which are not read again after this
        // loop.
        table.push_back(core::ValidationScore{std::move(expert), std::move(series_id), horizon, std::move(metric), value});
    }
    return table;
}

// All arguments are read with the lock held, and the checks and computation run without it; scores
// and metric are moved into the config, so they must not be used after the lock-free section.
kit::Owned gating_weights(kit::Call& call) {
    auto scores = call.get("scores", to_score_table);
    auto metric = call.get("metric", kit::to_str);
    const auto series_id = call.get("series_id", kit::to_optional_str);
    const auto horizon = call.get("horizon", kit::optional(kit::to_u64));
    core::GatingOptions options;
    options.top_k = call.get("top_k", kit::optional(kit::to_u64));
    options.hard_winner_relative_gain = call.get("hard_winner_relative_gain", kit::optional(kit::to_f64));
    // weight_bounds is None or a strict pair of two floats; only when it is given are
    // options.weight_bounds set, otherwise they keep their default.
    if (const auto bounds = call.get("weight_bounds", kit::optional(rows::strict_tuple_of(kit::to_f64, kit::to_f64)))) {
        options.weight_bounds = std::pair{std::get<0>(*bounds), std::get<1>(*bounds)};
    }
    options.baseline_displacement_gain = call.get("baseline_displacement_gain", kit::optional(kit::to_f64));
    options.baseline = call.get("baseline", kit::to_optional_str);
    // error_floor is never None here; when omitted it takes the 1e-9 default from the signature
    // text below.
    options.error_floor = call.get("error_floor", kit::to_f64);
    // validate_validation_scores runs before GatingConfig::create in the same section, so a
    // malformed table is refused before any config is built.
    const core::WeightMap weights = kit::without_gil([&] {
        core::validate_validation_scores(scores);
        const auto config = core::GatingConfig::create(std::move(metric), std::move(scores), options);
        return core::compute_gating_weights(config, series_id, horizon);
    });
    // The resulting dict lists the weights in the map's key order.
    return to_py_dict(weights);
}

}  // namespace

void register_selection_testing(kit::ModuleBuilder& module) {
    module.function<gating_weights>(
        "gating_weights",
        "scores, metric, series_id=None, horizon=None, top_k=None, hard_winner_relative_gain=None, "
        "weight_bounds=None, baseline_displacement_gain=None, baseline=None, error_floor=1e-9");
}

}  // namespace ferrolinde::py::forecasting
