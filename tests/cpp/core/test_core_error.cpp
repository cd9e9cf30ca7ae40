/*
 * Checks that each CoreError kind puts a fixed kind text before its detail in what() and
 * message(), keeps the bare detail, and can be caught as base::Error.
 */
#include <gtest/gtest.h>

#include "core/core_error.hpp"

namespace ferrolinde::core {
namespace {

TEST(CoreError, DisplayTextsPerKind) {
    struct Case {
        CoreError error;
        const char* display;
    };
    const Case cases[] = {
        {CoreError::invalid_input("x"), "invalid input: x"},
        {CoreError::io("disk"), "model IO error: disk"},
        {CoreError::serialization("bad"), "serialization error: bad"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.error.what(), c.display);
        EXPECT_EQ(c.error.message(), c.display);
    }
    EXPECT_EQ(CoreError::io("disk").detail(), "disk");
}

TEST(CoreError, IsABaseError) {
    try {
        throw_invalid_input("boom");
    } catch (const base::Error& error) {
        EXPECT_STREQ(error.what(), "invalid input: boom");
        // Returning from the catch skips FAIL, so FAIL is reached only if nothing matching
        // base::Error was thrown.
        return;
    }
    FAIL();
}

}  // namespace
}  // namespace ferrolinde::core
