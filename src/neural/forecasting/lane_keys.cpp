#include "neural/forecasting/lane_keys.hpp"

#include <fmt/format.h>

#include <cmath>

namespace ferrolinde::neural {

std::optional<std::pair<std::string, std::string>> split_lane_id(std::string_view lane_id) {
    if (const std::size_t colon = lane_id.find(':'); colon != std::string_view::npos) {
        return std::make_pair(std::string(lane_id.substr(0, colon)), std::string(lane_id.substr(colon + 1)));
    }
    if (const std::size_t arrow = lane_id.find("->"); arrow != std::string_view::npos) {
        return std::make_pair(std::string(lane_id.substr(0, arrow)), std::string(lane_id.substr(arrow + 2)));
    }
    return std::nullopt;
}

std::vector<std::string> lane_fallback_keys(std::string_view lane_id) {
    const auto lane = split_lane_id(lane_id);
    if (!lane) return {"global"};
    const auto& [origin, destination] = *lane;
    return {fmt::format("pair:{}:{}", origin, destination), fmt::format("origin_parent:{}", origin),
            fmt::format("destination_parent:{}", destination), fmt::format("origin:{}", origin),
            fmt::format("destination:{}", destination), "global"};
}

std::uint64_t lane_text_hash(std::string_view text) {
    std::uint64_t hash = 0x14650fb0739d0383ULL;
    for (const char ch : text) {
        hash ^= static_cast<unsigned char>(ch);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

double lane_hash_fraction(std::string_view text) {
    return static_cast<double>(lane_text_hash(text) % 10000) / 10000.0;
}

std::vector<double> lane_feature_values(std::string_view origin, std::string_view destination, double lane_mean) {
    const double origin_hash = lane_hash_fraction(origin);
    const double destination_hash = lane_hash_fraction(destination);
    // The difference as origin + (-destination part), with the division by -10000 taken first.
    const double delta = origin_hash + static_cast<double>(lane_text_hash(destination) % 10000) / -10000.0;
    return {origin_hash, destination_hash, delta, lane_mean};
}

std::vector<double> lane_hash_embedding(std::string_view key, std::uint64_t start, std::uint64_t length) {
    std::uint64_t hash = start;
    for (const char ch : key) hash = (hash * 16777619ULL) ^ static_cast<unsigned char>(ch);
    // The last byte only reaches the low 8 bits, which the narrowing to a double (53 bits of
    // precision at magnitudes near 2^64) drops: ids that differ in their last character got one
    // vector. The SplitMix64 finaliser spreads every bit over the whole word first; it is a
    // bijection, so distinct hashes stay distinct.
    hash = (hash ^ (hash >> 30)) * 0xbf58476d1ce4e5b9ULL;
    hash = (hash ^ (hash >> 27)) * 0x94d049bb133111ebULL;
    hash ^= hash >> 31;
    const double x = static_cast<double>(hash) + 1.0;
    std::vector<double> values(length);
    for (std::uint64_t index = 0; index < length; ++index) {
        values[index] = std::sin((static_cast<double>(index + 1) * x) * 0.037) * 0.01 * 100.0;
    }
    return values;
}

}  // namespace ferrolinde::neural
