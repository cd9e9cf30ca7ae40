#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/booster/config.hpp"
#include "core/core_error.hpp"
#include "core/tree/model.hpp"
#include "neural/neural_error.hpp"

// The boosted stage of the standalone regressors: their booster settings, the core training
// configuration those settings stand for, and the fit and prediction of the boosted regressor on
// embedding feature rows. Every core failure leaves this stage as a NeuralError.
namespace ferrolinde::neural {

// Dense caller-supplied columns: one row of 64-bit floats per feature row.
using DenseRows = std::vector<std::vector<double>>;

// The booster settings of one standalone regressor. The fields and their order are those of the
// saved form ("booster_config").
struct StandaloneBoosterConfig {
    std::uint64_t n_estimators = 80;
    double learning_rate = 0.07;
    std::uint64_t max_depth = 4;
    std::uint64_t min_samples_leaf = 2;
    double min_gain = 0.0;
    std::string backend = "cpu";  // the booster's backend request, kept as the caller wrote it

    // Refuses, in this order: "n_estimators must be positive", "learning_rate must be positive
    // and finite" (zero of either sign, negative, infinite or NaN), "max_depth must be positive",
    // "min_samples_leaf must be positive". min_gain and backend are not looked at.
    void validate() const;

    // The boosted regressor's default configuration with these five numbers, one 256-bin
    // histogram axis splitter and the L2 loss. Never fails.
    core::BoosterConfig to_training_config() const;

    bool operator==(const StandaloneBoosterConfig&) const = default;
};

// "cpu": the booster backend of a settings record saved without one.
std::string default_standalone_backend();

// A core failure as the neural error: InvalidArgument carrying the core display text.
NeuralError booster_error_to_neural_error(const core::CoreError& error);

// The width of the dense rows: 0 when absent or empty, else the first row's length, which every
// row must share ("dense rows must have a consistent width").
std::uint64_t check_dense_width(const std::optional<DenseRows>& dense);

// Trains the boosted regressor on the rows (no names, no sample weights) with the settings'
// training configuration resolved for the settings' backend.
core::Model fit_standalone_booster(const StandaloneBoosterConfig& settings, std::span<const std::vector<double>> rows,
                                   std::span<const double> target);

// The model's predictions of the rows, in row order; rows of another width than the model's
// feature count are refused ("feature rows have {} values but the model was trained on {}").
std::vector<double> predict_standalone_booster(const core::Model& model, std::span<const std::vector<double>> rows);

}  // namespace ferrolinde::neural
