// Start-up of ferrolinde._native: one build per process, refused in a second interpreter, with the
// public names registered in their fixed order.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/error.hpp"
#include "py/families.hpp"
#include "py/kit/module_builder.hpp"
#include "py/registration_order.hpp"

namespace ferrolinde::py {

namespace {

PyModuleDef native_definition = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "",  // __doc__ is the empty string, not None
    0,   // no per-module state; a repeated initialisation hands back the module already built
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The interpreter that imported the module first; the module's objects cannot be shared with
// another one.
std::atomic<std::int64_t> bound_interpreter{-1};

// The module once built, one reference kept for the life of the process.
PyObject* built_module = nullptr;

void register_families(kit::ModuleBuilder& module) {
    // One line per binding family, in any order: registration follows the fixed order.
    register_accelerator(module);
    register_utility(module);
    register_boosting(module);
    register_geo_core(module);
    register_prob(module);
    register_forecasting(module);
    register_geo_features(module);
    register_graph_utilities(module);
    register_geo_causal(module);
    register_forecast_evaluation(module);
    register_graph_st(module);
    register_market(module);
    register_graph_transformer(module);
    register_spatial(module);
    register_local_forecasting(module);
    register_graph_encoders(module);
    register_embeddings(module);
    register_standalone_models(module);
    register_forecast_selection(module);
    register_neural_forecasters(module);
    register_deep_decisions(module);
    register_intermittent_kalman_forecasting(module);
    register_utility_forecasting(module);
    register_lag_forecasting(module);
    register_auto_forecasting(module);
    register_deep_models(module);
    register_piecewise_forecasting(module);
    register_geostats(module);
    register_kriging_forecasting(module);
    register_ensemble_forecasting(module);
}

bool testing_enabled() {
    const char* flag = std::getenv("FERROLINDE_TESTING");
    return flag != nullptr && std::strcmp(flag, "1") == 0;
}

void add_testing_module(PyObject* native) {
    kit::ModuleBuilder builder;
    register_testing(builder);
    kit::Owned native_name = kit::check(PyModule_GetNameObject(native));
    kit::Owned name = kit::check(PyUnicode_FromFormat("%U._testing", native_name.get()));
    kit::Owned testing = kit::check(PyModule_NewObject(name.get()));
    for (const kit::ModuleBuilder::Item& item : builder.items()) kit::register_item(testing.get(), item, false);
    kit::check_status(PyModule_AddObjectRef(native, "_testing", testing.get()));
}

void init_native_module(PyObject* module) {
    kit::ModuleBuilder builder;
    register_families(builder);
    const auto order = registration_order();
    for (const kit::ModuleBuilder::Item& item : builder.items()) {
        bool listed = false;
        for (const RegisteredName& entry : order) {
            if (entry.name != item.name) continue;
            listed = (entry.kind == RegisteredName::Kind::Class) == static_cast<bool>(item.type);
            break;
        }
        FL_ENSURE(listed, "a family added a name that is not one of the module's public names");
    }
    // `__all__` exists even while no family is built, so that star-imports work.
    kit::all_list(module);
    for (const RegisteredName& entry : order) {
        if (const kit::ModuleBuilder::Item* item = builder.find(entry.name)) kit::register_item(module, *item, true);
    }
    if (testing_enabled()) add_testing_module(module);
}

kit::Owned import_native() {
    const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter == -1) throw kit::ErrorAlreadySet();
    std::int64_t expected = -1;
    if (!bound_interpreter.compare_exchange_strong(expected, interpreter) && expected != interpreter) {
        throw kit::PyException(PyExc_ImportError,
                               "ferrolinde._native does not support sub-interpreters: it can be imported by "
                               "only one interpreter per process");
    }
    if (built_module != nullptr) return kit::Owned::incref(built_module);
    kit::Owned module = kit::check(PyModule_Create2(&native_definition, 1013));
    init_native_module(module.get());
    built_module = kit::Owned(module).release();
    return module;
}

}  // namespace

}  // namespace ferrolinde::py

PyMODINIT_FUNC PyInit__native(void) {
    return ferrolinde::py::kit::guard([] { return ferrolinde::py::import_native(); });
}
