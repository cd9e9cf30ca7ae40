#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "geo_st/geo_st_error.hpp"

namespace geo_st_test {

namespace geo_st = ferrolinde::geo_st;

// The display text of the GeoStError `body` throws, or "ok".
inline std::string error_text(const std::function<void()>& body) {
    try {
        body();
    } catch (const geo_st::GeoStError& error) {
        return error.what();
    }
    return "ok";
}

inline std::string invalid_frame(const std::string& message) { return "invalid graph temporal frame: " + message; }

}  // namespace geo_st_test
