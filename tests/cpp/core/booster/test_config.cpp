/*
 * Tests BoosterConfig: its default field values, its JSON value form, backend resolution, and the
 * name parsing of option enumerations. Value forms are compared as text from json::to_text, which
 * prints object keys in sorted order. Optional parts that are absent print as null, and empty
 * lists print as []. resolve_backend turns a backend name into TrainingConfigMetadata that carries
 * the selection and an equal copy of the config. An unknown name raises an invalid-input CoreError
 * that lists the accepted names.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "core/booster/config.hpp"
#include "core/core_test_helpers.hpp"
#include "core/data/feature_schema.hpp"
#include "json/json.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;

TEST(BoosterConfig, Defaults) {
    const BoosterConfig config;
    EXPECT_EQ(config.n_estimators, 100u);
    EXPECT_EQ(config.learning_rate, 0.05);
    EXPECT_EQ(config.max_depth, 4u);
    EXPECT_EQ(config.min_samples_leaf, 20u);
    EXPECT_EQ(config.min_gain, 1e-8);
    // The default splitter list has exactly one entry, Auto, which prints as the bare string
    // "Auto".
    EXPECT_EQ(config.splitters, (std::vector<SplitterKind>{SplitterKind::auto_()}));
    EXPECT_EQ(config.leaf_predictor, LeafPredictorKind::Constant);
    EXPECT_TRUE(config.linear_leaf_features.empty());
    EXPECT_EQ(config.linear_lambda_l2, 1.0);
    EXPECT_EQ(config.constant_lambda_l2, 0.0);
    EXPECT_FALSE(config.fuzzy);
    EXPECT_EQ(config.fuzzy_bandwidth, 0.0);
    EXPECT_EQ(config.fuzzy_kernel, FuzzyKernel::Linear);
    EXPECT_TRUE(config.loss.is<LossConfig::L2>());
    EXPECT_FALSE(config.graph_split_regularization.has_value());
    EXPECT_FALSE(config.graph_leaf_smoothing.has_value());
    EXPECT_EQ(ModelMetadata::current(), (ModelMetadata{"ferrolinde-core", "0.3.11", std::nullopt}));
}

// Keys appear in byte order, not declaration order. The two unset graph options print as null, and
// the empty constraint and feature lists print as [].
TEST(BoosterConfig, DefaultValueFormPrintsSortedKeys) {
    EXPECT_EQ(json::to_text(BoosterConfig().to_json_value()),
              "{\"constant_lambda_l2\":0.0,\"fuzzy\":false,\"fuzzy_bandwidth\":0.0,\"fuzzy_kernel\":\"Linear\","
              "\"graph_leaf_smoothing\":null,\"graph_split_regularization\":null,\"interaction_constraints\":[],"
              "\"leaf_predictor\":\"Constant\",\"learning_rate\":0.05,\"linear_lambda_l2\":1.0,"
              "\"linear_leaf_features\":[],\"loss\":\"L2\",\"max_depth\":4,\"min_gain\":1e-8,\"min_samples_leaf\":20,"
              "\"monotonic_constraints\":[],\"n_estimators\":100,\"splitters\":[\"Auto\"]}");
}

TEST(BoosterConfig, ValueFormOfEveryPart) {
    BoosterConfig config;
    // A NaN learning rate is not refused here; it prints as null in the value form, as the check
    // below shows.
    config.learning_rate = std::nan("");
    // Splitters with a parameter print as single-key objects naming the parameter, while
    // diagonal_2d has none and prints as a bare string.
    config.splitters = {SplitterKind::axis_histogram(64), SplitterKind::periodic(24.0), SplitterKind::diagonal_2d()};
    config.loss = QuantileLossConfig{0.9};
    config.monotonic_constraints = {1, 0, -1};
    config.interaction_constraints = {{0, 2}, {1}};
    // A two-node CSR graph: indptr {0,1,2} gives each node one edge, so node 0 links to node 1
    // with weight 1.0 and node 1 links to node 0 with weight 0.5.
    const CsrGraph graph = CsrGraph::create(2, {0, 1, 2}, {1, 0}, {1.0, 0.5});
    config.graph_split_regularization = GraphSplitRegularization{graph, 0.25};
    config.graph_leaf_smoothing = GraphLeafSmoothing{graph, 1.0, 3};
    const json::Value value = config.to_json_value();
    const auto& object = value.as_object();
    EXPECT_TRUE(object.at("learning_rate").is_null());
    EXPECT_EQ(json::to_text(object.at("splitters")),
              "[{\"AxisHistogram\":{\"bins\":64}},{\"Periodic\":{\"period\":24.0}},\"Diagonal2D\"]");
    EXPECT_EQ(json::to_text(object.at("loss")), "{\"Quantile\":{\"alpha\":0.9}}");
    EXPECT_EQ(json::to_text(object.at("monotonic_constraints")), "[1,0,-1]");
    EXPECT_EQ(json::to_text(object.at("interaction_constraints")), "[[0,2],[1]]");
    EXPECT_EQ(json::to_text(object.at("graph_split_regularization")),
              "{\"graph\":{\"indices\":[1,0],\"indptr\":[0,1,2],\"node_count\":2,\"weights\":[1.0,0.5]},"
              "\"lambda\":0.25}");
    EXPECT_EQ(json::to_text(object.at("graph_leaf_smoothing").as_object().at("iterations")), "3");
    // An infinite Huber delta prints as null, as NaN does.
    EXPECT_EQ(json::to_text(LossConfig(HuberLossConfig{std::numeric_limits<double>::infinity()}).to_json_value()),
              "{\"Huber\":{\"delta\":null}}");
    // The three selection parts are requested, selected and available, in that order, as the
    // printed keys show.
    EXPECT_EQ(json::to_text(backend_selection_to_json_value({"auto", "cpu", {"cpu"}})),
              "{\"available\":[\"cpu\"],\"requested\":\"auto\",\"selected\":\"cpu\"}");
}

TEST(BoosterConfig, ResolveBackend) {
    // Resolving "cpu" sets both the requested and the selected backend to "cpu" and keeps the
    // config unchanged.
    const TrainingConfigMetadata meta = BoosterConfig().resolve_backend("cpu");
    ASSERT_TRUE(meta.backend.has_value());
    EXPECT_EQ(meta.backend->selected, "cpu");
    EXPECT_EQ(meta.backend->requested, "cpu");
    EXPECT_EQ(meta.config(), BoosterConfig());
    BoosterConfig smoothing;
    // A one-node graph with no edges (indptr {0,0}) is a valid smoothing graph, and resolving it
    // still selects the CPU.
    smoothing.graph_leaf_smoothing = GraphLeafSmoothing{CsrGraph::create(1, {0, 0}, {}, {}), 1.0, 1};
    EXPECT_EQ(std::move(smoothing).resolve_backend("cpu").backend->selected, "cpu");
    // The whole accepted-name list is part of the expected detail, so adding a backend changes
    // this text.
    expect_invalid_input([] { BoosterConfig().resolve_backend("tpu"); },
                         "unknown compute backend tpu; expected auto, cpu, cuda, directml, rocm (or hip), metal, or "
                         "webgpu");
}

// Each kernel in the list round-trips through its printed name. Matching is case-sensitive:
// "linear" parses to nothing, while the printed name of Linear parses back.
TEST(EnumerationNames, RoundTrip) {
    for (auto kind : {FuzzyKernel::Linear, FuzzyKernel::Gaussian, FuzzyKernel::Exponential, FuzzyKernel::Bisquare,
                      FuzzyKernel::Epanechnikov, FuzzyKernel::Tricube}) {
        EXPECT_EQ(parse_fuzzy_kernel(fuzzy_kernel_name(kind)), kind);
    }
    EXPECT_EQ(parse_fuzzy_kernel("linear"), std::nullopt);
    EXPECT_EQ(parse_leaf_predictor_kind("Linear"), LeafPredictorKind::Linear);
    EXPECT_EQ(parse_prediction_transform("Expm1"), PredictionTransform::Expm1);
    EXPECT_EQ(parse_splitter_kind_tag("AxisHistogram"), SplitterKind::Tag::AxisHistogram);
    EXPECT_EQ(parse_feature_kind_tag("SparseSet"), FeatureKind::Tag::SparseSet);
    EXPECT_EQ(json::to_text(SplitterKind::axis_histogram(64).to_json_value()), "{\"AxisHistogram\":{\"bins\":64}}");
    EXPECT_EQ(json::to_text(SplitterKind::diagonal_2d().to_json_value()), "\"Diagonal2D\"");
}

}  // namespace
}  // namespace ferrolinde::core
