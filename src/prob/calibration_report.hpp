#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace ferrolinde::prob {

// How well intervals are calibrated per forecast horizon and per spatial block.
struct CalibrationReport {
    std::map<std::uint64_t, double> coverage_by_horizon;
    std::map<std::string, double> coverage_by_spatial_block;  // byte order of the labels
    std::map<std::uint64_t, double> width_by_horizon;
    std::optional<double> residual_morans_i_after_calibration;  // carried, not computed

    // Appends the compact JSON object to `out`; the horizons become decimal-text keys in numeric
    // order and an absent or non-finite value is written as null.
    void serialize(std::string& out) const;

    bool operator==(const CalibrationReport&) const = default;
};

CalibrationReport benchmark_calibration_report_fields(std::span<const double> actual, std::span<const double> lower,
                                                      std::span<const double> upper,
                                                      std::span<const std::uint64_t> horizons,
                                                      std::span<const std::string> spatial_blocks,
                                                      std::optional<double> residual_morans_i_after_calibration);

}  // namespace ferrolinde::prob
