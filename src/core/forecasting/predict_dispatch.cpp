/*
 * Rejects a zero horizon before checking fitted state, so an unfitted model asked for horizon 0
 * reports the horizon.
 */
#include "core/forecasting/predict_dispatch.hpp"

#include <string>

#include "core/core_error.hpp"

namespace ferrolinde::core {

void check_predict_request(std::uint64_t horizon, bool fitted, std::string_view unfitted_message) {
    if (horizon == 0) throw_invalid_input("forecast horizon must be positive");
    if (!fitted) throw_invalid_input(std::string(unfitted_message));
}

}  // namespace ferrolinde::core
