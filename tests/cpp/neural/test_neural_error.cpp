/*
 * Checks that each NeuralError factory yields the expected Kind, display text from what(), and
 * debug text from debug_string(), and that payloads can be read back. A parameterised table pairs
 * each constructed error with these three expected forms. Quotes and newlines in string payloads
 * appear raw in the display form but backslash-escaped in the debug form. A second test reads the
 * typed payloads back and checks that throw_invalid_argument can be caught both as NeuralError and
 * as base::Error.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "neural/neural_error.hpp"

namespace ferrolinde::neural {
namespace {

// One table row: an already-built error and the kind, display text and debug text it must produce.
struct ErrorCase {
    NeuralError error;
    NeuralError::Kind kind;
    std::string display;
    std::string debug;
};

class NeuralErrorForms : public ::testing::TestWithParam<ErrorCase> {};

// The three forms are checked with separate EXPECTs, so a wrong debug string still reports even
// when the display text matches.
TEST_P(NeuralErrorForms, DisplayAndDebugText) {
    const ErrorCase& c = GetParam();
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(std::string(c.error.what()), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
}

// The empty-message row shows that the display prefix keeps its trailing space and that the debug
// form prints an empty quoted string. The UINT64_MAX row shows that ids print as full unsigned
// decimals in both forms.
INSTANTIATE_TEST_SUITE_P(
    Variants, NeuralErrorForms,
    ::testing::Values(
        ErrorCase{NeuralError::invalid_argument(""), NeuralError::Kind::InvalidArgument, "invalid argument: ",
                  "InvalidArgument(\"\")"},
        ErrorCase{NeuralError::invalid_argument("dim \"x\"\n"), NeuralError::Kind::InvalidArgument,
                  "invalid argument: dim \"x\"\n", "InvalidArgument(\"dim \\\"x\\\"\\n\")"},
        ErrorCase{NeuralError::io("No such file or directory (os error 2)"), NeuralError::Kind::Io,
                  "io error: No such file or directory (os error 2)",
                  "Io(\"No such file or directory (os error 2)\")"},
        ErrorCase{NeuralError::json("missing field `rows` at line 1 column 9"), NeuralError::Kind::Json,
                  "json error: missing field `rows` at line 1 column 9",
                  "Json(\"missing field `rows` at line 1 column 9\")"},
        ErrorCase{NeuralError::checksum_mismatch("sha256:stored", "sha256:computed"),
                  NeuralError::Kind::ChecksumMismatch, "checksum mismatch: expected sha256:stored, got sha256:computed",
                  "ChecksumMismatch { expected: \"sha256:stored\", actual: \"sha256:computed\" }"},
        ErrorCase{NeuralError::duplicate_id(UINT64_MAX), NeuralError::Kind::DuplicateId,
                  "duplicate embedding id: 18446744073709551615", "DuplicateId(18446744073709551615)"},
        ErrorCase{NeuralError::invalid_row_count(8, 10), NeuralError::Kind::InvalidRowCount,
                  "row count mismatch: expected 8, got 10", "InvalidRowCount { expected: 8, actual: 10 }"}));

TEST(NeuralError, PayloadsStayReadable) {
    const NeuralError mismatch = NeuralError::checksum_mismatch("a", "b");
    EXPECT_EQ(mismatch.expected_text(), "a");
    EXPECT_EQ(mismatch.actual_text(), "b");
    const NeuralError rows = NeuralError::invalid_row_count(3, 2);
    // Counts and ids are compared with unsigned literals, matching unsigned accessors.
    EXPECT_EQ(rows.expected_count(), 3u);
    EXPECT_EQ(rows.actual_count(), 2u);
    EXPECT_EQ(NeuralError::duplicate_id(7).id(), 7u);
    EXPECT_EQ(NeuralError::invalid_argument("m").text(), "m");
    // Thrown and caught as the library's one error class, and as the common base.
    EXPECT_THROW(throw_invalid_argument("x"), NeuralError);
    EXPECT_THROW(throw_invalid_argument("x"), base::Error);
}

}  // namespace
}  // namespace ferrolinde::neural
