#pragma once

#include <functional>
#include <optional>
#include <utility>

namespace ferrolinde::codec {

// Runs `work` to completion on a helper thread with a large stack and rethrows what it threw.
//
// The readers and writers recurse once per tree level, and a tree may be as deep as a fit grew it
// (thousands of levels, each costing a few hundred bytes of frames, more on the generic-value
// path).
// The caller's thread may have a small stack (a secondary thread on some platforms gets 512 KiB),
// so the work runs where its stack is known to suffice; the stack is reserved address space,
// touched only as deep as the document goes. When no thread can be started, the work runs on the
// caller's thread.
void run_on_deep_stack(const std::function<void()>& work);

template <class F>
auto on_deep_stack(F&& work) -> decltype(work()) {
    std::optional<decltype(work())> result;
    run_on_deep_stack([&] { result.emplace(work()); });
    return std::move(*result);
}

}  // namespace ferrolinde::codec
