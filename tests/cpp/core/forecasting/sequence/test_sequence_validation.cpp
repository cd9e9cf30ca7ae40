/*
 * Tests for the input checks of the sequence code: series, frames, reference signals, filter and
 * path configs, keyed prediction maps, group out-of-fold candidate rows and per-group error
 * metrics. Most tests take a valid fixture, break one field and expect a specific message. Several
 * also pin which check fires first when two inputs are bad at once.
 */
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_test_helpers.hpp"
#include "core/forecasting/sequence/group_oof.hpp"
#include "core/forecasting/sequence/validation.hpp"
#include "sequence_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;
using testing::with;
using testing::keyed;
using testing::sequence_row;
using testing::sequence_series;

// NaN is used to trip the finiteness checks.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SequenceValidation, SeriesRulesInOrder) {
    // Validation returns 2 here, the number of rows that carry targets.
    EXPECT_EQ(validate_sequence_series(sequence_series("s", {1.0, 2.0}, 3)), 2u);
    // Only the unlabelled rows are prediction rows.
    EXPECT_EQ(sequence_prediction_row_ids(sequence_series("s", {1.0}, 2)), (std::vector<std::string>{"r1", "r2"}));

    // The series is taken by value, so each refusal works on its own copy.
    const auto refuse = [](SequenceSeries series, const std::string& message) {
        expect_invalid_input([&] { validate_sequence_series(series); }, message);
    };
    // An id of a space and a tab counts as empty.
    refuse(sequence_series(" \t", {1.0}, 1), "sequence series_id must be non-empty");
    // The row count is checked first. {1, 2} with no tail has two rows but no prediction suffix,
    // and an empty target list with two tail rows has no known prefix.
    refuse(sequence_series("s", {1.0}, 0), "sequence series requires at least two rows");
    refuse(sequence_series("s", {1.0, 2.0}, 0), "prediction suffix must be nonempty");
    refuse(sequence_series("s", {}, 2), "known prefix must be nonempty");

    SequenceSeries blank_row = sequence_series("s", {1.0}, 1);
    blank_row.rows[1].row_id = "  ";
    refuse(blank_row, "sequence row_id must be non-empty");
    SequenceSeries repeated = sequence_series("s", {1.0}, 1);
    repeated.rows[1].row_id = "r0";
    // Row r1 renamed to "r0" collides with row 0.
    refuse(repeated, "duplicate sequence row_id 'r0'");
    SequenceSeries spaced = sequence_series("s", {1.0}, 1);
    spaced.rows[0].row_id = " a";
    spaced.rows[1].row_id = "a";
    // " a" and "a" are accepted as different ids, since spaces matter only for the emptiness test.
    EXPECT_EQ(validate_sequence_series(spaced), 1u);

    SequenceSeries tie = sequence_series("s", {1.0}, 1);
    // Equal positions break strict ordering, and a NaN position is refused with the same message.
    tie.rows[1].position = 0.0;
    refuse(tie, "sequence positions must be finite and strictly ordered");
    tie.rows[1].position = kNaN;
    refuse(tie, "sequence positions must be finite and strictly ordered");

    // Pointers to members let one loop put NaN into each optional field of the unlabelled row 1.
    // For target, the finiteness message wins over the leakage one.
    const std::pair<std::optional<double> SequenceRow::*, std::string> optionals[] = {
        {&SequenceRow::target, "sequence targets must be finite when provided"},
        {&SequenceRow::reference_axis, "sequence reference axes must be finite when provided"},
        {&SequenceRow::reference_signal, "sequence reference signals must be finite when provided"},
        {&SequenceRow::auxiliary_rate, "sequence auxiliary rates must be finite when provided"},
    };
    for (const auto& [member, message] : optionals) {
        SequenceSeries series = sequence_series("s", {1.0}, 1);
        series.rows[1].*member = kNaN;
        refuse(series, message);
    }

    SequenceSeries leak = sequence_series("s", {1.0}, 2);
    // r1 has no target, so the prefix ends at r0 and the target on r2 counts as leakage.
    leak.rows[2].target = 3.0;
    refuse(leak, "target leakage: prediction rows must not contain targets after the known prefix");
}

TEST(SequenceValidation, FrameChecksSeriesBeforeDuplicates) {
    expect_invalid_input([] { validate_sequence_frame(SequenceFrame{}); }, "sequence frame requires at least one series");
    // Both series share id "s", but the second is too short, and that per-series error is reported
    // before the duplicate.
    SequenceFrame frame{{sequence_series("s", {1.0}, 1), sequence_series("s", {1.0}, 0)}};
    expect_invalid_input([&] { validate_sequence_frame(frame); }, "sequence series requires at least two rows");
    frame.series[1] = sequence_series("s", {1.0}, 1);
    expect_invalid_input([&] { validate_sequence_frame(frame); }, "duplicate sequence series_id 's'");
}

TEST(SequenceValidation, ReferenceCurve) {
    const ReferenceSignal reference{{0.0, 1.0, 3.0}, {10.0, 20.0, 0.0}};
    validate_reference_signal(reference);
    // Outside the knots the value is clamped to the end signals: 10 below axis 0 and 0 beyond axis
    // 3.
    EXPECT_EQ(reference_signal_value(reference, -5.0), 10.0);
    EXPECT_EQ(reference_signal_value(reference, 7.0), 0.0);
    EXPECT_EQ(reference_signal_value(reference, 0.5), 15.0);
    // At axis 2, halfway from (1, 20) to (3, 0), the value is 10.
    EXPECT_EQ(reference_signal_value(reference, 2.0), 10.0);
    // The slope is 0 outside the range, 10 on the first segment, and (0 - 20)/2 = -10 on the
    // second, including at the last knot itself.
    EXPECT_EQ(reference_signal_slope(reference, std::nextafter(0.0, -1.0)), 0.0);
    EXPECT_EQ(reference_signal_slope(reference, 0.0), 10.0);
    EXPECT_EQ(reference_signal_slope(reference, 1.0), 10.0);  // the left segment at an interior knot
    EXPECT_EQ(reference_signal_slope(reference, 3.0), -10.0);
    EXPECT_EQ(reference_signal_slope(reference, 3.5), 0.0);

    // Refused curves: a single point, arrays of different lengths, a NaN axis, and a repeated
    // axis.
    const std::pair<ReferenceSignal, std::string> bad[] = {
        {{{0.0}, {1.0}}, "reference signal requires matching axis/signal arrays with at least two points"},
        {{{0.0, 1.0}, {1.0}}, "reference signal requires matching axis/signal arrays with at least two points"},
        {{{0.0, kNaN}, {1.0, 2.0}}, "reference axis and signal values must be finite"},
        {{{0.0, 0.0}, {1.0, 2.0}}, "reference axis must be strictly monotonic and deduplicated"},
    };
    for (const auto& entry : bad) {
        const ReferenceSignal& signal = entry.first;  // named: clang 14 refuses a lambda capturing a binding
        expect_invalid_input([&] { validate_reference_signal(signal); }, entry.second);
    }
}

TEST(SequenceValidation, Configurations) {
    // A zero axis process variance is allowed, since it only has to be non-negative.
    validate_state_space_config(with<SequenceStateSpaceConfig>([&](auto& o) { o.axis_process_variance = 0.0; }));
    expect_invalid_input([] { validate_state_space_config(with<SequenceStateSpaceConfig>([&](auto& o) { o.initial_axis_variance = 0.0; })); },
                         "initial_axis_variance must be finite and positive");
    expect_invalid_input([] { validate_state_space_config(with<SequenceStateSpaceConfig>([&](auto& o) { o.rate_process_variance = -1.0; })); },
                         "rate_process_variance must be finite and non-negative");
    expect_invalid_input(
        [] { validate_state_space_config(with<SequenceStateSpaceConfig>([&](auto& o) { o.rate_observation_variance = 0.0; })); },
        "rate_observation_variance must be finite and positive");
    expect_invalid_input([] { validate_state_space_config(with<SequenceStateSpaceConfig>([&](auto& o) { o.sigma_point_kappa = kNaN; })); },
                         "sigma_point_kappa must be finite");
    // The state has two elements (covariance is 2×2), so kappa -2 makes 2 + kappa zero. Alpha 1
    // with kappa -1.5 gives 1 × 0.5, which passes.
    expect_invalid_input([] { validate_state_space_config(with<SequenceStateSpaceConfig>([&](auto& o) { o.sigma_point_kappa = -2.0; })); },
                         "sigma-point scale alpha^2 * (state_dimension + kappa) must be finite and positive");
    validate_state_space_config(with<SequenceStateSpaceConfig>([&](auto& o) { o.sigma_point_alpha = 1.0; o.sigma_point_kappa = -1.5; }));

    validate_reference_path_config(ReferencePathConfig{});
    expect_invalid_input([] { validate_reference_path_config(with<ReferencePathConfig>([&](auto& o) { o.student_t_df = 0.0; })); },
                         "student_t_df must be finite and positive");
    expect_invalid_input([] { validate_reference_path_config(with<ReferencePathConfig>([&](auto& o) { o.smoothness_penalty = -1.0; })); },
                         "smoothness_penalty must be finite and non-negative");
    expect_invalid_input([] { validate_reference_path_config(with<ReferencePathConfig>([&](auto& o) { o.start_axis = kNaN; })); },
                         "start_axis must be finite when provided");
}

TEST(SequenceValidation, KeyedPredictionMap) {
    const std::vector<SequenceCandidatePrediction> predictions = {keyed("a", "b", 1.0), keyed("a", "ab", 2.0)};
    // The map is ordered by (series_id, row_id), and "ab" sorts before "b".
    const KeyedPredictionMap map = build_keyed_prediction_map(predictions);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.begin()->first.second, "ab");
    expect_invalid_input([] { build_keyed_prediction_map({}); }, "candidate predictions must be nonempty");
    const std::vector<SequenceCandidatePrediction> blank = {keyed("a", " ", 1.0)};
    expect_invalid_input([&] { build_keyed_prediction_map(blank); }, "candidate prediction ids must be non-empty");
    const std::vector<SequenceCandidatePrediction> nan = {keyed("a", "b", kNaN)};
    expect_invalid_input([&] { build_keyed_prediction_map(nan); }, "candidate prediction values must be finite");
    const std::vector<SequenceCandidatePrediction> twice = {keyed("a", "b", 1.0), keyed("a", "b", 2.0)};
    // The same (series, row) key twice is refused.
    expect_invalid_input([&] { build_keyed_prediction_map(twice); }, "duplicate candidate prediction row");
}

// Validation group g with training groups h and i, actuals at rows "9" and "10", and two
// candidates listing those rows in opposite orders.
SequenceOofFold fold() {
    return SequenceOofFold{"g", {"h", "i"}, {keyed("g", "9", 1.0), keyed("g", "10", 2.0)},
                           {SequenceCandidate{"m1", {keyed("g", "10", 2.5), keyed("g", "9", 0.5)}},
                            SequenceCandidate{"m0", {keyed("g", "9", 1.5), keyed("g", "10", 1.0)}}}};
}

TEST(GroupOof, CandidateRowsInRowIdOrder) {
    const auto rows = generate_group_oof_candidate_rows(fold());
    ASSERT_EQ(rows.size(), 2u);
    // Row ids sort as strings, so "10" comes before "9". Row "10" collects actual 2.0, m0's 1.0
    // and m1's 2.5.
    EXPECT_EQ(rows[0], (SequenceOofCandidateRow{"g", "10", 2.0, {{"m0", 1.0}, {"m1", 2.5}}, {"h", "i"}}));
    EXPECT_EQ(rows[1].row_id, "9");
    // A training group that differs only by spaces is no leakage.
    SequenceOofFold spaced = fold();
    spaced.train_group_ids = {" g "};
    EXPECT_EQ(generate_group_oof_candidate_rows(spaced).size(), 2u);
}

TEST(GroupOof, FoldRefusalsInOrder) {
    // Each refusal starts from a fresh valid fold with one change applied.
    const auto refuse = [](auto change, const std::string& message) {
        SequenceOofFold broken = fold();
        change(broken);
        expect_invalid_input([&] { generate_group_oof_candidate_rows(broken); }, message);
    };
    refuse([](SequenceOofFold& f) { f.validation_group_id = " "; }, "OOF validation_group_id must be non-empty");
    refuse([](SequenceOofFold& f) { f.train_group_ids.clear(); }, "OOF train_group_ids must be nonempty");
    refuse([](SequenceOofFold& f) { f.train_group_ids.push_back(""); }, "OOF train_group_ids must be non-empty");
    refuse(
        [](SequenceOofFold& f) {
            // The candidates are cleared too, yet the leakage message is raised, so the leakage
            // check runs before the candidate count.
            f.train_group_ids.push_back("g");
            f.candidates.clear();
        },
        "leakage check failed: validation group 'g' appears in its training groups");
    refuse([](SequenceOofFold& f) { f.candidates.clear(); }, "OOF candidate generation requires at least one candidate");
    // Empty actuals fail the prediction-map check.
    refuse([](SequenceOofFold& f) { f.actuals.clear(); }, "candidate predictions must be nonempty");
    refuse([](SequenceOofFold& f) { f.actuals[1].series_id = "x"; },
           "OOF actual series_id 'x' does not match validation group 'g'");
    refuse([](SequenceOofFold& f) { f.candidates[1].name = ""; }, "OOF candidate names must be non-empty");
    // Renaming m0 to m1 gives two candidates with the same name.
    refuse([](SequenceOofFold& f) { f.candidates[1].name = "m1"; }, "duplicate OOF candidate name 'm1'");
    // m0 loses a row, so its keys no longer match the actual rows.
    refuse([](SequenceOofFold& f) { f.candidates[1].predictions.pop_back(); },
           "OOF candidate 'm0' is not aligned to validation actual rows");
}

TEST(GroupOof, MetaTrainingRows) {
    std::vector<SequenceOofCandidateRow> rows = generate_group_oof_candidate_rows(fold());
    rows.push_back(rows[0]);  // repeated row ids are accepted
    // A row with no candidate values and no training groups also passes.
    rows.push_back(SequenceOofCandidateRow{"g", "x", 1.0, {}, {}});
    validate_oof_meta_training_rows(rows);
    expect_invalid_input([] { validate_oof_meta_training_rows({}); }, "OOF meta-training rows must be nonempty");
    const std::vector<SequenceOofCandidateRow> blank = {SequenceOofCandidateRow{"g", " ", 1.0, {}, {}}};
    expect_invalid_input([&] { validate_oof_meta_training_rows(blank); }, "OOF group_id and row_id must be non-empty");
    const std::vector<SequenceOofCandidateRow> nan = {SequenceOofCandidateRow{"g", "r", 1.0, {{"m", kNaN}}, {}}};
    expect_invalid_input([&] { validate_oof_meta_training_rows(nan); }, "OOF actuals and candidate predictions must be finite");
    // A row whose own group g is among its training groups is refused.
    const std::vector<SequenceOofCandidateRow> leak = {SequenceOofCandidateRow{"g", "r", 1.0, {}, {"h", "g"}}};
    expect_invalid_input([&] { validate_oof_meta_training_rows(leak); },
                         "leakage check failed: validation group 'g' appears in its training groups");
}

TEST(GroupOof, GroupErrors) {
    // Group g has two rows with the same row id and differences 1 and 3, and both are counted.
    const std::vector<SequenceGroupPrediction> rows = {{"g", "r1", 1.0, 0.0}, {"b", "r", 0.0, 3.0}, {"g", "r1", 0.0, 3.0}};
    const SequenceGroupErrors errors = sequence_group_errors(rows);
    ASSERT_EQ(errors.size(), 2u);
    // The groups come back sorted by id, so "b" is first.
    EXPECT_EQ(errors.begin()->first, "b");
    EXPECT_EQ(errors.at("b").rmse, 3.0);
    EXPECT_EQ(errors.at("g").count, 2u);
    // For g, RMSE is √((1 + 9)/2) = √5 and MAE is (1 + 3)/2 = 2.
    EXPECT_EQ(errors.at("g").rmse, std::sqrt(5.0));
    EXPECT_EQ(errors.at("g").mae, 2.0);
    expect_invalid_input([] { sequence_group_errors({}); }, "group predictions must be nonempty");
    const std::vector<SequenceGroupPrediction> blank = {{"", "r", 1.0, 1.0}};
    expect_invalid_input([&] { sequence_group_errors(blank); }, "group prediction ids must be non-empty");
    const std::vector<SequenceGroupPrediction> nan = {{"g", "r", 1.0, kNaN}};
    expect_invalid_input([&] { sequence_group_errors(nan); }, "group prediction actuals and predictions must be finite");
}

}  // namespace
}  // namespace ferrolinde::core
