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

namespace ferrolinde::core {

namespace expert {
struct Naive {};
struct SeasonalNaive {
    std::uint64_t season_length = 0;
};
struct WindowAverage {
    std::uint64_t window_size = 0;
};
struct SeasonalWindowAverage {
    std::uint64_t season_length = 0;
    std::uint64_t window_count = 0;
};
struct Theta {
    double theta = 0.0;
    double alpha = 0.0;
};
struct OptimizedTheta {
    std::optional<std::uint64_t> season_length;
};
struct Ets {
    double alpha = 0.0;
    double beta = 0.0;
};
struct SeasonalEts {
    double alpha = 0.0;
    double beta = 0.0;
    double gamma = 0.0;
    std::uint64_t season_length = 0;
};
struct AutoEts {
    std::uint64_t season_length = 0;
};
struct AutoArima {
    std::uint64_t max_p = 0;
    std::uint64_t max_d = 0;
};
struct LocalLevelKalman {};
struct Kalman {};
struct AutoLocalLevelKalman {};
struct AutoKalman {};
}  // namespace expert

// The fourteen members, in their fixed order.
using ClassicalExpert =
    std::variant<expert::Naive, expert::SeasonalNaive, expert::WindowAverage, expert::SeasonalWindowAverage,
                 expert::Theta, expert::OptimizedTheta, expert::Ets, expert::SeasonalEts, expert::AutoEts,
                 expert::AutoArima, expert::LocalLevelKalman, expert::Kalman, expert::AutoLocalLevelKalman,
                 expert::AutoKalman>;

// "naive", "seasonal_naive", ..., "auto_kalman": the expert's key.
std::string_view classical_expert_key(const ClassicalExpert& expert) noexcept;

// One row of the registry: the expert key and how its model is built (validating the parameters).
struct ClassicalModelRow {
    std::string_view key;
    std::unique_ptr<Forecaster> (*build)(const ClassicalExpert& expert);
};

// The registry's rows, in the experts' order.
std::span<const ClassicalModelRow> classical_model_rows() noexcept;

// The unfitted model of the expert, or the CoreError::InvalidInput of its parameter checks. An
// expert whose family has no row refuses with "no classical model is registered for expert {};
// registered: {}" listing the keys that have one.
std::unique_ptr<Forecaster> build_classical_forecaster(const ClassicalExpert& expert);

}  // namespace ferrolinde::core
