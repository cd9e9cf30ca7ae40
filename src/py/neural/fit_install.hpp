#pragma once

// Fitting without the interpreter lock, installing with it. A compute section may finish its work
// and still end by KeyboardInterrupt (a signal that came during its last stretch is seen when the
// lock is back), so a fit must not change the Python object inside the section: it fits a copy
// there and the entry moves the copy in only once `without_gil` has returned normally. An
// interrupted or failed fit leaves the object exactly as it was.

#include <utility>

#include "py/kit/gil.hpp"

namespace ferrolinde::py::neural_fit {

// Runs `fit(copy)` on a copy of `self` without the lock and installs the copy afterwards.
template <class Model, class Fit>
void fit_then_install(Model& self, Fit&& fit) {
    Model fitted = kit::without_gil([&] {
        Model next = self;
        fit(next);
        return next;
    });
    self = std::move(fitted);
}

// The same for a fit that also returns a value: the value is returned once the copy is installed.
template <class Model, class Fit>
auto fit_then_install_returning(Model& self, Fit&& fit) {
    auto [fitted, result] = kit::without_gil([&] {
        Model next = self;
        auto value = fit(next);
        return std::pair(std::move(next), std::move(value));
    });
    self = std::move(fitted);
    return std::move(result);
}

}  // namespace ferrolinde::py::neural_fit
