#pragma once

// Collects the functions and classes a module will carry, then registers them. The families add
// their entries in any order; the module body decides the order of registration.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "py/kit/classes.hpp"

namespace ferrolinde::py::kit {

class ModuleBuilder {
public:
    struct Item {
        std::string name;
        PyMethodDef* function = nullptr;         // set for a function
        std::function<PyTypeObject*()> type;     // set for a class
    };

    // A module function; `Impl` is `Owned f(Call&)` or `Owned f()`.
    template <auto Impl>
    void function(std::string_view name, std::string_view parameters = {}, std::string_view body = {}) {
        add(Item{std::string(name), function_record<Impl>(name, parameters, body), {}});
    }

    template <class T>
    void add_class(const ClassBuilder<T>& builder) {
        ClassEntry entry = builder.build();
        add(Item{std::move(entry.name), nullptr, std::move(entry.type)});
    }

    const Item* find(std::string_view name) const;
    const std::vector<Item>& items() const noexcept { return items_; }

private:
    void add(Item item);
    std::vector<Item> items_;
};

// Registers one item into `module`: a function is bound to the module (its `__self__` is the
// module, its `__module__` the module's name); a class's type is created if it does not exist
// yet. With `list_in_all` the name is appended to `__all__` before the attribute is set.
void register_item(PyObject* module, const ModuleBuilder::Item& item, bool list_in_all);

// The module's `__all__` list, created empty when the module has none.
Borrowed all_list(PyObject* module);

}  // namespace ferrolinde::py::kit
