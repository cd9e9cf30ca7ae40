#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "accelerator/error.hpp"

namespace ferrolinde::accelerator::testing {

// Message of the AcceleratorError thrown by `body`, or "<no error>".
template <class F>
std::string error_of(F&& body) {
    try {
        body();
    } catch (const AcceleratorError& error) {
        EXPECT_EQ(error.kind(), AcceleratorError::Kind::InvalidArgument);
        return error.what();
    }
    return "<no error>";
}

// Bitwise equality of two f32 sequences (NaN payloads and signed zeros included).
template <class A, class B>
::testing::AssertionResult same_bits(const A& actual, const B& expected) {
    if (actual.size() != expected.size()) {
        return ::testing::AssertionFailure() << "sizes differ: " << actual.size() << " vs " << expected.size();
    }
    for (std::size_t index = 0; index < actual.size(); ++index) {
        if (std::memcmp(&actual[index], &expected[index], sizeof(actual[index])) != 0) {
            return ::testing::AssertionFailure()
                   << "index " << index << ": " << actual[index] << " vs " << expected[index];
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace ferrolinde::accelerator::testing
