#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ferrolinde::codec {

// A file written beside its target and put in place only when complete: bytes go through an
// 8192-byte buffer into a fresh temporary file in the target's folder; `commit` flushes it to the
// disk, closes it and renames it over the target. Until then, and whenever a step fails, the old
// target is left exactly as it was and the temporary file is removed.
//
// Errors are core::CoreError: failing to create the temporary file (missing folder, no
// permission) or to rename it over the target (the target is a folder, ...) is `Io`; failing to
// pass bytes to the file, including the final flush and close, is `Serialization`.
class AtomicFile {
public:
    explicit AtomicFile(std::string target_path);
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    void write(std::string_view bytes);
    void commit();

    const std::string& temporary_path() const noexcept { return temporary_path_; }

private:
    void flush_buffer();
    void discard() noexcept;

    std::string target_path_;
    std::string temporary_path_;
    int fd_ = -1;
    std::string buffer_;
    bool committed_ = false;
};

// Replaces the bytes passed to `write` in tests, to imitate a disk that fails at a given byte.
// Zero (the default) means no failure is injected. Process-wide; for tests only.
void set_atomic_file_failure_after_for_testing(std::size_t bytes) noexcept;

}  // namespace ferrolinde::codec
