/*
 * Exercises PaperGraphTransformerForecaster fitting end to end. It covers reproducibility across
 * worker counts and runs, what fit stores for prediction, normalisation edge cases, and refusals
 * that leave a fitted model unchanged. It also covers interrupts, non-finite parameters,
 * checkpoint path checks, covariate roles, LongShortFusion geometry, shard phases and the masked
 * supervised loss. Models are compared whole with ==. Many refusal tests depend on validation
 * running before any training step, which they show with test_step_limit 0 or a tape budget that
 * stops a fit right after its geometry check.
 */
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "geo_st/graph_forecaster_fixtures.hpp"
#include "geo_st/lsttn/fingerprint.hpp"
#include "geo_st/lsttn/forward.hpp"
#include "geo_st/lsttn/records_json.hpp"
#include "geo_st/lsttn/supervised.hpp"
#include "geo_st/lsttn/lsttn_test_helpers.hpp"

namespace {

using namespace ferrolinde::geo_st::lsttn;
namespace geo_st = ferrolinde::geo_st;
using geo_st_test::error_text;
using geo_st_test::invalid_frame;
using lsttn_test::frame;
using lsttn_test::frame_parts;
using lsttn_test::small_config;

// Creates a model from the profile's small config and fits it, giving an independent fresh fit to
// compare against.
PaperGraphTransformerForecaster fitted(GraphTransformerProfile profile, const geo_st::GraphTemporalFrame& data) {
    PaperGraphTransformerForecaster model = PaperGraphTransformerForecaster::create(small_config(profile));
    model.fit(data);
    return model;
}

class LsttnProfileFit : public ::testing::TestWithParam<GraphTransformerProfile> {};

// Identical fits on one and on eight workers, and from one run to the next, down to the last bit.
TEST_P(LsttnProfileFit, FitsAndPredictsReproducibly) {
    const auto data = frame(10, 3, 2);
    PaperGraphTransformerForecaster one = PaperGraphTransformerForecaster::create(small_config(GetParam()));
    // Copying the unfitted model makes both fits start from the same initial state.
    PaperGraphTransformerForecaster eight = one;
    ferrolinde::base::WorkerPool(1).run([&] { one.fit(data); });
    ferrolinde::base::WorkerPool(8).run([&] { eight.fit(data); });
    EXPECT_EQ(one, eight);
    // A third, separate fit must serialise to the same JSON, so repeated runs agree bit for bit.
    EXPECT_EQ(one.to_json(), fitted(GetParam(), data).to_json());
    const geo_st::Rows forecast = one.predict(5);
    ASSERT_EQ(forecast.size(), 5u);
    for (const auto& row : forecast) {
        ASSERT_EQ(row.size(), 3u);
        for (const double value : row) EXPECT_TRUE(std::isfinite(value));
    }
    EXPECT_EQ(forecast, eight.predict(5));
    // Six windows per epoch, two epochs; the graphon profile steps twice per window.
    const std::uint64_t per_window = GetParam() == GraphTransformerProfile::SpatialShiftGraphonMoE ? 2 : 1;
    // For example, the graphon profile gives 2·6·2 = 24 steps and the other profiles give 12.
    EXPECT_EQ(one.trainable_state->steps, 2 * 6 * per_window);
    EXPECT_NE(one.trainable_state->architecture_fingerprint, 0u);
    // With no identity, the stored shard-data fingerprint is the frame fingerprint.
    EXPECT_EQ(one.trainable_state->shard_data_fingerprint, frame_fingerprint(data));
}

// One instance per tape profile, named by profile_label.
INSTANTIATE_TEST_SUITE_P(Profiles, LsttnProfileFit, ::testing::ValuesIn(lsttn_test::kTapeProfiles),
                         [](const auto& info) { return lsttn_test::profile_label(info.param); });

TEST(LsttnFit, StoresWhatPredictionNeeds) {
    auto parts = frame_parts(9, 3, 2, "Weekly");
    const auto data = geo_st::GraphTemporalFrame::create(parts);
    const PaperGraphTransformerForecaster model = fitted(GraphTransformerProfile::GatedGraphTemporal, data);
    EXPECT_EQ(model.node_ids, data.node_ids());
    EXPECT_EQ(model.frequency, "Weekly");
    EXPECT_EQ(model.horizon, 2u);
    // The model keeps the row-normalised adjacency, not the raw one.
    EXPECT_EQ(*model.adjacency, data.adjacency().row_normalized());
    EXPECT_EQ(model.owner_mask, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(model.trainable_state->periodic_short_lag, 1u);
    // 32·3·3·4·16 = 18432 bytes is the expected tape size for this config and 3-node frame.
    EXPECT_EQ(model.fit_activation_tape_bytes, 32u * 3 * 3 * 4 * 16);
    EXPECT_EQ(model.fit_frozen_patch_cache_bytes, 0u);
    EXPECT_FALSE(model.history_time_features.has_value());
    // The history is the normalised panel: mean 0, population deviation 1.
    double sum = 0.0;
    double squares = 0.0;
    for (const auto& row : model.history) {
        for (const double value : row) {
            sum += value;
            squares += value * value;
        }
    }
    // 27 = 9 steps × 3 nodes entries. The mean and the mean square must be 0 and 1 to within
    // rounding.
    EXPECT_NEAR(sum / 27.0, 0.0, 1e-12);
    EXPECT_NEAR(squares / 27.0, 1.0, 1e-12);
    EXPECT_EQ(model.trainable_state->target_scale, model.target_scale);
    // The normalised value of a raw zero is (0 − mean) / scale.
    EXPECT_EQ(model.trainable_state->normalized_zero, -model.target_mean / model.target_scale);
}

TEST(LsttnFit, NormalisationEdgeCases) {
    auto constant = frame_parts(8, 2, 1);
    for (auto& row : constant.target) row = {5.0, 5.0};
    PaperGraphTransformerForecaster model = fitted(GraphTransformerProfile::GatedGraphTemporal,
                                                   geo_st::GraphTemporalFrame::create(constant));
    EXPECT_EQ(model.target_mean, 5.0);
    // A constant target has zero deviation, so the scale is the floor 1e-6 instead of 0.
    EXPECT_EQ(model.target_scale, 1e-6);
    auto masked = frame_parts(8, 2, 1);
    masked.target_mask = geo_st::BoolRows(8, std::vector<bool>{false, false});
    for (auto& row : masked.target) row = {std::nan(""), std::nan("")};
    model.fit(geo_st::GraphTemporalFrame::create(masked));
    // With every cell masked there are no values, so mean 0 and scale 1 are used, and prediction
    // still gives finite values.
    EXPECT_EQ(model.target_mean, 0.0);
    EXPECT_EQ(model.target_scale, 1.0);
    const auto predicted = model.predict(2);
    ASSERT_EQ(predicted.size(), 2u);
    for (const double value : predicted[1]) EXPECT_TRUE(std::isfinite(value));
}

TEST(LsttnFit, Refusals) {
    using Profile = GraphTransformerProfile;
    PaperGraphTransformerForecaster model = PaperGraphTransformerForecaster::create(small_config(Profile::GatedGraphTemporal));
    // T = L + Z fails; one more step gives two windows.
    EXPECT_EQ(error_text([&] { model.fit(frame(5, 3, 2)); }), invalid_frame("target length must exceed lookback plus horizon"));
    model.fit(frame(6, 3, 2));
    // Two windows and four steps, so one step per window in each of two epochs.
    EXPECT_EQ(model.trainable_state->steps, 4u);
    // Snapshot of the fitted model. Every refusal below must leave the model equal to it.
    const PaperGraphTransformerForecaster before = model;

    const auto data = frame(8, 3, 2);
    // Fits the 8-step frame with the given options and returns the error text.
    const auto with_options = [&](FitOptions options) {
        return error_text([&] { model.fit_with_options(data, std::move(options)); });
    };
    FitOptions bad_scale;
    bad_scale.normalization = std::pair{0.0, 0.0};
    EXPECT_EQ(with_options(bad_scale), invalid_frame("global LSTTN normalization must be finite with positive scale"));
    FitOptions bad_mean;
    bad_mean.normalization = std::pair{std::nan(""), 1.0};
    EXPECT_EQ(with_options(bad_mean), invalid_frame("global LSTTN normalization must be finite with positive scale"));
    FitOptions shared;
    shared.base_shared_state = LsttnSharedState{};
    shared.base_shared_state->target_scale = -1.0;
    EXPECT_EQ(with_options(shared), invalid_frame("shared LSTTN state normalization must be finite with positive scale"));
    shared.base_shared_state->target_scale = 2.0;
    // With a positive scale, the default shared state passes the scale check and fails the
    // architecture check.
    EXPECT_EQ(with_options(shared), invalid_frame("shared LSTTN state is incompatible with the shard architecture"));
    FitOptions phase;
    phase.phase = LsttnShardPhase::Supervised;
    // A Supervised phase without an identity is refused.
    EXPECT_EQ(with_options(phase), invalid_frame("shared LSTTN shard training requires an explicit backbone/shard identity"));
    FitOptions small_budget;
    small_budget.tape_node_budget = 1000;
    // The message goes on with the tape numbers, so only its fixed prefix is compared.
    EXPECT_EQ(with_options(small_budget).rfind(invalid_frame("LSTTN activation tape would hold "), 0), 0u);
    FitOptions warm;
    // A state built for 4 nodes does not fit the 3-node frame.
    warm.warm_state = init_trainable_state({4, 4, 2, 4, 2, 3, 2, 2, 2});
    EXPECT_EQ(with_options(warm), invalid_frame("local LSTTN state is incompatible with the architecture, backbone, "
                                                "node registry, cutoff, or shard policy"));
    auto covariates = frame_parts(8, 3, 2);
    covariates.covariates = geo_st::CovariateTensor{8, 3, 1, std::vector<double>(24, 0.5)};
    // Roles match exactly, so "Time_Of_Day" is not the required "time_of_day".
    covariates.covariate_roles = std::vector<std::string>{"Time_Of_Day"};
    EXPECT_EQ(error_text([&] { model.fit(geo_st::GraphTemporalFrame::create(covariates)); }),
              invalid_frame("LSTTN covariates require a declared 'time_of_day' role; positional channel 0 is no "
                            "longer supported"));
    // Every failure left the fitted model whole, the covariate roles included.
    EXPECT_EQ(model, before);
}

// Every window of every epoch checks for an interrupt; a stopped fit leaves the model as it was.
TEST_P(LsttnProfileFit, WindowsStopForAnInterrupt) {
    const auto data = frame(10, 3, 2);
    PaperGraphTransformerForecaster counted = PaperGraphTransformerForecaster::create(small_config(GetParam()));
    // The probe counts interrupt checks during a full fit. There must be at least one per window
    // of each epoch.
    const std::size_t checks = geo_st_test::InterruptProbe::run([&] { counted.fit(data); });
    EXPECT_GE(checks, 2u * 6u);  // two epochs of six windows
    PaperGraphTransformerForecaster model = fitted(GetParam(), frame(8, 3, 2));
    const PaperGraphTransformerForecaster before = model;
    // Given half the counted checks, the probe must make the fit throw Interrupted partway. The
    // model must still equal its earlier 8-step fit.
    EXPECT_THROW(geo_st_test::InterruptProbe::run([&] { model.fit(data); }, checks / 2), ferrolinde::base::Interrupted);
    EXPECT_EQ(model, before);
    // Forecasts and historical fits check once per block and per window.
    EXPECT_GE(geo_st_test::InterruptProbe::run([&] { model.predict(20); }), 10u);
    EXPECT_GE(geo_st_test::InterruptProbe::run([&] { model.historical_fits(); }), 5u);
}

// A learning rate so large that the first update overflows ends the fit at that step, before any
// checkpoint holds the broken state; the model keeps its previous fit.
TEST(LsttnFit, NonFiniteParametersEndTheFit) {
    for (const GraphTransformerProfile profile :
         {GraphTransformerProfile::GatedGraphTemporal, GraphTransformerProfile::HeterogeneousMoE}) {
        PaperGraphTransformerConfig config = small_config(profile);
        PaperGraphTransformerForecaster model = fitted(profile, frame(8, 3, 2));
        const PaperGraphTransformerForecaster before = model;
        // A rate of 1e308 makes the update overflow to a non-finite value.
        model.config.learning_rate = 1e308;
        FitOptions options;
        options.test_step_limit = 2;  // the second update overflows: the refusal comes long before the end
        EXPECT_EQ(error_text([&] { model.fit_with_options(frame(10, 3, 2), options); }),
                  invalid_frame("LSTTN fit produced non-finite parameters"));
        // The rate is put back before the comparison, since == also compares the config.
        model.config.learning_rate = before.config.learning_rate;
        EXPECT_EQ(model, before);
    }
}

// An empty checkpoint path could only fail after the whole training: it is refused first.
TEST(LsttnFit, EmptyCheckpointPathIsRefusedBeforeTraining) {
    PaperGraphTransformerForecaster model = PaperGraphTransformerForecaster::create(small_config(GraphTransformerProfile::GatedGraphTemporal));
    FitOptions options;
    options.checkpoint_path = "";
    options.test_step_limit = 0;  // a training step would report the step limit instead
    // A 5-step frame alone would fail the length check, so getting the path message shows the path
    // is checked first.
    EXPECT_EQ(error_text([&] { model.fit_with_options(frame(5, 3, 2), options); }),
              invalid_frame("LSTTN fit requires a non-empty checkpoint_path"));
    // The refused fit leaves the model unfitted.
    EXPECT_FALSE(model.is_fitted());
}

// A checkpoint path the first save would refuse (a folder there, a file where a folder of the path
// would be made) is refused before the first training step, and nothing is made on the disk.
TEST(LsttnFit, UnwritableCheckpointPathIsRefusedBeforeTraining) {
    geo_st_test::TempFolder folder;
    std::filesystem::create_directories(folder.file("folder"));
    geo_st_test::write_file(folder.file("plain"), "not a folder");
    // One case puts a folder where the file goes, and the other puts a plain file where a parent
    // folder must be created.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {folder.file("folder"), "io error: " + folder.file("folder") + " is not a regular file"},
        {folder.file("plain/deeper/run.json"), "io error: " + folder.file("plain") + ": Not a directory"},
    };
    for (const auto& [path, message] : cases) {
        PaperGraphTransformerForecaster model =
            PaperGraphTransformerForecaster::create(small_config(GraphTransformerProfile::GatedGraphTemporal));
        FitOptions options;
        options.checkpoint_path = path;
        options.test_step_limit = 0;  // a training step would report the step limit instead
        EXPECT_EQ(error_text([&] { model.fit_with_options(frame(8, 3, 2), options); }), message);
        EXPECT_FALSE(model.is_fitted());
        // Only the two entries made above exist, so the refusal created nothing on disk.
        EXPECT_EQ(folder.entry_count(), 2u);
    }
}

TEST(LsttnFit, TimeOfDayChannelIsKept) {
    auto parts = frame_parts(8, 2, 1);
    std::vector<double> values;
    // Each of the 16 = 8 steps × 2 nodes cells gets two interleaved channels: load = cell index
    // and time_of_day = cell / 100.
    for (std::size_t cell = 0; cell < 16; ++cell) {
        values.push_back(static_cast<double>(cell));
        values.push_back(static_cast<double>(cell) / 100.0);
    }
    parts.covariates = geo_st::CovariateTensor{8, 2, 2, values};
    parts.covariate_roles = std::vector<std::string>{"load", "time_of_day"};
    const PaperGraphTransformerForecaster model =
        fitted(GraphTransformerProfile::EfficientHighOrder, geo_st::GraphTemporalFrame::create(parts));
    ASSERT_TRUE(model.history_time_features.has_value());
    // Step 3 holds cells 6 and 7, so the kept time features are 0.06 and 0.07 and the load channel
    // is dropped.
    EXPECT_EQ((*model.history_time_features)[3], (std::vector<double>{0.06, 0.07}));
    EXPECT_EQ(model.covariate_roles, parts.covariate_roles);
}

TEST(LsttnFit, LongShortFusionGeometry) {
    PaperGraphTransformerConfig config = small_config(GraphTransformerProfile::LongShortFusion);
    config.periodicity = 24;
    config.recent_window = 2;
    // Sets lookback and periodicity, fits a frame of lookback + 4 steps and returns the error.
    const auto refusal = [&](std::uint64_t lookback, std::uint64_t periodicity, const std::string& frequency) {
        config.lookback = lookback;
        config.periodicity = periodicity;
        PaperGraphTransformerForecaster model = PaperGraphTransformerForecaster::create(config);
        return error_text([&] { model.fit(geo_st::GraphTemporalFrame::create(frame_parts(lookback + 4, 2, 1, frequency))); });
    };
    // For hourly data with periodicity 24, the message shows patch width 1 and a seasonal lag of
    // 168 patches. A lookback of 168 does not exceed it.
    EXPECT_EQ(refusal(168, 24, "hourly"),
              invalid_frame("LSTTN lookback must contain complete patches and exceed its seasonal lag: lookback=168, "
                            "patch_width=1, seasonal_lag_patches=168"));
    // A tape budget of one node stops the accepted geometries right after their geometry check.
    const auto geometry = [&](std::uint64_t lookback, std::uint64_t periodicity, const std::string& frequency) {
        config.lookback = lookback;
        config.periodicity = periodicity;
        PaperGraphTransformerForecaster model = PaperGraphTransformerForecaster::create(config);
        FitOptions options;
        options.tape_node_budget = 1;
        return error_text([&] {
            model.fit_with_options(geo_st::GraphTemporalFrame::create(frame_parts(lookback + 4, 2, 1, frequency)),
                                   options);
        });
    };
    const std::string budget = invalid_frame("LSTTN activation tape would hold ");
    // The weekly cases use patch width 2 and a lag of 52 / 2 = 26 patches. 54 gives 27 patches and
    // passes, 52 gives 26 and fails the geometry check, and 55 is not a whole number of patches.
    EXPECT_EQ(geometry(169, 24, "hourly").rfind(budget, 0), 0u);
    EXPECT_EQ(geometry(54, 52, "Weekly").rfind(budget, 0), 0u);
    EXPECT_EQ(geometry(52, 52, "Weekly").rfind(budget, 0), std::string::npos);
    EXPECT_EQ(geometry(55, 52, "Weekly"),
              invalid_frame("LSTTN lookback must contain complete patches and exceed its seasonal lag: lookback=55, "
                            "patch_width=2, seasonal_lag_patches=26"));
}

// The shard phases of the driver on a tape profile.
TEST(LsttnFit, ShardPhases) {
    const auto data = frame(8, 3, 2);
    const LsttnShardIdentity identity{"backbone", "pumps", "kg", "registry", "2024-01", "policy", 1};
    const auto run = [&](LsttnShardPhase phase) {
        PaperGraphTransformerForecaster model =
            PaperGraphTransformerForecaster::create(small_config(GraphTransformerProfile::GatedGraphTemporal));
        FitOptions options;
        options.phase = phase;
        options.identity = identity;
        model.fit_with_options(data, options);
        return *model.trainable_state;
    };
    // Pretrain takes no steps, so its parameters must equal a fresh initial state of the same
    // 3-node shape.
    const TrainableGraphTransformerState initial = init_trainable_state({3, 4, 2, 4, 2, 3, 2, 2, 2});
    const TrainableGraphTransformerState pretrain = run(LsttnShardPhase::Pretrain);
    EXPECT_EQ(pretrain.parameters, initial.parameters);
    EXPECT_EQ(pretrain.steps, 0u);
    EXPECT_NE(pretrain.backbone_fingerprint, 0u);
    EXPECT_NE(pretrain.warm_start_policy_fingerprint, 0u);

    const TrainableGraphTransformerState local = run(LsttnShardPhase::LocalAdaptation);
    const LsttnParameterLayout layout = local.layout();
    // Local adaptation must leave every shared segment at its initial value while a local
    // parameter moves.
    for (const auto& segment : shared_segment_ranges(layout)) {
        for (std::uint64_t index = segment.range.start; index < segment.range.end; ++index) {
            ASSERT_EQ(local.parameters[index], initial.parameters[index]) << segment.name;
        }
    }
    EXPECT_NE(local.parameters[layout[3] + 4], initial.parameters[layout[3] + 4]);  // column degree 1
    EXPECT_EQ(local.shared_steps, 0u);
    // 2 epochs × 4 windows = 8 local steps and no shared ones.
    EXPECT_EQ(local.local_steps, 2u * 4u);
    EXPECT_EQ(local.steps, 8u);

    const TrainableGraphTransformerState supervised = run(LsttnShardPhase::Supervised);
    // Supervised trains both parts, counting 8 shared and 8 local steps.
    EXPECT_EQ(supervised.shared_steps, 8u);
    EXPECT_EQ(supervised.local_steps, 8u);
}

// Masked, imputed and foreign targets take no part in the loss, whose mean runs over the entries
// that do.
TEST(LsttnFit, LossCountsIncludedEntriesOnly) {
    TrainableGraphTransformerState state = init_trainable_state({3, 4, 2, 4, 2, 3, 2, 2, 2});
    const auto adjacency = lsttn_test::ring_adjacency(3).row_normalized();
    const auto rows = lsttn_test::wave_targets(3, 3);
    const geo_st::Rows targets{{0.1, 0.2, 0.3}, {0.4, 0.5, 0.6}};
    // Four of the six entries are included, hence the 1/4 weight on each squared error below.
    geo_st::BoolRows included{{true, false, true}, {true, true, false}};
    const geo_st::ComputeBackendSelection cpu{"cpu", "cpu", {"cpu"}};

    ForwardInput input;
    input.profile = GraphTransformerProfile::GatedGraphTemporal;
    input.window_rows = rows;
    input.window_length = 3;
    input.adjacency = &adjacency;
    input.origin_step = 4;
    const ForwardOutput output = lsttn_forward(state, input);
    double expected = 0.0;
    for (std::size_t node = 0; node < 3; ++node) {
        for (std::size_t step = 0; step < 2; ++step) {
            if (!included[step][node]) continue;
            // Predictions are indexed [node][step], but targets and mask are indexed [step][node].
            const double error = output.tape.value(output.predictions[node][step]) - targets[step][node];
            expected += error * error * (1.0 / 4.0);
        }
    }
    // Trains a copy so that state stays the untouched reference.
    TrainableGraphTransformerState a = state;
    const double loss = lsttn_supervised_train(a, GraphTransformerProfile::GatedGraphTemporal, rows, 3, adjacency,
                                               0.01, 0.0, targets, included, {}, 4, cpu);
    // Exact equality: the loss is the plain mean of the included squared errors.
    EXPECT_EQ(loss, expected);
    // The excluded targets may hold anything.
    geo_st::Rows changed = targets;
    changed[0][1] = 1e6;
    changed[1][2] = std::nan("");
    TrainableGraphTransformerState b = state;
    lsttn_supervised_train(b, GraphTransformerProfile::GatedGraphTemporal, rows, 3, adjacency, 0.01, 0.0, changed,
                           included, {}, 4, cpu);
    // Equal states after training show that excluded entries, even 1e6 and NaN, reach neither the
    // loss nor the update.
    EXPECT_EQ(a, b);
    // Nothing included: the loss is 0 and only the decay moves the parameters.
    TrainableGraphTransformerState c = state;
    const geo_st::BoolRows none{{false, false, false}, {false, false, false}};
    EXPECT_EQ(lsttn_supervised_train(c, GraphTransformerProfile::GatedGraphTemporal, rows, 3, adjacency, 0.01, 0.0,
                                     targets, none, {}, 4, cpu),
              0.0);
    // The decay argument is 0.0, so with no included entry nothing moves.
    EXPECT_EQ(c.parameters, state.parameters);
}

// A masked NaN at step 7 and an imputed cell at step 8 are replaced by extreme values in the copy.
// Fits and forecasts must still be identical, so neither cell reaches training.
TEST(LsttnFit, MaskedCellsDoNotReachTheModel) {
    auto parts = frame_parts(10, 3, 2);
    parts.target_mask = geo_st::BoolRows(10, std::vector<bool>(3, true));
    parts.imputed_mask = geo_st::BoolRows(10, std::vector<bool>(3, false));
    (*parts.target_mask)[7][1] = false;
    (*parts.imputed_mask)[8][2] = true;
    parts.target[7][1] = std::nan("");
    auto other = parts;
    other.target[7][1] = 1e9;
    other.target[8][2] = -1e9;
    for (const auto profile : lsttn_test::kTapeProfiles) {
        const auto a = fitted(profile, geo_st::GraphTemporalFrame::create(parts));
        const auto b = fitted(profile, geo_st::GraphTemporalFrame::create(other));
        EXPECT_EQ(a.predict(3), b.predict(3)) << lsttn_test::profile_label(profile);
        EXPECT_EQ(a.trainable_state->parameters, b.trainable_state->parameters);
    }
}

TEST(LsttnFit, HeterogeneousLoadBalancingTerm) {
    // With every router weight and bias at zero the gates are 1/E, and the balancing term adds
    // 0.01 · E · E · (1/E)² = 0.01 to the error term.
    TrainableGraphTransformerState state = init_trainable_state({2, 2, 1, 4, 2, 2, 1, 2, 1});
    const LsttnParameterLayout layout = state.layout();
    // Zeroes the parameters from layout entry 12 up to entry 14, which gives the zero router of
    // the comment above.
    for (std::uint64_t index = layout[12]; index < layout[14]; ++index) state.parameters[index] = 0.0;
    const auto adjacency = lsttn_test::ring_adjacency(2).row_normalized();
    const auto rows = lsttn_test::wave_targets(2, 2);
    const geo_st::BoolRows none{{false, false}};
    const geo_st::ComputeBackendSelection cpu{"cpu", "cpu", {"cpu"}};
    // No entry is included, so the error term is 0 and the loss is the balancing term alone. With
    // E = 2 experts that is 0.01·2·2·¼ = 0.01.
    const double loss = lsttn_supervised_train(state, GraphTransformerProfile::HeterogeneousMoE, rows, 2, adjacency,
                                               0.01, 0.0, geo_st::Rows{{0.0, 0.0}}, none, {}, 0, cpu);
    EXPECT_NEAR(loss, 0.01, 1e-15);
}

}  // namespace
