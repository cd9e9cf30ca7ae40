// The layout and target-mean steps of the categorical encoder, against their messages and
// hand-computed values.

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_test_helpers.hpp"
#include "core/data/categorical_steps.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;
using Columns = std::vector<CategoricalTextColumn>;

TEST(CategoricalSteps, ColumnCheckCountsRowsAndRefusesBadShapesInOrder) {
    EXPECT_EQ(categorical_columns_fold(Columns{{"a", "b", "c"}, {"x", "y", "z"}}), 3u);
    EXPECT_EQ(categorical_columns_fold(Columns{{""}}), 1u);
    const std::vector<std::pair<Columns, std::string>> refusals = {
        {Columns{}, "categorical columns must not be empty"},
        {Columns{{}}, "categorical columns must contain at least one row"},
        // The first column is the reference: an empty first column is reported before a ragged list.
        {Columns{{}, {"a"}}, "categorical columns must contain at least one row"},
        {Columns{{"a", "b"}, {"c"}}, "categorical columns must be rectangular"},
        {Columns{{"a"}, {"b"}, {"c", "d"}}, "categorical columns must be rectangular"},
    };
    for (const auto& [refused, message] : refusals) {
        const Columns& columns = refused;  // a lambda may not capture a structured binding in clang 14
        expect_invalid_input([&] { categorical_columns_fold(columns); }, message);
    }
}

TEST(CategoricalSteps, RowsBecomeColumnsAndEncodedColumnsBecomeRows) {
    const std::vector<std::vector<std::string>> rows = {{"a", "1"}, {"b", "2"}, {"a", "3"}};
    const Columns columns = categorical_column_fit(rows);
    EXPECT_EQ(columns, (Columns{{"a", "b", "a"}, {"1", "2", "3"}}));
    using Rows = std::vector<std::vector<std::string>>;
    expect_invalid_input([] { categorical_column_fit(Rows{}); }, "categorical rows must not be empty");
    expect_invalid_input([] { categorical_column_fit(Rows{{}, {"a"}}); },
                         "categorical rows must contain at least one feature");
    expect_invalid_input([] { categorical_column_fit(Rows{{"a", "b", "c"}, {"a", "b"}}); },
                         "categorical rows must be rectangular");

    const std::vector<std::vector<double>> encoded = {{1, 2, 3}, {4, 5, 6}};
    EXPECT_EQ(categorical_column_encode(encoded), (std::vector<std::vector<double>>{{1, 4}, {2, 5}, {3, 6}}));
    EXPECT_TRUE(categorical_column_encode(std::vector<std::vector<double>>{{}}).empty());
    expect_invalid_input([] { categorical_column_encode(std::vector<std::vector<double>>{}); },
                         "encoded categorical matrix must contain at least one column");
    expect_invalid_input([] { categorical_column_encode(std::vector<std::vector<double>>{{1, 2}, {3}}); },
                         "encoded categorical columns must be rectangular");
}

TEST(CategoricalSteps, TargetMeansAreSmoothedAndLeaveTheirOwnRowOut) {
    // Smoothing 10, prior 2: category x has rows (w 1, y 1) and (w 1, y 3); y has one row (w 2, y 5).
    const std::vector<std::string_view> categories{"x", "y", "x"};
    const std::vector<double> targets{1, 5, 3};
    const std::vector<double> weights{1, 2, 1};
    const std::map<std::string, double> table = target_mean_categories(categories, targets, weights, 2.0, 10.0);
    EXPECT_EQ(table, (std::map<std::string, double>{{"x", (20.0 + 4.0) / (2.0 + 10.0)},
                                                    {"y", (20.0 + 10.0) / (2.0 + 10.0)}}));
    const std::vector<double> training = target_mean_training_values(categories, targets, weights, 2.0, 10.0);
    EXPECT_EQ(training, (std::vector<double>{(20.0 + 3.0) / 11.0, 20.0 / 10.0, (20.0 + 1.0) / 11.0}));

    // Smoothing 0: a category seen once gives the prior to its own row and its target to the table.
    const std::vector<std::string_view> once{"z"};
    EXPECT_EQ(target_mean_categories(once, std::vector<double>{7}, std::vector<double>{1}, 2.0, 0.0).at("z"), 7.0);
    EXPECT_EQ(target_mean_training_values(once, std::vector<double>{7}, std::vector<double>{1}, 2.0, 0.0),
              (std::vector<double>{2.0}));

    // Only the first n rows count, n the shortest of the three lists.
    const std::vector<double> short_weights{1, 2};
    EXPECT_EQ(target_mean_training_values(categories, targets, short_weights, 2.0, 10.0).size(), 2u);
    EXPECT_EQ(target_mean_categories(categories, targets, short_weights, 2.0, 10.0).at("x"), (20.0 + 1.0) / 11.0);
}

}  // namespace
}  // namespace ferrolinde::core
