#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Minimal module entry; the binding kit replaces it with the full start-up and registration.
static PyModuleDef native_module = {PyModuleDef_HEAD_INIT, "_native", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit__native(void) {
    PyObject* module = PyModule_Create(&native_module);
    if (module == nullptr) return nullptr;
    PyObject* all = PyList_New(0);
    if (all == nullptr || PyModule_AddObject(module, "__all__", all) < 0) {
        Py_XDECREF(all);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
