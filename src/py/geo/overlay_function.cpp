// weighted_overlay: its three documents pass through Python's own json module (json.dumps on the
// way in, json.loads on the way out); parsing, scoring and writing run without the interpreter
// lock on the texts.

#include <string>

#include "geo_core/weighted_overlay.hpp"
#include "py/geo/features.hpp"
#include "py/kit/entries.hpp"
#include "py/kit/gil.hpp"

namespace ferrolinde::py::geo_features {

namespace {

using kit::Borrowed;
using kit::Call;
using kit::Owned;

// json.dumps(value) with default settings, as UTF-8; its exceptions pass unchanged.
std::string dumps(Borrowed json_module, Borrowed value) {
    Owned text = kit::check(PyObject_CallMethod(json_module.get(), "dumps", "O", value.get()));
    return kit::to_str(text.borrow());
}

Owned weighted_overlay(Call& call) {
    const Borrowed points = call.value(call.index("points"));
    const Borrowed zones = call.value(call.index("zones"));
    const Borrowed weights = call.value(call.index("weights"));
    geo_core::OverlayOptions options;
    options.origin = call.get("origin", kit::optional(to_point));
    options.zone_priority_multiplier = call.get("zone_priority_multiplier", kit::to_bool);
    options.kernel = call.get("kernel", kit::to_str);
    options.bandwidth_meters = call.get("bandwidth_meters", kit::optional(kit::to_f64));
    options.distance_alpha = call.get("distance_alpha", kit::to_f64);
    options.precision = call.get("precision", kit::to_u64);
    options.include_debug = call.get("include_debug", kit::to_bool);

    Owned json_module = kit::check(PyImport_ImportModule("json"));
    const std::string points_text = dumps(json_module.borrow(), points);
    const std::string zones_text = dumps(json_module.borrow(), zones);
    const std::string weights_text = dumps(json_module.borrow(), weights);
    const std::string document = kit::without_gil(
        [&] { return geo_core::weighted_overlay_text(points_text, zones_text, weights_text, options); });
    Owned text = kit::to_py(document);
    return kit::check(PyObject_CallMethod(json_module.get(), "loads", "O", text.get()));
}

}  // namespace

void register_overlay_function(kit::ModuleBuilder& module) {
    module.function<weighted_overlay>(
        "weighted_overlay",
        R"(points, zones, weights, origin=None, zone_priority_multiplier=True, kernel="none", )"
        R"(bandwidth_meters=None, distance_alpha=0.0, precision=6, include_debug=False)");
}

}  // namespace ferrolinde::py::geo_features
