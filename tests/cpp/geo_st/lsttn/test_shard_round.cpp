/*
 * Tests for training one shard round, reducing shard rounds into a base and warm-starting a shard,
 * each run on small generated frames inside a temporary folder. run_lsttn_shard_round reads an
 * optional base shared-state file, trains the model in the requested phase, writes a checkpoint
 * and returns the round as JSON text. reduce_lsttn_shard_rounds merges such texts into the JSON of
 * the next base, which is written back to the base path for the following round. The tests check
 * several things: refused requests leave the model and folder unchanged; the output does not
 * depend on pool size or round order; the full train, reduce and retrain cycle works; and warm
 * starts require a matching shard identity policy.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/parallel.hpp"
#include "geo_st/graph_forecaster_fixtures.hpp"
#include "geo_st/lsttn/records_json.hpp"
#include "geo_st/lsttn/shard_files.hpp"
#include "geo_st/lsttn/shard_round.hpp"
#include "geo_st/lsttn/lsttn_test_helpers.hpp"

namespace {

using namespace ferrolinde::geo_st::lsttn;
namespace geo_st = ferrolinde::geo_st;
using geo_st_test::error_text;
using geo_st_test::invalid_frame;
using geo_st_test::TempFolder;
using lsttn_test::shard_request;

// The exact error text that prepare_shard_warm_start gives on a model that has never been fit.
const std::string kNotFit = "model must be fit before prediction";

// Each test starts from a fresh forecaster built from the small gated-graph-temporal config, so
// copies compared with EXPECT_EQ differ only by what a round changed.
PaperGraphTransformerForecaster unfitted() {
    return PaperGraphTransformerForecaster::create(lsttn_test::small_config(GraphTransformerProfile::GatedGraphTemporal));
}

TEST(LsttnShardRound, RequestRefusalsComeFirstAndChangeNothing) {
    TempFolder folder;
    PaperGraphTransformerForecaster model = unfitted();
    // A snapshot taken before any request, compared at the end to show that none of the refusals
    // below touched the model.
    const PaperGraphTransformerForecaster before = model;
    const auto data = lsttn_test::frame(9, 3, 2);
    // Every call shares the same model and data, so any partial change left by a refused round
    // would add up and fail the final comparison with before.
    const auto refusal = [&](ShardRoundRequest request) {
        return error_text([&] { run_lsttn_shard_round(model, data, request); });
    };
    const ShardRoundRequest good = shard_request(folder.file("shared.json"), folder.file("ck.json"), "a");
    // Zero, negative, NaN and infinite weights all fail; the phase is also set to an unknown
    // value, which shows the weight is checked before the phase.
    for (const double weight : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        ShardRoundRequest request = good;
        request.objective_weight = weight;
        request.phase = "Supervised";
        EXPECT_EQ(refusal(request), invalid_frame("LSTTN shard round objective weight must be finite and positive"))
            << weight;
    }
    ShardRoundRequest phase = good;
    phase.phase = "Supervised";
    EXPECT_EQ(refusal(phase), invalid_frame(R"(unknown LSTTN shard training phase "Supervised")"));
    // The phase name is echoed inside quotes with its newline and quote escaped, so a
    // hostile-looking name cannot break the message's shape.
    phase.phase = "both\n\"";
    EXPECT_EQ(refusal(phase), invalid_frame(R"(unknown LSTTN shard training phase "both\n\"")"));
    ShardRoundRequest identity = good;
    identity.identity_json = "{";
    // Only the message prefix is compared, because the parser appends its own position details.
    EXPECT_EQ(refusal(identity).rfind(invalid_frame("invalid LSTTN shard identity: EOF while parsing"), 0), 0u);
    identity.identity_json = lsttn_test::shard_identity("a");
    // Replaces the nine characters of "epoch":1 with a quoted string, turning a well-formed
    // identity into a type error.
    identity.identity_json.replace(identity.identity_json.find(R"("epoch":1)"), 9, R"("epoch":"1")");
    EXPECT_EQ(refusal(identity).rfind(invalid_frame("invalid LSTTN shard identity: invalid type"), 0), 0u);
    ShardRoundRequest checkpoint = good;
    checkpoint.checkpoint_path.clear();
    EXPECT_EQ(refusal(checkpoint), invalid_frame("LSTTN shard round requires a non-empty checkpoint_path"));
    // The good request passes every request check, so this truncated base file fails at parsing
    // and gives a serialization error rather than an invalid frame.
    geo_st_test::write_file(folder.file("shared.json"), "{");
    EXPECT_EQ(refusal(good).rfind("serialization error: EOF while parsing", 0), 0u);
    // A base whose segments hold a null (a NaN) would train from NaN parameters.
    PaperGraphTransformerForecaster trained = unfitted();
    // The base comes from a state that was really fitted, with mean 0 and scale 1, so the injected
    // NaN is the only invalid value in it.
    trained.fit(data);
    LsttnSharedState base = LsttnSharedState::from_trainable_state(*trained.trainable_state, 0.0, 1.0);
    base.segments[1].parameters.back() = std::nan("");
    // Written out as null and read back as NaN, the bad value is caught by validation, which names
    // the segment that holds it.
    geo_st_test::write_file(folder.file("shared.json"), shared_state_json(base));
    EXPECT_EQ(refusal(good), invalid_frame("invalid LSTTN shared state: segment " + base.segments[1].name +
                                           " parameters must be finite"));
    EXPECT_EQ(model, before);
    // Only shared.json is in the folder, so no refused request created a checkpoint.
    EXPECT_EQ(folder.entry_count(), 1u);  // no checkpoint was written
}

TEST(LsttnShardRound, FirstRoundStartsWithoutBase) {
    TempFolder folder;
    const auto data = lsttn_test::frame(9, 3, 2);
    // A missing file and a folder at the shared-state path both mean "no base".
    std::filesystem::create_directories(folder.file("base-folder"));
    // The empty path is a third form of "no base"; ck.json is removed each time because a
    // checkpoint path used by an earlier round is refused.
    for (const std::string& base : {folder.file("missing.json"), folder.file("base-folder"), std::string()}) {
        PaperGraphTransformerForecaster model = unfitted();
        std::filesystem::remove(folder.file("ck.json"));
        const std::string text = run_lsttn_shard_round(model, data, shard_request(base, folder.file("ck.json"), "a", 2.5));
        const LsttnSharedRound round = read_shared_round_json(text);
        EXPECT_EQ(round.version, 1u);
        EXPECT_EQ(round.shard_id, "a");
        EXPECT_EQ(round.objective_weight, 2.5);
        // With no base, the round records a base hash of 0 and carries weight 2.5 through
        // unchanged.
        EXPECT_EQ(round.base_shared_hash, 0u);
        ASSERT_TRUE(model.is_fitted());
        // The round's shared part is the model's trained state cut into segments, with the model's
        // own target normalisation.
        EXPECT_EQ(round.shared,
                  LsttnSharedState::from_trainable_state(*model.trainable_state, model.target_mean, model.target_scale));
        // Training through a round stamps a nonzero warm-start policy fingerprint, which later
        // warm starts are checked against.
        EXPECT_NE(model.trainable_state->warm_start_policy_fingerprint, 0u);
        // Pins the compact key order at the start of the text, not just the parsed values.
        EXPECT_EQ(text.rfind(R"({"version":1,"shard_id":"a","objective_weight":2.5,"base_shared_hash":0,"shared":{)", 0),
                  0u);
    }
}

// The same round runs once on a one-worker pool and once on eight; byte-identical text shows
// training is deterministic whatever the parallelism.
TEST(LsttnShardRound, RoundTextDoesNotDependOnThePoolSize) {
    TempFolder folder;
    const auto data = lsttn_test::frame(9, 3, 2);
    std::string texts[2];
    const int pools[2] = {1, 8};
    for (int index = 0; index < 2; ++index) {
        PaperGraphTransformerForecaster model = unfitted();
        // Each run gets its own checkpoint path, since a path already used by another run is
        // refused.
        const auto request = shard_request(folder.file("none"), folder.file("ck" + std::to_string(index)), "a");
        ferrolinde::base::WorkerPool(pools[index]).run([&] { texts[index] = run_lsttn_shard_round(model, data, request); });
    }
    EXPECT_EQ(texts[0], texts[1]);
}

// The protocol: two shards of different sizes train, the coordinator reduces their rounds into the
// next base, and the shards train again from it.
TEST(LsttnShardRound, ShardsTrainFromTheReducedBase) {
    TempFolder folder;
    const std::string base_path = folder.file("base/shared.json");
    PaperGraphTransformerForecaster a = unfitted();
    PaperGraphTransformerForecaster b = unfitted();
    const auto data_a = lsttn_test::frame(9, 3, 2);
    const auto data_b = lsttn_test::frame(9, 5, 2);
    // Without a base each shard normalises its own data; rounds in different units do not merge.
    ShardRoundRequest first_a = shard_request(base_path, folder.file("a1.ck"), "a", 1.0);
    ShardRoundRequest first_b = shard_request(base_path, folder.file("b1.ck"), "b", 3.0);
    // Copies take the refused attempt, so a and b stay unfitted for the global-normalisation
    // rounds below.
    PaperGraphTransformerForecaster own_a = a;
    PaperGraphTransformerForecaster own_b = b;
    // Each shard normalised its own data, so the two rounds disagree on mean or scale and the
    // reducer refuses them.
    EXPECT_EQ(error_text([&] {
                  reduce_lsttn_shard_rounds({run_lsttn_shard_round(own_a, data_a, first_a),
                                             run_lsttn_shard_round(own_b, data_b, first_b)},
                                            0);
              }),
              invalid_frame("LSTTN shared rounds were trained with different target normalisations"));
    // The first round therefore takes one global normalisation; later rounds take the base's.
    first_a.checkpoint_path = folder.file("a1-global.ck");
    first_b.checkpoint_path = folder.file("b1-global.ck");
    // Both shards take mean 10.5 and scale 2.5, which makes their rounds reducible.
    first_a.normalization = first_b.normalization = std::pair{10.5, 2.5};
    const std::string round_a = run_lsttn_shard_round(a, data_a, first_a);
    const std::string round_b = run_lsttn_shard_round(b, data_b, first_b);
    // The reducer orders rounds by shard id, so b before a gives the same text; the expected base
    // hash is 0 because these rounds had no base.
    const std::string merged = reduce_lsttn_shard_rounds({round_b, round_a}, 0);
    EXPECT_EQ(merged, reduce_lsttn_shard_rounds({round_a, round_b}, 0));
    write_file_atomically(base_path, merged);
    // The hash of the merged text is what every later round must record as base_shared_hash.
    const std::uint64_t base_hash = lsttn_artifact_hash(merged);

    // Local adaptation keeps the shared segments at the base's values; only local ranges train.
    PaperGraphTransformerForecaster adapted = a;
    ShardRoundRequest local = shard_request(base_path, folder.file("a2-local.ck"), "a");
    local.phase = "local_adaptation";
    const LsttnSharedRound local_round = read_shared_round_json(run_lsttn_shard_round(adapted, data_a, local));
    EXPECT_EQ(local_round.base_shared_hash, base_hash);
    const LsttnSharedState base = read_shared_state_json(merged);
    // After local adaptation, every shared segment still equals the base exactly.
    for (std::size_t index = 0; index < base.segments.size(); ++index) {
        EXPECT_EQ(local_round.shared.segments[index].parameters, base.segments[index].parameters) << index;
    }
    // The local ranges did train, so the full parameter vector differs from the first-round state.
    EXPECT_NE(adapted.trainable_state->parameters, a.trainable_state->parameters);
    // The base's normalisation is the round's.
    EXPECT_EQ(adapted.target_mean, base.target_mean);
    EXPECT_EQ(adapted.target_scale, base.target_scale);

    // A supervised round from the base, and the same round resumed from its complete checkpoint.
    PaperGraphTransformerForecaster first = a;
    PaperGraphTransformerForecaster rerun = a;
    const ShardRoundRequest supervised = shard_request(base_path, folder.file("a2.ck"), "a");
    const std::string text = run_lsttn_shard_round(first, data_a, supervised);
    EXPECT_EQ(run_lsttn_shard_round(rerun, data_a, supervised), text);
    const LsttnSharedRound round = read_shared_round_json(text);
    EXPECT_EQ(round.base_shared_hash, base_hash);
    // Five windows over two epochs on top of the base's steps; local adaptation took none.
    EXPECT_EQ(first.trainable_state->shared_steps, base.steps + 10);
    EXPECT_EQ(adapted.trainable_state->shared_steps, base.steps);
    // Unlike local adaptation, a supervised round moves the shared segments away from the base.
    EXPECT_NE(round.shared.segments[1].parameters, base.segments[1].parameters);
    // A checkpoint path used by an earlier round belongs to another run.
    PaperGraphTransformerForecaster reused = a;
    // a1.ck was written by a first-round run with a different request, so the round is refused
    // with a message starting "LSTTN checkpoint ", and reused is left as it was.
    EXPECT_EQ(error_text([&] { run_lsttn_shard_round(reused, data_a, shard_request(base_path, folder.file("a1.ck"), "a")); })
                  .rfind(invalid_frame("LSTTN checkpoint "), 0),
              0u);
    EXPECT_EQ(reused, a);
}

// --- Reduction ----------------------------------------------------------------------------------

LsttnSharedRound round_with(const std::string& shard, double weight, double value) {
    // Every round built here has base hash 77, fingerprints 5 and 6 and normalisation 1.5 and 2.0,
    // and its segment values depend only on value; shard "a" gets 10 steps and others 20, so a
    // test can tell which round supplied the step count.
    LsttnSharedRound round;
    round.shard_id = shard;
    round.objective_weight = weight;
    round.base_shared_hash = 77;
    round.shared.architecture_fingerprint = 5;
    round.shared.backbone_fingerprint = 6;
    round.shared.steps = shard == "a" ? 10 : 20;
    round.shared.target_mean = 1.5;
    round.shared.target_scale = 2.0;
    round.shared.segments = {LsttnSharedSegment{"input_time", {value, -value}, {value / 2}, {value * value}},
                             LsttnSharedSegment{"attention", {value + 1}, {}, {0.0}}};
    return round;
}

// Weights 1 and 3 normalise to 1/4 and 3/4, so value 2 and value 6 merge to 2·1/4 + 6·3/4 = 5, and
// first moments 1 and 3 merge to 2.5.
TEST(LsttnShardReduction, WeightedMeanInShardOrder) {
    const std::string a = shared_round_json(round_with("a", 1.0, 2.0));
    const std::string b = shared_round_json(round_with("b", 3.0, 6.0));
    const LsttnSharedState merged = read_shared_state_json(reduce_lsttn_shard_rounds({b, a}, 77));
    EXPECT_EQ(reduce_lsttn_shard_rounds({a, b}, 77), shared_state_json(merged));
    ASSERT_EQ(merged.segments.size(), 2u);
    EXPECT_EQ(merged.segments[0].parameters, (std::vector<double>{5.0, -5.0}));
    EXPECT_EQ(merged.segments[0].first_moment, (std::vector<double>{2.5}));
    EXPECT_EQ(merged.segments[0].second_moment, (std::vector<double>{4.0 * 1 / 4 + 36.0 * 3 / 4}));
    // The attention parameters are value + 1, so 3 and 7 are weighted the same way and give 6.
    EXPECT_EQ(merged.segments[1].parameters, (std::vector<double>{3.0 * 1 / 4 + 7.0 * 3 / 4}));
    // Everything else, the step count included, comes from the smallest shard id.
    EXPECT_EQ(merged.steps, 10u);
    EXPECT_EQ(merged.target_mean, 1.5);
    EXPECT_EQ(merged.segments[1].name, "attention");
    // One round reduces to itself: x × w / w.
    LsttnSharedRound single = round_with("a", 3.0, 0.1);
    const LsttnSharedState alone = read_shared_state_json(reduce_lsttn_shard_rounds({shared_round_json(single)}, 77));
    EXPECT_EQ(alone.segments[0].parameters[0], 0.1 * 3.0 / 3.0);
    EXPECT_EQ(alone.architecture_fingerprint, 5u);
}

// Each variant of b breaks exactly one rule, and each case pairs it with a valid round a.
TEST(LsttnShardReduction, Refusals) {
    const auto text = [](const LsttnSharedRound& round) { return shared_round_json(round); };
    const LsttnSharedRound a = round_with("a", 1.0, 2.0);
    const LsttnSharedRound b = round_with("b", 3.0, 6.0);
    LsttnSharedRound version = b;
    version.version = 2;
    LsttnSharedRound other_base = b;
    other_base.base_shared_hash = 78;
    LsttnSharedRound zero_weight = b;
    zero_weight.objective_weight = 0.0;
    LsttnSharedRound duplicate = b;
    duplicate.shard_id = "a";
    LsttnSharedRound fingerprint = b;
    fingerprint.shared.backbone_fingerprint = 7;
    LsttnSharedRound fewer = b;
    fewer.shared.segments.pop_back();
    LsttnSharedRound shorter = b;
    shorter.shared.segments[0].parameters.pop_back();
    LsttnSharedRound longer = b;
    longer.shared.segments[1].first_moment.push_back(1.0);
    LsttnSharedRound scale = b;
    scale.shared.target_scale = 2.5;
    LsttnSharedRound mean = b;
    mean.shared.target_mean = -1.5;
    LsttnSharedRound null_moment = b;
    null_moment.shared.segments[0].first_moment[0] = std::nan("");
    LsttnSharedRound huge_a = a;
    huge_a.objective_weight = 1e308;
    LsttnSharedRound huge_b = b;
    huge_b.objective_weight = 1e308;
    const std::string frozen = invalid_frame("LSTTN shared rounds do not share a valid frozen base");
    const std::string architecture = invalid_frame("LSTTN shared rounds are architecturally incompatible");
    const std::string normalisation =
        invalid_frame("LSTTN shared rounds were trained with different target normalisations");
    struct Case {
        const char* label;
        std::vector<std::string> rounds;
        std::string message;
    };
    // Order matters in these cases: "weight before duplicate" shows a zero weight is refused
    // before the duplicate id is seen, and "mean" puts the odd round first so the mismatch is
    // found whichever round is the reference.
    const std::vector<Case> cases = {
        {"no round", {}, invalid_frame("LSTTN shared round reduction requires at least one round")},
        {"version", {text(a), text(version)}, frozen},
        {"base hash", {text(a), text(other_base)}, frozen},
        {"weight before duplicate", {text(a), text(zero_weight), text(duplicate)}, frozen},
        {"duplicate", {text(a), text(duplicate)}, invalid_frame("LSTTN shared round contains duplicate shard identities")},
        {"fingerprint", {text(a), text(fingerprint)}, architecture},
        {"segment count", {text(a), text(fewer)}, architecture},
        {"shorter arrays", {text(a), text(shorter)}, architecture},
        {"longer arrays", {text(a), text(longer)}, architecture},
        {"scale", {text(a), text(scale)}, normalisation},
        {"mean", {text(mean), text(a)}, normalisation},
        {"weight sum", {text(huge_a), text(huge_b)}, invalid_frame("LSTTN shared round objective weights must have a finite sum")},
        {"null moment", {text(a), text(null_moment)},
         invalid_frame("invalid LSTTN shared state: segment input_time first_moment must be finite")},
    };
    // The expected base hash 77 matches every round from round_with, so only the broken rule can
    // cause the refusal.
    for (const Case& item : cases) {
        EXPECT_EQ(error_text([&] { reduce_lsttn_shard_rounds(item.rounds, 77); }), item.message) << item.label;
    }
    // An empty object fails as a serialization error naming version, the first missing field.
    EXPECT_EQ(error_text([&] { reduce_lsttn_shard_rounds({text(a), "{}"}, 77); })
                  .rfind("serialization error: missing field `version`", 0),
              0u);
}

// --- Warm start ---------------------------------------------------------------------------------

TEST(LsttnShardWarmStart, PolicyMustMatch) {
    // The identity text for shard "a" with default arguments, which is also what shard_request
    // uses for "a".
    const std::string identity = lsttn_test::shard_identity("a");
    PaperGraphTransformerForecaster model = unfitted();
    // "[1]" is valid JSON but not an identity object, so the identity parse fails.
    EXPECT_EQ(error_text([&] { model.prepare_shard_warm_start("[1]"); })
                  .rfind(invalid_frame("invalid LSTTN shard identity: "), 0),
              0u);
    // The identity parses, but a model that has not been fit cannot warm-start.
    EXPECT_EQ(error_text([&] { model.prepare_shard_warm_start(identity); }), kNotFit);
    const auto data = lsttn_test::frame(9, 3, 2);
    // A model fit directly with fit(), outside any shard round, gets the policy-mismatch refusal
    // too.
    model.fit(data);
    const std::string mismatch = invalid_frame("LSTTN warm start rejects an objective or node-policy mismatch");
    EXPECT_EQ(error_text([&] { model.prepare_shard_warm_start(identity); }), mismatch);

    TempFolder folder;
    PaperGraphTransformerForecaster shard = unfitted();
    // This model is trained through a round under shard "a"'s identity, which sets the policy
    // fingerprint that warm starts compare against.
    run_lsttn_shard_round(shard, data, shard_request(folder.file("none"), folder.file("ck1"), "a"));
    const PaperGraphTransformerForecaster trained = shard;
    // A different shard id, or shard "a" with other extra arguments, both count as a policy
    // mismatch, and the refusals leave the shard unchanged.
    for (const std::string& other : {lsttn_test::shard_identity("b"), lsttn_test::shard_identity("a", 1, "x", "MW")}) {
        EXPECT_EQ(error_text([&] { shard.prepare_shard_warm_start(other); }), mismatch);
    }
    EXPECT_EQ(shard, trained);
    // A later epoch and cutoff of the same policy warm-starts.
    shard.prepare_shard_warm_start(lsttn_test::shard_identity("a", 2, "2024-02-01"));
    const TrainableGraphTransformerState& state = *shard.trainable_state;
    // A warm start keeps the trained parameters and fingerprints, but zeroes both moments and
    // resets scale to 1 and normalized zero to 0.
    EXPECT_EQ(state.parameters, trained.trainable_state->parameters);
    EXPECT_EQ(state.first_moment, std::vector<double>(state.parameters.size(), 0.0));
    EXPECT_EQ(state.second_moment, std::vector<double>(state.parameters.size(), 0.0));
    // All four counters, including the data fingerprint, are checked together through their sum.
    EXPECT_EQ(state.steps + state.shared_steps + state.local_steps + state.shard_data_fingerprint, 0u);
    EXPECT_EQ(state.target_scale, 1.0);
    EXPECT_EQ(state.normalized_zero, 0.0);
    EXPECT_EQ(state.warm_start_policy_fingerprint, trained.trainable_state->warm_start_policy_fingerprint);
    EXPECT_EQ(state.architecture_fingerprint, trained.trainable_state->architecture_fingerprint);

    // New data under the new cutoff: refused from the trained state, accepted after the warm start.
    auto parts = lsttn_test::frame_parts(10, 3, 2);
    const geo_st::GraphTemporalFrame later = geo_st::GraphTemporalFrame::create(parts);
    ShardRoundRequest next = shard_request(folder.file("none"), folder.file("ck2"), "a");
    next.identity_json = lsttn_test::shard_identity("a", 2, "2024-02-01");
    // The stale copy still holds the trained state's cutoff and data fingerprint, so a round under
    // the new identity is refused as incompatible.
    PaperGraphTransformerForecaster stale = trained;
    EXPECT_EQ(error_text([&] { run_lsttn_shard_round(stale, later, next); }),
              invalid_frame("local LSTTN state is incompatible with the architecture, backbone, node registry, cutoff, "
                            "or shard policy"));
    next.checkpoint_path = folder.file("ck3");
    run_lsttn_shard_round(shard, later, next);
    // The round after the warm start stamps a nonzero data fingerprint again.
    EXPECT_NE(shard.trainable_state->shard_data_fingerprint, 0u);
}

}  // namespace
