#pragma once

// Lane ids and what the lane forecaster derives from them: the split into origin and destination,
// the fallback keys that relate an unseen lane to fitted ones, the hashed lane features and the
// deterministic hashed embeddings. All pure functions of their text arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrolinde::neural {

// The four lane features, in generation order.
inline constexpr std::string_view kLaneGraphFeatures[] = {"origin_hash", "destination_hash", "direction_hash_delta",
                                                          "observed_lane_mean"};

// Splits at the first ':' or, when there is none, at the first "->"; nothing when the text holds
// neither. Either part may be empty (a lone colon is a lane).
std::optional<std::pair<std::string, std::string>> split_lane_id(std::string_view lane_id);

// "pair:{o}:{d}", "origin_parent:{o}", "destination_parent:{d}", "origin:{o}", "destination:{d}",
// "global"; just "global" for a text that is not a lane.
std::vector<std::string> lane_fallback_keys(std::string_view lane_id);

// 64-bit FNV-1a of the UTF-8 bytes (XOR, then multiply by 0x100000001b3), started from
// 0x14650fb0739d0383.
std::uint64_t lane_text_hash(std::string_view text);

// (lane_text_hash mod 10000) / 10000: 0.5603 for the empty text.
double lane_hash_fraction(std::string_view text);

// origin_hash, destination_hash, direction_hash_delta, observed_lane_mean (kLaneGraphFeatures order).
std::vector<double> lane_feature_values(std::string_view origin, std::string_view destination, double lane_mean);

// n values sin(((i + 1) x) 0.037) 0.01 100 with x = f(h) + 1, h the key's bytes folded into `start`
// by h = (h * 16777619) XOR byte in wrapping 64-bit arithmetic and f the SplitMix64 finaliser
// (z ^= z >> 30, z *= 0xbf58476d1ce4e5b9, z ^= z >> 27, z *= 0x94d049bb133111eb, z ^= z >> 31), applied
// before the conversion to a double so that the last byte counts.
std::vector<double> lane_hash_embedding(std::string_view key, std::uint64_t start, std::uint64_t length);

}  // namespace ferrolinde::neural
