#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace ferrolinde::geo_st {

// The one error class of the graph forecasters (the graph temporal frame, the backend records,
// the shared numerics and every graph and market forecaster built on them). `what()` is the
// display text; `detail()` the carried text alone (empty for NotFit).
//
// InvalidFrame serves every invalid argument, configuration or frame of these models, not only
// frames; InvalidBackend carries the accelerator's message unchanged; Io and Serialization carry
// the system's and the JSON reader's own texts.
class GeoStError : public base::Error {
public:
    enum class Kind : std::uint8_t { InvalidFrame, NotFit, Io, Serialization, InvalidBackend };

    static GeoStError invalid_frame(std::string message) { return GeoStError(Kind::InvalidFrame, std::move(message)); }
    static GeoStError not_fit() { return GeoStError(Kind::NotFit, {}); }
    static GeoStError io(std::string system_text) { return GeoStError(Kind::Io, std::move(system_text)); }
    static GeoStError serialization(std::string json_text) {
        return GeoStError(Kind::Serialization, std::move(json_text));
    }
    static GeoStError invalid_backend(std::string accelerator_message) {
        return GeoStError(Kind::InvalidBackend, std::move(accelerator_message));
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }

    // The variant name with its payload, for internal-fault reports: InvalidFrame("..."), NotFit.
    std::string debug_string() const;

private:
    GeoStError(Kind kind, std::string detail);

    Kind kind_;
    std::string detail_;
};

[[noreturn]] void throw_invalid_frame(std::string message);

}  // namespace ferrolinde::geo_st
