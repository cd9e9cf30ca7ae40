#include "codec/deep_stack.hpp"

#include <exception>

#include <pthread.h>

namespace ferrolinde::codec {
namespace {

// Measured need for the deepest tree the readers take without the nesting limit is under 8 MiB
// (generic-value path, parse and mapping); 64 MiB leaves room for larger records around it.
constexpr std::size_t deep_stack_bytes = 64u << 20;

struct Job {
    const std::function<void()>* work;
    std::exception_ptr failure;
};

void* run_job(void* argument) {
    auto* job = static_cast<Job*>(argument);
    try {
        (*job->work)();
    } catch (...) {
        job->failure = std::current_exception();
    }
    return nullptr;
}

}  // namespace

void run_on_deep_stack(const std::function<void()>& work) {
    Job job{&work, nullptr};
    pthread_attr_t attributes;
    bool started = false;
    pthread_t thread;
    if (pthread_attr_init(&attributes) == 0) {
        if (pthread_attr_setstacksize(&attributes, deep_stack_bytes) == 0) {
            started = pthread_create(&thread, &attributes, &run_job, &job) == 0;
        }
        pthread_attr_destroy(&attributes);
    }
    if (!started) {
        work();
        return;
    }
    pthread_join(thread, nullptr);
    if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace ferrolinde::codec
