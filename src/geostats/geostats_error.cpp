/*
 * Builds each kind's display text for base::Error while keeping the unframed detail for detail();
 * throw_invalid_input is the common failure path.
 */
#include "geostats/geostats_error.hpp"

#include <fmt/format.h>

namespace ferrolinde::geostats {

namespace {

std::string display(GeostatsError::Kind kind, const std::string& detail) {
    switch (kind) {
        case GeostatsError::Kind::InvalidInput:
            return fmt::format("invalid input: {}", detail);
        case GeostatsError::Kind::NotFitted:
            return "model is not fitted";
        case GeostatsError::Kind::LinearSolve:
            return fmt::format("linear solve failed: {}", detail);
    }
    // Reached only for a Kind value outside the three enumerators, in which case the detail is
    // shown without framing.
    return detail;
}

}  // namespace

GeostatsError::GeostatsError(Kind kind, std::string detail)
    : base::Error(display(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

void throw_invalid_input(std::string message) { throw GeostatsError::invalid_input(std::move(message)); }

}  // namespace ferrolinde::geostats
