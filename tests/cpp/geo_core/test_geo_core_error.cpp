/*
 * Checks display texts: invalid_input shows its text unchanged, serialization adds the
 * "serialization failed: " prefix while detail() keeps the bare text, and throw_invalid_input
 * throws something that can be caught as base::Error.
 */
#include <gtest/gtest.h>

#include "geo_core/geo_core_error.hpp"

namespace ferrolinde::geo_core {
namespace {

TEST(GeoCoreError, DisplayTexts) {
    EXPECT_STREQ(GeoCoreError::invalid_input("x and y").what(), "x and y");
    const auto error = GeoCoreError::serialization("missing field `x` at line 1 column 2");
    EXPECT_STREQ(error.what(), "serialization failed: missing field `x` at line 1 column 2");
    EXPECT_EQ(error.detail(), "missing field `x` at line 1 column 2");
    EXPECT_EQ(error.kind(), GeoCoreError::Kind::Serialization);
    try {
        throw_invalid_input("boom");
    } catch (const base::Error& base) {
        EXPECT_STREQ(base.what(), "boom");
        return;
    }
    // Reached only when nothing was thrown, since the catch block returns.
    FAIL();
}

}  // namespace
}  // namespace ferrolinde::geo_core
