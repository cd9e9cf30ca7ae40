// Feeds arbitrary bytes to the readers of the geographic data contracts: the coordinate matrix,
// the time and panel indexes, the spatial weights and the split manifest. Only GeoCoreError may
// come out. A record that reads writes back to a text that reads to the same record; spatial
// weights that read normalise, check symmetry and list isolated nodes; a manifest hashes.
//
// An input with NUL bytes is read as the three layers of the weighted overlay (points, zones,
// weights), which parses JSON texts the same way.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "geo_core/coordinate_matrix.hpp"
#include "geo_core/geo_core_error.hpp"
#include "geo_core/panel_index.hpp"
#include "geo_core/spatial_weights.hpp"
#include "geo_core/split_manifest.hpp"
#include "geo_core/time_index.hpp"
#include "geo_core/weighted_overlay.hpp"
#include "fuzz_support.hpp"

namespace geo_core = ferrolinde::geo_core;

namespace {

using ferrolinde::harness::require;

constexpr ferrolinde::harness::Tolerating<geo_core::GeoCoreError> tolerate_geo_core_errors{};

template <class Record>
Record read_round_trip(std::string_view text) {
    Record record = Record::from_json(text);
    const std::string written = record.to_json();
    require(Record::from_json(written).to_json() == written);
    return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string_view> parts = ferrolinde::harness::parts_of(text);
    if (parts.size() >= 3) {
        geo_core::OverlayOptions options;
        options.include_debug = true;
        tolerate_geo_core_errors(
            [&] { static_cast<void>(geo_core::weighted_overlay_text(parts[0], parts[1], parts[2], options)); });
        options.bandwidth_meters = 250.0;
        options.kernel = "gaussian";
        options.distance_alpha = 0.5;
        options.origin = geo_core::Point{0.0, 0.0};
        tolerate_geo_core_errors(
            [&] { static_cast<void>(geo_core::weighted_overlay_text(parts[0], parts[1], parts[2], options)); });
        return 0;
    }
    tolerate_geo_core_errors([&] { read_round_trip<geo_core::CoordinateMatrix>(text); });
    tolerate_geo_core_errors([&] {
        const auto index = read_round_trip<geo_core::TimeIndex>(text);
        require(index.timestamps().size() == index.size());
    });
    tolerate_geo_core_errors([&] { read_round_trip<geo_core::PanelIndex>(text); });
    tolerate_geo_core_errors([&] {
        const auto weights = read_round_trip<geo_core::SpatialWeights>(text);
        static_cast<void>(weights.row_normalize().to_json());
        static_cast<void>(weights.is_symmetric(1e-9));
        static_cast<void>(weights.isolated_nodes());
    });
    tolerate_geo_core_errors([&] {
        const auto manifest = read_round_trip<geo_core::SplitManifest>(text);
        require(manifest.hash().size() == 71);
    });
    return 0;
}
