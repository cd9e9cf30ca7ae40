#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrolinde::neural {

// The graph encoders hold their rates and decays in single precision, while callers give them in
// double precision. A finite double beyond the single-precision range narrows to an infinity,
// which the encoder's own finiteness check of that setting would call not finite. The narrowing
// remembers such a value, and the finiteness check of that setting, at its place in the encoder's
// order of checks, refuses it as what it is: "{name} {value} exceeds single precision". So an
// earlier refusal (a zero dim, an unknown backend) comes first, as it does for an infinity.
class NarrowedSettings {
public:
    // `given` in single precision; a finite value beyond that range is remembered under `name`.
    float narrow(std::string_view name, double given);

    // "{name} {value} exceeds single precision" when `name` was narrowed from a finite value beyond
    // the range; nothing otherwise.
    std::optional<std::string> defect(std::string_view name) const;

    // Throws InvalidArgument with the defect of `name`, if it has one.
    void check(std::string_view name) const;

private:
    std::vector<std::pair<std::string, double>> beyond_range_;
};

}  // namespace ferrolinde::neural
