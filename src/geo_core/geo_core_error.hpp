#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ferrolinde::geo_core {

// The one error class of the geographic data contracts (time and panel indexes, coordinate
// matrices, spatial weights, split manifests), of the cross-validation splitters built on them and
// of the geometric feature rows. `what()` is the display text: the bare message for invalid input,
// "serialization failed: {}" around the JSON reader's or writer's own message for serialisation.
// Libraries above this one wrap it in their own errors around that display text.
class GeoCoreError : public base::Error {
public:
    enum class Kind { InvalidInput, Serialization };

    static GeoCoreError invalid_input(std::string message) { return GeoCoreError(Kind::InvalidInput, std::move(message)); }
    // `json_message` is the reader's or writer's text, position included.
    static GeoCoreError serialization(std::string json_message) {
        return GeoCoreError(Kind::Serialization, std::move(json_message));
    }

    Kind kind() const noexcept { return kind_; }
    // The message without the variant's framing.
    const std::string& detail() const noexcept { return detail_; }

private:
    GeoCoreError(Kind kind, std::string detail);

    Kind kind_;
    std::string detail_;
};

// Throws GeoCoreError::InvalidInput, the way every rule of this library fails.
[[noreturn]] void throw_invalid_input(std::string message);

// Throws InvalidInput "{what} produced non-finite values": the feature rows take finite inputs
// only, but coordinates near the largest double can still overflow on the way (a difference, a
// square, a midpoint); such a result is refused rather than returned as infinite or NaN.
[[noreturn]] void refuse_non_finite(std::string_view what);

}  // namespace ferrolinde::geo_core
