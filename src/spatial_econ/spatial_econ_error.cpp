/*
 * Frames each error's detail into the display text that base::Error carries, chosen by kind, and
 * provides the library's common invalid-argument throw.
 */
#include "spatial_econ/spatial_econ_error.hpp"

#include <fmt/format.h>

namespace ferrolinde::spatial_econ {

namespace {

std::string display(SpatialEconError::Kind kind, const std::string& detail) {
    switch (kind) {
        case SpatialEconError::Kind::InvalidArgument:
            return detail;
        case SpatialEconError::Kind::SingularSystem:
            return "linear system is singular or ill-conditioned";
        case SpatialEconError::Kind::Io:
            return fmt::format("io error: {}", detail);
        case SpatialEconError::Kind::Serialization:
            return fmt::format("serialization error: {}", detail);
        case SpatialEconError::Kind::GeoCore:
            return fmt::format("geo core error: {}", detail);
        case SpatialEconError::Kind::Accelerator:
            return fmt::format("accelerator backend error: {}", detail);
    }
    // Reached only if kind holds no named enumerator; the bare detail is then shown.
    return detail;
}

}  // namespace

// The base is built before detail_, so display reads detail before it is moved into the member.
SpatialEconError::SpatialEconError(Kind kind, std::string detail)
    : base::Error(display(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

void throw_invalid_argument(std::string message) { throw SpatialEconError::invalid_argument(std::move(message)); }

}  // namespace ferrolinde::spatial_econ
