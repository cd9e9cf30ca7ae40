// The model manifest: a fixed text built into the module, one compact row object per line inside
// a JSON array, so that both people and JSON readers can consume it.

#include <string_view>

#include "py/kit/convert.hpp"
#include "py/kit/entries.hpp"
#include "py/utility/family.hpp"

namespace ferrolinde::py::utility_family {

namespace {

// The text is a JSON array of sixteen rows, each with the same seven keys in the same order. Each
// row is a raw string, so its quotes need no escaping, and it is joined to its "\n" by
// adjacent-literal concatenation. Every row but the last ends with a comma; when a row is
// appended, the previous last row needs one, or the array stops being valid JSON. The dependencies
// value is always an array, empty when the row has none.
constexpr std::string_view kModelManifest =
    "[\n"
    R"(  {"key":"models.ferrolinde_regressor","tier":"stable","backend":"ferrolinde_native","task":"regression","artifact_version":2,"dependencies":[],"evidence_level":"real_data"},)" "\n"
    R"(  {"key":"models.ferrolinde_classifier","tier":"stable","backend":"ferrolinde_native","task":"classification","artifact_version":2,"dependencies":[],"evidence_level":"real_data"},)" "\n"
    R"(  {"key":"models.ferrolinde_ranker","tier":"stable","backend":"ferrolinde_native","task":"ranking","artifact_version":2,"dependencies":[],"evidence_level":"real_data"},)" "\n"
    R"(  {"key":"forecasting.auto_forecaster","tier":"stable","backend":"ferrolinde_native","task":"forecasting","artifact_version":2,"dependencies":[],"evidence_level":"real_data"},)" "\n"
    R"(  {"key":"forecasting.ferrolinde_lag","tier":"stable","backend":"ferrolinde_native","task":"forecasting","artifact_version":2,"dependencies":[],"evidence_level":"real_data"},)" "\n"
    R"(  {"key":"graph.dcrnn","tier":"experimental","backend":"python_orchestration","task":"forecasting","artifact_version":2,"dependencies":["torch"],"evidence_level":"experimental_only"},)" "\n"
    R"(  {"key":"geo.nngp","tier":"supported","backend":"python_orchestration","task":"regression","artifact_version":2,"dependencies":[],"evidence_level":"synthetic"},)" "\n"
    R"(  {"key":"geo.residual_nngp","tier":"supported","backend":"python_orchestration","task":"regression","artifact_version":2,"dependencies":[],"evidence_level":"synthetic"},)" "\n"
    R"(  {"key":"geo.spatial_lag","tier":"supported","backend":"python_orchestration","task":"regression","artifact_version":2,"dependencies":["libpysal","spreg"],"evidence_level":"synthetic"},)" "\n"
    R"(  {"key":"geo.spatial_error","tier":"supported","backend":"python_orchestration","task":"regression","artifact_version":2,"dependencies":["libpysal","spreg"],"evidence_level":"synthetic"},)" "\n"
    R"(  {"key":"geo.spatial_durbin","tier":"supported","backend":"python_orchestration","task":"regression","artifact_version":2,"dependencies":["libpysal","spreg"],"evidence_level":"synthetic"},)" "\n"
    R"(  {"key":"causal.synthetic_did","tier":"supported","backend":"python_orchestration","task":"causal_panel","artifact_version":2,"dependencies":[],"evidence_level":"synthetic"},)" "\n"
    R"(  {"key":"causal.geo_lift_design","tier":"supported","backend":"python_orchestration","task":"causal_panel","artifact_version":2,"dependencies":[],"evidence_level":"synthetic"},)" "\n"
    R"(  {"key":"causal.spatial_placebo","tier":"supported","backend":"python_orchestration","task":"causal_panel","artifact_version":2,"dependencies":[],"evidence_level":"synthetic"},)" "\n"
    R"(  {"key":"prob.conformal_interval","tier":"supported","backend":"python_orchestration","task":"regression","artifact_version":2,"dependencies":[],"evidence_level":"synthetic"},)" "\n"
    R"(  {"key":"prob.spatial_conformal","tier":"supported","backend":"python_orchestration","task":"regression","artifact_version":2,"dependencies":[],"evidence_level":"synthetic"})" "\n"
    "]";

// The fixed text is handed over as a Python string unchanged on each call, and nothing here checks
// that it parses.
kit::Owned model_manifest_json() { return kit::to_py(kModelManifest); }

}  // namespace

void register_manifest_functions(kit::ModuleBuilder& module) {
    // It is registered without a signature string, unlike the other entries of the family.
    module.function<model_manifest_json>("model_manifest_json");
}

}  // namespace ferrolinde::py::utility_family
