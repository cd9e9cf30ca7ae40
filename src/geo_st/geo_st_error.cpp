/*
 * Builds the display and debug texts of GeoStError from its kind and carried detail; the display
 * text is fixed once, in the constructor, and handed to base::Error.
 */
#include "geo_st/geo_st_error.hpp"

#include <fmt/format.h>

namespace ferrolinde::geo_st {

namespace {

std::string display(GeoStError::Kind kind, const std::string& detail) {
    switch (kind) {
        case GeoStError::Kind::InvalidFrame:
            return fmt::format("invalid graph temporal frame: {}", detail);
        case GeoStError::Kind::NotFit:
            // NotFit ignores its detail and always reads the same.
            return "model must be fit before prediction";
        case GeoStError::Kind::Io:
            return fmt::format("io error: {}", detail);
        case GeoStError::Kind::Serialization:
            return fmt::format("serialization error: {}", detail);
        case GeoStError::Kind::InvalidBackend:
            return fmt::format("invalid compute backend: {}", detail);
    }
    // Reached only for a Kind value outside the enumerators; the detail alone is shown.
    return detail;
}

std::string_view variant_name(GeoStError::Kind kind) {
    switch (kind) {
        case GeoStError::Kind::InvalidFrame:
            return "InvalidFrame";
        case GeoStError::Kind::NotFit:
            return "NotFit";
        case GeoStError::Kind::Io:
            return "Io";
        case GeoStError::Kind::Serialization:
            return "Serialization";
        case GeoStError::Kind::InvalidBackend:
            return "InvalidBackend";
    }
    return "GeoStError";
}

}  // namespace

// The base class is initialized before detail_, so display reads detail before it is moved from.
GeoStError::GeoStError(Kind kind, std::string detail)
    : base::Error(display(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

std::string GeoStError::debug_string() const {
    if (kind_ == Kind::NotFit) return std::string(variant_name(kind_));
    // fmt's {:?} quotes and escapes the detail, as in InvalidFrame("node ids cannot be empty").
    return fmt::format("{}({:?})", variant_name(kind_), detail_);
}

void throw_invalid_frame(std::string message) { throw GeoStError::invalid_frame(std::move(message)); }

}  // namespace ferrolinde::geo_st
