#pragma once

// The accelerator's refusals (and the GPU runtime's failures) reach the callers of the neural
// library as its argument error carrying the accelerator's own text.

#include "accelerator/error.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

template <class Body>
decltype(auto) with_accelerator_errors(Body&& body) {
    try {
        return body();
    } catch (const accelerator::AcceleratorError& error) {
        throw NeuralError::invalid_argument(error.message());
    }
}

}  // namespace ferrolinde::neural
