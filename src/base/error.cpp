/*
 * Throws a Fault whose message names the failed invariant and its source location.
 */
#include "base/error.hpp"

namespace ferrolinde::base {

void raise_fault(std::string_view message, const char* file, int line) {
    throw Fault(fmt::format("internal fault: {} ({}:{})", message, file, line));
}

}  // namespace ferrolinde::base
