/*
 * Helpers that run one JSON text through each entry point of the json library and return the error
 * message, so a test can check that text, file and streamed input fail the same way. TrickleSource
 * feeds a stream in tiny pieces, and TempFile puts the text on disk for the file path. read_error
 * picks one of the three inputs by Form. value_error instead decodes from the generic value
 * json::parse builds. Both return the caught JsonError message, or the literal "ok" when decoding
 * succeeds.
 */
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace json_test {

namespace json = ferrolinde::json;

// A byte source that hands out at most `step` bytes per call, so buffer refills fall everywhere.
class TrickleSource final : public json::ByteSource {
public:
    TrickleSource(std::string_view text, std::size_t step) : text_(text), step_(step) {}
    std::size_t read(unsigned char* buffer, std::size_t capacity) override {
        // The count is the least of the room in the caller's buffer, the step and what is left, so
        // it falls to 0 once offset_ reaches the end. For example, text "abc" with step 2 gives
        // reads of 2, 1, then 0.
        const std::size_t count = std::min({capacity, step_, text_.size() - offset_});
        std::copy(text_.data() + offset_, text_.data() + offset_ + count, buffer);
        offset_ += count;
        return count;
    }

private:
    std::string_view text_;
    std::size_t step_;
    std::size_t offset_ = 0;
};

// A file in the test's temporary folder, removed afterwards.
class TempFile {
public:
    explicit TempFile(std::string_view contents = {}) {
        // The name joins the process id with a per-process counter, so parallel test processes,
        // and several TempFiles in one test, get distinct paths.
        path_ = (std::filesystem::temp_directory_path() /
                 ("ferrolinde_json_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++) + ".json"))
                    .string();
        if (!contents.empty()) {
            std::FILE* file = std::fopen(path_.c_str(), "wb");
            std::fwrite(contents.data(), 1, contents.size(), file);
            std::fclose(file);
        } else {
            // The file is created even for empty contents, so the path exists when the test reads
            // it.
            std::FILE* file = std::fopen(path_.c_str(), "wb");
            std::fclose(file);
        }
    }
    ~TempFile() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }
    std::string contents() const {
        std::string out;
        std::FILE* file = std::fopen(path_.c_str(), "rb");
        char buffer[4096];
        std::size_t got = 0;
        // Reads in chunks of up to 4096 bytes until fread returns 0.
        while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
            out.append(buffer, got);
        }
        std::fclose(file);
        return out;
    }

private:
    // A function-local static shared by every TempFile in the process; it only grows.
    static int& counter() {
        static int value = 0;
        return value;
    }
    std::string path_;
};

enum class Form { Text, File, Trickle };

// The text of the error reading `text` as T in the given form, or "ok".
template <class T>
std::string read_error(std::string_view text, Form form) {
    try {
        switch (form) {
            case Form::Text:
                json::from_text<T>(text);
                break;
            case Form::File: {
                // The file lives only for this case, and its destructor removes it whether
                // from_file returns or throws.
                TempFile file(text);
                json::from_file<T>(file.path());
                break;
            }
            case Form::Trickle: {
                // A step of 1 makes every byte a separate read, so any token can be split across
                // refills.
                TrickleSource source(text, 1);
                json::from_stream<T>(source);
                break;
            }
        }
    } catch (const json::JsonError& error) {
        return error.what();
    }
    return "ok";
}

template <class T>
std::string value_error(std::string_view text) {
    try {
        // Unlike read_error, this decodes from the generic value, which a test can contrast with
        // the buffered value.
        json::from_value<T>(json::parse(text));
    } catch (const json::JsonError& error) {
        return error.what();
    }
    return "ok";
}

}  // namespace json_test
