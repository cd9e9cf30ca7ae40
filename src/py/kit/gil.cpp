/*
 * Polls pending signal handlers for compute sections: poll_signals takes the lock briefly itself,
 * while raise_pending_signal expects the caller to hold it.
 */
#include "py/kit/gil.hpp"

namespace ferrolinde::py::kit {

bool poll_signals() {
    const PyGILState_STATE gil = PyGILState_Ensure();
    const int failed = PyErr_CheckSignals();
    PyGILState_Release(gil);
    return failed != 0;
}

void raise_pending_signal() {
    if (PyErr_CheckSignals() != 0) throw ErrorAlreadySet();
}

}  // namespace ferrolinde::py::kit
