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
inline constexpr std::string_view kHorizonPositive = "prediction horizon must be positive";
inline constexpr std::string_view kOwnerMask = "artifact is missing the required owner mask; refit this model";
inline constexpr std::string_view kNoHistoricalHorizon = "LSTTN historical fit returned no horizon";
inline constexpr std::string_view kEmptyActual = "actual horizon cannot be empty";
inline constexpr std::string_view kRowWidths = "prediction and actual rows must have the same width";
inline constexpr std::string_view kArtifactTimeOfDay =
    "artifact contains LSTTN covariates without a declared time_of_day role; refit with this Ferrolinde version";
inline constexpr std::string_view kArtifactIncompatible =
    "paper graph-transformer artifact is incompatible with the current native architecture; refit and save the "
    "model with this Ferrolinde version";

// The parts of the model that later work adds; each is refused with its own text until then.
inline constexpr std::string_view kSharedStates = "LSTTN shared states are not available yet";
inline constexpr std::string_view kCompactLocalStates = "LSTTN compact shard-local states are not available yet";
inline constexpr std::string_view kModelFiles = "LSTTN model files are not available yet";

}  // namespace ferrolinde::geo_st::lsttn::messages
