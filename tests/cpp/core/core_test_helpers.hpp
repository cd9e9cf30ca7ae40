#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/core_error.hpp"

namespace ferrolinde::core::testing {

// Runs `body` and checks that it throws CoreError::InvalidInput with exactly `detail`.
inline void expect_invalid_input(const std::function<void()>& body, const std::string& detail) {
    try {
        body();
        ADD_FAILURE() << "expected CoreError: " << detail;
    } catch (const CoreError& error) {
        EXPECT_EQ(error.kind(), CoreError::Kind::InvalidInput);
        EXPECT_EQ(error.detail(), detail);
        EXPECT_EQ(std::string(error.what()), "invalid input: " + detail);
    }
}

// A default record with some fields changed.
template <class T, class Change>
T with(Change change) {
    T value{};
    change(value);
    return value;
}

}  // namespace ferrolinde::core::testing
