// Feeds arbitrary bytes to the naive and seasonal-naive state readers. Only the library's errors
// may come out. A state that reads describes a model a fit could have left: it writes back to a text
// that reads to the same state, and it predicts (or refuses with a library error) without touching
// memory it does not own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/core_error.hpp"
#include "core/forecasting/local/local_state_json.hpp"
#include "fuzz_support.hpp"

namespace core = ferrolinde::core;
namespace json = ferrolinde::json;

namespace {

using ferrolinde::harness::require;

constexpr ferrolinde::harness::Tolerating<core::CoreError, json::JsonError> tolerate_library_errors{};

template <class Model, class Read, class Write>
void exercise(std::string_view text, Read read, Write write) {
    tolerate_library_errors([&] {
        const Model model = read(text);
        const std::string written = write(model);
        require(write(read(written)) == written);
        tolerate_library_errors([&] { static_cast<void>(model.predict(3)); });
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    exercise<core::NaiveForecaster>(text, core::naive_state_from_json, core::naive_state_to_json);
    exercise<core::SeasonalNaiveForecaster>(text, core::seasonal_naive_state_from_json,
                                            core::seasonal_naive_state_to_json);
    return 0;
}
