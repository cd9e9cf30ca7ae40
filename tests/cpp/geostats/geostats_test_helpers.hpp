#pragma once

#include <string>

#include "geostats/geostats_error.hpp"

namespace ferrolinde::geostats::testing {

// The display text of the GeostatsError `body` throws; empty when it throws none.
template <class Body>
std::string error_text(Body&& body) {
    try {
        body();
    } catch (const GeostatsError& error) {
        return error.what();
    }
    return "";
}

}  // namespace ferrolinde::geostats::testing
