#pragma once

#include <cstddef>
#include <string>

#include "json/file.hpp"

namespace ferrolinde::codec {

// A file written beside its target and put in place only when complete. Bytes go into a fresh
// temporary file in the target's folder; `commit` flushes it to the disk, closes it and renames it
// over the target. Until then, and whenever a step fails, the old target stays exactly as it was
// and the temporary file is removed, so a failed save never loses a model.
//
// A target reached through a symbolic link is the file the link points to, whether that file
// exists yet or not (a dangling link is written through, never replaced by a plain file), and a
// replaced file keeps its permission bits. Failing to create the temporary file (missing folder, no
// permission) or to rename it over the target (the target is a folder) throws
// json::JsonError::Kind::Open, like failing to open a file; a failure to pass bytes, to flush
// them to the disk or to close throws Kind::Io.
//
// Only a missing target or a regular file is replaced. Any other existing target (a device such
// as /dev/null, a FIFO) is the destination itself and is written in place, as opening it would:
// renaming over it would swap the node for a plain file. A FIFO without a reader cannot be
// opened without blocking and is refused (Kind::Open); write errors of such a target (a full
// device) are reported as for any file.
class AtomicFile final : public json::ByteSink {
public:
    explicit AtomicFile(std::string target_path);
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile() override;

    void write(const char* data, std::size_t size) override;
    void commit();

private:
    void discard() noexcept;
    [[noreturn]] void fail(int error);
    // Opens an existing target that is not a regular file for writing in place; false when the
    // target turned out to be a regular file after all (replaced meanwhile).
    bool open_in_place();

    std::string target_path_;
    std::string temporary_path_;
    int fd_ = -1;
    bool in_place_ = false;
    bool committed_ = false;
};

// Makes every AtomicFile refuse bytes past the first `bytes` passed to it, as a full disk would,
// so tests can fail a save at a chosen point. Zero (the default) injects nothing. For tests only.
void set_atomic_file_failure_after_for_testing(std::size_t bytes) noexcept;

}  // namespace ferrolinde::codec
