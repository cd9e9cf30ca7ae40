#pragma once

#include <string>
#include <utility>

#include "accelerator/error.hpp"
#include "base/error.hpp"

namespace ferrolinde::geo_causal {

// The one error class of the causal analysis. Its only variant is an invalid input whose display
// text is the message itself; accelerator and JSON writer failures are carried as that variant
// with their own text.
class GeoCausalError : public base::Error {
public:
    enum class Kind { InvalidInput };

    explicit GeoCausalError(std::string message);

    Kind kind() const noexcept { return Kind::InvalidInput; }

    // InvalidInput("...") with the message quoted.
    std::string debug_string() const;
};

[[noreturn]] void throw_invalid_input(std::string message);

// Runs `body`; an accelerator failure leaves as GeoCausalError with the accelerator's text.
template <class Body>
decltype(auto) carrying_accelerator_errors(Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (const accelerator::AcceleratorError& error) {
        throw GeoCausalError(error.message());
    }
}

}  // namespace ferrolinde::geo_causal
