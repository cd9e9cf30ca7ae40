/*
 * Tests how a trainable LSTTN state splits into shared segments and shard-local ranges, and the
 * JSON records built from them. from_trainable_state cuts the flat parameter and moment vectors
 * into five named segments and adds the target normalisation. retain_local_parameters keeps only
 * the local ranges; expand_local_parameters restores full length with zeros in the shared
 * positions. apply_shared_state writes segments back into a state of the same architecture, even
 * one with a different node count. The refusal tests check that each call leaves the state
 * unchanged or clears its ranges, and the record tests pin exact text, key handling and non-finite
 * values.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geo_st/lsttn/records_json.hpp"
#include "geo_st/lsttn/shared_state.hpp"
#include "geo_st/lsttn/lsttn_test_helpers.hpp"

namespace {

using namespace ferrolinde::geo_st::lsttn;
using geo_st_test::error_text;
using geo_st_test::invalid_frame;
using Ranges = LocalParameterRanges;

// nodes, hidden, attention_heads, periodicity, recent_window, context_window, horizons, experts,
// graph_order: the smallest layout (447 parameters).
constexpr StateDimensions kUnitDimensions{1, 1, 1, 24, 1, 2, 1, 1, 1};

// A state whose three vectors hold distinct values, bound to fixed fingerprints.
TrainableGraphTransformerState numbered_state(StateDimensions dimensions, double offset = 0.0) {
    TrainableGraphTransformerState state = init_trainable_state(dimensions);
    for (std::size_t index = 0; index < state.parameters.size(); ++index) {
        // Parameter i holds offset + i and the moments hold offset + i/2 and offset + i/4, so any
        // copied value reveals which index it came from.
        state.parameters[index] = offset + static_cast<double>(index);
        state.first_moment[index] = offset + 0.5 * static_cast<double>(index);
        state.second_moment[index] = offset + 0.25 * static_cast<double>(index);
    }
    // Fixed fingerprints let the test check that from_trainable_state copies them into the shared
    // state.
    state.architecture_fingerprint = 11;
    state.backbone_fingerprint = 22;
    return state;
}

TEST(LsttnSharedState, SegmentsAndLocalRangesOfTheSmallestLayout) {
    const TrainableGraphTransformerState state = numbered_state(kUnitDimensions);
    ASSERT_EQ(state.parameters.size(), 447u);
    // The local ranges have 4 + 2 + 60 + 1 = 67 values, which is the compact size checked below;
    // the shared segments fill the gaps between them.
    EXPECT_EQ(lsttn_local_parameter_ranges(state), (Ranges{{10, 14}, {62, 64}, {248, 308}, {333, 334}}));
    const LsttnSharedState shared = LsttnSharedState::from_trainable_state(state, 3.0, 2.0);
    // The segments hold 10 + 48 + 184 + 25 + 113 = 380 values, and adding the 67 local ones gives
    // 447.
    const std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>> expected = {
        {"input_time", {0, 10}}, {"attention", {14, 62}}, {"routing_temporal", {64, 248}},
        {"periodic_fusion", {308, 333}}, {"decoder", {334, 447}}};
    ASSERT_EQ(shared.segments.size(), expected.size());
    std::size_t shared_values = 0;
    for (std::size_t index = 0; index < expected.size(); ++index) {
        const auto& [name, range] = expected[index];
        const LsttnSharedSegment& segment = shared.segments[index];
        EXPECT_EQ(segment.name, name);
        ASSERT_EQ(segment.parameters.size(), range.second - range.first) << name;
        // Because of numbered_state, a segment's first parameter equals its start index, and its
        // last second moment is 0.25 × (end − 1).
        EXPECT_EQ(segment.parameters.front(), static_cast<double>(range.first));
        EXPECT_EQ(segment.second_moment.back(), 0.25 * static_cast<double>(range.second - 1));
        shared_values += segment.parameters.size();
    }
    EXPECT_EQ(shared_values, 380u);
    // Shared states are version 2, while shared rounds are version 1.
    EXPECT_EQ(shared.version, 2u);
    EXPECT_EQ(shared.architecture_fingerprint, 11u);
    EXPECT_EQ(shared.backbone_fingerprint, 22u);
    EXPECT_EQ(shared.target_mean, 3.0);
    EXPECT_EQ(shared.target_scale, 2.0);

    TrainableGraphTransformerState compact = state;
    // Compacting keeps only the 67 local values and records the ranges it used, so expansion can
    // put them back.
    compact.retain_local_parameters();
    EXPECT_EQ(compact.parameters.size(), 67u);
    EXPECT_EQ(compact.local_parameter_ranges, lsttn_local_parameter_ranges(state));
}

TEST(LsttnSharedState, RetainThenExpandKeepsEveryLocalValue) {
    const TrainableGraphTransformerState state = numbered_state({3, 4, 2, 4, 2, 3, 2, 2, 2});
    TrainableGraphTransformerState round_trip = state;
    round_trip.retain_local_parameters();
    // Expansion puts zeros in the shared positions of all three vectors and clears the stored
    // ranges.
    round_trip.expand_local_parameters();
    EXPECT_FALSE(round_trip.local_parameter_ranges.has_value());
    const std::vector<std::uint8_t> shared_mask = shared_parameter_mask(state.layout());
    for (std::size_t index = 0; index < state.parameters.size(); ++index) {
        const bool shared = shared_mask[index] != 0;
        EXPECT_EQ(round_trip.parameters[index], shared ? 0.0 : state.parameters[index]) << index;
        EXPECT_EQ(round_trip.first_moment[index], shared ? 0.0 : state.first_moment[index]) << index;
        EXPECT_EQ(round_trip.second_moment[index], shared ? 0.0 : state.second_moment[index]) << index;
    }
    // Putting the shared segments back gives the state again.
    round_trip.apply_shared_state(LsttnSharedState::from_trainable_state(state, 0.0, 1.0));
    EXPECT_EQ(round_trip, state);
    // A full state expands to itself.
    TrainableGraphTransformerState full = state;
    // With no stored ranges, expansion changes nothing.
    full.expand_local_parameters();
    EXPECT_EQ(full, state);
}

TEST(LsttnSharedState, ExpansionRefusals) {
    const TrainableGraphTransformerState state = numbered_state(kUnitDimensions);
    const std::string refused = invalid_frame("compact shard-local LSTTN state is incompatible");
    struct Case {
        const char* label;
        Ranges ranges;
        // stored is the length all three vectors are cut to before expansion is tried.
        std::size_t stored;
        StateDimensions dimensions = kUnitDimensions;
    };
    // The cases are an empty range {10, 10}, a range ending at 448 past the 447-value layout, one
    // range of length 4 with 5 values stored, and a layout with 2^20 nodes and hidden size 2^12.
    const std::vector<Case> cases = {
        {"empty range", {{10, 10}, {0, 4}}, 4},
        {"past the layout", {{440, 448}}, 8},
        {"lengths do not add up", {{10, 14}}, 5},
        {"a layout too large to hold", {{0, 4}}, 4, {1u << 20, 1u << 12, 1, 24, 1, 2, 1, 1, 1}},
    };
    for (const Case& item : cases) {
        TrainableGraphTransformerState compact = state;
        compact.nodes = item.dimensions.nodes;
        compact.hidden = item.dimensions.hidden;
        compact.parameters.resize(item.stored);
        compact.first_moment.resize(item.stored);
        compact.second_moment.resize(item.stored);
        compact.local_parameter_ranges = item.ranges;
        EXPECT_EQ(error_text([&] { compact.expand_local_parameters(); }), refused) << item.label;
        // Even when it refuses, expansion clears the stored ranges.
        EXPECT_FALSE(compact.local_parameter_ranges.has_value()) << item.label;
    }
    // Stored ranges are used as they are: unsorted and overlapping, the later range wins.
    TrainableGraphTransformerState overlapping = state;
    // The five stored values fill {20, 23} with 1, 2, 3, then {19, 21} with 4, 5, overwriting
    // index 20; indices 18 to 23 therefore read 0, 4, 5, 2, 3, 0.
    overlapping.parameters = {1, 2, 3, 4, 5};
    overlapping.first_moment = overlapping.parameters;
    overlapping.second_moment = overlapping.parameters;
    overlapping.local_parameter_ranges = Ranges{{20, 23}, {19, 21}};
    overlapping.expand_local_parameters();
    EXPECT_EQ(std::vector<double>(overlapping.parameters.begin() + 18, overlapping.parameters.begin() + 24),
              (std::vector<double>{0, 4, 5, 2, 3, 0}));
}

TEST(LsttnSharedState, AppliesAcrossNodeCounts) {
    // Offset 1000 makes every value from the 50-node state distinct from the 7-node state's
    // values.
    const TrainableGraphTransformerState large = numbered_state({50, 4, 2, 4, 2, 3, 2, 2, 2}, 1000.0);
    const TrainableGraphTransformerState small = numbered_state({7, 4, 2, 4, 2, 3, 2, 2, 2});
    TrainableGraphTransformerState applied = small;
    // The apply succeeds although the node counts differ, so the segment sizes match; only their
    // start offsets may differ, which is why each segment's start is mapped to its source start.
    applied.apply_shared_state(LsttnSharedState::from_trainable_state(large, 0.0, 1.0));
    const auto small_segments = lsttn_shared_segment_layout(small);
    const auto large_segments = lsttn_shared_segment_layout(large);
    const std::vector<std::uint8_t> shared_mask = shared_parameter_mask(small.layout());
    for (std::size_t index = 0; index < small.parameters.size(); ++index) {
        // Local positions keep the small state's own values.
        if (shared_mask[index] == 0) {
            EXPECT_EQ(applied.parameters[index], small.parameters[index]) << index;
            EXPECT_EQ(applied.second_moment[index], small.second_moment[index]) << index;
        }
    }
    for (std::size_t segment = 0; segment < small_segments.size(); ++segment) {
        const std::uint64_t start = small_segments[segment].range.start;
        const std::uint64_t source = large_segments[segment].range.start;
        EXPECT_EQ(applied.parameters[start], large.parameters[source]);
        EXPECT_EQ(applied.first_moment[start], large.first_moment[source]);
    }
}

TEST(LsttnSharedState, ApplyRefusalsChangeNothing) {
    const TrainableGraphTransformerState state = numbered_state(kUnitDimensions);
    // Offset 5 makes good differ from state everywhere, so any partial apply would show up in the
    // refusal lambda's equality check.
    const LsttnSharedState good = LsttnSharedState::from_trainable_state(numbered_state(kUnitDimensions, 5.0), 0.0, 1.0);
    const std::string architecture = invalid_frame("shared LSTTN state is incompatible with the shard architecture");
    const auto refusal = [&](const LsttnSharedState& shared) {
        TrainableGraphTransformerState target = state;
        const std::string text = error_text([&] { target.apply_shared_state(shared); });
        EXPECT_EQ(target, state);
        return text;
    };
    LsttnSharedState version = good;
    // Version 1 is refused with the architecture message, not a separate version message.
    version.version = 1;
    EXPECT_EQ(refusal(version), architecture);
    LsttnSharedState experts = good;
    experts.experts = 2;
    experts.segments.clear();  // the architecture is checked before any segment
    EXPECT_EQ(refusal(experts), architecture);
    LsttnSharedState backbone = good;
    backbone.backbone_fingerprint = 23;
    EXPECT_EQ(refusal(backbone), architecture);
    LsttnSharedState four = good;
    four.segments.pop_back();
    EXPECT_EQ(refusal(four), invalid_frame("shared LSTTN state has an invalid segment count"));
    LsttnSharedState swapped = good;
    // Swapping the first two segments is reported against the name expected in position 0,
    // input_time.
    std::swap(swapped.segments[0], swapped.segments[1]);
    EXPECT_EQ(refusal(swapped), invalid_frame("shared LSTTN segment input_time is incompatible"));
    LsttnSharedState short_moment = good;
    // Index 4 is the decoder, and a moment array one value short makes that segment incompatible.
    short_moment.segments[4].second_moment.pop_back();
    EXPECT_EQ(refusal(short_moment), invalid_frame("shared LSTTN segment decoder is incompatible"));
}

TEST(LsttnSharedState, StepCounts) {
    struct Case {
        std::uint64_t shared_steps;
        std::uint64_t expected_steps;
    };
    // With steps 10 and local_steps 12, shared 7 leaves steps at 12 and shared 15 gives 15, the
    // larger of the two counts each time, not a sum such as 19.
    for (const Case item : {Case{7, 12}, Case{15, 15}}) {
        TrainableGraphTransformerState state = numbered_state(kUnitDimensions);
        LsttnSharedState shared = LsttnSharedState::from_trainable_state(state, 0.0, 1.0);
        shared.steps = item.shared_steps;
        state.steps = 10;
        state.local_steps = 12;
        state.apply_shared_state(shared);
        EXPECT_EQ(state.shared_steps, item.shared_steps);
        EXPECT_EQ(state.steps, item.expected_steps);
    }
}

// --- Records ------------------------------------------------------------------------------------

TEST(LsttnShardRecords, SharedStateText) {
    const LsttnSharedState fresh =
        LsttnSharedState::from_trainable_state(init_trainable_state(kUnitDimensions), 0.5, 2.0);
    EXPECT_EQ(fresh.steps, 0u);
    for (const LsttnSharedSegment& segment : fresh.segments) {
        for (const double moment : segment.first_moment) EXPECT_EQ(moment, 0.0);
    }
    const std::string text = shared_state_json(fresh);
    // The leading keys are pinned in their order, and the fresh state's fingerprints are written
    // as 0.
    EXPECT_EQ(text.rfind(R"({"version":2,"architecture_fingerprint":0,"backbone_fingerprint":0,"hidden":1,)", 0), 0u);
    EXPECT_NE(text.find(R"("steps":0,"target_mean":0.5,"target_scale":2.0,"segments":[{"name":"input_time",)"),
              std::string::npos);
    // Output is compact, with no spaces anywhere.
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(read_shared_state_json(text), fresh);
    // Keys in any order, unknown keys skipped, missing keys named in declaration order.
    EXPECT_EQ(read_shared_state_json(R"({"nodes":7,)" + text.substr(1)), fresh);
    // Cutting the text just before the segments key and closing the object leaves segments as the
    // only missing field.
    const std::string without_segments = text.substr(0, text.find(R"(,"segments")")) + "}";
    EXPECT_EQ(error_text([&] { read_shared_state_json(without_segments); })
                  .rfind("serialization error: missing field `segments`", 0),
              0u);
    // With only segments present, the first missing field named is version, the first in
    // declaration order.
    EXPECT_EQ(error_text([&] { read_shared_state_json(R"({"segments":[]})"); })
                  .rfind("serialization error: missing field `version`", 0),
              0u);
    // Non-finite values are written as null and read back as NaN.
    LsttnSharedState odd = fresh;
    odd.target_mean = std::nan("");
    odd.segments[0].parameters[0] = std::numeric_limits<double>::infinity();
    const LsttnSharedState read = read_shared_state_json(shared_state_json(odd));
    EXPECT_TRUE(std::isnan(read.target_mean));
    EXPECT_TRUE(std::isnan(read.segments[0].parameters[0]));
    std::string integer_scale = text;
    // Replaces the 18 characters "target_scale":2.0 with an integer, which is still read as the
    // double 2.0.
    integer_scale.replace(integer_scale.find(R"("target_scale":2.0)"), 18, R"("target_scale":2)");
    EXPECT_EQ(read_shared_state_json(integer_scale).target_scale, 2.0);
}

TEST(LsttnShardRecords, RoundsAndManifests) {
    LsttnSharedRound round;
    round.shard_id = "shard-a";
    round.objective_weight = 1.5;
    // The largest uint64 value is written in full digits, not as a float.
    round.base_shared_hash = std::numeric_limits<std::uint64_t>::max();
    const std::string text = shared_round_json(round);
    EXPECT_EQ(text.rfind(R"({"version":1,"shard_id":"shard-a","objective_weight":1.5,)"
                         R"("base_shared_hash":18446744073709551615,"shared":{"version":2,)",
                         0),
              0u);
    EXPECT_EQ(read_shared_round_json(text), round);

    // The fields in order are version, local hash, shared hash, the two fingerprints, shared steps
    // and local steps.
    const LsttnShardPairManifest manifest{1, std::numeric_limits<std::uint64_t>::max(), 2, 3, 4, 5, 6};
    const std::string manifest_text = shard_pair_manifest_json(manifest);
    EXPECT_EQ(manifest_text, R"({"version":1,"local_hash":18446744073709551615,"shared_hash":2,)"
                             R"("architecture_fingerprint":3,"backbone_fingerprint":4,"shared_steps":5,"local_steps":6})");
    EXPECT_EQ(read_shard_pair_manifest_json(manifest_text), manifest);
    // The seven-element array form with trailing whitespace reads as the same manifest.
    EXPECT_EQ(read_shard_pair_manifest_json("[1,18446744073709551615,2,3,4,5,6] \n"), manifest);
    // An empty message checks only the "serialization error: " prefix; the cases are a short
    // array, a version one past the largest 32-bit unsigned value, a float hash, a missing
    // shared_hash and trailing text.
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {"[1,2,3,4,5,6]", "invalid length 6, expected struct LsttnShardPairManifest with 7 elements"},
        {R"({"version":4294967296,"local_hash":1,"shared_hash":2,"architecture_fingerprint":3,)"
         R"("backbone_fingerprint":4,"shared_steps":5,"local_steps":6})",
         ""},
        {R"({"version":1,"local_hash":1.0,"shared_hash":2,"architecture_fingerprint":3,)"
         R"("backbone_fingerprint":4,"shared_steps":5,"local_steps":6})",
         ""},
        {R"({"version":1,"local_hash":1,"architecture_fingerprint":3,"backbone_fingerprint":4,)"
         R"("shared_steps":5,"local_steps":6})",
         "missing field `shared_hash`"},
        {manifest_text + "x", ""},
    };
    for (const auto& [bad, message] : refusals) {
        // The capture is renamed so that text refers to the bad input, not to the round text
        // above.
        const std::string error = error_text([&text = bad] { read_shard_pair_manifest_json(text); });
        EXPECT_EQ(error.rfind("serialization error: " + message, 0), 0u) << bad << " -> " << error;
    }
    // Reading accepts any version that fits, 3 included, without checking its value.
    EXPECT_EQ(read_shard_pair_manifest_json(R"({"version":3,"local_hash":1,"shared_hash":2,"architecture_fingerprint":3,)"
                                            R"("backbone_fingerprint":4,"shared_steps":5,"local_steps":6})")
                  .version,
              3u);
}

}  // namespace
