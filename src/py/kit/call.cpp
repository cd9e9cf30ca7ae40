/*
 * Matches one Python call's positional and keyword arguments against a `Signature` and fills one
 * slot per parameter, raising the TypeError messages Python itself uses for surplus, duplicate,
 * unexpected and missing arguments. Keywords are looked up first by identity against names
 * interned once per matcher, then by string comparison. Defaults are built lazily by evaluating
 * each parameter's literal with `ast.literal_eval` and cached for the process.
 * `rethrow_naming_argument` later prefixes a conversion TypeError with the argument's name,
 * whether the error arrives as a C++ `PyException` or as a pending Python error.
 */
#include "py/kit/call.hpp"

#include <fmt/format.h>

#include <string>

#include "base/error.hpp"

namespace ferrolinde::py::kit {

namespace {

// The UTF-8 buffer belongs to the str object, so it is copied out. A null result means a Python
// error is already set.
std::string utf8(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) throw ErrorAlreadySet();
    return std::string(data, static_cast<std::size_t>(size));
}

// With 3 parameters of which 1 is required, and 4 given, this reads "f takes from 1 to 3
// positional arguments but 4 were given".
[[noreturn]] void too_many_positional(const Signature& signature, Py_ssize_t given) {
    const std::size_t count = signature.params().size();
    const char* was = given == 1 ? "was" : "were";
    if (signature.required_count() != count) {
        throw_type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                                     signature.display_name(), signature.required_count(), count, given, was));
    }
    throw_type_error(fmt::format("{} takes {} positional arguments but {} {} given", signature.display_name(),
                                 count, given, was));
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string quoted_name_list(const std::vector<std::string_view>& names) {
    // For three names the loop emits `'a'`, then `, 'b'`, then `, and 'c'`; for two it emits `'a'
    // and 'b'`, with no comma.
    std::string text;
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (index != 0) {
            if (names.size() > 2) text += ',';
            text += index + 1 == names.size() ? " and " : " ";
        }
        text += '\'';
        text += names[index];
        text += '\'';
    }
    return text;
}

}  // namespace

Matcher::Matcher(Signature signature) : signature_(std::move(signature)) {
    // `Call` stores slots in a fixed array of `kMaxParameters` entries, so a longer parameter list
    // would overrun it.
    FL_ENSURE(signature_.params().size() <= kMaxParameters, "an entry has more parameters than the matcher holds");
}

const std::vector<PyObject*>& Matcher::interned_names() const {
    // The size differs only while the cache is still empty. On failure the names already made are
    // released and the cache stays empty, so the next call retries.
    if (interned_.size() != signature_.params().size()) {
        std::vector<PyObject*> names;
        names.reserve(signature_.params().size());
        for (const Param& param : signature_.params()) {
            PyObject* name = PyUnicode_InternFromString(param.name.c_str());
            if (name == nullptr) {
                for (PyObject* made : names) Py_DECREF(made);
                throw ErrorAlreadySet();
            }
            names.push_back(name);
        }
        interned_ = std::move(names);
    }
    return interned_;
}

Borrowed Matcher::default_object(std::size_t index) const {
    const auto& params = signature_.params();
    // Only an optional parameter has a literal; a required one reaching here means matching let a
    // missing argument through.
    FL_ENSURE(index < params.size(), "argument index out of range");
    FL_ENSURE(params[index].default_literal.has_value(), "a required argument is missing after matching");
    if (defaults_.empty()) defaults_.assign(params.size(), nullptr);
    if (defaults_[index] == nullptr) {
        // The literal is the one the text signature shows, so evaluating it with Python's own
        // literal reader gives exactly the default that `inspect.signature` reports.
        static PyObject* literal_eval = nullptr;
        // One `literal_eval` reference is shared by every matcher and kept for the process. If the
        // import fails, `check` throws and the pointer stays null, so a later call retries.
        if (literal_eval == nullptr) {
            Owned ast = check(PyImport_ImportModule("ast"));
            literal_eval = check(PyObject_GetAttrString(ast.get(), "literal_eval")).release();
        }
        Owned text = check(PyUnicode_FromString(params[index].default_literal->c_str()));
        // The evaluated object is owned by `defaults_`, which is why a Borrowed can be returned.
        defaults_[index] = check(PyObject_CallOneArg(literal_eval, text.get())).release();
    }
    return Borrowed(defaults_[index]);
}

void Matcher::place_keyword(PyObject* name, PyObject* value, Py_ssize_t nargs, PyObject** slots) const {
    const std::vector<PyObject*>& names = interned_names();
    std::size_t found = names.size();
    for (std::size_t index = 0; index < names.size(); ++index) {
        // Keywords from ordinary call syntax are usually the same interned objects, so a pointer
        // comparison finds them without comparing strings.
        if (names[index] == name) {
            found = index;
            break;
        }
    }
    if (found == names.size()) {
        // Keyword names built at run time are equal but not the interned objects.
        for (std::size_t index = 0; index < names.size(); ++index) {
            // `PyUnicode_Compare` reports failure as -1 with an error set, which does not stop the
            // search, so the pending error is checked after the loop.
            if (PyUnicode_Compare(names[index], name) == 0) {
                found = index;
                break;
            }
        }
        if (PyErr_Occurred() != nullptr) throw ErrorAlreadySet();
    }
    if (found == names.size()) {
        throw_type_error(fmt::format("{} got an unexpected keyword argument '{}'", signature_.display_name(), utf8(name)));
    }
    // A slot is taken either by an earlier keyword or by a positional argument. For `f(1, a=2)`,
    // where `a` is index 0 and nargs is 1, the second case applies.
    if (slots[found] != nullptr || static_cast<Py_ssize_t>(found) < nargs) {
        throw_type_error(fmt::format("{} got multiple values for argument '{}'", signature_.display_name(),
                                     signature_.params()[found].name));
    }
    slots[found] = value;
}

// Only the first `required_count` parameters are checked, so required parameters must come first
// in the signature. Missing names are reported in parameter order.
void Matcher::check_complete(PyObject** slots) const {
    std::vector<std::string_view> missing;
    for (std::size_t index = 0; index < signature_.required_count(); ++index) {
        if (slots[index] == nullptr) missing.push_back(signature_.params()[index].name);
    }
    if (missing.empty()) return;
    throw_type_error(fmt::format("{} missing {} required positional {}: {}", signature_.display_name(), missing.size(),
                                 missing.size() == 1 ? "argument" : "arguments", quoted_name_list(missing)));
}

void Matcher::match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) const {
    // `PyVectorcall_NARGS` strips the offset flag that may be set in `nargs`.
    const Py_ssize_t positional = PyVectorcall_NARGS(nargs);
    if (positional > static_cast<Py_ssize_t>(signature_.params().size())) too_many_positional(signature_, positional);
    // Slots must be null on entry (`Call` zero-initialises them), since null is what marks a
    // parameter as not given.
    for (Py_ssize_t index = 0; index < positional; ++index) slots[index] = args[index];
    if (kwnames != nullptr) {
        const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t index = 0; index < keywords; ++index) {
            // In the vectorcall layout, keyword values follow the positional ones in `args`, in
            // the order of `kwnames`.
            place_keyword(PyTuple_GET_ITEM(kwnames, index), args[positional + index], positional, slots);
        }
    }
    check_complete(slots);
}

void Matcher::match(PyObject* args, PyObject* kwargs, PyObject** slots) const {
    // A null tuple counts as no positional arguments. The dictionary is then walked in its
    // insertion order, so the first bad keyword in that order raises.
    const Py_ssize_t positional = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
    if (positional > static_cast<Py_ssize_t>(signature_.params().size())) too_many_positional(signature_, positional);
    for (Py_ssize_t index = 0; index < positional; ++index) slots[index] = PyTuple_GET_ITEM(args, index);
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &name, &value)) place_keyword(name, value, positional, slots);
    }
    check_complete(slots);
}

std::size_t Call::index(std::string_view name) const {
    auto found = signature().index_of(name);
    // Asking for an undeclared name is an error in the entry's code, not in the caller's
    // arguments.
    FL_ENSURE(found.has_value(), "an entry asked for a parameter it does not declare");
    return *found;
}

void rethrow_naming_argument(std::string_view name) {
    try {
        // A bare `throw;` re-raises the exception currently being handled, which is why this must
        // be called inside a catch block.
        throw;
    } catch (const PyException& error) {
        // The type is compared by identity, so subclasses of TypeError pass unchanged.
        if (error.type() != PyExc_TypeError) throw;
        throw PyException(PyExc_TypeError, fmt::format("argument '{}': {}", name, error.message()));
    } catch (const ErrorAlreadySet&) {
        PyObject* raised = PyErr_GetRaisedException();
        // `PyErr_GetRaisedException` clears the error indicator, so any exception this function
        // does not rewrite is put back before rethrowing.
        if (raised == nullptr || Py_TYPE(raised) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
            PyErr_SetRaisedException(raised);
            throw;
        }
        Owned first = Owned::steal(raised);
        Owned message = check(PyObject_Str(first.get()));
        // `%.200s` caps the inserted name at 200 bytes.
        Owned text = check(PyUnicode_FromFormat("argument '%.200s': %U", std::string(name).c_str(), message.get()));
        Owned replacement = check(PyObject_CallOneArg(PyExc_TypeError, text.get()));
        // `PyException_GetCause` returns a new reference, which `PyException_SetCause` steals. The
        // replacement takes over the first error's cause; the first error itself is not chained.
        PyException_SetCause(replacement.get(), PyException_GetCause(first.get()));
        // `PyErr_SetRaisedException` steals the reference, hence `release`.
        PyErr_SetRaisedException(replacement.release());
        throw ErrorAlreadySet();
    }
}

}  // namespace ferrolinde::py::kit
