#pragma once

#include <string>

#include "base/error.hpp"

namespace ferrolinde::geostats {

// The one error class of the geostatistics: variograms, neighbour search, lane distances and the
// nearest-neighbour Gaussian process. `what()` is the display text the user sees:
//   InvalidInput  "invalid input: {}"
//   NotFitted     "model is not fitted"
//   LinearSolve   "linear solve failed: {}"
// An accelerator refusal (selection or dispatch) becomes InvalidInput carrying its text unchanged.
class GeostatsError : public base::Error {
public:
    enum class Kind { InvalidInput, NotFitted, LinearSolve };

    static GeostatsError invalid_input(std::string message) {
        return GeostatsError(Kind::InvalidInput, std::move(message));
    }
    static GeostatsError not_fitted() { return GeostatsError(Kind::NotFitted, {}); }
    static GeostatsError linear_solve(std::string message) {
        return GeostatsError(Kind::LinearSolve, std::move(message));
    }

    Kind kind() const noexcept { return kind_; }
    // The text inside the variant's framing (empty for NotFitted).
    const std::string& detail() const noexcept { return detail_; }

private:
    GeostatsError(Kind kind, std::string detail);

    Kind kind_;
    std::string detail_;
};

// Throws GeostatsError::InvalidInput, the way almost every check of this library fails.
[[noreturn]] void throw_invalid_input(std::string message);

// Runs `body`, turning an accelerator error into InvalidInput with the accelerator's own text.
template <class Body>
decltype(auto) on_accelerator(Body&& body);

}  // namespace ferrolinde::geostats

#include "accelerator/error.hpp"

namespace ferrolinde::geostats {

template <class Body>
decltype(auto) on_accelerator(Body&& body) {
    try {
        return body();
    } catch (const accelerator::AcceleratorError& error) {
        throw GeostatsError::invalid_input(error.message());
    }
}

}  // namespace ferrolinde::geostats
