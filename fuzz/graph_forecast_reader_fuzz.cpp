// Feeds arbitrary bytes to the state readers of the four graph forecasters (DCRNN, GraphWaveNet,
// STAEformer, propagation delay). Only GeoStError may come out. A state that reads writes back to
// a text that reads to the same state, and forecasts and scores a few steps without touching
// memory it does not own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "geo_st/dcrnn.hpp"
#include "geo_st/geo_st_error.hpp"
#include "geo_st/graph_wavenet.hpp"
#include "geo_st/propagation_delay.hpp"
#include "geo_st/staeformer.hpp"
#include "fuzz_support.hpp"

namespace geo_st = ferrolinde::geo_st;

namespace {

using ferrolinde::harness::require;

constexpr ferrolinde::harness::Tolerating<geo_st::GeoStError> tolerate_geo_st_errors{};

[[maybe_unused]] const bool cpu_only = ferrolinde::harness::without_device();

// Forecast steps asked of a state: enough for the recursive roll-outs to feed forecasts back.
constexpr std::uint64_t kSteps = 3;

template <class Model>
void check_round_trip(const Model& model) {
    const std::string text = model.to_json();
    const Model back = Model::from_json(text);
    require(back.to_json() == text);
}

// A forecast scored against itself and against a panel one node short: the score must read only
// the cells the forecast has.
template <class Model>
void forecast_and_score(const Model& model) {
    geo_st::Rows forecast;
    tolerate_geo_st_errors([&] { forecast = model.predict(kSteps); });
    tolerate_geo_st_errors([&] { static_cast<void>(model.score(forecast)); });
    for (auto& row : forecast) {
        if (!row.empty()) row.pop_back();
    }
    tolerate_geo_st_errors([&] { static_cast<void>(model.score(forecast)); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tolerate_geo_st_errors([&] {
        const auto model = geo_st::DcrnnForecaster::from_json(text);
        check_round_trip(model);
        tolerate_geo_st_errors([&] { static_cast<void>(model.predict(kSteps)); });
    });
    tolerate_geo_st_errors([&] {
        const auto model = geo_st::GraphWaveNetForecaster::from_json(text);
        check_round_trip(model);
        forecast_and_score(model);
    });
    tolerate_geo_st_errors([&] {
        const auto model = geo_st::STAEformerForecaster::from_json(text);
        check_round_trip(model);
        forecast_and_score(model);
    });
    tolerate_geo_st_errors([&] {
        const auto model = geo_st::DelayAwareGraphTransformer::from_json(text);
        check_round_trip(model);
        forecast_and_score(model);
        tolerate_geo_st_errors([&] { static_cast<void>(model.edge_delay_sensitivity()); });
    });
    return 0;
}
