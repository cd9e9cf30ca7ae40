#pragma once

// Ctrl-C during a long compute section. The interpreter runs its signal handlers only on the
// main thread and only when asked, which a section running without the interpreter lock never
// does; a long fit would run to its end before KeyboardInterrupt appeared. A section that works in
// rounds calls the check returned here between rounds: on the thread that created it, at most
// every `interrupt_check_interval`, it takes the interpreter lock briefly and runs the pending
// signal handlers. When a handler raises (KeyboardInterrupt for SIGINT), the check throws
// ErrorAlreadySet with that exception set, and every later call of the same check, on any thread,
// throws too, so parallel parts of the section stop as well. The section then unwinds without
// result and the entry's guard raises the exception.
//
// Calls from other threads (pool workers) only look at that flag: the interpreter handles signals
// on its main thread alone. The interval keeps short rounds from queueing for the interpreter
// lock behind busy Python threads; a fit shorter than one interval never takes it.

#include <chrono>
#include <functional>

namespace ferrolinde::py::kit {

inline constexpr std::chrono::milliseconds interrupt_check_interval{50};

// Create with the interpreter lock held, on the thread that then runs the section.
std::function<void()> interrupt_check();

}  // namespace ferrolinde::py::kit
