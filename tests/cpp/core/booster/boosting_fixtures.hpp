#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/core_error.hpp"

namespace ferrolinde::core::testing {

// Runs `call` and checks that it throws CoreError::InvalidInput with exactly `detail`.
inline void expect_invalid_input(const std::function<void()>& call, const std::string& detail) {
    try {
        call();
        ADD_FAILURE() << "expected CoreError \"" << detail << "\", nothing was thrown";
    } catch (const CoreError& error) {
        EXPECT_EQ(error.kind(), CoreError::Kind::InvalidInput);
        EXPECT_EQ(error.detail(), detail);
    }
}

}  // namespace ferrolinde::core::testing
