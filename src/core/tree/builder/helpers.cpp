/*
 * Supports the two-dimensional split families. It sorts (key, row) lists in a fixed order, chooses
 * which dense features to pair, and keeps the better of competing closed-form scan results. Only
 * the final winner is turned into left and right row lists.
 */
#include "core/tree/builder/helpers.hpp"

#include <algorithm>

#include "core/profile.hpp"

namespace ferrolinde::core {

void sort_value_pairs(std::vector<ValuePair>& pairs) {
    std::sort(pairs.begin(), pairs.end(), [](const ValuePair& a, const ValuePair& b) {
        const std::int64_t key_a = total_order_key(a.key);
        const std::int64_t key_b = total_order_key(b.key);
        // Ties go to the lower row, so the order is fully fixed even though std::sort is not
        // stable.
        return key_a != key_b ? key_a < key_b : a.row < b.row;
    });
}

std::vector<std::uint64_t> pair_features(const FeatureMatrix& matrix) {
    const auto& schema = matrix.feature_schema();
    if (!schema) {
        if (matrix.cols() >= 2) return {0, 1};
        return {};
    }
    // Schema kinds beyond the matrix's columns are ignored, and so are columns that have no kind.
    const std::size_t limit = std::min(matrix.cols(), schema->kinds.size());
    std::vector<std::uint64_t> spatial;
    std::vector<std::uint64_t> numeric_or_spatial;
    for (std::size_t feature = 0; feature < limit; ++feature) {
        const FeatureKind& kind = schema->kinds[feature];
        if (kind.is(FeatureKind::Tag::Spatial)) spatial.push_back(feature);
        if (kind.is(FeatureKind::Tag::Spatial) || kind.is(FeatureKind::Tag::Numeric)) {
            numeric_or_spatial.push_back(feature);
        }
    }
    return spatial.empty() ? numeric_or_spatial : spatial;
}

void keep_better_pair_result(std::optional<PairResult>& kept, std::optional<PairResult> incoming) {
    if (!incoming) return;
    // An empty kept slot takes any result. Otherwise candidate_beats decides, and the loser's
    // sorted list is freed when incoming goes out of scope.
    if (!kept || candidate_beats(incoming->scan.split, incoming->scan.gain, kept->scan.split, kept->scan.gain)) {
        kept = std::move(incoming);
    }
}

SplitCandidate materialize_pair_result(PairResult result) {
    return profile_phase(ProfilePhase::Materialize, [&] {
        PairScanResult& scan = result.scan;
        SplitCandidate chosen(std::move(scan.split), scan.gain);
        chosen.left_rows.reserve(scan.left_count);
        chosen.right_rows.reserve(scan.right_count);
        // Example: five entries with last_left_position 2 send positions 0-2 left and 3-4 right.
        // The scan's summaries are copied so the children need not re-sum them.
        for (std::size_t position = 0; position < result.projection.size(); ++position) {
            (position <= scan.last_left_position ? chosen.left_rows : chosen.right_rows)
                .push_back(result.projection[position].row);
        }
        chosen.left_summary = scan.left;
        chosen.right_summary = scan.right;
        return chosen;
    });
}

}  // namespace ferrolinde::core
