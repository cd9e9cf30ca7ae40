#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "geo_st/lsttn/checkpoint.hpp"
#include "geo_st/lsttn/fit_schedule.hpp"
#include "geo_st/lsttn/forecast_window.hpp"
#include "geo_st/state_file.hpp"
#include "geo_st/lsttn/forward.hpp"
#include "geo_st/lsttn/patch_encoder.hpp"
#include "geo_st/lsttn/pretrain.hpp"
#include "geo_st/lsttn/records_json.hpp"
#include "geo_st/lsttn/supervised.hpp"
#include "geo_st/lsttn/tape_size.hpp"
#include "geo_st/lsttn/lsttn_test_helpers.hpp"

namespace {

using namespace ferrolinde::geo_st::lsttn;
namespace geo_st = ferrolinde::geo_st;
using geo_st_test::error_text;
using geo_st_test::invalid_frame;
using lsttn_test::frame_parts;

// A weekly frame with periodicity 4: patches of one step, a seasonal lag of 4 patches, so a
// lookback of 6 holds enough patches; 12 steps give 5 supervised windows.
PaperGraphTransformerConfig fusion_config() {
    PaperGraphTransformerConfig config = lsttn_test::small_config(GraphTransformerProfile::LongShortFusion);
    config.lookback = 6;
    config.periodicity = 4;
    config.recent_window = 3;
    config.epochs = 4;
    config.batch_size = 2;
    return config;
}

geo_st::GraphTemporalFrame fusion_frame(std::size_t steps = 12, std::size_t nodes = 3) {
    return geo_st::GraphTemporalFrame::create(frame_parts(steps, nodes, 2, "weekly"));
}

PaperGraphTransformerForecaster fitted_fusion(FitOptions options = {}) {
    PaperGraphTransformerForecaster model = PaperGraphTransformerForecaster::create(fusion_config());
    model.fit_with_options(fusion_frame(), std::move(options));
    return model;
}

// A fresh path in the test's temporary folder.
std::string temporary_path(const std::string& name) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "ferrolinde-lsttn-tests";
    std::filesystem::create_directories(folder);
    const std::filesystem::path path = folder / name;
    std::filesystem::remove_all(path);
    return path.string();
}

TEST(LsttnLongShort, FitsAndForecastsIdenticallyOnOneAndEightWorkers) {
    const auto data = fusion_frame();
    PaperGraphTransformerForecaster one = PaperGraphTransformerForecaster::create(fusion_config());
    PaperGraphTransformerForecaster eight = one;
    ferrolinde::base::WorkerPool(1).run([&] { one.fit(data); });
    ferrolinde::base::WorkerPool(8).run([&] { eight.fit(data); });
    EXPECT_EQ(one, eight);
    // Pretraining: one epoch (4 / 4) over the starts 0 and 6; supervised: 4 epochs of 3 batches.
    EXPECT_EQ(one.trainable_state->steps, 2u + 4u * 3u);
    EXPECT_EQ(one.fit_frozen_patch_cache_bytes, 4u * 5 * 6 * 3 * 4);
    const geo_st::Rows forecast = one.predict(5);
    ASSERT_EQ(forecast.size(), 5u);
    for (const auto& row : forecast) {
        ASSERT_EQ(row.size(), 3u);
        for (const double value : row) EXPECT_TRUE(std::isfinite(value));
    }
    geo_st::Rows again;
    ferrolinde::base::WorkerPool(8).run([&] { again = eight.predict(5); });
    EXPECT_EQ(forecast, again);
    // long_short_fusion forecasts values, not increments: the historical fit of row L is the first
    // forecast row of the window before it, de-normalised.
    const auto [start, fits] = one.historical_fits();
    EXPECT_EQ(start, 6u);
    ASSERT_EQ(fits.size(), 6u);
    const std::span<const std::vector<double>> history(one.history);
    const geo_st::Rows block = lsttn_forecast_windows(*one.trainable_state, GraphTransformerProfile::LongShortFusion,
                                                      history.subspan(0, 6), 6, *one.adjacency, 0,
                                                      one.config.backend, std::nullopt);
    for (std::size_t node = 0; node < 3; ++node) {
        EXPECT_EQ(fits[0][node], block[0][node] * one.target_scale + one.target_mean);
    }
}

// The patch encoder is frozen once pretraining ends: supervised updates leave its parameters and
// moments exactly as the cache saw them, in the whole-vector update too.
TEST(LsttnLongShort, SupervisedTrainingLeavesThePatchEncoderAlone) {
    PaperGraphTransformerConfig config = fusion_config();
    const auto data = fusion_frame();
    FitOptions pretrain_only;
    pretrain_only.test_step_limit = 2;  // both pretraining steps, then stop
    PaperGraphTransformerForecaster interrupted = PaperGraphTransformerForecaster::create(config);
    const std::string path = temporary_path("frozen.json");
    pretrain_only.checkpoint_path = path;
    EXPECT_EQ(error_text([&] { interrupted.fit_with_options(data, pretrain_only); }),
              invalid_frame("LSTTN fit stopped at its test step limit"));
    const LsttnTrainingCheckpoint after_pretraining = deserialize_lsttn_training_checkpoint(
        geo_st::detail::read_text_file(path));
    EXPECT_EQ(after_pretraining.pretraining_completed, 2u);
    const PaperGraphTransformerForecaster model = fitted_fusion();
    const LsttnParameterLayout layout = model.trainable_state->layout();
    for (const auto& [begin, end] : {std::pair{layout[0], layout[8]}, std::pair{layout[31], layout[45]}}) {
        for (std::uint64_t index = begin; index < end; ++index) {
            ASSERT_EQ(model.trainable_state->parameters[index], after_pretraining.state.parameters[index]) << index;
            ASSERT_EQ(model.trainable_state->second_moment[index], after_pretraining.state.second_moment[index]);
        }
    }
}

// An interrupted run resumed from its checkpoint ends exactly where an uninterrupted one does,
// whether it stopped in pretraining or between mini-batches; a run on a complete checkpoint trains
// nothing.
TEST(LsttnLongShort, InterruptedRunsResumeBitIdentically) {
    const auto data = fusion_frame();
    const PaperGraphTransformerForecaster reference = fitted_fusion();
    for (const std::uint64_t limit : {1u, 2u, 5u, 13u}) {
        const std::string path = temporary_path("resume-" + std::to_string(limit) + ".json");
        PaperGraphTransformerForecaster model = PaperGraphTransformerForecaster::create(fusion_config());
        FitOptions interrupted;
        interrupted.checkpoint_path = path;
        interrupted.test_step_limit = limit;
        EXPECT_EQ(error_text([&] { model.fit_with_options(data, interrupted); }),
                  invalid_frame("LSTTN fit stopped at its test step limit"));
        EXPECT_FALSE(model.is_fitted());
        const LsttnTrainingCheckpoint partial = deserialize_lsttn_training_checkpoint(geo_st::detail::read_text_file(path));
        EXPECT_FALSE(partial.complete);
        EXPECT_EQ(partial.pretraining_completed + partial.supervised_batches_completed, limit);
        FitOptions resumed;
        resumed.checkpoint_path = path;
        model.fit_with_options(data, resumed);
        EXPECT_EQ(model.to_json(), reference.to_json()) << limit;
        const LsttnTrainingCheckpoint final_checkpoint =
            deserialize_lsttn_training_checkpoint(geo_st::detail::read_text_file(path));
        EXPECT_TRUE(final_checkpoint.complete);
        EXPECT_EQ(final_checkpoint.pretraining_completed, 2u);
        EXPECT_EQ(final_checkpoint.supervised_batches_completed, 12u);
        EXPECT_EQ(final_checkpoint.state, *reference.trainable_state);
        // Nothing is left to train: a step limit of zero does not stop it.
        FitOptions complete;
        complete.checkpoint_path = path;
        complete.test_step_limit = 0;
        model.fit_with_options(data, complete);
        EXPECT_EQ(model.to_json(), reference.to_json());
    }
}

// Ctrl-C stops pretraining and the mini-batches at the next check: the model is left as it was,
// the checkpoints of the steps that finished stay (marked incomplete, so a later run resumes from
// them) and no complete checkpoint is written.
TEST(LsttnLongShort, InterruptedFitsChangeNothingButTheirCheckpoints) {
    const auto data = fusion_frame();
    PaperGraphTransformerForecaster counted = PaperGraphTransformerForecaster::create(fusion_config());
    // Two pretraining steps of three nodes each, 12 mini-batches of at most two windows, the cache.
    const std::size_t checks = geo_st_test::InterruptProbe::run([&] { counted.fit(data); });
    EXPECT_GE(checks, 2u * 3u + 12u * 2u);

    const PaperGraphTransformerForecaster before = fitted_fusion();
    const PaperGraphTransformerForecaster reference = before;
    for (const std::size_t stop : {std::size_t{2}, checks / 2, checks - 1}) {
        const std::string path = temporary_path("interrupted-" + std::to_string(stop) + ".json");
        PaperGraphTransformerForecaster model = before;
        FitOptions options;
        options.checkpoint_path = path;
        EXPECT_THROW(geo_st_test::InterruptProbe::run([&] { model.fit_with_options(data, options); }, stop),
                     ferrolinde::base::Interrupted);
        EXPECT_EQ(model, before) << stop;
        if (std::filesystem::exists(path)) {
            EXPECT_FALSE(deserialize_lsttn_training_checkpoint(geo_st::detail::read_text_file(path)).complete) << stop;
        }
        // The run resumes from what the interrupted one saved and ends where an uninterrupted one does.
        model.fit_with_options(data, options);
        EXPECT_EQ(model.to_json(), reference.to_json()) << stop;
    }
}

// The other profiles count windows and checkpoint after every epoch: a run stopped mid-epoch
// resumes from the last epoch and ends where an uninterrupted run ends; a rerun trains nothing.
TEST(LsttnLongShort, WindowProfilesResumeFromTheirEpochs) {
    const auto data = lsttn_test::frame(10, 3, 2);
    const auto config = lsttn_test::small_config(GraphTransformerProfile::GatedGraphTemporal);
    PaperGraphTransformerForecaster reference = PaperGraphTransformerForecaster::create(config);
    reference.fit(data);
    const std::string path = temporary_path("windows.json");
    PaperGraphTransformerForecaster model = PaperGraphTransformerForecaster::create(config);
    FitOptions interrupted;
    interrupted.checkpoint_path = path;
    interrupted.test_step_limit = 8;  // six windows per epoch: stops in the second epoch
    EXPECT_EQ(error_text([&] { model.fit_with_options(data, interrupted); }),
              invalid_frame("LSTTN fit stopped at its test step limit"));
    const auto partial = deserialize_lsttn_training_checkpoint(geo_st::detail::read_text_file(path));
    EXPECT_EQ(partial.supervised_batches_completed, 6u);
    EXPECT_EQ(partial.pretraining_completed, 0u);
    FitOptions resumed;
    resumed.checkpoint_path = path;
    model.fit_with_options(data, resumed);
    EXPECT_EQ(model.to_json(), reference.to_json());
    resumed.test_step_limit = 0;
    model.fit_with_options(data, resumed);
    EXPECT_EQ(model.to_json(), reference.to_json());
    EXPECT_EQ(model.trainable_state->steps, 12u);
}

TEST(LsttnLongShort, CheckpointsOfAnotherRunAreRefused) {
    const auto data = fusion_frame();
    const std::string path = temporary_path("identity.json");
    FitOptions options;
    options.checkpoint_path = path;
    const PaperGraphTransformerForecaster model = fitted_fusion(options);
    const std::string incompatible = invalid_frame(
        "LSTTN checkpoint " + path + " has an incompatible architecture, backbone, shard data, or epoch identity");
    const auto refit = [&](PaperGraphTransformerConfig config, const geo_st::GraphTemporalFrame& frame) {
        PaperGraphTransformerForecaster other = PaperGraphTransformerForecaster::create(config);
        return error_text([&] { other.fit_with_options(frame, options); });
    };
    PaperGraphTransformerConfig rate = fusion_config();
    rate.learning_rate = 0.02;
    EXPECT_EQ(refit(rate, data), incompatible);
    auto parts = frame_parts(12, 3, 2, "weekly");
    parts.target[4][1] += 1.0;
    EXPECT_EQ(refit(fusion_config(), geo_st::GraphTemporalFrame::create(parts)), incompatible);

    const std::string text = geo_st::detail::read_text_file(path);
    LsttnTrainingCheckpoint checkpoint = deserialize_lsttn_training_checkpoint(text);
    checkpoint.version = 2;
    save_lsttn_checkpoint(path, checkpoint);
    EXPECT_EQ(refit(fusion_config(), data), incompatible);
    // The right identity with a state whose vectors do not fit its layout.
    checkpoint.version = 3;
    checkpoint.state.first_moment.pop_back();
    save_lsttn_checkpoint(path, checkpoint);
    EXPECT_EQ(refit(fusion_config(), data),
              invalid_frame("invalid LSTTN state: parameters, first_moment and second_moment must each hold " +
                            std::to_string(checkpoint.state.parameters.size()) + " values"));
    // The right identity and sizes with a NaN (a null in the file) or a negative second moment:
    // the run would train from values no update can repair.
    checkpoint.state.first_moment.push_back(0.0);
    checkpoint.state.parameters[5] = std::nan("");
    save_lsttn_checkpoint(path, checkpoint);
    EXPECT_EQ(refit(fusion_config(), data), invalid_frame("invalid LSTTN state: trainable_state parameters must be finite"));
    checkpoint.state.parameters[5] = 0.0;
    checkpoint.state.second_moment[0] = -1.0;
    save_lsttn_checkpoint(path, checkpoint);
    EXPECT_EQ(refit(fusion_config(), data),
              invalid_frame("invalid LSTTN state: trainable_state second_moment must not be negative"));
    std::FILE* file = std::fopen(path.c_str(), "w");
    std::fputs("{\"version\":3", file);
    std::fclose(file);
    EXPECT_EQ(refit(fusion_config(), data).rfind("serialization error: ", 0), 0u);
    // A folder in the way is refused by the save and left in place.
    const std::string folder = temporary_path("occupied");
    std::filesystem::create_directories(folder);
    FitOptions blocked;
    blocked.checkpoint_path = folder;
    PaperGraphTransformerForecaster other = PaperGraphTransformerForecaster::create(fusion_config());
    EXPECT_EQ(error_text([&] { other.fit_with_options(data, blocked); }).rfind("io error: ", 0), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // Missing folders of a new path are created.
    FitOptions nested;
    nested.checkpoint_path = temporary_path("made") + "/a/b/run.json";
    other.fit_with_options(data, nested);
    EXPECT_TRUE(is_regular_file(*nested.checkpoint_path));
    EXPECT_EQ(other.to_json(), model.to_json());
}

TEST(LsttnLongShort, CheckpointRecordReader) {
    LsttnTrainingCheckpoint checkpoint;
    checkpoint.architecture_fingerprint = 18446744073709551615ULL;
    checkpoint.epoch_fingerprint = 7;
    checkpoint.config_json = R"({"a":1})";
    checkpoint.state = init_trainable_state({1, 1, 1, 24, 1, 2, 1, 1, 1});
    checkpoint.pretraining_completed = 3;
    checkpoint.complete = true;
    const std::string text = serialize_lsttn_training_checkpoint(checkpoint);
    EXPECT_EQ(text.rfind(R"({"version":3,"architecture_fingerprint":18446744073709551615,"backbone_fingerprint":0,)"
                         R"("shard_data_fingerprint":0,"epoch_fingerprint":7,"config_json":"{\"a\":1}","state":{)",
                         0),
              0u);
    EXPECT_NE(text.find(R"(,"pretraining_completed":3,"supervised_batches_completed":0,"complete":true})"),
              std::string::npos);
    EXPECT_EQ(deserialize_lsttn_training_checkpoint(text), checkpoint);

    const auto refusal = [](const std::string& bad) {
        try {
            deserialize_lsttn_training_checkpoint(bad);
        } catch (const ferrolinde::json::JsonError& error) {
            return std::string(error.message());
        }
        return std::string("accepted");
    };
    const std::string state = ferrolinde::json::to_text(checkpoint.state);
    const std::string values = "3,1,2,3,4,\"{}\"," + state + ",5,6";
    EXPECT_EQ(deserialize_lsttn_training_checkpoint("[" + values + ",false]").supervised_batches_completed, 6u);
    EXPECT_EQ(refusal("[" + values + "]").rfind("invalid length 9, expected struct LsttnTrainingCheckpoint with 10 elements", 0),
              0u);
    EXPECT_NE(refusal("[" + values + ",false,1]"), "accepted");
    EXPECT_EQ(refusal("\"checkpoint\"").rfind("invalid type: string \"checkpoint\", expected struct LsttnTrainingCheckpoint", 0),
              0u);
    std::string without_complete = text;
    without_complete.replace(without_complete.find(R"(,"complete":true)"), 16, "");
    EXPECT_EQ(refusal(without_complete).rfind("missing field `complete`", 0), 0u);
    std::string twice = text;
    twice.insert(1, R"("config_json":"x",)");
    EXPECT_EQ(refusal(twice).rfind("duplicate field `config_json`", 0), 0u);
    std::string too_big = text;
    too_big.replace(too_big.find("\"version\":3"), 11, "\"version\":4294967296");
    EXPECT_NE(refusal(too_big), "accepted");

    const LsttnShardIdentity identity{"b", "e", "u", "n", "c", "p", 18446744073709551615ULL};
    const std::string reversed =
        R"({"epoch":18446744073709551615,"shard_policy_fingerprint":"p","graph_cutoff":"c","extra":{"x":[1]},)"
        R"("node_registry_fingerprint":"n","target_unit":"u","equipment_category":"e","backbone_id":"b"})";
    EXPECT_EQ(deserialize_lsttn_shard_identity(reversed), identity);
    for (const std::string epoch : {"-1", "1.5"}) {
        std::string bad = reversed;
        bad.replace(bad.find("18446744073709551615"), 20, epoch);
        EXPECT_THROW(deserialize_lsttn_shard_identity(bad), ferrolinde::json::JsonError) << epoch;
    }
    EXPECT_THROW(deserialize_lsttn_shard_identity(R"(["b","e","u","n","c","p"])"), ferrolinde::json::JsonError);
}

// The configuration's array form may drop its two defaulted fields; fewer values name the count.
TEST(LsttnLongShort, ConfigurationAndStateArrayForms) {
    const std::string six = R"(["long_short_fusion",6,4,2,2,2])";
    try {
        ferrolinde::json::from_text<PaperGraphTransformerConfig>(six);
        ADD_FAILURE() << "accepted";
    } catch (const ferrolinde::json::JsonError& error) {
        EXPECT_EQ(std::string(error.message()).rfind(
                      "invalid length 6, expected struct PaperGraphTransformerConfig with 13 elements", 0),
                  0u);
    }
    const auto eleven = ferrolinde::json::from_text<PaperGraphTransformerConfig>(
        R"(["long_short_fusion",6,4,2,2,2,4,3,4,0.01,0.0001])");
    EXPECT_EQ(eleven.batch_size, 32u);
    EXPECT_EQ(eleven.backend, geo_st::default_compute_backend_selection());
    EXPECT_EQ(eleven.profile, GraphTransformerProfile::LongShortFusion);
    // A state in array form may end after graph_order; the fingerprints keep all 64 bits.
    const auto state = ferrolinde::json::from_text<TrainableGraphTransformerState>(
        R"([[1.5],[0.0],[0.0],9,0,0,18446744073709551615,0,0,0,1,1,1,24,1,2,1,1,1])");
    EXPECT_EQ(state.architecture_fingerprint, 18446744073709551615ULL);
    EXPECT_EQ(state.target_scale, 1.0);
    EXPECT_FALSE(state.local_parameter_ranges.has_value());
    EXPECT_EQ(ferrolinde::json::to_text(state).find("local_parameter_ranges"), std::string::npos);
    EXPECT_NE(ferrolinde::json::to_text(state).find(R"("architecture_fingerprint":18446744073709551615,)"),
              std::string::npos);
    const auto nulls = ferrolinde::json::from_text<TrainableGraphTransformerState>(
        R"({"parameters":[null],"first_moment":[0],"second_moment":[0],"steps":1,"nodes":1,"hidden":1,)"
        R"("attention_heads":1,"periodicity":24,"recent_window":1,"context_window":2,"horizons":1,"experts":1,)"
        R"("graph_order":1,"target_scale":2,"local_parameter_ranges":null})");
    EXPECT_TRUE(std::isnan(nulls.parameters[0]));
    EXPECT_EQ(nulls.target_scale, 2.0);
    EXPECT_FALSE(nulls.local_parameter_ranges.has_value());
}

TEST(LsttnLongShort, FrozenPatchCacheBound) {
    const FrozenPatchCachePlan at_bound = frozen_patch_cache_plan(2, 16, 1, 4, 1048576);
    EXPECT_EQ(at_bound.values, 134217728u);
    EXPECT_TRUE(at_bound.build);
    EXPECT_EQ(frozen_patch_cache_line(at_bound, 2),
              "LSTTN caching frozen MST patch representations for 2 supervised windows (512.0 MiB)\n");
    const FrozenPatchCachePlan above = frozen_patch_cache_plan(134217729, 12, 12, 1, 1);
    EXPECT_EQ(above.values, 134217729u);
    EXPECT_FALSE(above.build);
    EXPECT_EQ(frozen_patch_cache_line(above, 134217729),
              "LSTTN frozen MST cache would require 0.5 GiB; using bounded per-window reconstruction\n");
    EXPECT_EQ(frozen_patch_cache_plan(~0ULL, 2, 1, 2, 2).bytes, ~0ULL);
}

TEST(LsttnLongShort, MaskedPatches) {
    for (const auto& [patches, masked] : {std::pair{2, 1}, {3, 2}, {4, 3}, {8, 6}, {10, 8}}) {
        EXPECT_EQ(masked_patch_count(patches), static_cast<std::uint64_t>(masked));
        const auto chosen = masked_patches(17, patches);
        ASSERT_EQ(chosen.size(), static_cast<std::size_t>(masked));
        EXPECT_TRUE(std::is_sorted(chosen.begin(), chosen.end()));
        EXPECT_EQ(chosen, masked_patches(17, patches));
    }
    // numpy reference of the shuffle: steps 0, ten patches.
    EXPECT_NE(masked_patches(0, 10), masked_patches(1, 10));
}

TEST(LsttnLongShort, PretrainingWindows) {
    TrainableGraphTransformerState state = init_trainable_state({40, 4, 2, 288, 3, 24, 1, 2, 1});
    const geo_st::ComputeBackendSelection cpu{"cpu", "cpu", {"cpu"}};
    const auto rows = [](std::size_t steps) { return geo_st::Rows(steps, std::vector<double>(40, 0.25)); };
    EXPECT_EQ(error_text([&] { lsttn_pretrain_masked_patches(state, rows(30), cpu, 0.01, 0.0); }),
              invalid_frame("LSTTN long-history window length 30 must be divisible by patch width 12"));
    EXPECT_EQ(error_text([&] { lsttn_pretrain_masked_patches(state, rows(12), cpu, 0.01, 0.0); }),
              invalid_frame("LSTTN masked-subseries pretraining requires at least two patches"));
    EXPECT_EQ(state.steps, 0u);
    // 40 nodes make three tapes of 16, 16 and 8 nodes and one optimizer step.
    const double loss = lsttn_pretrain_masked_patches(state, rows(24), cpu, 0.01, 0.0);
    EXPECT_GT(loss, 0.0);
    EXPECT_EQ(state.steps, 1u);
    // Hidden values equal to the normalised zero are not observed: the loss is 0, the update runs.
    state.normalized_zero = 0.25;
    const auto before = state.parameters;
    EXPECT_EQ(lsttn_pretrain_masked_patches(state, rows(24), cpu, 0.01, 0.0), 0.0);
    EXPECT_EQ(state.steps, 2u);
    EXPECT_NE(state.parameters, before);  // the moment history still moves them
}

// The node count of a long_short_fusion tape is known before recording: exact without dropout, an
// upper bound while training.
TEST(LsttnLongShort, TapeSizeEstimates) {
    for (const bool weekly : {false, true}) {
        for (const std::size_t steps : {1u, 6u, 9u}) {
            TrainableGraphTransformerState state = init_trainable_state({3, 4, 2, 4, 3, steps, 2, 2, 2});
            state.periodic_short_lag = weekly ? 1 : 0;
            geo_st::CsrAdjacency adjacency = lsttn_test::ring_adjacency(3).row_normalized();
            adjacency.indices[1] = 0;  // node 0 gets a diagonal entry
            const geo_st::Rows window = lsttn_test::wave_targets(steps, 3);
            const LongTermStates patches = encode_frozen_patches(state, window, nullptr);
            for (const bool with_patches : {false, true}) {
                for (const bool training : {false, true}) {
                    ForwardInput input;
                    input.profile = GraphTransformerProfile::LongShortFusion;
                    input.window_rows = window;
                    input.window_length = steps;
                    input.adjacency = &adjacency;
                    input.long_term_states = with_patches ? &patches : nullptr;
                    input.training = training;
                    const ForwardOutput output = lsttn_forward(state, input);
                    TapeShape shape;
                    shape.profile = GraphTransformerProfile::LongShortFusion;
                    shape.nodes = 3;
                    shape.hidden = 4;
                    shape.horizons = 2;
                    shape.experts = 2;
                    shape.graph_order = 2;
                    shape.heads = 2;
                    shape.steps = steps;
                    shape.edges = adjacency.edge_count();
                    shape.parameter_count = state.parameters.size();
                    shape.recent_window = 3;
                    shape.periodicity = 4;
                    shape.periodic_short_lag = state.periodic_short_lag;
                    shape.self_loop_edges = self_loop_edge_count(adjacency, 3);
                    if (with_patches) shape.long_term_patches = patches.size();
                    shape.training = training;
                    const std::uint64_t estimate = forward_tape_nodes(shape);
                    if (training) {
                        EXPECT_GE(estimate, output.tape.size());
                        EXPECT_LT(estimate, output.tape.size() + output.tape.size() / 10);
                    } else {
                        EXPECT_EQ(estimate, output.tape.size()) << steps << with_patches << weekly;
                    }
                    for (const auto& predictions : output.predictions) {
                        for (const NodeId id : predictions) EXPECT_TRUE(std::isfinite(output.tape.value(id)));
                    }
                }
            }
        }
    }
}

// A window with its patch states records no embedding grid; the forward pass without them is the
// one the tape estimate of a window without patches counts.
TEST(LsttnLongShort, WindowsWithPatchStatesRecordNoGrid) {
    TrainableGraphTransformerState state = init_trainable_state({3, 4, 2, 4, 3, 6, 2, 2, 2});
    const geo_st::CsrAdjacency adjacency = lsttn_test::ring_adjacency(3).row_normalized();
    const geo_st::Rows window = lsttn_test::wave_targets(6, 3);
    const LongTermStates patches = encode_frozen_patches(state, window, nullptr);
    ASSERT_EQ(patches.size(), 6u);
    ASSERT_EQ(patches[0].size(), 3u);
    ForwardInput input;
    input.profile = GraphTransformerProfile::LongShortFusion;
    input.window_rows = window;
    input.window_length = 6;
    input.adjacency = &adjacency;
    input.long_term_states = &patches;
    const ForwardOutput with = lsttn_forward(state, input);
    for (const TapeNode& node : with.tape.nodes()) EXPECT_NE(node.code(), TapeOpcode::Sin);
    input.defer_values = true;
    const ForwardOutput deferred = lsttn_forward(state, input);
    ASSERT_EQ(deferred.tape.size(), with.tape.size());
    for (std::size_t id = 0; id < with.tape.size(); ++id) {
        EXPECT_EQ(deferred.tape[id].opcode, with.tape[id].opcode);
        EXPECT_EQ(deferred.tape[id].left, with.tape[id].left);
    }
}

TEST(LsttnLongShort, PatchEncoderShapes) {
    const TrainableGraphTransformerState state = init_trainable_state({2, 4, 2, 288, 3, 27, 1, 1, 1});
    const geo_st::Rows rows = lsttn_test::wave_targets(27, 2);
    // Patches of 12 steps: 27 = 2·12 + 3 encodes two patches and ignores the last three rows.
    const LongTermStates patches = encode_frozen_patches(state, rows, nullptr);
    ASSERT_EQ(patches.size(), 2u);
    const geo_st::Rows first_24(rows.begin(), rows.begin() + 24);
    EXPECT_EQ(encode_frozen_patches(state, first_24, nullptr), patches);
    EXPECT_TRUE(encode_frozen_patches(state, geo_st::Rows(rows.begin(), rows.begin() + 11), nullptr).empty());
    const geo_st::ComputeBackendSelection cpu{"cpu", "cpu", {"cpu"}};
    EXPECT_EQ(encode_frozen_patches(state, rows, &cpu), patches);
    // Below 16384 elements an accelerated selection never reaches the accelerator.
    const geo_st::ComputeBackendSelection other{"webgpu", "webgpu", {"cpu", "webgpu"}};
    EXPECT_EQ(encode_frozen_patches(state, rows, &other), patches);
}

}  // namespace

// The mini-batch workers record one window after another into the same workspace. A window taken
// on a workspace that held another window (larger or smaller, with other masks) gives the loss and
// gradient, bit for bit, of a window recorded on fresh memory, and it records into the memory the
// workspace already holds instead of allocating a new tape.
TEST(LsttnLongShort, WindowWorkspacesAreReusedWithoutTrace) {
    TrainableGraphTransformerState state = init_trainable_state({3, 4, 2, 4, 3, 6, 2, 2, 2});
    state.steps = 5;  // dropout masks that are not those of step 0
    state.target_scale = 1.7;
    const geo_st::CsrAdjacency adjacency = lsttn_test::ring_adjacency(3).row_normalized();
    const geo_st::Rows history = lsttn_test::wave_targets(14, 3);
    geo_st::Rows targets = history;
    for (auto& row : targets) {
        for (double& value : row) value *= 0.5;
    }
    std::vector<std::uint64_t> starts{0, 1, 2, 3, 4, 5, 6};
    std::vector<LongTermStates> cache;
    for (const std::uint64_t start : starts) {
        cache.push_back(encode_frozen_patches(state, std::span(history).subspan(start, 6), nullptr));
    }
    // Masked entries and zero weights in some windows only, so that their loss records fewer nodes.
    geo_st::BoolRows target_mask(14, std::vector<bool>(3, true));
    target_mask[9][1] = false;
    target_mask[12][0] = false;
    geo_st::Rows weights(14, std::vector<double>(3, 1.0));
    weights[10][2] = 0.0;
    weights[13][1] = 2.5;
    for (const bool masked : {false, true}) {
        WindowContext context;
        context.window_length = 6;
        context.starts = starts;
        context.state = &state;
        context.history = history;
        context.adjacency = &adjacency;
        context.targets = targets;
        if (masked) context.masks = WindowMasks{&target_mask, nullptr, nullptr, &weights};
        for (const bool cached : {true, false}) {
            context.cache = cached ? &cache : nullptr;
            WindowWorkspace workspace;
            std::vector<double> gradient(state.parameters.size());
            const TapeNode* storage = nullptr;
            for (const std::uint64_t start : {3u, 0u, 6u, 1u, 6u, 4u}) {
                const auto [loss, expected] = lsttn_window_loss_and_gradient(start, context);
                std::fill(gradient.begin(), gradient.end(), std::nan(""));
                workspace.adjoint.assign(workspace.adjoint.size() + 7, -1.0);
                EXPECT_EQ(lsttn_window_loss_and_gradient(start, context, workspace, gradient), loss) << start;
                EXPECT_EQ(gradient, expected) << start;
                if (storage != nullptr) {
                    EXPECT_EQ(workspace.tape.nodes().data(), storage) << start;
                }
                storage = workspace.tape.nodes().data();
            }
        }
    }
    std::vector<double> short_gradient(state.parameters.size() - 1);
    WindowContext context;
    context.window_length = 6;
    context.starts = starts;
    context.state = &state;
    context.history = history;
    context.adjacency = &adjacency;
    context.targets = targets;
    WindowWorkspace workspace;
    EXPECT_THROW(lsttn_window_loss_and_gradient(0, context, workspace, short_gradient), ferrolinde::base::Fault);
}

// Windows of a batch run in groups as large as the tape budget allows, on any number of workers;
// their gradients are summed in window order, so neither the grouping nor the worker count shows in
// the fitted model. Batches of 5 and 3 windows, groups of 1, 2 and all of them.
TEST(LsttnLongShort, GroupsAndWorkersDoNotShowInTheFit) {
    const auto data = fusion_frame(14, 3);
    for (const std::uint64_t batch_size : {5u, 3u}) {
        PaperGraphTransformerConfig config = fusion_config();
        config.batch_size = batch_size;
        const std::uint64_t tape = training_tape_nodes(config, 3, 2, data.adjacency().edge_count(), 1);
        const PaperGraphTransformerForecaster unfitted = PaperGraphTransformerForecaster::create(config);
        PaperGraphTransformerForecaster reference = unfitted;
        ferrolinde::base::WorkerPool(1).run([&] { reference.fit(data); });
        for (const std::uint64_t group : {1u, 2u}) {
            for (const int workers : {1, 3, 8}) {
                FitOptions options;
                options.tape_node_budget = group * tape;
                PaperGraphTransformerForecaster model = unfitted;
                ferrolinde::base::WorkerPool(workers).run([&] { model.fit_with_options(data, options); });
                EXPECT_EQ(model, reference) << batch_size << " " << group << " " << workers;
            }
        }
    }
}
