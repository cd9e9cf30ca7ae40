/*
 * Builds Python dicts from string-to-double maps for the selection functions and registers the
 * candidate functions, then the sequence functions.
 */
#include "py/forecasting/selection_family.hpp"

#include "py/families.hpp"
#include "py/kit/convert.hpp"

namespace ferrolinde::py {

namespace forecasting {

kit::Owned to_py_dict(const std::map<std::string, double>& values) {
    kit::Owned dict = kit::check(PyDict_New());
    for (const auto& [key, value] : values) {
        kit::Owned name = kit::to_py(key);
        kit::Owned number = kit::to_py(value);
        // PyDict_SetItem takes its own references, so the owned name and number are released at
        // the end of each iteration.
        kit::check_status(PyDict_SetItem(dict.get(), name.get(), number.get()));
    }
    return dict;
}

}  // namespace forecasting

void register_forecast_selection(kit::ModuleBuilder& module) {
    forecasting::register_candidate_functions(module);
    forecasting::register_sequence_functions(module);
}

}  // namespace ferrolinde::py
