/*
 * Holds user-facing error texts as string_view constants with static storage, so each refusal
 * reads the same wherever it is raised. The texts are grouped by concern: fitting and artifacts
 * first, then shared and compact states, shard rounds with their reduction and warm starts, and
 * finally shard pairs. Each text is a complete sentence. Several texts tell the user to refit or
 * to use another entry point, so the wording is part of the recovery path.
 */
#pragma once

#include <string_view>

// Texts of the long-short graph transformer used in more than one place.
namespace ferrolinde::geo_st::lsttn::messages {

inline constexpr std::string_view kTargetLength = "target length must exceed lookback plus horizon";
inline constexpr std::string_view kGlobalNormalization = "global LSTTN normalization must be finite with positive scale";
inline constexpr std::string_view kSharedNormalization =
    "shared LSTTN state normalization must be finite with positive scale";
inline constexpr std::string_view kTimeOfDayRole =
    "LSTTN covariates require a declared 'time_of_day' role; positional channel 0 is no longer supported";
inline constexpr std::string_view kShardIdentity =
    "shared LSTTN shard training requires an explicit backbone/shard identity";
inline constexpr std::string_view kIncompatibleState =
    "local LSTTN state is incompatible with the architecture, backbone, node registry, cutoff, or shard policy";
// predict raises this when it is asked for zero steps, before it checks whether the model is
// fitted.
inline constexpr std::string_view kHorizonPositive = "prediction horizon must be positive";
// predict_owned raises this when the owner mask and the node ids differ in length, after the
// forecast has already been computed.
inline constexpr std::string_view kOwnerMask = "artifact is missing the required owner mask; refit this model";
// historical_fits raises this when a window's forward pass yields an empty block.
inline constexpr std::string_view kNoHistoricalHorizon = "LSTTN historical fit returned no horizon";
// score raises this before predicting, because an empty actual gives no step count.
inline constexpr std::string_view kEmptyActual = "actual horizon cannot be empty";
// score hands this text to forecast_rmse, which compares prediction and actual rows.
inline constexpr std::string_view kRowWidths = "prediction and actual rows must have the same width";
inline constexpr std::string_view kArtifactTimeOfDay =
    "artifact contains LSTTN covariates without a declared time_of_day role; refit with this Ferrolinde version";
// The two adjacent literals are concatenated at compile time into one text.
inline constexpr std::string_view kArtifactIncompatible =
    "paper graph-transformer artifact is incompatible with the current native architecture; refit and save the "
    "model with this Ferrolinde version";

// Shared states and compact shard-local states.
inline constexpr std::string_view kSharedArchitecture = "shared LSTTN state is incompatible with the shard architecture";
// Together with kSharedArchitecture, these texts separate a wrong shape of shared state from a
// wrong number of segments.
inline constexpr std::string_view kSharedSegmentCount = "shared LSTTN state has an invalid segment count";
inline constexpr std::string_view kCompactIncompatible = "compact shard-local LSTTN state is incompatible";
inline constexpr std::string_view kCompactAlone =
    "compact shard-local LSTTN state holds no shared segments; use load_shard";

// Shard rounds, their reduction and warm starts.
inline constexpr std::string_view kObjectiveWeight = "LSTTN shard round objective weight must be finite and positive";
inline constexpr std::string_view kEmptyCheckpointPath = "LSTTN shard round requires a non-empty checkpoint_path";
inline constexpr std::string_view kEmptyFitCheckpointPath = "LSTTN fit requires a non-empty checkpoint_path";
// Reducing zero rounds has no weighted mean, so an empty round list is refused.
inline constexpr std::string_view kNoRounds = "LSTTN shared round reduction requires at least one round";
inline constexpr std::string_view kFrozenBase = "LSTTN shared rounds do not share a valid frozen base";
inline constexpr std::string_view kDuplicateShards = "LSTTN shared round contains duplicate shard identities";
inline constexpr std::string_view kRoundArchitecture = "LSTTN shared rounds are architecturally incompatible";
inline constexpr std::string_view kRoundNormalizations =
    "LSTTN shared rounds were trained with different target normalisations";
// Objective weights that are each finite can still overflow when summed, so the sum is checked
// separately.
inline constexpr std::string_view kRoundWeightSum = "LSTTN shared round objective weights must have a finite sum";
inline constexpr std::string_view kWarmStartMismatch = "LSTTN warm start rejects an objective or node-policy mismatch";

// Shard pairs.
inline constexpr std::string_view kPairIncomplete = "LSTTN shard pair is incomplete or does not match its commit manifest";
inline constexpr std::string_view kPairState = "LSTTN shard pair state does not match its commit manifest";

}  // namespace ferrolinde::geo_st::lsttn::messages
