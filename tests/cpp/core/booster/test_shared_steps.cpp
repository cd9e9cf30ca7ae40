/*
 * Checks three shared booster helpers. It tests which feature positions serve as split candidates
 * under a schema of numeric, spatial, categorical and spatial columns, and how a categorical
 * encoder maps texts to codes or to its unknown value. It also tests the fixed slots that both
 * ranking objectives report.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/booster/shared_steps.hpp"
#include "core/data/categorical.hpp"
#include "core/data/matrix.hpp"
#include "core/objectives/objective.hpp"

namespace ferrolinde::core {
namespace {

using Positions = std::vector<std::size_t>;

FeatureSchema four_kinds() {
    return FeatureSchema{{"a", "b", "c", "d"},
                         {FeatureKind::numeric(), FeatureKind::spatial(), FeatureKind::categorical(), FeatureKind::spatial()}};
}

TEST(SharedSteps, CoordinateFeatureChoice) {
    const FeatureSchema schema = four_kinds();
    // Thresholds come only from spatial positions 1 and 3 inside [begin, end). Widening to 6 adds
    // nothing past the schema, and [2, 3) holds only the categorical column, so it is empty.
    EXPECT_EQ(split_candidate_thresholds(schema, 0, 4), (Positions{1, 3}));
    EXPECT_EQ(split_candidate_thresholds(schema, 0, 6), (Positions{1, 3}));
    EXPECT_EQ(split_candidate_thresholds(schema, 2, 3), Positions{});

    const FeatureMatrix with_schema = FeatureMatrix(1, 4, std::vector<double>(4, 0.0)).with_feature_schema(schema);
    // Scores skip only the categorical position 2, and positions 4 and 5 beyond the schema are
    // kept. A matrix without a schema offers every column.
    EXPECT_EQ(split_candidate_scores(with_schema, 0, 4), (Positions{0, 1, 3}));
    EXPECT_EQ(split_candidate_scores(with_schema, 0, 6), (Positions{0, 1, 3, 4, 5}));
    const FeatureMatrix plain(1, 3, std::vector<double>(3, 0.0));
    EXPECT_EQ(split_candidate_scores(plain, 0, 3), (Positions{0, 1, 2}));
}

TEST(SharedSteps, CategoricalLookups) {
    CategoricalColumnEncoder column;
    column.mapping = {{"a", 0.0}, {"b", 1.0}};
    column.unknown_value = 0.25;
    const std::vector<std::string> texts{"a", "c", "b"};
    // An unseen text "c" becomes -1 in the column codes, but becomes the encoder's unknown_value,
    // 0.25, in the names list. With an empty mapping, every text is unseen.
    EXPECT_EQ(categorical_encoded_columns(column, texts), (std::vector<double>{0, -1, 1}));
    EXPECT_EQ(categorical_encoded_names(column, texts), (std::vector<double>{0, 0.25, 1}));
    CategoricalColumnEncoder empty;
    empty.unknown_value = 7;
    EXPECT_EQ(categorical_encoded_columns(empty, texts), (std::vector<double>{-1, -1, -1}));
    EXPECT_EQ(categorical_encoded_names(empty, texts), (std::vector<double>{7, 7, 7}));
}

TEST(SharedSteps, RankingObjectiveSlots) {
    for (const char* name : {"pairwise_logit", "lambdarank"}) {
        const auto objective = create_objective(name);
        EXPECT_EQ(objective->output_dim(), 1u);
        EXPECT_EQ(objective->link(), link_identity);
        EXPECT_EQ(objective->kind(), objective_kind_ranking);
        // Both ranking objectives must report one output, an identity link and the ranking kind,
        // and give these three leaf-value probes the same results.
        EXPECT_EQ(objective->leaf_value(4, 1, 1).value, -2.0);
        EXPECT_EQ(objective->leaf_value(4, 0, 0).value, 0.0);
        EXPECT_EQ(objective->leaf_value(4, 1, -2).value, 0.0);
    }
}

}  // namespace
}  // namespace ferrolinde::core
