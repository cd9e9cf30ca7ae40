#pragma once

// The kriging forecaster (model key "kriging"): every series of a panel sits at fixed coordinates,
// and each is forecast, flat over the horizon, by ordinary kriging of the other series' last
// observed targets at its location (leave one series out). Used directly by its Python class, not
// held as a Forecaster.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "accelerator/backend.hpp"
#include "core/forecasting/frame.hpp"
#include "core/forecasting/kriging/config.hpp"
#include "core/forecasting/result.hpp"
#include "json/value.hpp"

namespace ferrolinde::core {

inline constexpr std::string_view kKrigingModelKey = "kriging";

// Series id to its (x, y), in ascending byte order of the id.
using KrigingCoordinates = std::map<std::string, KrigingPoint, std::less<>>;

// The configuration's ten settings as a metadata object ("drift" and "variogram_model" in lower
// case, absent options as null).
json::Value::Object kriging_config_metadata(const OrdinaryKrigingConfig& config);

class KrigingForecaster {
public:
    struct Fitted {
        ForecastFrame frame;
        std::map<std::string, double, std::less<>> last_target_by_series;  // ascending ids
    };

    // The configuration validated, the backend of the pairwise-distance operation selected, then
    // "kriging coordinates must not be empty" and, in id order, "kriging coordinate for series {}
    // must be finite".
    static KrigingForecaster create(KrigingCoordinates coordinates, const OrdinaryKrigingConfig& config,
                                    std::string_view backend);

    // Refuses a missing target, a panel whose series do not end together and a series without a
    // coordinate; then keeps each series' last target. A failed fit keeps the previous state.
    void fit(const ForecastFrame& frame);
    // Horizon 0, then an unfitted model; each series' leave-one-out kriged value repeated over the
    // horizon from its last training timestamp.
    ForecastResult predict(std::uint64_t horizon) const;
    std::string_view name() const noexcept { return kKrigingModelKey; }
    json::Value metadata() const;

    const OrdinaryKrigingConfig& config() const noexcept { return config_; }
    const KrigingCoordinates& coordinates() const noexcept { return coordinates_; }
    const accelerator::BackendSelection& backend() const noexcept { return backend_; }
    const std::optional<Fitted>& fitted() const noexcept { return fitted_; }

private:
    KrigingForecaster(KrigingCoordinates coordinates, OrdinaryKrigingConfig config,
                      accelerator::BackendSelection backend)
        : coordinates_(std::move(coordinates)), config_(std::move(config)), backend_(std::move(backend)) {}

    KrigingCoordinates coordinates_;
    OrdinaryKrigingConfig config_;
    accelerator::BackendSelection backend_;
    std::optional<Fitted> fitted_;
};

// The missing-target refusal of the kriging forecasters: "{} requires observed finite targets;
// drop missing target rows or use a model that supports allow_missing_targets".
void check_observed_targets(const ForecastFrame& frame, std::string_view model);

}  // namespace ferrolinde::core
