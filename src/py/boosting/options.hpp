#pragma once

// Option parsing and validation of the boosted estimators. The estimators store their option texts
// as given and parse them again at every fit, so one parser decides at construction and at fit.
// Names match byte for byte (no trimming, no case folding); a refusal quotes the given text and
// lists the principal names. Every refusal is a ValueError without prefix, except the graph
// structure checks of the core library, which keep its "invalid input: " prefix.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/booster/config.hpp"
#include "core/graph/csr_graph.hpp"
#include "core/loss/loss_config.hpp"
#include "core/objectives/objective.hpp"
#include "core/tree/split.hpp"

namespace ferrolinde::py::boosting {

// The largest `axis_histogram:N` the tree builder's histogram codes can hold (16-bit codes).
inline constexpr std::uint64_t kMaxHistogramBins = 65536;

core::LossConfig parse_loss(std::string_view loss, double quantile_alpha, double huber_delta, double log_offset);
std::vector<core::SplitterKind> parse_splitters(const std::vector<std::string>& names);
std::vector<std::string> default_splitters();
core::FuzzyKernel parse_fuzzy_kernel(std::string_view name);
core::LeafPredictorKind parse_leaf_predictor(std::string_view name);
core::RankingObjective parse_ranking_objective(std::string_view name);
core::ClassificationObjective parse_classification_objective(std::string_view name, std::uint64_t class_count);

// Canonical option texts of a loaded model's configuration.
std::string_view loss_option_name(const core::LossConfig& loss);
std::string_view fuzzy_kernel_option_name(core::FuzzyKernel kernel);
std::string_view leaf_predictor_option_name(core::LeafPredictorKind kind);
std::string_view ranking_objective_option_name(core::RankingObjective objective);
std::string_view classification_objective_option_name(core::ClassificationObjective objective);
std::vector<std::string> splitter_option_labels(const std::vector<core::SplitterKind>& splitters);

struct Hyperparameters {
    std::uint64_t n_estimators = 100;
    std::uint64_t min_samples_leaf = 20;
    double learning_rate = 0.05;
    double min_gain = 1e-8;
    double l2_regularization = 1.0;
    double constant_l2_regularization = 0.0;
    double fuzzy_bandwidth = 0.0;
    // Only the regressor has its own loss parameters; the other estimators pass these values.
    double quantile_alpha = 0.5;
    double huber_delta = 1.0;
    double log_offset = 1.0;
};

void validate_booster_hyperparameters(const Hyperparameters& values);

// "learning_rate must be positive and finite" unless the rate is finite and above 0; the check
// validate_booster_hyperparameters makes, for option sets that judge the rate alone.
void check_learning_rate(double learning_rate);

// "n_threads must be positive" for a count of 0.
void check_thread_count(const std::optional<std::uint64_t>& n_threads);

struct GraphOptions {
    std::optional<std::vector<std::uint64_t>> indptr;
    std::optional<std::vector<std::uint64_t>> indices;
    std::optional<std::vector<double>> weights;
    double smoothing = 0.0;
    std::uint64_t iterations = 4;
};

// Smoothing strength, all-or-none, iterations, offsets, then the core's graph checks.
void validate_graph_options(const GraphOptions& graph);

// The classifier's and ranker's smoothing record: the validation above, then the record (absent
// without a graph).
std::optional<core::GraphLeafSmoothing> build_graph_regularization(const GraphOptions& graph);

// The regressor's smoothing record: all-or-none and offsets only (the constructor tested the rest).
std::optional<core::GraphLeafSmoothing> build_regressor_graph(const GraphOptions& graph);

// The graph options of a loaded model: the lists of its smoothing graph, or none with 0.0 and 4.
GraphOptions graph_options_from_csr(const std::optional<core::GraphLeafSmoothing>& smoothing);

}  // namespace ferrolinde::py::boosting
