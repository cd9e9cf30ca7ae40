#pragma once

#include <string>

#include "base/error.hpp"

namespace ferrolinde::spatial_econ {

// The one error class of the spatial regressions: fitting, prediction, diagnostics, the weights
// built from triplets and the model files. `what()` is the display text the user sees:
//   InvalidArgument  the message itself
//   SingularSystem   "linear system is singular or ill-conditioned"
//   Io               "io error: {}" around the operating system's description
//   Serialization    "serialization error: {}" around the JSON reader's or writer's text
//   GeoCore          "geo core error: {}" around a geographic-contract error's display text
//   Accelerator      "accelerator backend error: {}" around the accelerator's text
class SpatialEconError : public base::Error {
public:
    enum class Kind { InvalidArgument, SingularSystem, Io, Serialization, GeoCore, Accelerator };

    static SpatialEconError invalid_argument(std::string message) {
        return SpatialEconError(Kind::InvalidArgument, std::move(message));
    }
    static SpatialEconError singular_system() { return SpatialEconError(Kind::SingularSystem, {}); }
    static SpatialEconError io(std::string os_message) { return SpatialEconError(Kind::Io, std::move(os_message)); }
    static SpatialEconError serialization(std::string json_message) {
        return SpatialEconError(Kind::Serialization, std::move(json_message));
    }
    static SpatialEconError geo_core(std::string display_text) {
        return SpatialEconError(Kind::GeoCore, std::move(display_text));
    }
    static SpatialEconError accelerator(std::string text) { return SpatialEconError(Kind::Accelerator, std::move(text)); }

    Kind kind() const noexcept { return kind_; }
    // The text inside the variant's framing (empty for SingularSystem).
    const std::string& detail() const noexcept { return detail_; }

private:
    SpatialEconError(Kind kind, std::string detail);

    Kind kind_;
    std::string detail_;
};

// Throws SpatialEconError::InvalidArgument, the way most checks of this library fail.
[[noreturn]] void throw_invalid_argument(std::string message);

}  // namespace ferrolinde::spatial_econ
