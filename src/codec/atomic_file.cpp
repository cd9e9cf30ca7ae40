#include "codec/atomic_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error.hpp"
#include "json/error.hpp"

namespace ferrolinde::codec {
namespace {

std::atomic<std::size_t> injected_failure_after{0};
std::atomic<std::size_t> bytes_passed_since_injection{0};

json::JsonError os_error(json::JsonError::Kind kind, int code) {
    return json::JsonError(kind, fmt::format("{} (os error {})", std::strerror(code), code));
}

// The folder part of a path with its separator ("a/b" gives "a/", "b" gives "").
std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string file_name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path a chain of symbolic links ends at, the last link's target whether it exists or not.
// A relative target counts from the folder of the link that holds it, as the system resolves it.
// More links in a row than the system itself follows (40) fail as opening would (ELOOP).
std::string through_links(std::string path) {
    constexpr int kMaxLinks = 40;
    for (int hop = 0; hop <= kMaxLinks; ++hop) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
        std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        for (;;) {
            const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
            if (length < 0) throw os_error(json::JsonError::Kind::Open, errno);
            if (static_cast<std::size_t>(length) < target.size()) {
                target.resize(static_cast<std::size_t>(length));
                break;
            }
            target.resize(target.size() * 2);  // the link grew since lstat
        }
        path = !target.empty() && target.front() == '/' ? target : folder_of(path) + target;
    }
    throw os_error(json::JsonError::Kind::Open, ELOOP);
}

}  // namespace

void set_atomic_file_failure_after_for_testing(std::size_t bytes) noexcept {
    bytes_passed_since_injection = 0;
    injected_failure_after = bytes;
}

AtomicFile::AtomicFile(std::string target_path) : target_path_(std::move(target_path)) {
    if (target_path_.find('\0') != std::string::npos) {
        throw json::JsonError(json::JsonError::Kind::Open, "file name contained an unexpected NUL byte");
    }
    // Saving through a symbolic link replaces the file it points to, as writing in place would,
    // not the link itself; a link whose file does not exist yet (a dangling link) is written
    // through the same way, creating that file.
    target_path_ = through_links(std::move(target_path_));
    // A file that is replaced keeps its permission bits.
    struct stat target_info {};
    const bool exists = ::stat(target_path_.c_str(), &target_info) == 0;
    if (exists && !S_ISREG(target_info.st_mode) && open_in_place()) return;
    const bool replaces_file = exists && S_ISREG(target_info.st_mode);
    // Created like a plain file (0666 less the umask) under a name no other save can pick.
    std::random_device entropy;
    const std::string stem = folder_of(target_path_) + "." + file_name_of(target_path_);
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::uint64_t tag = (static_cast<std::uint64_t>(entropy()) << 32) ^ entropy();
        temporary_path_ = fmt::format("{}.{:016x}.tmp", stem, tag);
        fd_ = ::open(temporary_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            if (replaces_file) static_cast<void>(::fchmod(fd_, target_info.st_mode & 07777));
            return;
        }
        if (errno != EEXIST && errno != EINTR) break;
    }
    const int error = errno;
    temporary_path_.clear();
    throw os_error(json::JsonError::Kind::Open, error);
}

bool AtomicFile::open_in_place() {
    // Without O_NONBLOCK a FIFO nobody reads would block the open for ever; with it that open
    // fails (ENXIO) and other targets open as usual. A folder fails with EISDIR.
    const int fd = ::open(target_path_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw os_error(json::JsonError::Kind::Open, errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISREG(info.st_mode)) {
        ::close(fd);
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        throw os_error(json::JsonError::Kind::Open, error);
    }
    fd_ = fd;
    in_place_ = true;
    return true;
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

void AtomicFile::fail(int error) {
    discard();
    throw os_error(json::JsonError::Kind::Io, error);
}

void AtomicFile::write(const char* data, std::size_t size) {
    FL_ENSURE(fd_ >= 0 && !committed_, "write to a closed atomic file");
    const std::size_t limit = injected_failure_after.load();
    while (size > 0) {
        std::size_t chunk = size;
        if (limit != 0) {
            const std::size_t passed = bytes_passed_since_injection.load();
            if (passed >= limit) fail(ENOSPC);
            chunk = std::min(chunk, limit - passed);
        }
        const ssize_t written = ::write(fd_, data, chunk);
        if (written < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        if (written == 0) fail(EIO);
        if (limit != 0) bytes_passed_since_injection += static_cast<std::size_t>(written);
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void AtomicFile::commit() {
    FL_ENSURE(fd_ >= 0 && !committed_, "commit of a closed atomic file");
    if (in_place_) {
        // A device or a FIFO has nothing to flush to a disk and nothing to rename.
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) fail(errno);
        committed_ = true;
        return;
    }
    // The disk flush and the close can fail (a full disk, a network file system); either means
    // the new file may not be whole, so the old one stays.
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) fail(errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) fail(errno);
    // A target that cannot be replaced (a folder, a read-only place) is reported like a target
    // that cannot be opened.
    if (::rename(temporary_path_.c_str(), target_path_.c_str()) != 0) {
        const int error = errno;
        discard();
        throw os_error(json::JsonError::Kind::Open, error);
    }
    temporary_path_.clear();
    committed_ = true;
}

}  // namespace ferrolinde::codec
