#pragma once

// Python classes over native values. A family describes each class once with a ClassBuilder
// (methods, getters, constructor, thread binding); the type object is created the first time the
// class is registered and kept for the process. Classes have no setters, no class attributes and
// no slots besides the constructor; the type's full name is "builtins.<Name>", so `__module__` is
// "builtins", and a class with a constructor carries its constructor's text signature as its
// documentation, so `inspect.signature(Class)` works without calling it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py/kit/entries.hpp"

namespace ferrolinde::py::kit {

// The constructor parameter text of a registered class ("n_estimators=100, ..."); nullopt for the
// classes that cannot be instantiated from Python and for names that are not module classes.
std::optional<std::string_view> constructor_parameters(std::string_view class_name);

// Whether the name is one of the module's classes.
bool is_module_class(std::string_view class_name);

struct ClassEntry {
    std::string name;
    std::function<PyTypeObject*()> type;  // creates the type on first need, then returns the cached one
};

struct TypeDescription {
    std::string name;
    std::optional<std::string> documentation;  // none: no doc slot, `__doc__` is None
    int basic_size = 0;
    void (*dealloc)(PyObject*) = nullptr;
    newfunc constructor = nullptr;  // none: the class cannot be instantiated from Python
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> getters;
};

// Creates the heap type (process lifetime). Raises the interpreter's error on failure.
PyTypeObject* create_type(TypeDescription description);

template <class T>
class ClassBuilder {
public:
    explicit ClassBuilder(std::string name) : description_(std::make_shared<TypeDescription>()) {
        description_->name = std::move(name);
        description_->basic_size = static_cast<int>(sizeof(Object<T>));
        description_->dealloc = &dealloc<T>;
    }

    // The constructor; its parameters come from the module's constructor table.
    template <auto Make>
    ClassBuilder& constructor() {
        auto parameters = constructor_parameters(description_->name);
        FL_ENSURE(parameters.has_value(), "no constructor signature is listed for this class");
        return constructor<Make>(*parameters);
    }

    // The constructor with an explicit parameter text, for classes outside the module's table.
    template <auto Make>
    ClassBuilder& constructor(std::string_view parameters) {
        const Matcher& matcher = install_matcher<Make>(description_->name, "__new__", parameters);
        description_->documentation = matcher.signature().documentation(description_->name, Receiver::None);
        description_->constructor = &constructor_stub<Make>;
        return *this;
    }

    // Text after the constructor's signature in the class documentation (call after `constructor`).
    ClassBuilder& documentation_body(std::string_view body) {
        FL_ENSURE(description_->documentation.has_value(), "the class documentation starts with its constructor");
        description_->documentation->append(body);
        return *this;
    }

    template <auto Impl>
    ClassBuilder& method(std::string_view name, std::string_view parameters = {}, std::string_view body = {}) {
        return add<Impl>(MethodKind::Instance, name, parameters, body);
    }
    template <auto Impl>
    ClassBuilder& class_method(std::string_view name, std::string_view parameters, std::string_view body = {}) {
        return add<Impl>(MethodKind::Class, name, parameters, body);
    }
    template <auto Impl>
    ClassBuilder& static_method(std::string_view name, std::string_view parameters, std::string_view body = {}) {
        return add<Impl>(MethodKind::Static, name, parameters, body);
    }

    template <auto Impl>
    ClassBuilder& getter(std::string_view name) {
        auto* stored = new std::string(name);  // kept for the process, as the type keeps the pointer
        // Getters carry an empty documentation (their `__doc__` is "", not None).
        description_->getters.push_back(
            PyGetSetDef{stored->c_str(), &getter_entry, nullptr, "", reinterpret_cast<void*>(&getter_body<Impl>)});
        return *this;
    }

    // Instances may be used only on the thread that created them; `type_path` names the native
    // type in the refusal ("_native::NativeAutoForecastModel").
    ClassBuilder& thread_bound(std::string type_path) {
        thread_path_ = std::move(type_path);
        return *this;
    }

    ClassEntry build() const {
        auto description = description_;
        auto thread_path = thread_path_;
        return ClassEntry{description->name, [description, thread_path]() {
                              ClassInfo& info = class_info<T>();
                              if (info.type == nullptr) {
                                  info.name = description->name;
                                  info.unsendable_path = thread_path;
                                  info.type = create_type(*description);
                              }
                              return info.type;
                          }};
    }

private:
    template <auto Impl>
    ClassBuilder& add(MethodKind kind, std::string_view name, std::string_view parameters, std::string_view body) {
        PyMethodDef* record = method_record<Impl>(kind, description_->name, name, parameters, body);
        description_->methods.push_back(*record);
        return *this;
    }

    std::shared_ptr<TypeDescription> description_;
    std::string thread_path_;
};

}  // namespace ferrolinde::py::kit
