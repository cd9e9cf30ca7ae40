#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/data/matrix.hpp"
#include "core/tree/builder/split_records.hpp"

// Shared pieces of the two-dimensional families: sorted (key, row) lists and the closed-form
// scan result that is partitioned only when it wins.
namespace ferrolinde::core {

struct ValuePair {
    double key = 0.0;
    RowIndex row = 0;
};

// Ascending key under the IEEE 754 total order, equal keys by ascending row.
void sort_value_pairs(std::vector<ValuePair>& pairs);

// Best boundary of a closed-form scan over a sorted pair list.
struct PairScanResult {
    Split split;
    double gain = 0.0;
    std::uint64_t last_left_position = 0;
    std::uint64_t left_count = 0;
    std::uint64_t right_count = 0;
    BinStats left;
    BinStats right;
};

// A scan result with the sorted list it was found on.
struct PairResult {
    PairScanResult scan;
    std::vector<ValuePair> projection;
};

// Dense features the two-dimensional families pair: [0, 1] without a schema; with one, the
// Spatial features, or when there are none the Numeric and Spatial ones.
std::vector<std::uint64_t> pair_features(const FeatureMatrix& matrix);

// Keeps the better of two pair results under the offer rule; the loser's list is dropped.
void keep_better_pair_result(std::optional<PairResult>& kept, std::optional<PairResult> incoming);

// Rows at positions up to last_left_position go left, the rest right.
SplitCandidate materialize_pair_result(PairResult result);

}  // namespace ferrolinde::core
