#pragma once

// What every fuzz harness shares: a failed property aborts, so libFuzzer (and the seed replay)
// reports it as a crash; the errors a reader may raise on arbitrary bytes are expected outcomes.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolinde::harness {

inline void require(bool condition) {
    if (!condition) std::abort();
}

// Runs a body and swallows the listed error types; anything else escapes and crashes the run.
template <class... Errors>
struct Tolerating;

template <>
struct Tolerating<> {
    template <class F>
    void operator()(F&& body) const {
        body();
    }
};

template <class Error, class... Rest>
struct Tolerating<Error, Rest...> {
    template <class F>
    void operator()(F&& body) const {
        try {
            Tolerating<Rest...>{}(body);
        } catch (const Error&) {
        }
    }
};

// The input cut at its NUL bytes: the readers that take several files at once get one part each.
// JSON text never holds a raw NUL, so a part boundary is never inside a document.
inline std::vector<std::string_view> parts_of(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t end = text.find('\0'); end != std::string_view::npos; end = text.find('\0', start)) {
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

// A file in memory for the readers that take only a path: the bytes live in an anonymous
// memory file, named through /proc/self/fd, so a run touches no disk and leaves nothing behind.
class MemoryFile {
public:
    explicit MemoryFile(std::string_view bytes) : descriptor_(memfd_create("fuzz_input", 0)) {
        require(descriptor_ >= 0);
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t count = ::write(descriptor_, bytes.data() + written, bytes.size() - written);
            require(count > 0);
            written += static_cast<std::size_t>(count);
        }
        path_ = "/proc/self/fd/" + std::to_string(descriptor_);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile() { ::close(descriptor_); }

    const std::string& path() const noexcept { return path_; }

private:
    int descriptor_;
    std::string path_;
};

// Keeps the harnesses on the CPU: a stored "webgpu" selection then finds no device library (and
// takes its CPU path or is refused) instead of loading a driver into every fuzzing process.
inline bool without_device() {
    setenv("FERROLINDE_WGPU_LIBRARY", "/nonexistent/libwgpu_native.so", 1);
    return true;
}

}  // namespace ferrolinde::harness
