#pragma once

// The registry of the classical bank: a `ClassicalExpert` (one member of the classical expert bank
// with its parameters) becomes a new, unfitted model, its parameters validated on the way and the
// settings the expert does not carry filled in. The models are built from one explicit table of
// rows keyed by the expert's kind; a model family joins the bank by adding its row.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "core/forecasting/forecaster.hpp"
#include "json/value.hpp"

namespace ferrolinde::core {

namespace expert {
struct Naive {
    friend bool operator==(const Naive&, const Naive&) = default;
};
struct SeasonalNaive {
    std::uint64_t season_length = 0;
    friend bool operator==(const SeasonalNaive&, const SeasonalNaive&) = default;
};
struct WindowAverage {
    std::uint64_t window_size = 0;
    friend bool operator==(const WindowAverage&, const WindowAverage&) = default;
};
struct SeasonalWindowAverage {
    std::uint64_t season_length = 0;
    std::uint64_t window_count = 0;
    friend bool operator==(const SeasonalWindowAverage&, const SeasonalWindowAverage&) = default;
};
struct Theta {
    double theta = 0.0;
    double alpha = 0.0;
    friend bool operator==(const Theta&, const Theta&) = default;
};
struct OptimizedTheta {
    std::optional<std::uint64_t> season_length;
    friend bool operator==(const OptimizedTheta&, const OptimizedTheta&) = default;
};
struct Ets {
    double alpha = 0.0;
    double beta = 0.0;
    friend bool operator==(const Ets&, const Ets&) = default;
};
struct SeasonalEts {
    double alpha = 0.0;
    double beta = 0.0;
    double gamma = 0.0;
    std::uint64_t season_length = 0;
    friend bool operator==(const SeasonalEts&, const SeasonalEts&) = default;
};
struct AutoEts {
    std::uint64_t season_length = 0;
    friend bool operator==(const AutoEts&, const AutoEts&) = default;
};
struct AutoArima {
    std::uint64_t max_p = 0;
    std::uint64_t max_d = 0;
    friend bool operator==(const AutoArima&, const AutoArima&) = default;
};
struct LocalLevelKalman {
    friend bool operator==(const LocalLevelKalman&, const LocalLevelKalman&) = default;
};
struct Kalman {
    friend bool operator==(const Kalman&, const Kalman&) = default;
};
struct AutoLocalLevelKalman {
    friend bool operator==(const AutoLocalLevelKalman&, const AutoLocalLevelKalman&) = default;
};
struct AutoKalman {
    friend bool operator==(const AutoKalman&, const AutoKalman&) = default;
};
}  // namespace expert

// The fourteen members, in their fixed order. Two experts are the same expert when they are of one
// variant with equal parameters (floats compared as floats, so a NaN parameter never matches).
using ClassicalExpert =
    std::variant<expert::Naive, expert::SeasonalNaive, expert::WindowAverage, expert::SeasonalWindowAverage,
                 expert::Theta, expert::OptimizedTheta, expert::Ets, expert::SeasonalEts, expert::AutoEts,
                 expert::AutoArima, expert::LocalLevelKalman, expert::Kalman, expert::AutoLocalLevelKalman,
                 expert::AutoKalman>;

// "naive", "seasonal_naive", ..., "auto_kalman": the expert's key.
std::string_view classical_expert_key(const ClassicalExpert& expert) noexcept;

// {"model": key, then each parameter under its JSON name}; an absent optimized_theta season_length
// and a float that is not finite are null. Keys come out in byte order.
json::Value classical_expert_json(const ClassicalExpert& expert);

// The fewest training rows per series the expert needs to take part in a holdout; nullopt when the
// product or the doubling of its counts overflows 64 bits (the expert then never takes part).
std::optional<std::uint64_t> classical_expert_min_training_rows(const ClassicalExpert& expert) noexcept;

// The fixed order that breaks ties between equal validation losses (auto_ets before optimized_theta).
std::uint32_t classical_expert_tie_rank(const ClassicalExpert& expert) noexcept;

// One row of the registry: the expert key and how its model is built (validating the parameters).
struct ClassicalModelRow {
    std::string_view key;
    std::unique_ptr<Forecaster> (*build)(const ClassicalExpert& expert);
    friend bool operator==(const ClassicalModelRow&, const ClassicalModelRow&) = default;
};

// The registry's rows, in the experts' order.
std::span<const ClassicalModelRow> classical_model_rows() noexcept;

// The unfitted model of the expert, or the CoreError::InvalidInput of its parameter checks. An
// expert whose family has no row refuses with "no classical model is registered for expert {};
// registered: {}" listing the keys that have one.
std::unique_ptr<Forecaster> build_classical_forecaster(const ClassicalExpert& expert);

}  // namespace ferrolinde::core
