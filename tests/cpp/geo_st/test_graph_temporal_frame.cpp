/*
 * Tests how GraphTemporalFrame::create validates its parts. In a table of cases, each case applies
 * one change to a small valid frame and expects either acceptance or the InvalidFrame message of
 * the first check that fails. The cases also pin the order of the checks, for example that a short
 * owner mask is reported before short timestamps. A last test shows that accepted parts come back
 * unchanged and that validate() can run again on the built frame; the accepted parts include
 * unordered timestamps, repeated node ids and a free-form frequency.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geo_st/graph_temporal_frame.hpp"
#include "geo_st_test_helpers.hpp"

namespace ferrolinde::geo_st {
namespace {

using geo_st_test::error_text;
using geo_st_test::invalid_frame;

// This quiet NaN plants non-finite target and covariate values.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two nodes joined both ways over three time steps, horizon 1.
GraphTemporalFrameParts valid_parts() {
    GraphTemporalFrameParts parts;
    parts.node_ids = {"a", "b"};
    parts.timestamps = {10, 20, 30};
    parts.target = {{1.0, 2.0}, {3.0, 4.0}, {5.0, 6.0}};
    // In CSR form, indptr {0, 1, 2} gives each node one edge: node 0 → 1 with weight 1.0 and node
    // 1 → 0 with weight 0.5.
    parts.adjacency = CsrAdjacency{{0, 1, 2}, {1, 0}, {1.0, 0.5}};
    parts.horizon = 1;
    parts.frequency = "H";
    return parts;
}

// Fills a [time, node, feature] tensor with 0, 1, 2, … in storage order, so a value shows where it
// sits. For example, with 2 nodes and 2 features, cell (2, 1) starts at (2 · 2 + 1) · 2 = 10.
CovariateTensor covariates(std::size_t times, std::size_t nodes, std::size_t features) {
    CovariateTensor tensor{times, nodes, features, std::vector<double>(times * nodes * features)};
    for (std::size_t index = 0; index < tensor.values.size(); ++index) tensor.values[index] = static_cast<double>(index);
    return tensor;
}

// One case holds a named change to the valid parts and the expected message.
struct FrameCase {
    const char* name;
    std::function<void(GraphTemporalFrameParts&)> change;
    const char* message;  // nullptr: accepted
};

class FrameValidation : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameValidation, FirstFailingCheckWins) {
    GraphTemporalFrameParts parts = valid_parts();
    GetParam().change(parts);
    // error_text yields "ok" when the call returns and the error's display text otherwise, so
    // success and failure compare the same way.
    const std::string text = error_text([&] { GraphTemporalFrame::create(parts); });
    EXPECT_EQ(text, GetParam().message == nullptr ? "ok" : invalid_frame(GetParam().message)) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FrameValidation,
    ::testing::Values(
        FrameCase{"valid", [](auto&) {}, nullptr},
        FrameCase{"no nodes with a valid empty graph",
                  [](auto& p) {
                      p.node_ids.clear();
                      // An empty graph still needs a one-entry indptr, so the empty node list is
                      // the only thing left to fail.
                      p.adjacency = CsrAdjacency{{0}, {}, {}};
                  },
                  "node ids cannot be empty"},
        FrameCase{"owner mask all false", [](auto& p) { p.owner_mask = std::vector<bool>{false, false}; },
                  "owner mask must match node ids and select at least one owner"},
        FrameCase{"owner mask short, before the timestamp check",
                  [](auto& p) {
                      // Shortening the timestamps as well shows that the owner mask is checked
                      // first.
                      p.owner_mask = std::vector<bool>{true};
                      p.timestamps.pop_back();
                  },
                  "owner mask must match node ids and select at least one owner"},
        FrameCase{"one owner", [](auto& p) { p.owner_mask = std::vector<bool>{false, true}; }, nullptr},
        FrameCase{"timestamps short", [](auto& p) { p.timestamps.pop_back(); },
                  "timestamps and target must have the same length"},
        FrameCase{"horizon zero", [](auto& p) { p.horizon = 0; }, "target length must exceed a positive horizon"},
        FrameCase{"horizon equal to T", [](auto& p) { p.horizon = 3; }, "target length must exceed a positive horizon"},
        FrameCase{"T = 2, horizon 1",
                  [](auto& p) {
                      // T = 2 with horizon 1 is still accepted, because the length only has to be
                      // strictly above the horizon. Horizon 3 with T = 3 fails.
                      p.timestamps.pop_back();
                      p.target.pop_back();
                  },
                  nullptr},
        FrameCase{"target mask short row", [](auto& p) { p.target_mask = BoolRows{{true, true}, {true}, {true, true}}; },
                  "target mask must have shape [time, node]"},
        FrameCase{"imputed mask short", [](auto& p) { p.imputed_mask = BoolRows{{true, true}}; },
                  "imputed mask must have shape [time, node]"},
        FrameCase{"negative zero weight", [](auto& p) { p.target_weights = Rows{{-0.0, 0.0}, {1.0, 1.0}, {2.0, 3.0}}; },
                  nullptr},
        FrameCase{"tiny negative weight",
                  [](auto& p) { p.target_weights = Rows{{-1e-300, 0.0}, {1.0, 1.0}, {2.0, 3.0}}; },
                  "target weights must be finite, non-negative, and have shape [time, node]"},
        FrameCase{"infinite weight",
                  [](auto& p) {
                      // Together with the −0.0 and −1e-300 cases, this shows that values below
                      // zero and non-finite values are refused, while negative zero passes because
                      // it compares equal to zero.
                      p.target_weights = Rows{{1.0, std::numeric_limits<double>::infinity()}, {1.0, 1.0}, {2.0, 3.0}};
                  },
                  "target weights must be finite, non-negative, and have shape [time, node]"},
        FrameCase{"NaN target under a false mask",
                  [](auto& p) {
                      p.target[1][0] = kNaN;
                      // The false mask entry at [1][0] exempts that NaN from the finiteness check,
                      // whereas without a mask the same value is refused.
                      p.target_mask = BoolRows{{true, true}, {false, true}, {true, true}};
                  },
                  nullptr},
        FrameCase{"NaN target without a mask", [](auto& p) { p.target[1][0] = kNaN; },
                  "active target values must be finite with shape [time, node]"},
        FrameCase{"short target row whatever the mask",
                  [](auto& p) {
                      p.target[2] = {1.0};
                      // A short row is refused even where the mask is all false, so row shape is
                      // checked for every row and finiteness only for active cells.
                      p.target_mask = BoolRows{{true, true}, {true, true}, {false, false}};
                  },
                  "active target values must be finite with shape [time, node]"},
        FrameCase{"adjacency checked again", [](auto& p) { p.adjacency.indices[0] = 2; },
                  "CSR edge index exceeds node count"},
        FrameCase{"empty roles without covariates", [](auto& p) { p.covariate_roles = std::vector<std::string>{}; },
                  "covariate roles require covariates"},
        FrameCase{"covariates", [](auto& p) { p.covariates = covariates(3, 2, 2); }, nullptr},
        FrameCase{"covariates without time steps", [](auto& p) { p.covariates = covariates(0, 2, 1); },
                  "covariates must have shape [time, node, feature]"},
        FrameCase{"covariates of another node count", [](auto& p) { p.covariates = covariates(3, 1, 1); },
                  "covariates must have shape [time, node, feature]"},
        FrameCase{"covariates without features", [](auto& p) { p.covariates = covariates(3, 2, 0); },
                  "covariates must have a non-empty, finite, consistent feature axis"},
        FrameCase{"NaN covariate",
                  [](auto& p) {
                      p.covariates = covariates(3, 2, 1);
                      // Index 4 is time 2, node 0 when each cell has one feature.
                      p.covariates->values[4] = kNaN;
                  },
                  "covariates must have a non-empty, finite, consistent feature axis"},
        FrameCase{"values that do not fill the block",
                  [](auto& p) {
                      p.covariates = covariates(3, 2, 1);
                      // The declared dimensions still match the frame, so a missing value falls to
                      // the feature-axis check, not the shape check.
                      p.covariates->values.pop_back();
                  },
                  "covariates must have a non-empty, finite, consistent feature axis"},
        FrameCase{"empty roles with covariates",
                  [](auto& p) {
                      p.covariates = covariates(3, 2, 1);
                      // An empty role list beside covariates gets this message, while the same
                      // empty list without covariates gets its own.
                      p.covariate_roles = std::vector<std::string>{};
                  },
                  "covariate roles must name every covariate channel"},
        FrameCase{"a role of spaces and a no-break space",
                  [](auto& p) {
                      p.covariates = covariates(3, 2, 2);
                      // A role made only of whitespace, here including the two-byte UTF-8 no-break
                      // space, counts as unnamed.
                      p.covariate_roles = std::vector<std::string>{"price", " \t\xc2\xa0 "};
                  },
                  "covariate roles must name every covariate channel"},
        FrameCase{"repeated roles are fine",
                  [](auto& p) {
                      p.covariates = covariates(3, 2, 2);
                      // Roles need not be unique, and surrounding spaces are allowed as long as
                      // some other character remains.
                      p.covariate_roles = std::vector<std::string>{" x ", " x "};
                  },
                  nullptr}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(GraphTemporalFrame, KeepsEveryPartUnchanged) {
    GraphTemporalFrameParts parts = valid_parts();
    parts.timestamps = {30, 10, 10};  // order and uniqueness are not checked
    parts.node_ids = {"a", "a"};
    parts.covariates = covariates(3, 2, 2);
    parts.frequency = " not a frequency ";
    const GraphTemporalFrame frame = GraphTemporalFrame::create(parts);
    EXPECT_EQ(frame.timestamps(), parts.timestamps);
    EXPECT_EQ(frame.node_ids(), parts.node_ids);
    EXPECT_EQ(frame.frequency(), " not a frequency ");
    EXPECT_EQ(frame.target(), parts.target);
    EXPECT_EQ(frame.adjacency(), parts.adjacency);
    // Options left unset in the parts stay empty rather than being given defaults.
    EXPECT_FALSE(frame.owner_mask().has_value());
    EXPECT_FALSE(frame.target_mask().has_value());
    ASSERT_TRUE(frame.covariates().has_value());
    // cell(time, node) gives the feature values of one node at one step; with the counting tensor,
    // (2, 1) starts at index 10.
    const auto cell = frame.covariates()->cell(2, 1);
    EXPECT_EQ(std::vector<double>(cell.begin(), cell.end()), (std::vector<double>{10.0, 11.0}));
    EXPECT_EQ(frame.node_count(), 2u);
    EXPECT_EQ(frame.time_count(), 3u);
    // A built frame passes validation again without throwing.
    frame.validate();
}

}  // namespace
}  // namespace ferrolinde::geo_st
