#pragma once

// The parameter list of one entry, written once as its Python text ("values, bucket_count=5") and
// used for both the text signature that `inspect.signature` reads and the argument matcher.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolinde::py::kit {

struct Param {
    std::string name;
    // The default as a Python literal (None, True, 1e-8, "cpu", 11609406442174222900); absent for a
    // required parameter.
    std::optional<std::string> default_literal;
};

// What the interpreter passes before the parameters, written into the text signature only.
enum class Receiver { None, Self, Class };

class Signature {
public:
    // `class_name` is empty for module functions. `parameters` is the text between the
    // parentheses; every parameter without a default must come before those with one.
    Signature(std::string class_name, std::string function_name, std::string_view parameters);

    const std::string& class_name() const noexcept { return class_name_; }
    const std::string& function_name() const noexcept { return function_name_; }
    std::span<const Param> params() const noexcept { return params_; }
    std::size_t required_count() const noexcept { return required_; }

    // "f()" for a module function, "Class.f()" for methods and constructors (f is `__new__`).
    const std::string& display_name() const noexcept { return display_name_; }

    // "(a, b=5)".
    std::string parameter_list() const;

    // The documentation in the interpreter's text-signature form: the name, the parameter list
    // (with "$self" or "$cls" first when given), a "--" line, an empty line, then `body`.
    std::string documentation(std::string_view name, Receiver receiver, std::string_view body = {}) const;

    std::optional<std::size_t> index_of(std::string_view name) const noexcept;

private:
    std::string class_name_;
    std::string function_name_;
    std::string display_name_;
    std::vector<Param> params_;
    std::size_t required_ = 0;
};

// Splits a parameter text into its parameters; quotes in string defaults are respected.
std::vector<Param> parse_parameters(std::string_view parameters);

}  // namespace ferrolinde::py::kit
