#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace ferrolinde::neural {

// The one error class of the neural library (the neural forecasters, the deep decision models and
// the graph embeddings). `what()` is the display text of the variant; the payload stays readable
// through the accessors. Validation failures and accelerator refusals are `InvalidArgument`;
// file-system failures `Io`; unreadable or unwritable JSON `Json`; the embedding-table checks the
// last three.
class NeuralError : public base::Error {
public:
    enum class Kind { InvalidArgument, Io, Json, ChecksumMismatch, DuplicateId, InvalidRowCount };

    // "invalid argument: {}".
    static NeuralError invalid_argument(std::string message);
    // "io error: {}" around the operating system's text.
    static NeuralError io(std::string system_message);
    // "json error: {}" around the JSON reader's or writer's text (its position included).
    static NeuralError json(std::string json_message);
    // "checksum mismatch: expected {}, got {}": the stored checksum, then the recomputed one.
    static NeuralError checksum_mismatch(std::string expected, std::string actual);
    // "duplicate embedding id: {}".
    static NeuralError duplicate_id(std::uint64_t id);
    // "row count mismatch: expected {}, got {}".
    static NeuralError invalid_row_count(std::uint64_t expected, std::uint64_t actual);

    Kind kind() const noexcept { return kind_; }
    // The message of InvalidArgument, Io and Json; empty for the other variants.
    const std::string& text() const noexcept { return text_; }
    // ChecksumMismatch: the two checksums.
    const std::string& expected_text() const noexcept { return expected_text_; }
    const std::string& actual_text() const noexcept { return actual_text_; }
    // DuplicateId: the id. InvalidRowCount: the two counts.
    std::uint64_t id() const noexcept { return expected_count_; }
    std::uint64_t expected_count() const noexcept { return expected_count_; }
    std::uint64_t actual_count() const noexcept { return actual_count_; }

    // The variant name and payload, as internal-fault reports show it: InvalidArgument("..."),
    // DuplicateId(7), InvalidRowCount { expected: 8, actual: 10 }.
    std::string debug_string() const;

private:
    NeuralError(Kind kind, std::string display);

    Kind kind_;
    std::string text_;
    std::string expected_text_;
    std::string actual_text_;
    std::uint64_t expected_count_ = 0;
    std::uint64_t actual_count_ = 0;
};

// Throws NeuralError::InvalidArgument, the way every validation of this library fails.
[[noreturn]] void throw_invalid_argument(std::string message);

}  // namespace ferrolinde::neural
