#include "geo_causal/placebo_draw.hpp"

#include <algorithm>
#include <utility>

namespace ferrolinde::geo_causal {

namespace {

// SplitMix64's output finaliser: a bijection of 64-bit words under which each input bit flips
// each output bit with probability close to one half.
std::uint64_t finalise(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace

std::uint64_t placebo_key(std::string_view unit_id, std::uint64_t seed) {
    std::uint64_t h = seed ^ 0x9E3779B97F4A7C15ULL;
    for (const char c : unit_id) {
        h = h * 0x5851F42D4C957F2DULL + static_cast<std::uint64_t>(static_cast<unsigned char>(c)) +
            0x14057B7EF767814FULL;
    }
    // The byte walk is affine in the seed: for ids of one length a new seed moves every key by the
    // same amount, so on its own the draw would only rotate one fixed order of the units (a dozen
    // "store-N" ids gave 2 distinct pairs over 200 seeds). The finaliser turns that common shift
    // into keys that order independently from one seed to the next.
    return finalise(h);
}

std::vector<std::string> draw_placebo_units(std::span<const std::string> units, std::size_t k, std::uint64_t seed) {
    std::vector<std::pair<std::uint64_t, std::size_t>> keyed;
    keyed.reserve(units.size());
    for (std::size_t index = 0; index < units.size(); ++index) keyed.emplace_back(placebo_key(units[index], seed), index);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::size_t take = std::min(k, keyed.size());
    std::vector<std::string> drawn;
    drawn.reserve(take);
    for (std::size_t index = 0; index < take; ++index) drawn.push_back(units[keyed[index].second]);
    return drawn;
}

}  // namespace ferrolinde::geo_causal
