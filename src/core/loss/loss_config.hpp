#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>
#include "json/value.hpp"

namespace ferrolinde::core {

struct HuberLossConfig {
    double delta = 1.0;
    // {"delta": delta} (null when not finite).
    json::Value to_json_value() const;
    friend bool operator==(const HuberLossConfig&, const HuberLossConfig&) = default;
};
struct LogL2LossConfig {
    double offset = 1.0;
    // {"offset": offset} (null when not finite).
    json::Value to_json_value() const;
    friend bool operator==(const LogL2LossConfig&, const LogL2LossConfig&) = default;
};
struct QuantileLossConfig {
    double alpha = 0.5;
    // {"alpha": alpha} (null when not finite).
    json::Value to_json_value() const;
    friend bool operator==(const QuantileLossConfig&, const QuantileLossConfig&) = default;
};

// The regression loss of a boosted regressor; variant order L2, L1, Huber, LogL2, Quantile.
struct LossConfig {
    struct L2 {
        friend bool operator==(const L2&, const L2&) = default;
    };
    struct L1 {
        friend bool operator==(const L1&, const L1&) = default;
    };
    using Huber = HuberLossConfig;
    using LogL2 = LogL2LossConfig;
    using Quantile = QuantileLossConfig;

    using Variant = std::variant<L2, L1, HuberLossConfig, LogL2LossConfig, QuantileLossConfig>;
    Variant kind = L2{};

    LossConfig() = default;
    LossConfig(L2 v) : kind(v) {}                  // NOLINT: implicit by design
    LossConfig(L1 v) : kind(v) {}                  // NOLINT
    LossConfig(HuberLossConfig v) : kind(v) {}     // NOLINT
    LossConfig(LogL2LossConfig v) : kind(v) {}     // NOLINT
    LossConfig(QuantileLossConfig v) : kind(v) {}  // NOLINT

    template <class T>
    bool is() const noexcept { return std::holds_alternative<T>(kind); }
    template <class T>
    const T* get_if() const noexcept { return std::get_if<T>(&kind); }

    // Negative gradient of the loss for target t and raw prediction p.
    double negative_gradient(double target, double prediction) const noexcept;

    // Starting raw prediction of a fit; throws CoreError::InvalidInput.
    double initial_prediction(std::span<const double> targets,
                              std::optional<std::span<const double>> weights) const;

    // "L2", "L1", or {"Huber": {...}}, {"LogL2": {...}}, {"Quantile": {...}}.
    json::Value to_json_value() const;

    friend bool operator==(const LossConfig&, const LossConfig&) = default;
};

// Variant name ("L2", "L1", "Huber", "LogL2", "Quantile").
std::string_view loss_config_name(const LossConfig& loss);

// One-element list holding the weighted mean of the targets; throws CoreError::InvalidInput.
std::vector<double> mean_initial_raw_predictions(std::span<const double> targets,
                                                 std::optional<std::span<const double>> weights);
// One-element list holding the weighted alpha-quantile of the targets.
std::vector<double> quantile_initial_raw_predictions(double alpha, std::span<const double> targets,
                                                     std::optional<std::span<const double>> weights);

}  // namespace ferrolinde::core
