#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ferrolinde::json {

// Where the streaming reader takes its bytes from. `read` fills at most `capacity` bytes and
// returns how many it gave, 0 at the end; a failure throws JsonError (Kind::Io).
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::size_t read(unsigned char* buffer, std::size_t capacity) = 0;
};

// Where the buffered writer passes its bytes to; a failure throws JsonError (Kind::Io).
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void write(const char* data, std::size_t size) = 0;
};

// A file opened read-only. Opening fails with JsonError (Kind::Open) carrying the system's
// message, "{} (os error {})".
class InputFile final : public ByteSource {
public:
    explicit InputFile(const std::string& path);
    ~InputFile() override;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    std::size_t read(unsigned char* buffer, std::size_t capacity) override;
    // The file's length when the system knows it, else 0.
    std::size_t size_hint() const;

private:
    int fd_;
};

// A file created or truncated for writing (permission bits 0666 before the process's umask).
// Opening fails with Kind::Open; a failed or zero-byte write with Kind::Io. `close` reports a
// failure of the final close; the destructor closes silently.
class OutputFile final : public ByteSink {
public:
    explicit OutputFile(const std::string& path);
    ~OutputFile() override;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const char* data, std::size_t size) override;
    void close();

private:
    int fd_;
};

// The whole file as text; a file that is not valid UTF-8 fails with Kind::Io
// "stream did not contain valid UTF-8".
std::string read_file_text(const std::string& path);

// Creates or truncates the file and writes all of `bytes` to it.
void write_file_bytes(const std::string& path, std::string_view bytes);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace ferrolinde::json
