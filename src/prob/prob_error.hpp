#pragma once

#include <string>
#include <utility>

#include "base/error.hpp"

namespace ferrolinde::prob {

// The one error class of the probabilistic scoring library. Every refusal is an invalid input and
// reads "invalid input: {}" like the core library's, so callers of the scores cannot tell which
// library refused; `detail()` is the bare message that tests compare.
class ProbError : public base::Error {
public:
    enum class Kind { InvalidInput };

    ProbError(Kind kind, std::string detail);

    static ProbError invalid_input(std::string detail) { return ProbError(Kind::InvalidInput, std::move(detail)); }

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }

private:
    Kind kind_;
    std::string detail_;
};

[[noreturn]] void throw_invalid_input(std::string detail);

// Runs `body`, turning an error of the libraries below (accelerator, core, JSON) into the invalid
// input of this library that carries the lower error's own message unchanged.
template <class Body>
decltype(auto) carrying_lower_errors(Body&& body);

namespace detail {
[[noreturn]] void rethrow_lower_error();
}  // namespace detail

template <class Body>
decltype(auto) carrying_lower_errors(Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (const ProbError&) {
        throw;
    } catch (const base::Error&) {
        detail::rethrow_lower_error();
    }
}

}  // namespace ferrolinde::prob
