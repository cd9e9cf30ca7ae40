// Built only when the WebGPU headers were found at configure time.
#if defined(FERROLINDE_HAVE_WGPU_HEADERS)

#include "accelerator/webgpu/wgpu_api.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace ferrolinde::accelerator::webgpu_detail {

namespace {

// The file name looked for inside the wgpu package's resources folder.
constexpr const char* kPackagedLibrary = "libwgpu_native-release.so";

// Adds only the path site_packages/wgpu/resources/<name>; whether it exists is checked later, in
// load_library.
void add_package_candidates(const std::filesystem::path& site_packages,
                            std::vector<std::string>& candidates) {
    candidates.push_back((site_packages / "wgpu" / "resources" / kPackagedLibrary).string());
}

// The extension module lives in site-packages/ferrolinde/, so the `wgpu`
// package installed into the same environment sits two levels up.
void add_candidates_near_module(std::vector<std::string>& candidates) {
    // dladdr on a function of this file finds the shared object that holds this code; if that
    // lookup fails or gives no file name, no candidates are added.
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&add_candidates_near_module), &info) == 0 ||
        info.dli_fname == nullptr) {
        return;
    }
    std::error_code error;
    auto directory = std::filesystem::absolute(info.dli_fname, error).parent_path();
    // Adds candidates for the module's own directory and up to two of its parents, so
    // .../site-packages/ferrolinde/ yields one candidate under ferrolinde, one under site-packages
    // and one above that.
    for (int level = 0; level < 3 && !directory.empty(); ++level) {
        add_package_candidates(directory, candidates);
        directory = directory.parent_path();
    }
}

void add_virtual_env_candidates(std::vector<std::string>& candidates) {
    const char* venv = std::getenv("VIRTUAL_ENV");
    if (venv == nullptr || *venv == '\0') {
        return;
    }
    std::error_code error;
    const auto lib = std::filesystem::path(venv) / "lib";
    // An error, such as a missing lib directory, ends the loop without adding anything; each entry
    // whose name starts with "python" adds its site-packages candidate.
    for (std::filesystem::directory_iterator entry(lib, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().filename().string().rfind("python", 0) == 0) {
            add_package_candidates(entry->path() / "site-packages", candidates);
        }
    }
}

std::vector<std::string> library_candidates() {
    std::vector<std::string> candidates;
    // An explicit path is the only candidate, so a wrong path gives a load failure instead of
    // silently picking up another library.
    if (const char* explicit_path = std::getenv("FERROLINDE_WGPU_LIBRARY");
        explicit_path != nullptr && *explicit_path != '\0') {
        candidates.emplace_back(explicit_path);
        return candidates;
    }
    add_candidates_near_module(candidates);
    add_virtual_env_candidates(candidates);
#if defined(FERROLINDE_WGPU_DEFAULT_LIBRARY)
    candidates.emplace_back(FERROLINDE_WGPU_DEFAULT_LIBRARY);
#endif
    // A bare name with no slash, so dlopen searches the default library path and the on-disk
    // existence check is skipped.
    candidates.emplace_back("libwgpu_native.so");
    return candidates;
}

WgpuLibrary load_library() {
    WgpuLibrary result;
    std::string tried;
    for (const auto& candidate : library_candidates()) {
        // Only candidates that contain a slash are checked on disk first; bare names go straight
        // to dlopen.
        const bool is_path = candidate.find('/') != std::string::npos;
        if (is_path && !std::filesystem::exists(candidate)) {
            // tried collects one "; "-separated reason per rejected candidate, for the final
            // failure message.
            tried += fmt::format("{}{} (missing)", tried.empty() ? "" : "; ", candidate);
            continue;
        }
        // RTLD_NOW binds every symbol at open time, and RTLD_LOCAL keeps the library's symbols out
        // of the global namespace.
        void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* reason = dlerror();
            tried += fmt::format("{}{} ({})", tried.empty() ? "" : "; ", candidate,
                                 reason != nullptr ? reason : "dlopen failed");
            continue;
        }
        // The table lives for the process: the library is never closed, since
        // the shared device created from it lives until exit.
        auto* api = new WgpuApi{};
        std::string missing;
#define FERROLINDE_WGPU_RESOLVE(name)                                             \
    api->name = reinterpret_cast<decltype(api->name)>(dlsym(handle, #name));     \
    if (api->name == nullptr) {                                                   \
        missing += fmt::format("{}{}", missing.empty() ? "" : ", ", #name);       \
    }
        // Expands to one dlsym per name in FERROLINDE_WGPU_FUNCTIONS; absent names are gathered,
        // not stopped at, so the message lists all of them.
        FERROLINDE_WGPU_FUNCTIONS(FERROLINDE_WGPU_RESOLVE)
#undef FERROLINDE_WGPU_RESOLVE
        if (!missing.empty()) {
            // A library lacking any symbol is rejected as a whole and closed, and the search moves
            // to the next candidate.
            delete api;
            dlclose(handle);
            tried += fmt::format("{}{} (missing symbols: {})", tried.empty() ? "" : "; ",
                                 candidate, missing);
            continue;
        }
        result.api = api;
        result.path = candidate;
        return result;
    }
    // result.api stays null, which is how callers tell that loading failed.
    result.failure = fmt::format("no usable WebGPU library: {}", tried);
    return result;
}

}  // namespace

const WgpuLibrary& wgpu_library() {
    // A function-local static is initialized once, in a thread-safe way; a failed load is cached
    // too, so later calls never retry the search.
    static const WgpuLibrary library = load_library();
    return library;
}

}  // namespace ferrolinde::accelerator::webgpu_detail

#endif  // FERROLINDE_HAVE_WGPU_HEADERS
