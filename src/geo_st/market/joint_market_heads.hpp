#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "geo_st/market/market_config.hpp"
#include "geo_st/market/market_panel_frame.hpp"
#include "geo_st/market/market_records.hpp"
#include "geo_st/market/market_relationships.hpp"

namespace ferrolinde::geo_st {

// The state a feature row is built from: one value per lane of the primary (log scale) and the
// secondary (ln(1 + value)) levels at the step before the target step, the model's means and its
// resolved relationships.
struct HeadFeatureInputs {
    std::span<const double> primary_levels;
    std::span<const double> secondary_levels;
    std::span<const double> primary_means;
    std::span<const double> secondary_means;
    const RelationshipSignal& signal;
    // With flags, a neighbour whose primary was not observed at the step before contributes nothing
    // to the primary signal (it is taken at its mean). The secondary target is never missing.
    const std::vector<bool>* observed = nullptr;
};

// Appends the feature row of `lane` for a target step at `timestamp`: 1, its primary deviation, the
// primary signal, its secondary deviation, the secondary signal, its mix value (0 without mix), the
// calendar row, then its embedding row when there is one.
void append_joint_head_features(std::vector<double>& out, const HeadFeatureInputs& inputs, std::size_t lane,
                                std::int64_t timestamp, std::span<const double> calendar_row,
                                std::span<const double> mix_values, const EmbeddingRows& embeddings);

// The same as a new row.
std::vector<double> joint_head_feature_row(const HeadFeatureInputs& inputs, std::size_t lane, std::int64_t timestamp,
                                           std::span<const double> calendar_row, std::span<const double> mix_values,
                                           const EmbeddingRows& embeddings);

// A head's output: the dot product over the shorter of the two lengths, in position order.
double joint_head_output(std::span<const double> weights, std::span<const double> row);

// What the joint-head fit reads of the fit in progress; P, O and S are [time][lane].
struct JointHeadTraining {
    const MarketPanelFrame& frame;
    const Rows& primary_history;
    const ObservedRows& observed;
    const Rows& secondary_history;
    std::span<const double> primary_means;
    std::span<const double> secondary_means;
    const Rows& weekly_primary;
    const Rows& weekly_secondary;
    std::span<const double> primary_calendar_weights;
    std::span<const double> secondary_calendar_weights;
    std::span<const double> cross_target_couplings;
    const RelationshipLists& relationships;
    const EmbeddingRows& embeddings;
    const MarketStructureConfig& config;
};

// Online gradient descent, `head_epochs` passes over the one-step samples (t, j) with lane j
// observed at rows t − 1 and t, on what the structural one-step forecast leaves unexplained.
// InvalidFrame "market joint heads require at least one observed one-step training target".
JointMarketHeads fit_joint_market_heads(const JointHeadTraining& training);

}  // namespace ferrolinde::geo_st
