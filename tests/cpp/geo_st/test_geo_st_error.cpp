/*
 * Checks that each GeoStError variant reports the expected kind, a what() text that puts a fixed
 * phrase before the variant's message, and a debug text of the form Variant("message") with inner
 * quotes escaped. A second test shows that the throw helper raises something catchable as
 * base::Error.
 */
#include <gtest/gtest.h>

#include "geo_st/geo_st_error.hpp"

namespace ferrolinde::geo_st {
namespace {

TEST(GeoStError, DisplayAndDebugTextsOfEveryVariant) {
    // One row of the table holds the error under test, its expected kind and both expected texts.
    struct Case {
        GeoStError error;
        GeoStError::Kind kind;
        const char* display;
        const char* debug;
    };
    // The backend case shows the difference between the two forms: the debug text escapes the
    // embedded quotes with backslashes, while the display text keeps them raw.
    const Case cases[] = {
        {GeoStError::invalid_frame("node ids cannot be empty"), GeoStError::Kind::InvalidFrame,
         "invalid graph temporal frame: node ids cannot be empty", "InvalidFrame(\"node ids cannot be empty\")"},
        {GeoStError::not_fit(), GeoStError::Kind::NotFit, "model must be fit before prediction", "NotFit"},
        {GeoStError::io("No such file or directory (os error 2)"), GeoStError::Kind::Io,
         "io error: No such file or directory (os error 2)", "Io(\"No such file or directory (os error 2)\")"},
        {GeoStError::serialization("missing field `weights` at line 1 column 2"), GeoStError::Kind::Serialization,
         "serialization error: missing field `weights` at line 1 column 2",
         "Serialization(\"missing field `weights` at line 1 column 2\")"},
        {GeoStError::invalid_backend("unknown compute backend \"x\""), GeoStError::Kind::InvalidBackend,
         "invalid compute backend: unknown compute backend \"x\"",
         "InvalidBackend(\"unknown compute backend \\\"x\\\"\")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_STREQ(c.error.what(), c.display);
        EXPECT_EQ(c.error.debug_string(), c.debug);
    }
}

TEST(GeoStError, IsTheLibraryErrorClass) {
    try {
        throw_invalid_frame("");
    } catch (const base::Error& error) {
        // An empty message still keeps the prefix with its trailing space.
        EXPECT_STREQ(error.what(), "invalid graph temporal frame: ");
        return;
    }
    // This line is reached only when the call returns without throwing.
    FAIL();
}

}  // namespace
}  // namespace ferrolinde::geo_st
