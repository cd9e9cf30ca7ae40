#include "prob/prob_error.hpp"

#include <exception>

#include <fmt/format.h>

#include "accelerator/error.hpp"
#include "core/core_error.hpp"
#include "json/error.hpp"

namespace ferrolinde::prob {

ProbError::ProbError(Kind kind, std::string detail)
    : base::Error(fmt::format("invalid input: {}", detail)), kind_(kind), detail_(std::move(detail)) {}

void throw_invalid_input(std::string detail) { throw ProbError::invalid_input(std::move(detail)); }

namespace detail {

void rethrow_lower_error() {
    try {
        throw;
    } catch (const core::CoreError& error) {
        // The core validators only ever refuse inputs; their bare message is ours.
        throw ProbError::invalid_input(error.detail());
    } catch (const base::Error& error) {
        // Accelerator and JSON errors: their display text (the JSON one with its position).
        throw ProbError::invalid_input(error.message());
    }
}

}  // namespace detail

}  // namespace ferrolinde::prob
