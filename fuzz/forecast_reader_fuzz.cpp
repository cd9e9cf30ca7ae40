// Feeds arbitrary bytes to the forecast readers: the frame reader of fitted states and artifacts,
// and the result reader (records table or list form). Only the library's errors may come out. A
// frame that reads is valid and writes back to a text that reads to the same frame; a result that
// reads writes a records table that reads back to the same predictions and intervals.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/core_error.hpp"
#include "core/forecasting/frame_json.hpp"
#include "core/forecasting/result.hpp"
#include "fuzz_support.hpp"

namespace core = ferrolinde::core;
namespace json = ferrolinde::json;

namespace {

using ferrolinde::harness::require;

constexpr ferrolinde::harness::Tolerating<core::CoreError, json::JsonError> tolerate_library_errors{};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tolerate_library_errors([&] {
        const core::ForecastFrame frame = core::forecast_frame_from_json(text);
        require(!frame.rows().empty());
        const std::string written = core::forecast_frame_to_json(frame);
        require(core::forecast_frame_from_json(written) == frame);
        require(json::from_value<core::ForecastFrame>(json::parse(written)) == frame);
    });
    tolerate_library_errors([&] {
        const core::ForecastResult result = core::ForecastResult::from_records_json(text);
        static_cast<void>(result.columns());
        const std::string written = result.to_records_json();
        const core::ForecastResult back = core::ForecastResult::from_records_json(written);
        require(back.predictions() == result.predictions());
        require(back.to_records_json() == core::ForecastResult::from_records_json(back.to_records_json()).to_records_json());
    });
    return 0;
}
