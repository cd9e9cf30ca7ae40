/*
 * Implements two scans that pick feature positions by schema kind, and two text encoders that
 * differ only in the fallback value they pass to one lookup routine.
 */
#include "core/booster/shared_steps.hpp"

#include "core/data/categorical.hpp"
#include "core/data/feature_schema.hpp"
#include "core/data/matrix.hpp"

namespace ferrolinde::core {

namespace {

// One value per text in row order, so the result always has texts.size() entries whatever the
// mapping holds.
std::vector<double> lookup(const CategoricalColumnEncoder& column, std::span<const std::string> texts,
                           double missing) {
    std::vector<double> out;
    out.reserve(texts.size());
    for (const auto& text : texts) {
        const auto found = column.mapping.find(text);
        out.push_back(found == column.mapping.end() ? missing : found->second);
    }
    return out;
}

}  // namespace

std::vector<std::size_t> split_candidate_thresholds(const FeatureSchema& schema, std::size_t start,
                                                    std::size_t end) {
    std::vector<std::size_t> positions;
    // Stops at end or at the schema's length, whichever comes first; the Spatial test needs a
    // kind, so positions past the schema never qualify.
    for (std::size_t position = start; position < end && position < schema.kinds.size(); ++position) {
        if (schema.kinds[position].is(FeatureKind::Tag::Spatial)) positions.push_back(position);
    }
    return positions;
}

std::vector<std::size_t> split_candidate_scores(const FeatureMatrix& matrix, std::size_t start, std::size_t end) {
    const auto& schema = matrix.feature_schema();
    std::vector<std::size_t> positions;
    for (std::size_t position = start; position < end; ++position) {
        // A missing or short schema keeps the position: a 5-kind schema over [3, 7) yields 5 and
        // 6, plus 3 or 4 when their kind is Numeric or Spatial.
        if (!schema || position >= schema->kinds.size()) {
            positions.push_back(position);
            continue;
        }
        const FeatureKind& kind = schema->kinds[position];
        if (kind.is(FeatureKind::Tag::Numeric) || kind.is(FeatureKind::Tag::Spatial)) positions.push_back(position);
    }
    return positions;
}

std::vector<double> categorical_encoded_columns(const CategoricalColumnEncoder& column,
                                                std::span<const std::string> texts) {
    return lookup(column, texts, -1.0);
}

std::vector<double> categorical_encoded_names(const CategoricalColumnEncoder& column,
                                              std::span<const std::string> texts) {
    return lookup(column, texts, column.unknown_value);
}

}  // namespace ferrolinde::core
