#pragma once

#include <functional>

namespace ferrolinde::core {

// Called by a boosting fit before each of its rounds, on the thread running the round. It may
// throw to abandon the fit (the bindings stop an interrupted fit this way); the exception leaves
// the fit unchanged and no model is returned. An empty function is never called.
using BetweenRounds = std::function<void()>;

}  // namespace ferrolinde::core
