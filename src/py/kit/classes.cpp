/*
 * Builds a CPython heap type from a TypeDescription through PyType_FromSpec, and keeps the
 * description and full name alive for the process because the type keeps pointers into them.
 */
#include "py/kit/classes.hpp"

#include <fmt/format.h>

namespace ferrolinde::py::kit {

PyTypeObject* create_type(TypeDescription description) {
    // Everything the type points to is kept for the process, like the type itself.
    auto* kept = new TypeDescription(std::move(description));
    // CPython reads the method and getter arrays until an all-null entry, so each needs this
    // terminator.
    kept->methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    kept->getters.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
    auto* full_name = new std::string(fmt::format("builtins.{}", kept->name));

    std::vector<PyType_Slot> slots;
    if (kept->dealloc != nullptr) slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(kept->dealloc)});
    slots.push_back({Py_tp_methods, kept->methods.data()});
    slots.push_back({Py_tp_getset, kept->getters.data()});
    unsigned int flags = Py_TPFLAGS_DEFAULT;
    if (kept->constructor != nullptr) {
        slots.push_back({Py_tp_new, reinterpret_cast<void*>(kept->constructor)});
    } else {
        // With no tp_new slot, this flag makes calling the class from Python raise TypeError.
        flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    }
    if (kept->documentation) slots.push_back({Py_tp_doc, const_cast<char*>(kept->documentation->c_str())});
    slots.push_back({0, nullptr});

    PyType_Spec spec{full_name->c_str(), kept->basic_size, 0, flags, slots.data()};
    PyObject* type = PyType_FromSpec(&spec);
    // PyType_FromSpec has already set the Python error.
    if (type == nullptr) throw ErrorAlreadySet();
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace ferrolinde::py::kit
