#include "py/codec/atomic_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/core_error.hpp"

namespace ferrolinde::codec {
namespace {

constexpr std::size_t buffer_capacity = 8192;

std::atomic<std::size_t> injected_failure_after{0};
std::atomic<std::size_t> bytes_passed_since_injection{0};

std::string os_message(int error) { return std::strerror(error); }

// The folder part of a path, keeping the separator so that "a/b" gives "a/" and "b" gives "".
std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string file_name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Passes the whole range to the file, retrying short writes and interruptions.
bool write_all(int fd, const char* data, std::size_t size, int& error) {
    const std::size_t limit = injected_failure_after.load();
    while (size > 0) {
        std::size_t chunk = size;
        if (limit != 0) {
            const std::size_t passed = bytes_passed_since_injection.load();
            if (passed >= limit) {
                error = ENOSPC;
                return false;
            }
            chunk = std::min(chunk, limit - passed);
        }
        const ssize_t written = ::write(fd, data, chunk);
        if (written < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        if (limit != 0) bytes_passed_since_injection += static_cast<std::size_t>(written);
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

void set_atomic_file_failure_after_for_testing(std::size_t bytes) noexcept {
    bytes_passed_since_injection = 0;
    injected_failure_after = bytes;
}

AtomicFile::AtomicFile(std::string target_path) : target_path_(std::move(target_path)) {
    buffer_.reserve(buffer_capacity);
    // The temporary file takes the mode a plain create would (0666 less the umask), and its name
    // is unguessable so that two saves to one folder never share it.
    std::random_device entropy;
    const std::string stem = folder_of(target_path_) + "." + file_name_of(target_path_);
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::uint64_t tag = (static_cast<std::uint64_t>(entropy()) << 32) ^ entropy();
        temporary_path_ = fmt::format("{}.{:016x}.tmp", stem, tag);
        fd_ = ::open(temporary_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) return;
        if (errno != EEXIST) break;
    }
    const int error = errno;
    temporary_path_.clear();
    throw core::CoreError::io(os_message(error));
}

AtomicFile::~AtomicFile() {
    if (!committed_) discard();
}

void AtomicFile::discard() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temporary_path_.empty()) {
        ::unlink(temporary_path_.c_str());
        temporary_path_.clear();
    }
}

void AtomicFile::flush_buffer() {
    int error = 0;
    if (!write_all(fd_, buffer_.data(), buffer_.size(), error)) {
        discard();
        throw core::CoreError::serialization(os_message(error));
    }
    buffer_.clear();
}

void AtomicFile::write(std::string_view bytes) {
    FL_ENSURE(fd_ >= 0 && !committed_, "write to a closed atomic file");
    if (buffer_.size() + bytes.size() > buffer_capacity) {
        flush_buffer();
        if (bytes.size() >= buffer_capacity) {
            int error = 0;
            if (!write_all(fd_, bytes.data(), bytes.size(), error)) {
                discard();
                throw core::CoreError::serialization(os_message(error));
            }
            return;
        }
    }
    buffer_.append(bytes);
}

void AtomicFile::commit() {
    FL_ENSURE(fd_ >= 0 && !committed_, "commit of a closed atomic file");
    // The last buffered bytes, the disk flush and the close can each fail (a full disk, a
    // network file system); any of them means the new file is not whole, so the old one stays.
    flush_buffer();
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
        const int error = errno;
        discard();
        throw core::CoreError::serialization(os_message(error));
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        const int error = errno;
        discard();
        throw core::CoreError::serialization(os_message(error));
    }
    if (::rename(temporary_path_.c_str(), target_path_.c_str()) != 0) {
        const int error = errno;
        discard();
        throw core::CoreError::io(os_message(error));
    }
    temporary_path_.clear();
    committed_ = true;
}

}  // namespace ferrolinde::codec
