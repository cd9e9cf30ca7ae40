// Feeds arbitrary bytes to the spatial regression model reader (the file behind the four spatial
// regressors' `load`). Only SpatialEconError may come out. A model that reads writes back to a
// text that reads to the same model, and predicts for a few units of its own width over a ring
// and over a graph with an isolated unit without touching memory it does not own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/spatial_regression_file.hpp"
#include "geo_core/spatial_weights.hpp"
#include "spatial_econ/spatial_econ_error.hpp"
#include "fuzz_support.hpp"

namespace codec = ferrolinde::codec;
namespace geo_core = ferrolinde::geo_core;
namespace spatial_econ = ferrolinde::spatial_econ;

namespace {

using ferrolinde::harness::require;

constexpr ferrolinde::harness::Tolerating<spatial_econ::SpatialEconError> tolerate_spatial_errors{};

[[maybe_unused]] const bool cpu_only = ferrolinde::harness::without_device();

// Rows wider than this are not built: a model may declare any number of coefficients.
constexpr std::size_t kWidest = 4096;

const geo_core::SpatialWeights& ring() {
    static const geo_core::SpatialWeights weights =
        geo_core::SpatialWeights::create(3, {0, 2, 4, 6}, {1, 2, 0, 2, 0, 1}, {0.5, 0.5, 0.5, 0.5, 0.5, 0.5}, std::nullopt,
                                         true);
    return weights;
}

const geo_core::SpatialWeights& with_isolated_unit() {
    static const geo_core::SpatialWeights weights =
        geo_core::SpatialWeights::create(3, {0, 1, 2, 2}, {1, 0}, {1.0, 1.0});
    return weights;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tolerate_spatial_errors([&] {
        const auto model = codec::spatial_regression_model_from_json(text);
        const std::string written = codec::spatial_regression_model_to_json(model);
        require(codec::spatial_regression_model_to_json(codec::spatial_regression_model_from_json(written)) == written);
        const std::size_t width = model.coefficients.size();
        if (width > kWidest) return;
        const std::vector<std::vector<double>> x{std::vector<double>(width, 0.0), std::vector<double>(width, 1.0),
                                                 std::vector<double>(width, -2.5)};
        tolerate_spatial_errors([&] { static_cast<void>(model.predict(x, ring())); });
        tolerate_spatial_errors([&] { static_cast<void>(model.predict(x, with_isolated_unit())); });
    });
    return 0;
}
