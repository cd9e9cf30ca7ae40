/*
 * Builds the library's single error type: each factory passes a prefixed display text to
 * base::Error and stores its payload in the fields its kind uses, debug_string renders the kind
 * with that payload, and the free functions throw InvalidArgument, the second one only when a fit
 * result is not finite.
 */
#include "neural/neural_error.hpp"

#include <fmt/format.h>

#include "neural/debug_text.hpp"
#include "neural/finite_checks.hpp"

namespace ferrolinde::neural {

// The payload fields start empty or zero; each factory fills only the fields of its own kind.
NeuralError::NeuralError(Kind kind, std::string display) : base::Error(std::move(display)), kind_(kind) {}

NeuralError NeuralError::invalid_argument(std::string message) {
    NeuralError error(Kind::InvalidArgument, fmt::format("invalid argument: {}", message));
    // The bare message is kept apart from the prefixed display text, so text() and debug_string
    // show it without the "invalid argument: " prefix.
    error.text_ = std::move(message);
    return error;
}

NeuralError NeuralError::io(std::string system_message) {
    NeuralError error(Kind::Io, fmt::format("io error: {}", system_message));
    error.text_ = std::move(system_message);
    return error;
}

NeuralError NeuralError::json(std::string json_message) {
    NeuralError error(Kind::Json, fmt::format("json error: {}", json_message));
    error.text_ = std::move(json_message);
    return error;
}

NeuralError NeuralError::checksum_mismatch(std::string expected, std::string actual) {
    NeuralError error(Kind::ChecksumMismatch, fmt::format("checksum mismatch: expected {}, got {}", expected, actual));
    error.expected_text_ = std::move(expected);
    error.actual_text_ = std::move(actual);
    return error;
}

NeuralError NeuralError::duplicate_id(std::uint64_t id) {
    NeuralError error(Kind::DuplicateId, fmt::format("duplicate embedding id: {}", id));
    // The id shares expected_count_ with InvalidRowCount, and id() reads that field.
    error.expected_count_ = id;
    return error;
}

NeuralError NeuralError::invalid_row_count(std::uint64_t expected, std::uint64_t actual) {
    NeuralError error(Kind::InvalidRowCount, fmt::format("row count mismatch: expected {}, got {}", expected, actual));
    error.expected_count_ = expected;
    error.actual_count_ = actual;
    return error;
}

std::string NeuralError::debug_string() const {
    switch (kind_) {
        // String payloads go through debug_quoted; the counts of the last two kinds print as plain
        // numbers.
        case Kind::InvalidArgument: return fmt::format("InvalidArgument({})", debug_quoted(text_));
        case Kind::Io: return fmt::format("Io({})", debug_quoted(text_));
        case Kind::Json: return fmt::format("Json({})", debug_quoted(text_));
        case Kind::ChecksumMismatch:
            return fmt::format("ChecksumMismatch {{ expected: {}, actual: {} }}", debug_quoted(expected_text_),
                               debug_quoted(actual_text_));
        case Kind::DuplicateId: return fmt::format("DuplicateId({})", expected_count_);
        case Kind::InvalidRowCount:
            return fmt::format("InvalidRowCount {{ expected: {}, actual: {} }}", expected_count_, actual_count_);
    }
    // Reached only for a kind value outside the enumerators, since every listed kind returns
    // above.
    return {};
}

void throw_invalid_argument(std::string message) { throw NeuralError::invalid_argument(std::move(message)); }

void require_finite_fit(bool finite, std::string_view model, std::string_view what) {
    // For example model "forecaster" and what "weights" throw "invalid argument: forecaster fit
    // produced non-finite weights".
    if (!finite) throw_invalid_argument(fmt::format("{} fit produced non-finite {}", model, what));
}

}  // namespace ferrolinde::neural
