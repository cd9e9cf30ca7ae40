/*
 * Runs getter bodies through the guard and builds the interpreter's method records.
 */
#include "py/kit/entries.hpp"

namespace ferrolinde::py::kit {

PyObject* getter_entry(PyObject* self, void* closure) noexcept {
    auto body = reinterpret_cast<GetterBody>(closure);
    return guard([&]() -> Owned { return body(self); });
}

PyMethodDef* new_method_record(std::string_view name, void* entry, int flags, std::string documentation) {
    // Never freed: the record keeps these c_str pointers for the life of the process.
    auto* stored_name = new std::string(name);
    auto* stored_doc = new std::string(std::move(documentation));
    return new PyMethodDef{stored_name->c_str(), reinterpret_cast<PyCFunction>(entry), flags, stored_doc->c_str()};
}

}  // namespace ferrolinde::py::kit
