#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ferrolinde::geo_st {

// The hyperparameters of the market structure forecaster. The defaults are the Python
// constructor's; the fields and their order are those of the model's JSON form.
struct MarketStructureConfig {
    // Backend of the joint-head evaluation in forecasts and of the neural kernel; after the
    // forecaster is built it names the selected backend ("auto" resolved).
    std::string backend = "cpu";
    std::uint64_t top_k = 8;              // relationships kept per lane, 1 to 8
    std::uint64_t neural_hidden_dim = 16;
    std::uint64_t neural_epochs = 20;     // 0 switches the neural kernel off
    std::uint64_t head_epochs = 80;
    double head_learning_rate = 0.02;
    double huber_delta = 1.0;
    std::vector<double> quantile_levels{0.1, 0.5, 0.9};
    double graph_strength = 0.55;         // weight of the relationship signal
    double local_strength = 0.35;         // weight of the lane's own last deviation
    double correlation_floor = 0.10;
    double shift_zscore = 2.0;
    bool calibrate_intervals = true;

    // The backend check (InvalidFrame "invalid market accelerator backend: {}"), then the rules.
    void validate() const;

    // The number and quantile-level rules without the backend: "invalid market structure
    // configuration", then "quantile levels must be strictly increasing values in (0, 1)".
    void check_rules() const;

    bool operator==(const MarketStructureConfig&) const = default;
};

// The accelerator's selection of `backend` for the dense operation; InvalidFrame `context` with
// the accelerator's message in its hole when it fails.
std::string select_market_dense_backend(const std::string& backend, std::string_view context);

}  // namespace ferrolinde::geo_st
