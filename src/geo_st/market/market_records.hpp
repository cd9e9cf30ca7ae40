#pragma once

// The plain records of the market structure forecaster that its frame, its fitted state and its
// JSON forms share: expert statements, learned relationships, the joint heads and the expert shift
// calibration.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ferrolinde::geo_st {

// The expert's verdict on a lane's movement, also the kind the nowcast classifies a move as.
enum class ExpertShiftKind : std::uint8_t {
    Market,      // explained by the related lanes
    LocalOrMix,  // explained by the lane's own deviation or its mix
    NoShift,
};

// A directed expert statement about the relationship from one lane to another.
struct ExpertRelationshipPrior {
    std::string version;
    std::string source_lane_id;
    std::string target_lane_id;
    bool allowed = true;  // false forbids the relationship whatever else the lanes share
    double weight = 0.0;

    bool operator==(const ExpertRelationshipPrior&) const = default;
};

// An expert statement about the kind of shift a lane showed at one timestamp.
struct ExpertEventLabel {
    std::string lane_id;
    std::int64_t timestamp = 0;
    ExpertShiftKind shift = ExpertShiftKind::NoShift;
    std::string version;

    bool operator==(const ExpertEventLabel&) const = default;
};

// The reasons a relationship was found, in the ascending order they are tested and listed.
enum class MarketRelationshipKind : std::uint8_t {
    SharedOrigin,
    SharedDestination,
    ReverseLane,
    Geographic,
    ResidualCorrelation,
    NeuralKernel,
    Expert,
};

// One learned relationship of a lane (the source) to a neighbour lane (the target).
struct MarketRelationship {
    std::string source_lane_id;
    std::string target_lane_id;
    double weight = 0.0;                    // share of its list's total score
    std::vector<double> periodic_weights;   // by day of the week (timestamp modulo 7)
    std::vector<MarketRelationshipKind> kinds;

    bool operator==(const MarketRelationship&) const = default;
};

// The joint correction heads: linear models over one feature row, a Huber point head and one
// pinball head per quantile level for each target.
struct JointMarketHeads {
    std::vector<double> primary_huber;
    std::vector<double> secondary_huber;
    std::vector<std::vector<double>> primary_quantiles;    // one row per quantile level
    std::vector<std::vector<double>> secondary_quantiles;  // one row per quantile level

    bool operator==(const JointMarketHeads&) const = default;
};

// Relationship, residual and mix evidence, each in units of the lane's scale.
using EvidenceTriple = std::array<double, 3>;

// One centroid of evidence per shift kind; a present calibration holds at least two.
struct ExpertShiftCalibration {
    std::optional<EvidenceTriple> market;
    std::optional<EvidenceTriple> local_or_mix;
    std::optional<EvidenceTriple> no_shift;

    bool operator==(const ExpertShiftCalibration&) const = default;
};

}  // namespace ferrolinde::geo_st
