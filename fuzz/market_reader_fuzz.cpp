// Feeds arbitrary bytes to the market structure forecaster's reader. Only GeoStError may come
// out. A model that reads writes back to a text that reads to the same model, and every view of
// it (forecast, weekly roll-ups, nowcast, explorer, relationships) runs with and without a future
// calendar of its declared width without touching memory it does not own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "geo_st/geo_st_error.hpp"
#include "geo_st/market/market_forecaster.hpp"
#include "fuzz_support.hpp"

namespace geo_st = ferrolinde::geo_st;

namespace {

using ferrolinde::harness::require;

constexpr ferrolinde::harness::Tolerating<geo_st::GeoStError> tolerate_geo_st_errors{};

[[maybe_unused]] const bool cpu_only = ferrolinde::harness::without_device();

constexpr std::uint64_t kHorizon = 3;
// A calendar wider than this is not built: a model may declare any width.
constexpr std::uint64_t kWidestCalendar = 256;

void views(const geo_st::MarketStructureForecaster& model, const geo_st::Rows* calendar) {
    tolerate_geo_st_errors([&] { static_cast<void>(model.predict(kHorizon, calendar)); });
    tolerate_geo_st_errors([&] { static_cast<void>(model.weekly_rollups(kHorizon, calendar)); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tolerate_geo_st_errors([&] {
        const auto model = geo_st::MarketStructureForecaster::from_json(text);
        const std::string written = model.to_json();
        require(geo_st::MarketStructureForecaster::from_json(written).to_json() == written);
        views(model, nullptr);
        if (model.calendar_width <= kWidestCalendar) {
            const geo_st::Rows calendar(kHorizon, std::vector<double>(model.calendar_width, 0.5));
            views(model, &calendar);
        }
        tolerate_geo_st_errors([&] { static_cast<void>(model.nowcast()); });
        tolerate_geo_st_errors([&] { static_cast<void>(model.explorer(kHorizon)); });
        tolerate_geo_st_errors([&] { static_cast<void>(model.relationship_list()); });
    });
    return 0;
}
