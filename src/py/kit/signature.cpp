/*
 * Parses a Python-style parameter text into Param entries and builds a Signature from them. The
 * constructor parses the text, forms the display name, counts the required parameters while
 * checking that none follows a default, and rejects repeated names through FL_ENSURE.
 * parameter_list and documentation rebuild the text from the parsed entries in a uniform spacing.
 * index_of maps a name back to its position.
 */
#include "py/kit/signature.hpp"

#include <fmt/format.h>

#include "base/error.hpp"

namespace ferrolinde::py::kit {

namespace {

// Only ASCII spaces are trimmed; tabs and newlines stay part of the text.
std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

Param parse_one(std::string_view text) {
    text = trim_spaces(text);
    FL_ENSURE(!text.empty(), "empty parameter in a parameter list");
    // The first '=' separates the name from the default, so any later '=' belongs to the literal:
    // `sep="="` gives name sep and literal "=" with its quotes.
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) return Param{std::string(text), std::nullopt};
    std::string_view name = trim_spaces(text.substr(0, equals));
    std::string_view literal = trim_spaces(text.substr(equals + 1));
    FL_ENSURE(!name.empty() && !literal.empty(), "malformed default in a parameter list");
    return Param{std::string(name), std::string(literal)};
}

}  // namespace

std::vector<Param> parse_parameters(std::string_view parameters) {
    std::vector<Param> params;
    std::size_t start = 0;
    char quote = 0;
    // Commas split parameters only outside quotes. Inside a quoted default, a backslash skips the
    // next character so \" does not close the string. For example, `a, b="x,y", c=1` gives three
    // parameters.
    for (std::size_t position = 0; position < parameters.size(); ++position) {
        const char c = parameters[position];
        if (quote != 0) {
            if (c == '\\') {
                ++position;
            } else if (c == quote) {
                quote = 0;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ',') {
            params.push_back(parse_one(parameters.substr(start, position - start)));
            start = position + 1;
        }
    }
    FL_ENSURE(quote == 0, "unterminated string in a parameter list");
    // The last piece is kept when it is non-blank or when a comma came before it. So "" and "   "
    // give no parameters, while "a," leaves an empty piece that parse_one rejects.
    if (!trim_spaces(parameters.substr(start)).empty() || !params.empty()) {
        params.push_back(parse_one(parameters.substr(start)));
    }
    return params;
}

Signature::Signature(std::string class_name, std::string function_name, std::string_view parameters)
    : class_name_(std::move(class_name)),
      function_name_(std::move(function_name)),
      params_(parse_parameters(parameters)) {
    // For example, class "Model" and function "fit" give "Model.fit()"; an empty class gives
    // "fit()".
    display_name_ = class_name_.empty() ? fmt::format("{}()", function_name_)
                                        : fmt::format("{}.{}()", class_name_, function_name_);
    // Once a default has appeared, every later parameter needs one, so required_ counts exactly
    // the leading parameters without a default.
    bool optional_seen = false;
    for (const Param& param : params_) {
        if (param.default_literal) {
            optional_seen = true;
        } else {
            FL_ENSURE(!optional_seen, "a required parameter follows an optional one");
            ++required_;
        }
    }
    // Each pair of parameters is compared once.
    for (std::size_t first = 0; first < params_.size(); ++first) {
        for (std::size_t second = first + 1; second < params_.size(); ++second) {
            FL_ENSURE(params_[first].name != params_[second].name, "a parameter name is repeated");
        }
    }
}

// The original spacing is not kept: "a ,b = 5" is rebuilt as "(a, b=5)".
std::string Signature::parameter_list() const {
    std::string text = "(";
    for (std::size_t index = 0; index < params_.size(); ++index) {
        if (index != 0) text += ", ";
        text += params_[index].name;
        if (params_[index].default_literal) {
            text += '=';
            text += *params_[index].default_literal;
        }
    }
    text += ')';
    return text;
}

std::string Signature::documentation(std::string_view name, Receiver receiver, std::string_view body) const {
    std::string list = parameter_list();
    const char* prefix = receiver == Receiver::Self ? "$self" : receiver == Receiver::Class ? "$cls" : nullptr;
    if (prefix != nullptr) {
        // The prefix is inserted just after "(": "(a, b=5)" becomes "($self, a, b=5)", and "()"
        // becomes "($self)".
        list.insert(1, params_.empty() ? std::string(prefix) : fmt::format("{}, ", prefix));
    }
    // For example, "fit($self, frame)\n--\n\n" followed by the body. An empty body leaves the text
    // ending after the blank line.
    return fmt::format("{}{}\n--\n\n{}", name, list, body);
}

// Linear search. The constructor rejects repeated names, so at most one index can match.
std::optional<std::size_t> Signature::index_of(std::string_view name) const noexcept {
    for (std::size_t index = 0; index < params_.size(); ++index) {
        if (params_[index].name == name) return index;
    }
    return std::nullopt;
}

}  // namespace ferrolinde::py::kit
