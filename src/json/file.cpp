/*
 * Wraps POSIX file descriptors as the byte source and sink that the JSON reader and writer use,
 * and adds whole-file helpers on top of them. Both file classes open through open_checked, which
 * refuses a path with an embedded NUL, retries on EINTR and turns any other failure into a
 * JsonError carrying the strerror text and the errno number. read_file_text pulls the file in
 * 8192-byte chunks until read returns 0, then rejects the whole text unless is_valid_utf8 accepts
 * it. write_file_bytes writes everything and then calls close, so a failing close is reported
 * rather than lost in the destructor.
 */
#include "json/file.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "json/error.hpp"

namespace ferrolinde::json {

namespace {

JsonError os_error(JsonError::Kind kind, int code) {
    // Produces text such as "No such file or directory (os error N)", where N is the raw errno
    // value passed in.
    return JsonError(kind, fmt::format("{} (os error {})", std::strerror(code), code));
}

int open_checked(const std::string& path, int flags) {
    // c_str() ends at the first NUL, so a path like "a\0b" would quietly open "a". The path is
    // therefore refused before any system call.
    if (path.find('\0') != std::string::npos) {
        throw JsonError(JsonError::Kind::Open, "file name contained an unexpected NUL byte");
    }
    for (;;) {
        // O_CLOEXEC keeps the descriptor out of child processes. The 0666 mode only takes effect
        // when O_CREAT is set (as in OutputFile), and the umask reduces it.
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
        if (fd >= 0) {
            return fd;
        }
        // An interrupted open is retried. Any other errno is read straight after the failed call
        // and thrown as Kind::Open.
        if (errno != EINTR) {
            throw os_error(JsonError::Kind::Open, errno);
        }
    }
}

}  // namespace

InputFile::InputFile(const std::string& path) : fd_(open_checked(path, O_RDONLY)) {}

// Errors from close are not reported here.
InputFile::~InputFile() { ::close(fd_); }

std::size_t InputFile::size_hint() const {
    struct stat info {};
    // If fstat fails, or reports a size that is not positive, the result is 0. A 0 makes reserve a
    // no-op.
    if (::fstat(fd_, &info) == 0 && info.st_size > 0) {
        return static_cast<std::size_t>(info.st_size);
    }
    return 0;
}

std::size_t InputFile::read(unsigned char* buffer, std::size_t capacity) {
    for (;;) {
        // A short read is returned as it is, and only 0 means end of file, so callers loop until
        // they get 0.
        const ssize_t got = ::read(fd_, buffer, capacity);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            throw os_error(JsonError::Kind::Io, errno);
        }
    }
}

// O_TRUNC empties an existing file at open time. A later failure leaves it empty or partly
// written.
OutputFile::OutputFile(const std::string& path) : fd_(open_checked(path, O_WRONLY | O_CREAT | O_TRUNC)) {}

OutputFile::~OutputFile() {
    // fd_ is -1 once close() has run, so the destructor does not close a second time.
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void OutputFile::write(const char* data, std::size_t size) {
    while (size > 0) {
        // write may take fewer bytes than asked. The loop moves data forward and shrinks size by
        // the amount taken until nothing is left.
        const ssize_t put = ::write(fd_, data, size);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw os_error(JsonError::Kind::Io, errno);
        }
        // A zero-byte write with bytes still pending would otherwise spin forever, so it is thrown
        // as Kind::Io.
        if (put == 0) {
            throw JsonError(JsonError::Kind::Io, "failed to write whole buffer");
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
}

void OutputFile::close() {
    if (fd_ < 0) {
        return;
    }
    const int fd = fd_;
    // fd_ is cleared before the call, so even a throwing close leaves the object closed and stops
    // the destructor from closing again.
    fd_ = -1;
    // EINTR from close is neither retried nor reported. The descriptor is never closed twice.
    if (::close(fd) != 0 && errno != EINTR) {
        throw os_error(JsonError::Kind::Io, errno);
    }
}

std::string read_file_text(const std::string& path) {
    InputFile file(path);
    std::string text;
    text.reserve(file.size_hint());
    unsigned char chunk[8192];
    for (;;) {
        const std::size_t got = file.read(chunk, sizeof(chunk));
        if (got == 0) {
            break;
        }
        text.append(reinterpret_cast<const char*>(chunk), got);
    }
    // The check runs only after the whole file is in memory. One bad sequence anywhere rejects all
    // of it.
    if (!is_valid_utf8(text)) {
        throw JsonError(JsonError::Kind::Io, "stream did not contain valid UTF-8");
    }
    return text;
}

void write_file_bytes(const std::string& path, std::string_view bytes) {
    OutputFile file(path);
    file.write(bytes.data(), bytes.size());
    // Calling close explicitly lets a close failure throw. The destructor would close silently.
    file.close();
}

bool is_valid_utf8(std::string_view text) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = cursor + text.size();
    while (cursor < end) {
        const unsigned char lead = *cursor;
        if (lead < 0x80) {
            ++cursor;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t code = 0;
        std::uint32_t minimum = 0;
        // The lead byte's high bits give the length: 110xxxxx means 2 bytes, 1110xxxx means 3 and
        // 11110xxx means 4. A stray continuation byte (10xxxxxx) or a byte from F8 to FF reaches
        // the else branch and fails.
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
            minimum = 0x10000;
        } else {
            return false;
        }
        // A sequence cut short by the end of the text fails here, before any byte past end is
        // read.
        if (static_cast<std::size_t>(end - cursor) < length) {
            return false;
        }
        for (std::size_t index = 1; index < length; ++index) {
            const unsigned char next = cursor[index];
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        // minimum rejects overlong forms. For example, C0 80 decodes to 0, which is below 0x80.
        // The other tests reject values above U+10FFFF and the UTF-16 surrogate range.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        cursor += length;
    }
    return true;
}

}  // namespace ferrolinde::json
