/*
 * Remembers settings whose finite double overflowed to a float infinity, so a later check can
 * report them by name.
 */
#include "neural/single_precision_settings.hpp"

#include <cmath>

#include <fmt/format.h>

#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

float NarrowedSettings::narrow(std::string_view name, double given) {
    const auto narrowed = static_cast<float>(given);
    // NaN and infinite inputs are not recorded; the encoder's own finiteness check refuses them.
    if (std::isfinite(given) && !std::isfinite(narrowed)) beyond_range_.emplace_back(name, given);
    return narrowed;
}

std::optional<std::string> NarrowedSettings::defect(std::string_view name) const {
    for (const auto& [setting, given] : beyond_range_) {
        // Reports the first record stored under that name.
        if (setting == name) return fmt::format("{} {} exceeds single precision", name, given);
    }
    return std::nullopt;
}

void NarrowedSettings::check(std::string_view name) const {
    if (auto message = defect(name)) throw_invalid_argument(std::move(*message));
}

}  // namespace ferrolinde::neural
