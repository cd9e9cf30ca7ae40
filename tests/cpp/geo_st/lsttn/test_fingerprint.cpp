/*
 * Tests the hashing behind run fingerprints. It covers SipHash13 over length-prefixed bytes and a
 * canonical JSON text with sorted keys and shortest float printing. It also checks frame
 * fingerprints that depend only on data values, and compute_run_fingerprints, which yields
 * architecture, backbone, shard-data, frame and epoch hashes. FitRun holds a default config, frame
 * and run settings, and compute() fills a RunDescription with pointers into that same object, so
 * each copied variant hashes its own fields. The tests pin down which setting moves which hash.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "geo_st/lsttn/fingerprint.hpp"
#include "geo_st/lsttn/siphash.hpp"
#include "geo_st/lsttn/lsttn_test_helpers.hpp"

namespace {

using namespace ferrolinde::geo_st::lsttn;
namespace geo_st = ferrolinde::geo_st;
namespace json = ferrolinde::json;
using Object = json::Value::Object;

TEST(LsttnFingerprint, SipHashOfLengthPrefixedBytes) {
    // The byte length is written as a u64 before the bytes, as the piecewise check below shows by
    // writing 3 and then "abc".
    EXPECT_EQ(length_prefixed_hash("abc"), 5378393838603134665ULL);
    EXPECT_EQ(length_prefixed_hash(""), 13646096770106105413ULL);
    // Writing in pieces is writing the concatenation.
    SipHash13 pieces;
    pieces.write_u64(3);
    pieces.write("a");
    pieces.write("bc");
    EXPECT_EQ(pieces.finish(), 5378393838603134665ULL);
}

TEST(LsttnFingerprint, CanonicalTextSortsKeysAndPrintsShortestFloats) {
    // The expected text shows the canonical rules. Keys are sorted, NaN prints as null, unsigned
    // values have no fraction and whole doubles keep ".0". 0.00001 stays in plain notation while
    // 1e-6 and 1.5e16 use exponents, and quotes in strings are escaped.
    const json::Value value = Object{{"zeta", 1.0},    {"alpha", 0.01}, {"mid", 0.00001}, {"tiny", 1e-6},
                                     {"huge", 1.5e16}, {"n", std::nan("")}, {"u", 24u}, {"s", "x\"y"}};
    EXPECT_EQ(canonical_json(value),
              R"({"alpha":0.01,"huge":1.5e+16,"mid":0.00001,"n":null,"s":"x\"y","tiny":1e-6,"u":24,"zeta":1.0})");
    const json::Value reordered = Object{{"b", 2u}, {"a", 1u}};
    const json::Value ordered = Object{{"a", 1u}, {"b", 2u}};
    // Insertion order must not change the fingerprint. The fingerprint equals the length-prefixed
    // hash of the canonical text.
    EXPECT_EQ(json_fingerprint(reordered), json_fingerprint(ordered));
    EXPECT_EQ(json_fingerprint(ordered), length_prefixed_hash(R"({"a":1,"b":2})"));
}

// A 6-step, 3-node frame with one covariate channel of 6·3·1 = 18 values and a declared role, so
// every optional part that could be hashed is present.
geo_st::GraphTemporalFrameParts parts_with_everything() {
    geo_st::GraphTemporalFrameParts parts = lsttn_test::frame_parts(6, 3, 1);
    parts.covariates = geo_st::CovariateTensor{6, 3, 1, std::vector<double>(18, 0.25)};
    parts.covariate_roles = std::vector<std::string>{"time_of_day"};
    return parts;
}

std::uint64_t fingerprint_of(const geo_st::GraphTemporalFrameParts& parts) {
    return frame_fingerprint(geo_st::GraphTemporalFrame::create(parts));
}

// Masks, weights, covariate roles and owner mask all change while the hash must stay the same. A
// 1e-9 change to one target, one adjacency weight or one covariate must move it.
TEST(LsttnFingerprint, FrameFingerprintCoversDataOnly) {
    const geo_st::GraphTemporalFrameParts base = parts_with_everything();
    const std::uint64_t original = fingerprint_of(base);
    auto masked = base;
    masked.target_mask = geo_st::BoolRows(6, std::vector<bool>(3, true));
    masked.imputed_mask = geo_st::BoolRows(6, std::vector<bool>(3, false));
    masked.target_weights = geo_st::Rows(6, std::vector<double>(3, 2.0));
    masked.covariate_roles = std::vector<std::string>{"other"};
    masked.owner_mask = std::vector<bool>{true, false, true};
    EXPECT_EQ(fingerprint_of(masked), original);
    auto target = base;
    target.target[2][1] += 1e-9;
    EXPECT_NE(fingerprint_of(target), original);
    auto weight = base;
    weight.adjacency.data[0] += 1.0;
    EXPECT_NE(fingerprint_of(weight), original);
    auto covariate = base;
    covariate.covariates->values[5] = 0.5;
    EXPECT_NE(fingerprint_of(covariate), original);
}

struct FitRun {
    PaperGraphTransformerConfig config = lsttn_test::small_config(GraphTransformerProfile::GatedGraphTemporal);
    geo_st::GraphTemporalFrame frame = lsttn_test::frame(8, 3, 2);
    LsttnShardPhase phase = LsttnShardPhase::Both;
    std::optional<LsttnShardIdentity> identity;
    // Passed as the global normalization, a (mean, scale) pair.
    std::pair<double, double> normalization{1.0, 2.0};
    std::optional<std::uint64_t> shared;

    RunFingerprints compute() const {
        RunDescription run;
        run.config = &config;
        run.frame = &frame;
        run.phase = phase;
        // The optional identity becomes a pointer: null when absent, otherwise the address of the
        // held value, which lives as long as this FitRun.
        run.identity = identity ? &*identity : nullptr;
        run.shared_state_fingerprint = shared;
        run.normalization = normalization;
        return compute_run_fingerprints(run);
    }
};

// Without identity, the backbone hash is 0 and the shard-data hash equals the frame hash. A null
// policy hashes to 0, and the config JSON starts with the architecture key and records identity as
// null.
TEST(LsttnFingerprint, WithoutIdentity) {
    const RunFingerprints fingerprints = FitRun{}.compute();
    EXPECT_EQ(fingerprints.backbone, 0u);
    EXPECT_EQ(fingerprints.shard_data, fingerprints.frame);
    EXPECT_EQ(lsttn_warm_start_policy_fingerprint(nullptr), 0u);
    EXPECT_NE(fingerprints.config_json.find(R"("identity":null)"), std::string::npos);
    EXPECT_EQ(fingerprints.config_json.rfind(R"({"architecture_fingerprint":)", 0), 0u);
}

TEST(LsttnFingerprint, OnlyTheEpochFollowsTheTrainingSettings) {
    FitRun base;
    base.identity = LsttnShardIdentity{"b", "cat", "kg", "reg", "2024", "policy", 3};
    const RunFingerprints original = base.compute();
    EXPECT_NE(original.backbone, 0u);
    EXPECT_NE(original.shard_data, original.frame);
    // Seven variants each change one training setting, and an eighth adds a shared-state
    // fingerprint. Each must move the epoch hash and leave the other three unchanged.
    std::vector<FitRun> variants(7, base);
    variants[0].config.learning_rate = 0.02;
    variants[1].config.weight_decay = 0.0;
    variants[2].config.batch_size = 8;
    variants[3].config.epochs = 3;
    variants[4].phase = LsttnShardPhase::Supervised;
    variants[5].identity->epoch = 4;
    variants[6].normalization = {1.0, 3.0};
    variants.push_back(base);
    variants.back().shared = 77;
    for (const FitRun& variant : variants) {
        const RunFingerprints changed = variant.compute();
        EXPECT_NE(changed.epoch, original.epoch);
        EXPECT_EQ(changed.architecture, original.architecture);
        EXPECT_EQ(changed.backbone, original.backbone);
        EXPECT_EQ(changed.shard_data, original.shard_data);
    }
}

TEST(LsttnFingerprint, FrequencyCaseChangesTheArchitecture) {
    FitRun lower;
    FitRun upper;
    // Only the frequency label given to the frame helper differs from the default FitRun. Both the
    // architecture and frame hashes must differ.
    upper.frame = geo_st::GraphTemporalFrame::create(lsttn_test::frame_parts(8, 3, 2, "Hourly"));
    EXPECT_NE(lower.compute().architecture, upper.compute().architecture);
    EXPECT_NE(lower.compute().frame, upper.compute().frame);
}

}  // namespace
