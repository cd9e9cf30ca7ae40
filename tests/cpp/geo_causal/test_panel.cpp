/*
 * Checks GeoCausalPanel's constructor against a table of row and link cases, each expecting either
 * the first error message or "no error", then the panel's unit, time and treated queries, the
 * index layout that lay_out derives from a panel, and the text forms of GeoCausalError. The table
 * pins the validation order: the row list must be non-empty, each row is checked fully before the
 * next, and a link's unit names are checked before its weight.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "geo_causal/panel.hpp"
#include "geo_causal/panel_layout.hpp"
#include "geo_causal/geo_causal_test_helpers.hpp"

namespace ferrolinde::geo_causal {
namespace {

using testing::error_of;
using testing::located;
using testing::row;

// Non-finite values for the finite-outcome, weight and coordinate rules.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One constructor input and the error message it must produce.
struct PanelCase {
    const char* name;
    std::vector<GeoCausalRow> rows;
    std::vector<GeoCausalWeight> weights;
    const char* message;  // "no error" when accepted
};

// Sets latitude but leaves longitude unset, to trip the both-or-neither rule.
GeoCausalRow latitude_only(GeoCausalRow base) {
    base.latitude = 1.0;
    return base;
}

std::vector<PanelCase> panel_cases() {
    // In rows_checked_in_order row 1's NaN is reported although row 2 has an empty unit, and
    // unit_before_time shows unit_id is checked before time; -0.0 and 0.0 weights pass, as do
    // self-links, out-of-range or non-finite coordinates and duplicate unit/time rows.
    return {
        {"no_rows", {}, {}, "GeoCausalPanel requires at least one row"},
        {"one_row", {row("a", "t", 1.0)}, {}, "no error"},
        {"latitude_without_longitude", {latitude_only(row("a", "t", 1.0))}, {},
         "row 0 must provide both latitude and longitude or neither"},
        {"rows_checked_in_order", {row("a", "t", 1.0), row("a", "t", kNan), row("", "t", 1.0)}, {},
         "row 1 outcome must be finite"},
        {"infinite_outcome", {row("a", "t", -kInf)}, {}, "row 0 outcome must be finite"},
        {"unit_before_time", {row("", "", 1.0)}, {}, "row 0 has an empty unit_id"},
        {"empty_time", {row("a", "t", 1.0), row("b", "", 1.0)}, {}, "row 1 has an empty time"},
        {"blank_is_not_empty", {row(" ", " ", 1.0)}, {}, "no error"},
        {"unknown_unit_before_weight", {row("a", "t", 1.0)}, {{"a", "zz", -1.0}},
         "spatial weight references unknown units a -> zz"},
        {"unknown_from_unit", {row("a", "t", 1.0)}, {{"zz", "a", 1.0}},
         "spatial weight references unknown units zz -> a"},
        {"negative_zero_zero_and_self_link", {row("a", "t", 1.0), row("b", "t", 1.0)},
         {{"a", "b", -0.0}, {"a", "b", 0.0}, {"a", "a", 2.0}}, "no error"},
        {"nan_weight", {row("a", "t", 1.0)}, {{"a", "a", kNan}}, "spatial weights must be finite and non-negative"},
        {"negative_weight", {row("a", "t", 1.0)}, {{"a", "a", -0.5}}, "spatial weights must be finite and non-negative"},
        {"infinite_weight", {row("a", "t", 1.0)}, {{"a", "a", kInf}}, "spatial weights must be finite and non-negative"},
        {"no_coordinate_range_check", {located(row("a", "t", 1.0), 500.0, -1000.0)}, {}, "no error"},
        {"non_finite_coordinates_accepted", {located(row("a", "t", 1.0), kNan, kInf)}, {}, "no error"},
        {"duplicate_unit_time", {row("a", "t", 1.0), row("a", "t", 2.0)}, {}, "no error"},
    };
}

class PanelValidation : public ::testing::TestWithParam<PanelCase> {};

TEST_P(PanelValidation, ReportsTheFirstFailure) {
    const PanelCase& c = GetParam();
    // Constructing a temporary panel is enough; error_of turns no throw into "no error".
    EXPECT_EQ(error_of([&] { GeoCausalPanel(c.rows, c.weights); }), c.message);
}

// Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(Cases, PanelValidation, ::testing::ValuesIn(panel_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PanelQueries, SortByBytesAndDeriveTreatedUnits) {
    const GeoCausalPanel panel({row("b", "2024-9-30", 1.0), row("a", "2024-10-01", 1.0, true), row("a", "2024-10-02", 1.0),
                                row("B", "2024-09-30", 1.0), row("c", "2024-10-01", 1.0, false)},
                               {});
    // Sorting is by bytes, so uppercase "B" precedes "a", and "2024-9-30" sorts last because its
    // '9' exceeds the '0' or '1' the other labels hold at that position.
    EXPECT_EQ(panel.unit_ids(), (std::vector<std::string>{"B", "a", "b", "c"}));
    EXPECT_EQ(panel.time_labels(), (std::vector<std::string>{"2024-09-30", "2024-10-01", "2024-10-02", "2024-9-30"}));
    // A unit counts as treated when any of its rows is flagged: "a" has one flagged row, "c" none.
    EXPECT_EQ(panel.treated_units(), (std::vector<std::string>{"a"}));
    const std::vector<std::string> treated{"a", "zz"};
    // The unknown "zz" in the treated list is ignored and the controls keep the sorted order.
    EXPECT_EQ(panel.control_units(treated), (std::vector<std::string>{"B", "b", "c"}));
}

TEST(PanelLayout, IndexesRowsByUnitInRowOrder) {
    const GeoCausalPanel panel({row("b", "2", 1.0), located(row("a", "1", 2.0), kNan, 3.0), row("b", "1", 3.0),
                                located(row("a", "2", 4.0, true), 10.0, 20.0), located(row("a", "3", 5.0), 11.0, 21.0)},
                               {{"b", "a", 0.5}});
    // Units sort to a = 0 and b = 1 and times to "1" = 0, "2" = 1, "3" = 2; row_unit and row_time
    // map each input row to those indices.
    const PanelLayout layout = lay_out(panel);
    EXPECT_EQ(layout.unit_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(layout.row_unit, (std::vector<std::size_t>{1, 0, 1, 0, 0}));
    EXPECT_EQ(layout.row_time, (std::vector<std::size_t>{1, 0, 0, 1, 2}));
    // rows_of lists a unit's row indices in input order, not time order.
    EXPECT_EQ(std::vector<std::size_t>(layout.rows_of(0).begin(), layout.rows_of(0).end()),
              (std::vector<std::size_t>{1, 3, 4}));
    EXPECT_EQ(std::vector<std::size_t>(layout.rows_of(1).begin(), layout.rows_of(1).end()),
              (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(layout.unit_treated, (std::vector<char>{1, 0}));
    // A row with a non-finite coordinate carries none; the first finite pair wins.
    ASSERT_TRUE(layout.unit_coordinates[0].has_value());
    // Unit a's first row has a NaN latitude, so its coordinates come from row 3, latitude 10.
    EXPECT_EQ((*layout.unit_coordinates[0])[0], 10.0);
    EXPECT_FALSE(layout.unit_coordinates[1].has_value());
    ASSERT_EQ(layout.links.size(), 1u);
    // Links are stored as unit indices: b -> a becomes 1 -> 0.
    EXPECT_EQ(layout.links[0].from, 1u);
    EXPECT_EQ(layout.links[0].to, 0u);
    // first_post_time gives the index of the first label not sorting before the intervention text;
    // "4" sorts after every label and gives the label count, 3.
    EXPECT_EQ(layout.first_post_time("2"), 1u);
    EXPECT_EQ(layout.first_post_time("10"), 1u);  // "1" < "10" < "2"
    EXPECT_EQ(layout.first_post_time("4"), 3u);
}

TEST(GeoCausalErrorText, ShowsTheMessageAndQuotesItInTheDebugForm) {
    // The debug form wraps the message in InvalidInput(...) and escapes its inner quotes with
    // backslashes.
    const GeoCausalError error("row 1 has an \"empty\" time");
    EXPECT_STREQ(error.what(), "row 1 has an \"empty\" time");
    EXPECT_EQ(error.debug_string(), "InvalidInput(\"row 1 has an \\\"empty\\\" time\")");
}

}  // namespace
}  // namespace ferrolinde::geo_causal
