// Runs the fuzz harness over saved inputs without libFuzzer: every file named on the command
// line, and every file inside every folder named. Used by ctest to replay the seed corpus.
//
// The inputs run on a thread with a small stack, as a secondary thread gets on some platforms
// (512 KiB): a harness must need no more of its caller's stack than the module does, which runs
// its deep recursion (reading and writing nested documents) on a thread of its own.
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr std::size_t caller_stack_bytes = 512u << 10;

int replay(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return 1;
}

struct Replay {
    std::vector<std::filesystem::path> paths;
    int count = 0;
};

void replay_all(Replay& run) {
    for (const auto& path : run.paths) {
        if (std::filesystem::is_directory(path)) {
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
                if (entry.is_regular_file()) {
                    files.push_back(entry.path());
                }
            }
            std::sort(files.begin(), files.end());
            for (const auto& file : files) {
                run.count += replay(file);
            }
        } else {
            run.count += replay(path);
        }
    }
}

void* replay_thread(void* argument) {
    replay_all(*static_cast<Replay*>(argument));
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    Replay run{std::vector<std::filesystem::path>(argv + 1, argv + argc)};
    pthread_attr_t attributes;
    pthread_t thread;
    bool started = false;
    if (pthread_attr_init(&attributes) == 0) {
        started = pthread_attr_setstacksize(&attributes, caller_stack_bytes) == 0 &&
                  pthread_create(&thread, &attributes, &replay_thread, &run) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (!started) {
        std::fprintf(stderr, "cannot start the replay thread\n");
        return 2;
    }
    pthread_join(thread, nullptr);
    std::printf("replayed %d inputs\n", run.count);
    return run.count > 0 ? 0 : 1;
}
