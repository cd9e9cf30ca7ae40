/*
 * Tests the JSON records of the LSTTN forecaster and its reports. They pin the exact compact text
 * of an unfitted model and round-trip a fitted one. They check how the reader handles missing,
 * duplicate, unknown and malformed keys, and how floats and NaN are written. Compatibility checks
 * run on writing and loading, with further rules applied to loaded state. The architecture and
 * memory-telemetry reports are checked too. The fitted model is built once lazily and copied
 * before each edit, so every case starts from the same valid artifact. The forecaster_json helper
 * writes without the check that to_json runs, which lets refusal cases produce invalid text to
 * load.
 */
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "geo_st/graph_reports.hpp"
#include "geo_st/lsttn/records_json.hpp"
#include "geo_st/lsttn/lsttn_test_helpers.hpp"

namespace {

using namespace ferrolinde::geo_st::lsttn;
namespace geo_st = ferrolinde::geo_st;
using geo_st_test::error_text;
using geo_st_test::invalid_frame;

// Builds a small unfitted model; the default profile matches the "gated_graph_temporal" name in
// kUnfittedText.
PaperGraphTransformerForecaster unfitted(GraphTransformerProfile profile = GraphTransformerProfile::GatedGraphTemporal) {
    return PaperGraphTransformerForecaster::create(lsttn_test::small_config(profile));
}

// Fitted once on first use and kept for the whole run; callers copy it before changing anything.
const PaperGraphTransformerForecaster& fitted_model() {
    static const PaperGraphTransformerForecaster model = [] {
        PaperGraphTransformerForecaster out = unfitted();
        auto parts = lsttn_test::frame_parts(9, 3, 2);
        // 9 rows × 3 nodes × 1 covariate gives the 27 values, all 0.5, declared under the
        // time_of_day role.
        parts.covariates = geo_st::CovariateTensor{9, 3, 1, std::vector<double>(27, 0.5)};
        parts.covariate_roles = std::vector<std::string>{"time_of_day"};
        out.fit(geo_st::GraphTemporalFrame::create(parts));
        return out;
    }();
    return model;
}

// `text` with `from` replaced once by `to`.
std::string edited(std::string text, const std::string& from, const std::string& to) {
    // A missing pattern is reported as a test failure, but the text is returned unchanged so the
    // caller's own checks still run.
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The exact compact text of an unfitted model; string equality makes key order, float spelling
// such as 0.0 and 1.0, and null for absent parts all part of the contract.
const std::string kUnfittedText =
    R"({"config":{"profile":"gated_graph_temporal","lookback":3,"hidden_size":4,"attention_heads":2,)"
    R"("graph_order":2,"experts":2,"periodicity":4,"recent_window":2,"epochs":2,"learning_rate":0.01,)"
    R"("weight_decay":0.0001,"batch_size":32,"backend":{"requested":"cpu","selected":"cpu","available":["cpu"]}},)"
    R"("node_ids":[],"frequency":"","horizon":0,"adjacency":null,"trainable_state":null,"history":[],)"
    R"("history_time_features":null,"covariate_roles":null,"owner_mask":[],"fit_activation_tape_bytes":0,)"
    R"("fit_frozen_patch_cache_bytes":0,"target_mean":0.0,"target_scale":1.0})";

// Checks writing and reading both ways, then the shape of the indented form.
TEST(LsttnRecords, UnfittedText) {
    const PaperGraphTransformerForecaster model = unfitted();
    EXPECT_EQ(model.to_json(), kUnfittedText);
    EXPECT_EQ(PaperGraphTransformerForecaster::from_json(kUnfittedText), model);
    const std::string indented = forecaster_json_indented(model);
    // The first newline is at index 1, so searching from index 2 finds the end of the second line;
    // the prefix therefore covers the opening brace and the "config" line with its two-space
    // indent.
    EXPECT_EQ(indented.substr(0, indented.find('\n', 2) + 1), "{\n  \"config\": {\n");
    EXPECT_EQ(indented.substr(indented.size() - 2), "\n}");
}

// A fitted model must read back equal, rewrite to the same bytes and give identical forecasts.
TEST(LsttnRecords, FittedRoundTrip) {
    const PaperGraphTransformerForecaster& model = fitted_model();
    const std::string text = model.to_json();
    const PaperGraphTransformerForecaster read = PaperGraphTransformerForecaster::from_json(text);
    EXPECT_EQ(read, model);
    EXPECT_EQ(read.to_json(), text);
    EXPECT_EQ(read.predict(3), model.predict(3));
    // When unset, local_parameter_ranges is omitted from the text rather than written as null.
    EXPECT_EQ(text.find("local_parameter_ranges"), std::string::npos);
    // The reader also accepts the indented form.
    EXPECT_EQ(PaperGraphTransformerForecaster::from_json(forecaster_json_indented(model)), model);
}

TEST(LsttnRecords, ReaderDefaultsAndRefusals) {
    const std::string text = kUnfittedText;
    // Optional keys may be missing; required ones may not.
    const std::string without_optional = edited(
        edited(edited(edited(text, R"("adjacency":null,)", ""), R"("trainable_state":null,)", ""),
               R"("history_time_features":null,)", ""),
        R"("covariate_roles":null,)", "");
    // Dropping all four nullable keys still reads back as the unfitted model, so absent means
    // null.
    EXPECT_EQ(PaperGraphTransformerForecaster::from_json(without_optional), unfitted());
    // The rfind at position 0 checks only that the message starts with this text.
    EXPECT_EQ(error_text([&] { PaperGraphTransformerForecaster::from_json(edited(text, R"("owner_mask":[],)", "")); })
                  .rfind("serialization error: missing field `owner_mask`", 0),
              0u);
    // The text already held 32, so reading 32 after removing the key shows that batch_size
    // defaults to 32.
    const auto config = PaperGraphTransformerForecaster::from_json(edited(text, R"(,"batch_size":32)", "")).config;
    EXPECT_EQ(config.batch_size, 32u);
    // Without a backend key, the config takes the library's default backend selection.
    const auto defaulted = PaperGraphTransformerForecaster::from_json(
        edited(text, R"(,"backend":{"requested":"cpu","selected":"cpu","available":["cpu"]})", ""));
    EXPECT_EQ(defaulted.config.backend, geo_st::default_compute_backend_selection());
    EXPECT_EQ(error_text([&] { PaperGraphTransformerForecaster::from_json(edited(text, R"("epochs":2,)", "")); })
                  .rfind("serialization error: missing field `epochs`", 0),
              0u);
    // The profile reads from its name or a one-key object; other spellings are unknown variants.
    EXPECT_EQ(PaperGraphTransformerForecaster::from_json(
                  edited(text, R"("gated_graph_temporal")", R"({"gated_graph_temporal":null})")),
              unfitted());
    // A near-miss spelling is refused, and the message lists all five accepted names.
    EXPECT_EQ(error_text([&] {
                  PaperGraphTransformerForecaster::from_json(edited(text, R"("gated_graph_temporal")", R"("heterogeneous_moe")"));
              }).rfind("serialization error: unknown variant `heterogeneous_moe`, expected one of `heterogeneous_mo_e`, "
                       "`efficient_high_order`, `long_short_fusion`, `gated_graph_temporal`, `spatial_shift_graphon_mo_e`",
                       0),
              0u);
    // A repeated key is an error, not last-one-wins.
    EXPECT_EQ(error_text([&] { PaperGraphTransformerForecaster::from_json(edited(text, R"("horizon":0,)", R"("horizon":0,"horizon":0,)")); })
                  .rfind("serialization error: duplicate field `horizon`", 0),
              0u);
    // Unknown keys are skipped even when their values nest arrays and objects.
    EXPECT_EQ(PaperGraphTransformerForecaster::from_json(edited(text, R"("horizon":0,)", R"("horizon":0,"extra":[1,{"a":null}],)")),
              unfitted());
    // The lookback must be a non-negative integer literal; a decimal point, a sign or an exponent
    // are all refused.
    for (const std::string bad : {"12.0", "-1", "1e1"}) {
        EXPECT_EQ(error_text([&] { PaperGraphTransformerForecaster::from_json(edited(text, R"("lookback":3)", "\"lookback\":" + bad)); })
                      .rfind("serialization error: ", 0),
                  0u)
            << bad;
    }
    // An array is read as the struct's 14 fields in order, so an empty array fails on its length.
    EXPECT_EQ(error_text([&] { PaperGraphTransformerForecaster::from_json("[]"); })
                  .rfind("serialization error: invalid length 0, expected struct PaperGraphTransformerForecaster with 14 elements", 0),
              0u);
}

// Checks the float spellings: 1e16 writes as 1e+16, 0.00001 stays in plain form, and 1e-7 uses an
// exponent.
TEST(LsttnRecords, FloatTexts) {
    PaperGraphTransformerForecaster model = unfitted();
    model.target_mean = 1e16;
    model.target_scale = 0.00001;
    model.config.learning_rate = 1e-7;
    const std::string text = forecaster_json(model);
    EXPECT_NE(text.find(R"("target_mean":1e+16,"target_scale":0.00001})"), std::string::npos);
    EXPECT_NE(text.find(R"("learning_rate":1e-7)"), std::string::npos);
    model.target_mean = std::nan("");
    // NaN cannot be written as a JSON number, so it is written as null.
    EXPECT_NE(forecaster_json(model).find(R"("target_mean":null)"), std::string::npos);
    // null reads back as NaN.
    EXPECT_TRUE(std::isnan(read_forecaster_json(forecaster_json(model)).target_mean));
}

TEST(LsttnRecords, StateKeysAndDefaults) {
    // Holds only the keys the state must have; every other field takes its default.
    const std::string minimal =
        R"({"parameters":[1.0],"first_moment":[0.0],"second_moment":[0.0],"steps":3,"nodes":1,"hidden":1,)"
        R"("attention_heads":1,"periodicity":24,"recent_window":1,"context_window":2,"horizons":1,"experts":1,"graph_order":1})";
    const auto state = ferrolinde::json::from_text<TrainableGraphTransformerState>(minimal);
    EXPECT_EQ(state.steps, 3u);
    // The missing shared_steps and architecture_fingerprint read as 0, target_scale as 1.0 and
    // normalized_zero as 0.0.
    EXPECT_EQ(state.shared_steps, 0u);
    EXPECT_EQ(state.architecture_fingerprint, 0u);
    EXPECT_EQ(state.target_scale, 1.0);
    EXPECT_EQ(state.normalized_zero, 0.0);
    EXPECT_FALSE(state.local_parameter_ranges.has_value());
    TrainableGraphTransformerState with_ranges = state;
    with_ranges.local_parameter_ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}};
    const std::string text = ferrolinde::json::to_text(with_ranges);
    // When set, the ranges are written last, after normalized_zero, as [start, end] pairs.
    EXPECT_NE(text.find(R"("normalized_zero":0.0,"local_parameter_ranges":[[0,1]]})"), std::string::npos);
    EXPECT_EQ(ferrolinde::json::from_text<TrainableGraphTransformerState>(text), with_ranges);
}

// The compatibility check of the sizes and the time-of-day rule, with its messages.
TEST(LsttnRecords, ArtifactCompatibility) {
    const std::string architecture = invalid_frame(
        "paper graph-transformer artifact is incompatible with the current native architecture; refit and save the "
        "model with this Ferrolinde version");
    const std::string time_of_day = invalid_frame(
        "artifact contains LSTTN covariates without a declared time_of_day role; refit with this Ferrolinde version");
    // Takes the model by value, so the lambda's own copy is what to_json runs on.
    const auto refusal = [](PaperGraphTransformerForecaster model) {
        return error_text([&] { model.to_json(); });
    };
    PaperGraphTransformerForecaster extra = fitted_model();
    // One extra parameter no longer matches the layout the state's sizes imply.
    extra.trainable_state->parameters.push_back(0.0);
    EXPECT_EQ(refusal(extra), architecture);
    // Sizes whose layout wraps around 64 bits to the vectors' length are still refused.
    PaperGraphTransformerForecaster wrapped = fitted_model();
    // 2^63 / 3 experts makes the layout arithmetic overflow 64 bits.
    wrapped.trainable_state->experts = (std::uint64_t{1} << 63) / 3;
    EXPECT_EQ(refusal(wrapped), architecture);
    PaperGraphTransformerForecaster lookback = fitted_model();
    // A lookback other than the one the state was fitted with is refused as an architecture
    // mismatch.
    lookback.config.lookback = 4;
    EXPECT_EQ(refusal(lookback), architecture);
    PaperGraphTransformerForecaster owners = fitted_model();
    // An owner mask longer than the node count is refused the same way.
    owners.owner_mask.push_back(true);
    EXPECT_EQ(refusal(owners), architecture);
    PaperGraphTransformerForecaster roles = fitted_model();
    // Even with the parameter count also off, the missing time_of_day role is the error reported.
    roles.covariate_roles = std::vector<std::string>{"other"};
    roles.trainable_state->parameters.push_back(0.0);
    EXPECT_EQ(refusal(roles), time_of_day);
    // Having no roles at all while covariates are present gets the same message.
    roles.covariate_roles.reset();
    EXPECT_EQ(refusal(roles), time_of_day);
    // A model never fitted passes whatever its panels hold.
    PaperGraphTransformerForecaster empty = unfitted();
    // Time features alone on an unfitted model do not trip the check.
    empty.history_time_features = geo_st::Rows{{1.0}};
    EXPECT_NO_THROW(empty.to_json());
    // Loading runs the same check.
    EXPECT_EQ(error_text([&] { PaperGraphTransformerForecaster::from_json(forecaster_json(extra)); }), architecture);
}

// What a loaded model must also satisfy before it can be used.
TEST(LsttnRecords, LoadedStateRules) {
    // Writes with forecaster_json, which skips the to_json check, so the check in from_json is
    // what refuses.
    const auto refusal = [](const PaperGraphTransformerForecaster& model) {
        return error_text([&] { PaperGraphTransformerForecaster::from_json(forecaster_json(model)); });
    };
    PaperGraphTransformerForecaster compact = fitted_model();
    // Any local ranges mark the state as shard-local, which from_json refuses and points to
    // load_shard instead.
    compact.trainable_state->local_parameter_ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}};
    EXPECT_EQ(refusal(compact),
              invalid_frame("compact shard-local LSTTN state holds no shared segments; use load_shard"));
    PaperGraphTransformerForecaster graph = fitted_model();
    // Index 7 names a node beyond the 3 that exist.
    graph.adjacency->indices[0] = 7;
    EXPECT_EQ(refusal(graph), invalid_frame("invalid LSTTN state: adjacency: CSR edge index exceeds node count"));
    PaperGraphTransformerForecaster no_graph = fitted_model();
    no_graph.adjacency.reset();
    EXPECT_EQ(refusal(no_graph), invalid_frame("invalid LSTTN state: a fitted model must hold its adjacency"));
    PaperGraphTransformerForecaster history = fitted_model();
    // The time features are cut to 2 rows as well, so only the history-length rule fails.
    history.history.resize(2);
    history.history_time_features->resize(2);
    EXPECT_EQ(refusal(history), invalid_frame("invalid LSTTN state: history must hold more than 2 rows"));
    PaperGraphTransformerForecaster scale = fitted_model();
    scale.target_scale = 0.0;
    EXPECT_EQ(refusal(scale), invalid_frame("invalid LSTTN state: target_scale must be finite and positive"));
    // The scale is reset to a valid value before the mean is broken, so each refusal isolates one
    // rule.
    scale.target_scale = 2.0;
    scale.target_mean = std::nan("");
    EXPECT_EQ(refusal(scale), invalid_frame("invalid LSTTN state: target_mean must be finite"));
    scale.target_mean = 0.0;
    // The state's own target_scale is checked apart from the model's.
    scale.trainable_state->target_scale = -1.0;
    EXPECT_EQ(refusal(scale), invalid_frame("invalid LSTTN state: trainable_state target_scale must be finite and positive"));
    // Prediction reads the parameters, a continued training both moments: none may be NaN (a
    // null in the text) or infinite, and the second moment is never negative.
    for (const auto& [member, name] :
         std::vector<std::pair<std::vector<double> TrainableGraphTransformerState::*, std::string>>{
             {&TrainableGraphTransformerState::parameters, "parameters"},
             {&TrainableGraphTransformerState::first_moment, "first_moment"},
             {&TrainableGraphTransformerState::second_moment, "second_moment"}}) {
        // Breaks only the last element, which shows the whole vector is scanned.
        for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
            PaperGraphTransformerForecaster broken = fitted_model();
            ((*broken.trainable_state).*member).back() = bad;
            EXPECT_EQ(refusal(broken), invalid_frame("invalid LSTTN state: trainable_state " + name + " must be finite"));
        }
    }
    PaperGraphTransformerForecaster moment = fitted_model();
    // Even a tiny negative second moment is refused.
    moment.trainable_state->second_moment[3] = -1e-12;
    EXPECT_EQ(refusal(moment), invalid_frame("invalid LSTTN state: trainable_state second_moment must not be negative"));
    PaperGraphTransformerForecaster time_features = fitted_model();
    (*time_features.history_time_features)[1][0] = std::nan("");
    EXPECT_EQ(refusal(time_features), invalid_frame("invalid LSTTN state: history_time_features must be finite"));
    PaperGraphTransformerForecaster experts = fitted_model();
    // Resizing all three vectors to the zero-expert layout keeps the compatibility check passing,
    // so the positive-sizes rule is what fails.
    experts.trainable_state->experts = 0;
    experts.trainable_state->parameters.resize(experts.trainable_state->layout().parameter_count());
    experts.trainable_state->first_moment.resize(experts.trainable_state->parameters.size());
    experts.trainable_state->second_moment.resize(experts.trainable_state->parameters.size());
    EXPECT_EQ(refusal(experts), invalid_frame("invalid LSTTN state: state sizes must be positive"));
    // The short seasonal lag is 0 (the period) or a lag up to the period; any larger one only moves
    // the forecasts.
    const std::uint64_t period = fitted_model().trainable_state->periodicity;
    // Lag values 0, 1 and the period itself all load back equal.
    for (const std::uint64_t lag : {std::uint64_t{0}, std::uint64_t{1}, period}) {
        PaperGraphTransformerForecaster within = fitted_model();
        within.trainable_state->periodic_short_lag = lag;
        EXPECT_EQ(PaperGraphTransformerForecaster::from_json(forecaster_json(within)), within) << lag;
    }
    // The values from period + 1 up to the largest uint64 are all refused, including ones that
    // could wrap if added or multiplied.
    for (const std::uint64_t lag : {period + 1, std::uint64_t{1000}, std::uint64_t{1} << 31, std::uint64_t{1} << 63,
                                    std::numeric_limits<std::uint64_t>::max()}) {
        PaperGraphTransformerForecaster beyond = fitted_model();
        beyond.trainable_state->periodic_short_lag = lag;
        EXPECT_EQ(refusal(beyond),
                  invalid_frame("invalid LSTTN state: trainable_state periodic_short_lag must not exceed periodicity"))
            << lag;
    }
    PaperGraphTransformerForecaster config = unfitted();
    // An unfitted model is still checked for a valid config, and batch size 0 fails it.
    config.config.batch_size = 0;
    EXPECT_EQ(refusal(config), invalid_frame("invalid paper graph transformer configuration"));
}

TEST(LsttnReports, ArchitectureByProfile) {
    PaperGraphTransformerForecaster model = unfitted(GraphTransformerProfile::LongShortFusion);
    // The brace list fills in requested, selected and available backends, in that order.
    model.config.backend = {"webgpu", "webgpu", {"cpu", "webgpu"}};
    const geo_st::GraphTransformerArchitectureReport report = model.architecture();
    // A non-CPU backend adds a 14th component naming the accelerated path; the CPU backend leaves
    // 13.
    ASSERT_EQ(report.components.size(), 14u);
    EXPECT_EQ(report.components.back(), "webgpu_accelerated_graph_training_and_inference");
    // Graphon experts are counted only for the graphon profile, and an unfitted model has no
    // trainable head.
    EXPECT_EQ(report.graphon_expert_count, 0u);
    EXPECT_FALSE(report.trainable_forecast_head);
    model.config.backend.selected = "metal";
    EXPECT_EQ(model.architecture().components.back(), "metal_full_graph_training_and_inference");
    model.config.backend.selected = "cpu";
    EXPECT_EQ(model.architecture().components.size(), 13u);
    PaperGraphTransformerForecaster graphon = unfitted(GraphTransformerProfile::SpatialShiftGraphonMoE);
    graphon.config.experts = 4;
    EXPECT_EQ(graphon.architecture().graphon_expert_count, 4u);
    PaperGraphTransformerForecaster heterogeneous = unfitted(GraphTransformerProfile::HeterogeneousMoE);
    heterogeneous.config.experts = 4;
    // The report JSON lists the heterogeneous profile's six components in order and writes the
    // profile under its underscored variant name.
    EXPECT_EQ(geo_st::architecture_report_json(heterogeneous.architecture()),
              R"({"profile":"heterogeneous_mo_e","components":["time2vec_temporal_encoding",)"
              R"("learned_in_out_degree_embeddings","three_stage_causal_temporal_spatial_attention",)"
              R"("shortest_path_distance_attention_bias_embeddings","independent_spatial_temporal_routed_moe",)"
              R"("moe_load_balancing_loss"],"graphon_expert_count":0,"direct_multi_horizon":true,)"
              R"("trainable_forecast_head":false})");
    // Fitting is what makes trainable_forecast_head true.
    EXPECT_TRUE(fitted_model().architecture().trainable_forecast_head);
}

TEST(LsttnReports, MemoryTelemetry) {
    const PaperGraphTransformerForecaster& model = fitted_model();
    const geo_st::GraphTransformerMemoryTelemetry telemetry = model.memory_telemetry();
    const std::uint64_t parameters = model.trainable_state->parameters.size();
    const std::uint64_t edges = model.adjacency->indices.size();
    // Frame storage counts 8 bytes per value: 9 × 3 targets, 9 × 3 covariates, 4 more values and
    // two values per edge.
    EXPECT_EQ(telemetry.frame_storage_bytes, 8 * (9 * 3 + 9 * 3 + 4 + 2 * edges));
    EXPECT_EQ(telemetry.parameter_bytes, 8 * parameters);
    // Both optimizer moments take 8 bytes per parameter, 16 in all.
    EXPECT_EQ(telemetry.optimizer_moment_bytes, 16 * parameters);
    EXPECT_EQ(telemetry.activation_tape_bytes, model.fit_activation_tape_bytes);
    EXPECT_EQ(telemetry.graph_diffusion_workspace_bytes, 8 * edges);
    // The buffer is 8 bytes for each of the 2 × 3 forecast cells.
    EXPECT_EQ(telemetry.prediction_buffer_bytes, 8u * 2 * 3);
    EXPECT_EQ(telemetry.total_accounted_bytes,
              telemetry.frame_storage_bytes + telemetry.parameter_bytes + telemetry.optimizer_moment_bytes +
                  telemetry.activation_tape_bytes + telemetry.graph_diffusion_workspace_bytes +
                  telemetry.prediction_buffer_bytes);
    EXPECT_EQ(geo_st::memory_telemetry_json(telemetry).rfind(R"({"frame_storage_bytes":)", 0), 0u);
    // A prediction buffer beyond 64 bits saturates, and so does the total.
    PaperGraphTransformerForecaster huge = model;
    // At a horizon of 2^62, 8 × 2^62 × 3 overflows 64 bits, so the buffer size and the total both
    // clamp to the largest uint64.
    huge.horizon = std::uint64_t{1} << 62;
    const geo_st::GraphTransformerMemoryTelemetry saturated = huge.memory_telemetry();
    EXPECT_EQ(saturated.prediction_buffer_bytes, ~std::uint64_t{0});
    EXPECT_EQ(saturated.total_accounted_bytes, ~std::uint64_t{0});
}

}  // namespace
