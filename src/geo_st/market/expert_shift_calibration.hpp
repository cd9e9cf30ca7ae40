#pragma once

#include <optional>
#include <span>

#include "geo_st/market/market_panel_frame.hpp"
#include "geo_st/market/market_records.hpp"
#include "geo_st/market/market_relationships.hpp"

namespace ferrolinde::geo_st {

// What the calibration reads of the fit in progress; P and O are [time][lane].
struct ShiftCalibrationInputs {
    double graph_strength;
    const MarketPanelFrame& frame;
    const Rows& primary_history;
    const ObservedRows& observed;
    std::span<const double> primary_means;
    std::span<const double> primary_scales;
    const Rows& weekly_primary;
    std::span<const double> primary_calendar_weights;
    std::span<const double> mix_coefficients;
    const RelationshipLists& relationships;
};

// The evidence triple of `lane` at `row`: |signal|, |residual| and |mix effect|, each over the
// lane's scale (at least 1e-8). Neighbours not observed at the row contribute nothing to the signal.
EvidenceTriple shift_evidence(const ShiftCalibrationInputs& inputs, const RelationshipSignal& signal, std::size_t lane,
                              std::size_t row);

// One centroid per shift kind from the expert labels at observed points (a kind needs two labels);
// absent with fewer than two kinds, or when a label names a lane or a timestamp of no row.
std::optional<ExpertShiftCalibration> fit_expert_shift_calibration(const ShiftCalibrationInputs& inputs);

}  // namespace ferrolinde::geo_st
