// Feeds arbitrary bytes to the piecewise-linear seasonal artifact reader. Only the library's errors
// may come out. A model that reads holds a valid configuration: it writes back to a text that reads
// to the same text again, and its metadata and a configuration check run without touching memory it
// does not own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/core_error.hpp"
#include "core/forecasting/piecewise_artifact_json.hpp"

namespace core = ferrolinde::core;
namespace json = ferrolinde::json;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const core::PiecewiseLinearSeasonalForecaster model = core::PiecewiseLinearSeasonalForecaster::from_artifact_json(text);
        const std::string written = model.to_artifact_json();
        require(core::PiecewiseLinearSeasonalForecaster::from_artifact_json(written).to_artifact_json() == written);
        static_cast<void>(model.metadata());
        model.config().validate();
    } catch (const core::CoreError&) {
    } catch (const json::JsonError&) {
    }
    return 0;
}
