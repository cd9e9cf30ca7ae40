#pragma once

#include "base/debug_text.hpp"

namespace ferrolinde::neural {

// Messages quote a value in the debugging form every library shares.
using base::debug_quoted;

}  // namespace ferrolinde::neural
