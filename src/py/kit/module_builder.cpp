/*
 * Keeps the module's function and class entries in the order they are added and refuses a repeated
 * name. It then installs each entry into a module object, and can also append the entry's name to
 * the module's __all__ list.
 */
#include "py/kit/module_builder.hpp"

#include "base/error.hpp"

namespace ferrolinde::py::kit {

void ModuleBuilder::add(Item item) {
    // The lookup is a linear scan, so each add passes over every entry registered so far.
    FL_ENSURE(find(item.name) == nullptr, "a module name is registered twice");
    items_.push_back(std::move(item));
}

const ModuleBuilder::Item* ModuleBuilder::find(std::string_view name) const {
    for (const Item& item : items_) {
        if (item.name == name) return &item;
    }
    return nullptr;
}

Borrowed all_list(PyObject* module) {
    PyObject* dict = PyModule_GetDict(module);
    // PyDict_GetItemString returns a borrowed reference or null, so an existing __all__ is handed
    // back unchanged and its type is not checked here.
    PyObject* existing = PyDict_GetItemString(dict, "__all__");
    if (existing != nullptr) return Borrowed(existing);
    Owned list = check(PyList_New(0));
    check_status(PyDict_SetItemString(dict, "__all__", list.get()));
    return Borrowed(list.get());  // the module's dictionary holds it now
}

void register_item(PyObject* module, const ModuleBuilder::Item& item, bool list_in_all) {
    Owned object;
    Owned name;
    if (item.function != nullptr) {
        Owned module_name = check(PyModule_GetNameObject(module));
        object = check(PyCFunction_NewEx(item.function, module, module_name.get()));
        // The name is read back from the created function, so __all__ and the module attribute
        // both use the name the method record carries.
        name = check(PyObject_GetAttrString(object.get(), "__name__"));
        if (!PyUnicode_Check(name.get())) throw_type_error("a function's __name__ is not a str");
    } else {
        PyTypeObject* type = item.type();
        object = Owned::incref(reinterpret_cast<PyObject*>(type));
        name = check(PyUnicode_FromStringAndSize(item.name.data(), static_cast<Py_ssize_t>(item.name.size())));
    }
    if (list_in_all) {
        Borrowed all = all_list(module);
        // A non-list __all__ and a failed append both become the fault exception; any Python error
        // the append set is cleared first.
        if (!PyList_Check(all.get()) || PyList_Append(all.get(), name.get()) != 0) {
            PyErr_Clear();
            throw base::Fault("could not append __name__ to __all__");
        }
    }
    check_status(PyObject_SetAttr(module, name.get(), object.get()));
}

}  // namespace ferrolinde::py::kit
