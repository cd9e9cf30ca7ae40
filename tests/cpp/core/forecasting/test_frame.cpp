/*
 * Tests forecast rows and frames. It covers how a row treats its series id and orders its
 * covariates, and the order in which ForecastFrame::create runs its checks. It also covers how
 * create sorts rows by series and then timestamp and splits them into series, and how take_rows
 * rechecks a subset. The remaining tests cover the JSON summary and the record and sample-weight
 * builders, which parse timestamps and merge records sharing a series and timestamp into weighted
 * averages. Metadata flags decide whether NaN targets, NaN covariates and gaps are kept, while
 * duplicates and infinite targets are refused either way.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/frame.hpp"
#include "forecast_fixtures.hpp"
#include "json/json.hpp"

namespace ferrolinde::core {
namespace {

using testing::row;
using testing::ts;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Metadata that differs from the default only in the three covariate role lists.
ForecastFrameMetadata with_lists(std::vector<std::string> static_list, std::vector<std::string> known,
                                 std::vector<std::string> historical) {
    ForecastFrameMetadata metadata;
    metadata.static_covariates = std::move(static_list);
    metadata.known_future_covariates = std::move(known);
    metadata.historical_covariates = std::move(historical);
    return metadata;
}

// Metadata that differs from the default only in the three allow flags.
ForecastFrameMetadata flags(bool irregular, bool missing_targets, bool missing_covariates) {
    ForecastFrameMetadata metadata;
    metadata.allow_irregular = irregular;
    metadata.allow_missing_targets = missing_targets;
    metadata.allow_missing_covariates = missing_covariates;
    return metadata;
}

TEST(ForecastRow, CreateReplacesOnlyTheEmptyId) {
    // Only the empty id becomes __single__; a one-space id is kept as it is.
    EXPECT_EQ(row("", ts(2024, 3, 1), 1.0).series_id, "__single__");
    EXPECT_EQ(row(" ", ts(2024, 3, 1), 1.0).series_id, " ");
    const ForecastRow parsed = ForecastRow::from_timestamp_text("A", "2024-03-01", 2.0, {{"x", 1.0}, {"A", 2.0}, {"b", 3.0}});
    EXPECT_EQ(parsed.timestamp, ts(2024, 3, 1));
    std::vector<std::string> names;
    for (const auto& [name, value] : parsed.covariates) names.push_back(name);
    // Covariates iterate in byte order, so upper-case A comes before b and x.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "x"}));
    // A timestamp made only of spaces counts as empty.
    testing::expect_invalid_input([] { ForecastRow::from_timestamp_text("A", "   ", 1.0); },
                                  "forecast timestamp must not be empty");
    // Rows hold any numbers; the frame checks them.
    EXPECT_TRUE(std::isinf(row("A", ts(2024, 3, 1), kInf, {{"x", kNaN}}).target));
    const ForecastFrameMetadata metadata = with_lists({"s"}, {}, {"h"});
    const ForecastFrameMetadata copy = metadata;
    EXPECT_EQ(copy, metadata);
}

// A named refusal case: the name labels failures and the builder must raise the given message.
struct RefusedFrame {
    const char* name;
    std::function<ForecastFrame()> build;
    const char* message;
};

TEST(ForecastFrameCreate, RefusesInCheckOrder) {
    const auto day = ForecastFrequency::Daily;
    const auto hour = ForecastFrequency::Hourly;
    // Several cases break two rules at once, and the expected message shows which check comes
    // first. The row count is checked before column names. The cross-role check comes before a
    // duplicate in the historical list. Value checks over all rows come before duplicate
    // detection.
    const std::vector<RefusedFrame> cases = {
        {"empty", [&] { return ForecastFrame::create({}, day, with_lists({""}, {}, {})); },
         "forecast frame must contain at least one row"},
        {"empty static name", [&] { return ForecastFrame::create({row("A", ts(2024, 3, 1), 1)}, day, with_lists({""}, {}, {})); },
         "static_covariates must not contain empty column names"},
        {"duplicate static name",
         [&] { return ForecastFrame::create({row("A", ts(2024, 3, 1), 1)}, day, with_lists({"a", "a"}, {}, {})); },
         "static_covariates must not contain duplicate column names"},
        {"duplicate known name",
         [&] { return ForecastFrame::create({row("A", ts(2024, 3, 1), 1)}, day, with_lists({}, {"k", "k"}, {})); },
         "known_future_covariates must not contain duplicate column names"},
        {"two roles",
         [&] { return ForecastFrame::create({row("A", ts(2024, 3, 1), 1)}, day, with_lists({"a"}, {}, {"a"})); },
         "forecast covariate columns must belong to only one role"},
        {"role before duplicate",
         [&] { return ForecastFrame::create({row("A", ts(2024, 3, 1), 1)}, day, with_lists({"a"}, {}, {"a", "a"})); },
         "forecast covariate columns must belong to only one role"},
        {"infinite target with flag",
         [&] { return ForecastFrame::create({row("A", ts(2024, 3, 1), kInf)}, day, flags(false, true, false)); },
         "forecast targets must not be infinite"},
        {"NaN target", [&] { return ForecastFrame::create({row("A", ts(2024, 3, 1), kNaN)}, day, {}); },
         "forecast targets must be finite unless allow_missing_targets is enabled"},
        {"empty covariate name",
         [&] { return ForecastFrame::create({row("A", ts(2024, 3, 1), 1, {{"", 1.0}})}, day, {}); },
         "forecast covariate names must not be empty"},
        {"infinite covariate in name order",
         [&] {
             // b is NaN and a is infinite. a is reported because covariates are checked in name
             // order, and the message names the series and timestamp.
             return ForecastFrame::create({row("A", ts(2024, 3, 1), 1, {{"b", kNaN}, {"a", kInf}})}, day, {});
         },
         "forecast covariate a for series A at 2024-03-01 00:00:00 must not be infinite"},
        {"NaN covariate",
         [&] { return ForecastFrame::create({row("A", ts(2024, 3, 1, 0, 0, 0, 250'000'000), 1, {{"b", kNaN}})}, day, {}); },
         "forecast covariate b for series A at 2024-03-01 00:00:00.250 must be finite unless allow_missing_covariates is "
         "enabled"},
        {"bad row before duplicate",
         [&] {
             // Values are checked across all rows before duplicates, so B's NaN target is reported
             // even though the two A rows repeat a timestamp.
             return ForecastFrame::create({row("A", ts(2024, 3, 1), 1), row("A", ts(2024, 3, 1), 1), row("B", ts(2024, 3, 1), kNaN)},
                                          day, {});
         },
         "forecast targets must be finite unless allow_missing_targets is enabled"},
        {"duplicate even when irregular",
         [&] {
             // Rows are sorted before duplicates are sought, so A is reported ahead of B's
             // earlier-listed duplicate. allow_irregular does not admit duplicates.
             return ForecastFrame::create({row("B", ts(2024, 3, 1), 1), row("B", ts(2024, 3, 1), 2), row("A", ts(2024, 3, 5), 1),
                                           row("A", ts(2024, 3, 5), 2)},
                                          day, flags(true, false, false));
         },
         "duplicate forecast timestamp 2024-03-05 00:00:00 for series A"},
        {"irregular hourly",
         [&] {
             // The step from hour 1 to hour 3 is 7200 seconds against the expected 3600.
             return ForecastFrame::create({row("A", ts(2024, 3, 1, 0), 1), row("A", ts(2024, 3, 1, 1), 1),
                                           row("A", ts(2024, 3, 1, 3), 1)},
                                          hour, {});
         },
         "irregular forecast frequency for series A between 2024-03-01 01:00:00 and 2024-03-01 03:00:00; expected 3600 "
         "seconds and 0 nanoseconds, observed 7200 seconds and 0 nanoseconds"},
        {"fraction of a second off",
         [&] {
             // One nanosecond over a day is already irregular. This timestamp prints all nine
             // fraction digits, while 250,000,000 ns above prints as .250.
             return ForecastFrame::create({row("A", ts(2024, 3, 1), 1), row("A", ts(2024, 3, 2, 0, 0, 0, 1), 1)}, day, {});
         },
         "irregular forecast frequency for series A between 2024-03-01 00:00:00 and 2024-03-02 00:00:00.000000001; "
         "expected 86400 seconds and 0 nanoseconds, observed 86400 seconds and 1 nanoseconds"},
    };
    for (const RefusedFrame& c : cases) {
        // Labels any failure with the case name.
        SCOPED_TRACE(c.name);
        testing::expect_invalid_input([&] { c.build(); }, c.message);
    }
}

TEST(ForecastFrameCreate, SortsStablyAndKeepsWhatTheFlagsAllow) {
    // Rows end up ordered by series and then by timestamp, whatever the input order.
    const ForecastFrame frame = ForecastFrame::create(
        {row("B", ts(2024, 3, 1, 1), 1), row("A", ts(2024, 3, 1, 2), 2), row("A", ts(2024, 3, 1, 1), 3)},
        ForecastFrequency::Hourly, {});
    ASSERT_EQ(frame.rows().size(), 3u);
    EXPECT_EQ(frame.rows()[0], row("A", ts(2024, 3, 1, 1), 3));
    EXPECT_EQ(frame.rows()[1], row("A", ts(2024, 3, 1, 2), 2));
    EXPECT_EQ(frame.rows()[2], row("B", ts(2024, 3, 1, 1), 1));
    EXPECT_EQ(frame.series_ids(), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(forecast_series_ids_fold(frame));

    // Series that start at different hours are each regular; a prefix id sorts first, bytes decide
    // the order ("B" < "a" < "ab").
    const ForecastFrame panel = ForecastFrame::create(
        {row("ab", ts(2024, 3, 1, 5), 1), row("a", ts(2024, 3, 1, 2), 1), row("B", ts(2024, 3, 1, 7), 1),
         row("a", ts(2024, 3, 1, 3), 1)},
        ForecastFrequency::Hourly, {});
    EXPECT_EQ(panel.series_ids(), (std::vector<std::string>{"B", "a", "ab"}));
    // An unknown id gives an empty result, and the empty id is not mapped to __single__ here.
    EXPECT_EQ(panel.rows_for_series("a").size(), 2u);
    EXPECT_TRUE(panel.rows_for_series("c").empty());
    EXPECT_TRUE(panel.rows_for_series("").empty());
    ASSERT_EQ(panel.series().size(), 3u);
    // series() follows the sorted id order, so index 1 is a, with its two rows.
    EXPECT_EQ(panel.series()[1].rows.size(), 2u);

    // With both missing flags set, the NaN target and the NaN covariate are kept.
    const ForecastFrame missing = ForecastFrame::create({row("A", ts(2024, 3, 1), kNaN, {{"x", kNaN}})},
                                                        ForecastFrequency::Daily, flags(false, true, true));
    EXPECT_TRUE(std::isnan(missing.rows()[0].target));
    EXPECT_TRUE(std::isnan(missing.rows()[0].covariates.at("x")));

    // An eight-day gap is kept when allow_irregular is set.
    const ForecastFrame irregular = ForecastFrame::create({row("A", ts(2024, 3, 1), 1), row("A", ts(2024, 3, 9), 1)},
                                                          ForecastFrequency::Daily, flags(true, false, false));
    EXPECT_EQ(irregular.rows().size(), 2u);

    // The empty id and __single__ fall into one series, and their two consecutive days make it
    // regular.
    const ForecastFrame single = ForecastFrame::create({row("", ts(2024, 3, 1), 1), row("__single__", ts(2024, 3, 2), 1)},
                                                       ForecastFrequency::Daily, {});
    // False for this single-series frame, true for the A, B frame above.
    EXPECT_FALSE(forecast_series_ids_fold(single));
    EXPECT_EQ(single.series_ids(), (std::vector<std::string>{"__single__"}));
}

TEST(ForecastFrameTakeRows, RevalidatesThePickedRows) {
    // from_rows uses default metadata, so every check applies.
    const ForecastFrame frame = ForecastFrame::from_rows(
        {row("A", ts(2024, 3, 1, 0), 1), row("A", ts(2024, 3, 1, 1), 2), row("A", ts(2024, 3, 1, 2), 3)},
        ForecastFrequency::Hourly);
    const std::vector<std::size_t> kept = {1, 0};
    // Picked indexes {1, 0} come back in frame order, not pick order.
    EXPECT_EQ(frame.take_rows(kept).rows(), (std::vector<ForecastRow>{frame.rows()[0], frame.rows()[1]}));
    const std::vector<std::size_t> gap = {0, 2};
    // Dropping the middle hour leaves a two-hour gap, so the subset is refused just like a fresh
    // frame would be.
    testing::expect_invalid_input(
        [&] { frame.take_rows(gap); },
        "irregular forecast frequency for series A between 2024-03-01 00:00:00 and 2024-03-01 02:00:00; expected 3600 "
        "seconds and 0 nanoseconds, observed 7200 seconds and 0 nanoseconds");
    testing::expect_invalid_input([&] { frame.take_rows({}); }, "forecast frame must contain at least one row");
    const std::vector<std::size_t> outside = {3};
    // An index past the end raises base::Fault, not an invalid-input error.
    EXPECT_THROW(frame.take_rows(outside), base::Fault);
}

TEST(ForecastFrameSummary, DescribesTheFrame) {
    std::vector<ForecastRow> rows;
    // Five daily rows under the empty id, with targets 1 to 5.
    for (unsigned day = 1; day <= 5; ++day) rows.push_back(row("", ts(2024, 3, day), day));
    const ForecastFrame frame = ForecastFrame::from_rows(std::move(rows), ForecastFrequency::Daily);
    // Keys appear in name order. The three column names are null for a frame built from rows, and
    // one series makes is_panel false.
    EXPECT_EQ(json::to_text(forecast_frame_schema_rows(frame)),
              R"({"allow_irregular":false,"allow_missing_covariates":false,"allow_missing_targets":false,)"
              R"("frequency":"daily","historical_covariates":[],"is_panel":false,"known_future_covariates":[],)"
              R"("n_rows":5,"series_id_col":null,"series_ids":["__single__"],"static_covariates":[],)"
              R"("target_col":null,"timestamp_col":null})");
}

TEST(ForecastFrameBuilders, ParseRecordsInOrder) {
    // The second record has hour 25 and the third month 13. The second is reported, so records are
    // parsed in order and the first bad one wins.
    std::vector<ForecastRowRecord> records = {{"A", "2024-03-01", 1, {}},
                                              {"A", "2024-03-01T25:00", 2, {}},
                                              {"A", "2024-13-01", 3, {}}};
    testing::expect_invalid_input(
        [&] { ForecastFrame::from_row_records(records, ForecastFrequency::Daily, {}); },
        "forecast timestamp 2024-03-01T25:00 is not parseable");
    // The two records arrive out of date order and get sorted, so the first row holds the
    // 2024-03-01 target, 1.0.
    const ForecastFrame frame = ForecastFrame::from_row_records({{"", "2024-03-02", 2, {}}, {"", "2024-03-01", 1, {}}},
                                                                ForecastFrequency::Daily, {});
    EXPECT_EQ(frame.series_ids(), (std::vector<std::string>{"__single__"}));
    EXPECT_EQ(frame.rows()[0].target, 1.0);
    // from_rows with no metadata refuses a NaN target.
    testing::expect_invalid_input([] { ForecastFrame::from_rows({row("A", ts(2024, 3, 1), kNaN)}, ForecastFrequency::Daily); },
                                  "forecast targets must be finite unless allow_missing_targets is enabled");
}

TEST(ForecastFrameBuilders, SampleWeightRefusalsInOrder) {
    const std::string positive = "forecast sample weights must be positive finite values";
    std::vector<ForecastRowRecord> three = {{"A", "bad", 1, {}}, {"A", "2024-03-02", 1, {}}, {"A", "2024-03-03", 1, {}}};
    // The weight count is checked before any timestamp, so the bad first timestamp is not the
    // error reported.
    testing::expect_invalid_input(
        [&] { ForecastFrame::with_sample_weights(three, {1, 1}, std::nullopt, ForecastFrequency::Daily, {}); },
        "forecast sample weights length must match rows length");
    // Zero, negative, NaN and infinite weights are each refused.
    for (const double weight : {0.0, -1.0, kNaN, kInf}) {
        testing::expect_invalid_input(
            [&] {
                ForecastFrame::with_sample_weights({{"A", "2024-03-01", 1, {}}}, {weight}, std::nullopt,
                                                   ForecastFrequency::Daily, {});
            },
            positive);
    }
    // Timestamps are parsed before weight values, so the third record's bad timestamp is reported
    // although the first weight is 0.
    std::vector<ForecastRowRecord> late_bad = {{"A", "2024-03-01", 1, {}}, {"A", "2024-03-02", 1, {}},
                                               {"A", "nope", 1, {}}};
    testing::expect_invalid_input(
        [&] { ForecastFrame::with_sample_weights(late_bad, {0, 1, 1}, std::nullopt, ForecastFrequency::Daily, {}); },
        "forecast timestamp nope is not parseable");
    // A tiny positive weight is accepted, and a single record averages to its own target, 5.
    const ForecastFrame tiny = ForecastFrame::with_sample_weights({{"A", "2024-03-01", 5, {}}}, {1e-300}, std::nullopt,
                                                                  ForecastFrequency::Daily, {});
    EXPECT_EQ(tiny.rows()[0].target, 5.0);
}

TEST(ForecastFrameBuilders, SampleWeightsMergeRecordsOfOneKey) {
    // The first two records share a key because both timestamps parse to midnight, and the empty
    // id shares one with __single__. Their targets are (3·1 + 1·4)/4 = 1.75 and (1·10 + 3·20)/4 =
    // 17.5.
    const ForecastFrame merged = ForecastFrame::with_sample_weights(
        {{"A", "2024-03-01", 1, {{"x", 2.0}, {"w", 9.0}}}, {"A", "2024-03-01 00:00", 4, {{"w", 1.0}}},
         {"", "2024-03-01", 10, {}}, {"__single__", "2024-03-01", 20, {}}},
        {3, 1, 1, 3}, std::string("w"), ForecastFrequency::Daily, {});
    ASSERT_EQ(merged.rows().size(), 2u);
    const ForecastRow& a = merged.rows()[0];
    EXPECT_EQ(a.target, 1.75);
    // x appears only in the weight-3 record but is still divided by the whole group weight: 3·2/4
    // = 1.5.
    EXPECT_EQ(a.covariates.at("x"), 1.5);
    // w is the named weight column, so it holds the group's total weight 3 + 1 = 4, not its
    // weighted mean of 7.
    EXPECT_EQ(a.covariates.at("w"), 4.0);
    const ForecastRow& single = merged.rows()[1];
    EXPECT_EQ(single.series_id, "__single__");
    EXPECT_EQ(single.target, 17.5);
    // The __single__ group had no covariates, so no weight column is added to it.
    EXPECT_TRUE(single.covariates.empty());
}

TEST(WeightedGroupRows, AveragesByTheWholeGroupsWeight) {
    std::vector<WeightedRowGroup> groups(2);
    // The fields are id, timestamp, total weight, weighted target sum and weighted covariate sums.
    groups[0] = WeightedRowGroup{"", ts(2024, 3, 1), 4.0, 1 * 10.0 + 3 * 20.0, {{"c", 8.0 * 3}, {"w", 5.0}}};
    groups[1] = WeightedRowGroup{"B", ts(2024, 3, 1), 2.0, 2 * 7.0, {{"c", 2 * 0.5}}};
    // Each sum is divided by its group's total weight: 70/4 = 17.5 and c = 24/4 = 6, while w is
    // replaced by the total, 4. For B this gives 14/2 = 7 and c = 1/2 = 0.5.
    const std::vector<ForecastRow> rows = weighted_group_rows(groups, std::string("w"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], row("__single__", ts(2024, 3, 1), 17.5, {{"c", 6.0}, {"w", 4.0}}));
    EXPECT_EQ(rows[1], row("B", ts(2024, 3, 1), 7.0, {{"c", 0.5}}));
    // A zero total weight is refused even when no weight column is named.
    groups[1].total_weight = 0.0;
    testing::expect_invalid_input([&] { weighted_group_rows(groups, std::nullopt); },
                                  "forecast sample weights must have positive grouped totals");
    // single_series_row keeps a NaN target and starts with no covariates.
    const ForecastRow nan_row = single_series_row(ts(2024, 3, 1), kNaN);
    EXPECT_EQ(nan_row.series_id, "__single__");
    EXPECT_TRUE(std::isnan(nan_row.target));
    EXPECT_TRUE(nan_row.covariates.empty());
}

}  // namespace
}  // namespace ferrolinde::core
