// The only file that includes NumPy's headers; it owns the array interface table.
#define PY_ARRAY_UNIQUE_SYMBOL ferrolinde_py_array_api
#include "py/kit/numpy.hpp"

#include <numpy/ndarrayobject.h>

#include <fmt/format.h>

#include <cstring>

#include "py/kit/convert.hpp"
#include "base/error.hpp"
#include "py/kit/exceptions.hpp"

namespace ferrolinde::py::kit {

namespace {

// The capsule lives in numpy._core.multiarray from NumPy 2 on and in numpy.core.multiarray before.
void load_array_api() {
    Owned numpy = check(PyImport_ImportModule("numpy"));
    Owned version = check(PyObject_GetAttrString(numpy.get(), "__version__"));
    const std::string text = to_str(version.borrow());
    // rfind at position 0 tests for the prefix "1."; a version string starting any other way takes
    // the NumPy 2 module path.
    const char* module_name = text.rfind("1.", 0) == 0 ? "numpy.core.multiarray" : "numpy._core.multiarray";
    Owned multiarray = check(PyImport_ImportModule(module_name));
    Owned capsule = check(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
    if (!PyCapsule_CheckExact(capsule.get())) throw_runtime_error("_ARRAY_API is not PyCapsule object");
    // With a null name the capsule must itself be unnamed; otherwise PyCapsule_GetPointer returns
    // null with an error set, which is rethrown.
    void* table = PyCapsule_GetPointer(capsule.get(), nullptr);
    if (table == nullptr) throw ErrorAlreadySet();
    // The table is stored before the checks because both version calls read through it. Each
    // failed check resets it to null, so ensure_numpy tries the whole load again on the next call.
    PyArray_API = static_cast<void**>(table);
    // The running NumPy's ABI version must not be newer than the one the headers were built with.
    if (NPY_VERSION < PyArray_GetNDArrayCVersion()) {
        PyArray_API = nullptr;
        throw_runtime_error(fmt::format("module compiled against ABI version {:#x} but this version of numpy is {:#x}",
                                        NPY_VERSION, PyArray_GetNDArrayCVersion()));
    }
    PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
    // The running NumPy must offer at least the C-API feature level the module was built against.
    if (NPY_FEATURE_VERSION > PyArray_RUNTIME_VERSION) {
        PyArray_API = nullptr;
        throw_runtime_error(fmt::format("module was compiled against NumPy C-API version {:#x} but the running "
                                        "NumPy has C-API version {:#x}",
                                        NPY_FEATURE_VERSION, PyArray_RUNTIME_VERSION));
    }
}

// Maps the element kind to a NumPy type number; the trailing return is reached only for a value
// outside the four enumerators.
int type_number(Element element) {
    switch (element) {
        case Element::Float64:
            return NPY_FLOAT64;
        case Element::Bool:
            return NPY_BOOL;
        case Element::Int64:
            return NPY_INT64;
        case Element::UInt64:
            return NPY_UINT64;
    }
    return NPY_FLOAT64;
}

std::string dtype_name(PyArray_Descr* descr) {
    // The string form of a descriptor is its dtype text, such as float64, and is used only in
    // messages.
    Owned text = check(PyObject_Str(reinterpret_cast<PyObject*>(descr)));
    return to_str(text.borrow());
}

Owned new_array(int ndim, npy_intp* dims, int type, const void* source, std::size_t bytes) {
    ensure_numpy();
    // PyArray_SimpleNew returns a fresh C-ordered buffer that the copy fills whole; a zero byte
    // count (an empty array) skips memcpy, so an empty span's data pointer is never passed to it.
    Owned array = check(PyArray_SimpleNew(ndim, dims, type));
    if (bytes != 0) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), source, bytes);
    return array;
}

}  // namespace

void ensure_numpy() {
    // A null table means not loaded yet. A failed load leaves it null, so the next call retries
    // the import.
    if (PyArray_API == nullptr) load_array_api();
}

ArrayView ArrayView::extract(Borrowed object, Element element) {
    ensure_numpy();
    if (!PyArray_Check(object.get())) throw_cannot_convert(object.get(), "ndarray");
    auto* array = reinterpret_cast<PyArrayObject*>(object.get());
    // PyArray_DescrFromType returns a new reference, which is released right after the comparison.
    PyArray_Descr* expected = PyArray_DescrFromType(type_number(element));
    const bool same = PyArray_EquivTypes(PyArray_DESCR(array), expected) != 0;
    Py_DECREF(expected);
    if (!same) {
        // A second descriptor is taken for the message and owned by wanted_owned, so it is
        // released while the TypeError unwinds.
        PyArray_Descr* wanted = PyArray_DescrFromType(type_number(element));
        Owned wanted_owned = Owned::steal(reinterpret_cast<PyObject*>(wanted));
        throw_type_error(fmt::format("expected an array of dtype {}, got one of dtype {}", dtype_name(wanted),
                                     dtype_name(PyArray_DESCR(array))));
    }
    ArrayView view;
    // This extra reference keeps data_ valid for the view's whole lifetime, including while the
    // interpreter lock is released.
    view.array_ = Owned::incref(object.get());
    view.element_ = element;
    const int ndim = PyArray_NDIM(array);
    const npy_intp* dims = PyArray_DIMS(array);
    // The extents are copied as size_t; a 3 by 4 array gives shape {3, 4} and size 12.
    view.shape_.assign(dims, dims + ndim);
    view.size_ = static_cast<std::size_t>(PyArray_SIZE(array));
    // Both flags can be true at once, for example for a one-dimensional array; contiguous()
    // accepts either layout.
    view.c_contiguous_ = PyArray_IS_C_CONTIGUOUS(array);
    view.f_contiguous_ = PyArray_IS_F_CONTIGUOUS(array);
    view.data_ = PyArray_DATA(array);
    return view;
}

std::optional<ArrayView> exact_f64_array(Borrowed object) {
    // An object whose type has any other name leaves here before ensure_numpy, so this function
    // never imports NumPy.
    if (std::strcmp(Py_TYPE(object.get())->tp_name, "numpy.ndarray") != 0) return std::nullopt;
    ensure_numpy();
    if (!PyArray_CheckExact(object.get())) return std::nullopt;
    PyArray_Descr* expected = PyArray_DescrFromType(NPY_FLOAT64);
    const bool same = PyArray_EquivTypes(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(object.get())), expected) != 0;
    Py_DECREF(expected);
    if (!same) return std::nullopt;
    // extract repeats the dtype check, which passes at this point, and then builds the view.
    return ArrayView::extract(object, Element::Float64);
}

ArrayView extract_with_ndim(Borrowed object, Element element, std::size_t ndim) {
    ArrayView view = ArrayView::extract(object, element);
    // A 2-dimensional array passed where ndim is 1 is reported as "expected a 1-dimensional array,
    // got a 2-dimensional one".
    if (view.ndim() != ndim) {
        throw_type_error(fmt::format("expected a {}-dimensional array, got a {}-dimensional one", ndim, view.ndim()));
    }
    return view;
}

Owned new_f64_array(std::span<const double> values) {
    // An empty span gives a zero-length array and no copy.
    npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
    return new_array(1, dims, NPY_FLOAT64, values.data(), values.size_bytes());
}

Owned new_f64_array_2d(std::size_t rows, std::size_t columns, std::span<const double> row_major) {
    // The span must hold exactly rows times columns values; 2 rows and 3 columns need 6.
    FL_ENSURE(row_major.size() == rows * columns, "array data does not match its shape");
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(columns)};
    return new_array(2, dims, NPY_FLOAT64, row_major.data(), row_major.size_bytes());
}

Owned new_i64_array(std::span<const std::int64_t> values) {
    npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
    return new_array(1, dims, NPY_INT64, values.data(), values.size_bytes());
}

}  // namespace ferrolinde::py::kit
