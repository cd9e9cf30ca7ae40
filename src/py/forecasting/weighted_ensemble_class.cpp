// WeightedEnsembleForecaster: named forecaster objects blended by fixed, normalised weights. The
// constructor copies every member's model (options and fitted state) into a forecaster box, so the
// ensemble and the caller's objects never affect each other. Instances are bound to the thread
// that created them.

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/forecasting/ensemble/weighted_ensemble.hpp"
#include "py/forecasting/ensemble_family.hpp"
#include "py/forecasting/forecaster_boxes.hpp"
#include "py/forecasting/statistical_classes.hpp"
#include "py/kit/classes.hpp"
#include "py/utility/tuple_arguments.hpp"

namespace ferrolinde::py::forecasting {

namespace {

using Ensemble = core::WeightedEnsemble;

// Attached below as the class's documentation body; its all-or-nothing fit claim rests on
// fit_model refitting a copy through fit_then_install.
constexpr std::string_view kClassNotes =
    "Fixed-weight blend of forecaster objects, given as (name, forecaster, weight) tuples. Weights\n"
    "are normalised to sum to 1; members of weight 0 are fitted but take no part in predict.\n"
    "\n"
    "Members may be NaiveForecaster, SeasonalNaiveForecaster, ThetaForecaster,\n"
    "OptimizedThetaForecaster, PiecewiseLinearSeasonalForecaster, ETSForecaster, ArimaForecaster,\n"
    "AutoARIMAForecaster, KalmanForecaster, FerrolindeLagForecaster, FerrolindeDirectForecaster or\n"
    "RectifiedRecursiveForecaster objects, fitted or not; their models are copied at construction.\n"
    "KalmanForecaster is accepted but LocalLevelKalmanForecaster, AutoKalmanForecaster and\n"
    "AutoLocalLevelKalmanForecaster are not, nor AutoStatsBank.\n"
    "\n"
    "fit refits every member on the frame and keeps the new models only when every member fitted;\n"
    "a failed fit leaves all members as they were. The object may be used only on the thread that\n"
    "created it.";

// Keeps the member object unconverted, taking a new reference so it outlives the argument tuple
// until its model is copied below.
kit::Owned any_object(kit::Borrowed object) { return kit::Owned::incref(object.get()); }

Ensemble make_ensemble(kit::Call& call) {
    // Each member must be a strict (name, object, weight) tuple; the whole list is converted
    // before any member model is copied.
    auto entries = call.get("members", kit::list_of(rows::strict_tuple_of(kit::to_str, any_object, kit::to_f64)));
    const std::string backend = call.get("backend", kit::to_str);
    std::vector<core::EnsembleMember> members;
    members.reserve(entries.size());
    for (auto& [name, object, weight] : entries) {
        // Copying happens member by member in list order; a failure on any member ends
        // construction before create sees the list.
        members.push_back(core::EnsembleMember{std::move(name), extract_ensemble_member(object.borrow()), weight});
    }
    // Members and backend are moved into create, which builds the ensemble returned to the
    // constructor machinery.
    return Ensemble::create(std::move(members), backend);
}

}  // namespace

void register_weighted_ensemble_class(kit::ModuleBuilder& module) {
    // fit, predict and metadata_json reuse the statistical shell, while thread_bound restricts
    // each instance to the thread that created it.
    module.add_class(kit::ClassBuilder<Ensemble>("WeightedEnsembleForecaster")
                         .constructor<make_ensemble>()
                         .documentation_body(kClassNotes)
                         .method<fit_model<Ensemble>>("fit", "frame")
                         .method<predict_model<Ensemble>>("predict", "horizon")
                         .method<model_metadata_json<Ensemble>>("metadata_json")
                         .thread_bound("_native::NativeWeightedEnsembleForecaster"));
}

}  // namespace ferrolinde::py::forecasting
