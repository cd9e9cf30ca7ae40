/*
 * Parses the boosting estimators' text options into core enums and configurations, maps core
 * values back to option names, and validates numeric hyperparameters and the graph smoothing
 * options. Names are looked up by exact byte match in constant tables where several aliases share
 * one value. Splitters also take the parameterized forms "axis_histogram:N", "axis_hist:N" and
 * "periodic:P". Every refusal here is a ValueError whose text quotes the offending name. The
 * *_option_name functions return one canonical alias, and parsing that alias gives back the same
 * value, which lets a loaded model report its options. Graph options must be given all together or
 * not at all before a CSR graph is built from them.
 */
#include "py/boosting/options.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "py/kit/exceptions.hpp"
#include "py/kit/options.hpp"
#include "py/kit/splitter_label.hpp"

namespace ferrolinde::py::boosting {

namespace {

// One accepted spelling and the value it stands for; a table lists several spellings for one
// value.
template <class T>
struct NamedOption {
    std::string_view name;
    T value;
};

// The first accepted name equal to the text, byte for byte.
template <class T, std::size_t N>
std::optional<T> match_exact(const NamedOption<T> (&table)[N], std::string_view text) {
    // A linear scan that is case-sensitive and does no trimming, so "L2" and " l2" find nothing.
    for (const auto& entry : table) {
        if (entry.name == text) return entry.value;
    }
    return std::nullopt;
}

// The message is the first text, the quoted name, then the second text, for example: unknown loss
// 'foo'; expected ...
[[noreturn]] void refuse(std::string_view template_before, std::string_view text, std::string_view template_after) {
    kit::throw_value_error(fmt::format("{}{}{}", template_before, kit::quoted(text), template_after));
}

// Each test checks finiteness first, so NaN and both infinities always fail. For example,
// open_unit_interval accepts 0.5 but refuses 0.0 and 1.0.
bool positive_finite(double value) { return std::isfinite(value) && value > 0.0; }
bool non_negative_finite(double value) { return std::isfinite(value) && value >= 0.0; }
bool open_unit_interval(double value) { return std::isfinite(value) && value > 0.0 && value < 1.0; }

// An intermediate tag, so the alias is resolved before any loss parameter is checked.
enum class LossName { L2, L1, Huber, LogL2, Quantile };

// Spellings are grouped by loss. For example, "mae", "lad" and "absolute_error" all select L1.
constexpr NamedOption<LossName> kLossNames[] = {
    {"l2", LossName::L2},
    {"squared_error", LossName::L2},
    {"l1", LossName::L1},
    {"mae", LossName::L1},
    {"lad", LossName::L1},
    {"absolute_error", LossName::L1},
    {"least_absolute_deviation", LossName::L1},
    {"huber", LossName::Huber},
    {"quantile", LossName::Quantile},
    {"pinball", LossName::Quantile},
    {"log_l2", LossName::LogL2},
    {"log", LossName::LogL2},
    {"log_squared_error", LossName::LogL2},
};

// Bare "axis_histogram"/"axis_hist"/"histogram" and "periodic_time"/"periodic_24" are completed
// with default parameters in parse_splitter. The ":N" and ":P" forms are handled outside this
// table.
constexpr NamedOption<core::SplitterKind::Tag> kSplitterNames[] = {
    {"auto", core::SplitterKind::Tag::Auto},
    {"axis", core::SplitterKind::Tag::Axis},
    {"axis_histogram", core::SplitterKind::Tag::AxisHistogram},
    {"axis_hist", core::SplitterKind::Tag::AxisHistogram},
    {"histogram", core::SplitterKind::Tag::AxisHistogram},
    {"diagonal_2d", core::SplitterKind::Tag::Diagonal2D},
    {"diagonal2d", core::SplitterKind::Tag::Diagonal2D},
    {"gaussian_2d", core::SplitterKind::Tag::Gaussian2D},
    {"gaussian2d", core::SplitterKind::Tag::Gaussian2D},
    {"radial", core::SplitterKind::Tag::Gaussian2D},
    {"periodic_time", core::SplitterKind::Tag::Periodic},
    {"periodic_24", core::SplitterKind::Tag::Periodic},
    {"sparse_set", core::SplitterKind::Tag::SparseSet},
    {"sparse", core::SplitterKind::Tag::SparseSet},
};

// The bin count given to a bare histogram name.
constexpr std::uint64_t kDefaultHistogramBins = 64;
// The period given to a bare periodic name.
constexpr double kDefaultPeriod = 24.0;

// "triangular" is an alias for Linear, so it reads back as "linear" through
// fuzzy_kernel_option_name.
constexpr NamedOption<core::FuzzyKernel> kKernelNames[] = {
    {"linear", core::FuzzyKernel::Linear},
    {"triangular", core::FuzzyKernel::Linear},
    {"gaussian", core::FuzzyKernel::Gaussian},
    {"exponential", core::FuzzyKernel::Exponential},
    {"bisquare", core::FuzzyKernel::Bisquare},
    {"epanechnikov", core::FuzzyKernel::Epanechnikov},
    {"tricube", core::FuzzyKernel::Tricube},
};

constexpr NamedOption<core::LeafPredictorKind> kLeafPredictorNames[] = {
    {"constant", core::LeafPredictorKind::Constant},
    {"linear", core::LeafPredictorKind::Linear},
};

// Two spellings per objective; ranking_objective_option_name returns the first of each.
constexpr NamedOption<core::RankingObjective> kRankingObjectiveNames[] = {
    {"pairwise_logit", core::RankingObjective::PairwiseLogit},
    {"pairwise", core::RankingObjective::PairwiseLogit},
    {"lambdarank", core::RankingObjective::LambdaRank},
    {"lambda_rank", core::RankingObjective::LambdaRank},
};

// "auto" is resolved by the class count and is not in this table.
constexpr NamedOption<core::ClassificationObjective> kClassificationObjectiveNames[] = {
    {"binary_logloss", core::ClassificationObjective::BinaryLogLoss},
    {"binary", core::ClassificationObjective::BinaryLogLoss},
    {"logloss", core::ClassificationObjective::BinaryLogLoss},
    {"multiclass_logloss", core::ClassificationObjective::MulticlassLogLoss},
    {"multiclass", core::ClassificationObjective::MulticlassLogLoss},
    {"multi_logloss", core::ClassificationObjective::MulticlassLogLoss},
};

// An unsigned decimal count: an optional '+', then digits only; nullopt when it does not fit.
std::optional<std::uint64_t> parse_count(std::string_view text) {
    // At most one leading '+' is dropped; "+" alone or "" then yields nullopt.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // The digit-only test refuses a second sign, spaces and '-'. For example, "++5", " 8" and "-3"
    // all give nullopt.
    for (const char digit : text) {
        if (digit < '0' || digit > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    // A value above the uint64 maximum makes from_chars report result_out_of_range, which gives
    // nullopt rather than a wrapped number.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A decimal float in the usual syntax (optional sign, digits with an optional fraction, optional
// exponent); the words for infinity and NaN read but are refused by the caller's range test.
std::optional<double> parse_decimal(std::string_view text) {
    // from_chars refuses a leading '+', which the option syntax allows once.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
    // "+" alone is not stripped (size 1) and reaches from_chars, which refuses it.
    if (text.empty()) return std::nullopt;
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing text is refused: "24h" stops from_chars at 'h', so end differs from the text's end.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// substr(0, n) on shorter text returns the whole text, which then differs from the prefix, so
// short input needs no separate length check. For example, "periodic:7.5" with "periodic:" gives
// "7.5".
std::optional<std::string_view> strip_prefix(std::string_view text, std::string_view prefix) {
    if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
    return text.substr(prefix.size());
}

// The message lists one canonical spelling per kind, not every alias or the parameterized forms.
[[noreturn]] void refuse_splitter(std::string_view name) {
    refuse("unknown splitter ", name,
           "; expected one of 'auto', 'axis', 'axis_histogram', 'diagonal_2d', 'gaussian_2d', 'periodic_time', or "
           "'sparse_set'");
}

// Exact table names are tried first, so "axis_histogram" without a colon is the bare form. Then
// the ":N" and ":P" prefixes are tried; anything else is refused.
core::SplitterKind parse_splitter(std::string_view name) {
    if (const auto tag = match_exact(kSplitterNames, name)) {
        if (*tag == core::SplitterKind::Tag::AxisHistogram) return core::SplitterKind::axis_histogram(kDefaultHistogramBins);
        if (*tag == core::SplitterKind::Tag::Periodic) return core::SplitterKind::periodic(kDefaultPeriod);
        // Kinds without parameters carry a zero count and a zero period.
        return core::SplitterKind{*tag, 0, 0.0};
    }
    std::optional<std::string_view> count_text = strip_prefix(name, "axis_histogram:");
    // "axis_hist:" is tried only when the longer prefix did not match; "histogram:N" is not
    // accepted.
    if (!count_text) count_text = strip_prefix(name, "axis_hist:");
    if (count_text) {
        const std::optional<std::uint64_t> bins = parse_count(*count_text);
        // An empty or one-bin count is refused. For example, "axis_histogram:1" and
        // "axis_histogram:" fail, while "axis_hist:+32" gives 32 bins.
        if (!bins || *bins < 2) refuse_splitter(name);
        // Bin codes are 16-bit in the tree builder; a larger count could not be represented and
        // would be trained as something other than what the option says.
        if (*bins > kMaxHistogramBins) {
            kit::throw_value_error(fmt::format("splitter {} asks for {} histogram bins; at most {} are supported",
                                               kit::quoted(name), *bins, kMaxHistogramBins));
        }
        return core::SplitterKind::axis_histogram(*bins);
    }
    if (const auto period_text = strip_prefix(name, "periodic:")) {
        const std::optional<double> period = parse_decimal(*period_text);
        // The period must be positive and finite. "periodic:0", "periodic:-2" and "periodic:nan"
        // are refused, while "periodic:7.5" gives period 7.5.
        if (!period || !positive_finite(*period)) refuse_splitter(name);
        return core::SplitterKind::periodic(*period);
    }
    refuse_splitter(name);
}

}  // namespace

// The name is resolved before any number is checked, so an unknown name wins over a bad parameter.
// Only the chosen loss's own parameter is tested: "l2" with quantile_alpha 5 passes here.
core::LossConfig parse_loss(std::string_view loss, double quantile_alpha, double huber_delta, double log_offset) {
    const std::optional<LossName> name = match_exact(kLossNames, loss);
    if (!name) refuse("unknown loss ", loss, "; expected 'l2', 'l1', 'huber', 'log_l2', or 'quantile'");
    switch (*name) {
        case LossName::L2:
            return core::LossConfig::L2{};
        case LossName::L1:
            return core::LossConfig::L1{};
        case LossName::Huber:
            if (!positive_finite(huber_delta)) kit::throw_value_error("huber_delta must be positive and finite");
            return core::HuberLossConfig{huber_delta};
        case LossName::Quantile:
            if (!open_unit_interval(quantile_alpha)) kit::throw_value_error("quantile_alpha must be finite and in (0, 1)");
            return core::QuantileLossConfig{quantile_alpha};
        case LossName::LogL2:
            // Positivity is tested before the equal-to-one test, so log_offset 0 gets the
            // positive-and-finite message. Any value within 1e-12 of 1.0 passes the next line,
            // while 1.01 does not.
            if (!positive_finite(log_offset)) kit::throw_value_error("log_offset must be positive and finite");
            // The log loss's starting value and inverse transform assume log1p / expm1.
            if (std::abs(log_offset - 1.0) > 1e-12) kit::throw_value_error("log_l2 currently supports log_offset=1.0");
            return core::LogL2LossConfig{log_offset};
    }
    refuse("unknown loss ", loss, "; expected 'l2', 'l1', 'huber', 'log_l2', or 'quantile'");
}

// Names keep their order and duplicates are kept. The first unknown name throws, and nothing
// partial is returned.
std::vector<core::SplitterKind> parse_splitters(const std::vector<std::string>& names) {
    if (names.empty()) return {core::SplitterKind::auto_()};
    std::vector<core::SplitterKind> kinds;
    kinds.reserve(names.size());
    for (const std::string& name : names) kinds.push_back(parse_splitter(name));
    return kinds;
}

// The stored form of a None splitters argument; parse_splitters turns it into the auto kind.
std::vector<std::string> default_splitters() { return {"auto"}; }

core::FuzzyKernel parse_fuzzy_kernel(std::string_view name) {
    if (const auto kernel = match_exact(kKernelNames, name)) return *kernel;
    refuse("unknown fuzzy_kernel ", name,
           "; expected 'linear', 'gaussian', 'exponential', 'bisquare', 'epanechnikov', or 'tricube'");
}

core::LeafPredictorKind parse_leaf_predictor(std::string_view name) {
    if (const auto kind = match_exact(kLeafPredictorNames, name)) return *kind;
    refuse("unknown leaf_predictor ", name, "; expected 'constant' or 'linear'");
}

core::RankingObjective parse_ranking_objective(std::string_view name) {
    if (const auto objective = match_exact(kRankingObjectiveNames, name)) return *objective;
    refuse("unknown ranking objective ", name, "; expected 'pairwise_logit' or 'lambdarank'");
}

// "auto" is not in the table and is settled by the count: 2 classes give binary, while any other
// count, including 0, 1 or 3, gives multiclass.
core::ClassificationObjective parse_classification_objective(std::string_view name, std::uint64_t class_count) {
    if (name == "auto") {
        return class_count == 2 ? core::ClassificationObjective::BinaryLogLoss
                                : core::ClassificationObjective::MulticlassLogLoss;
    }
    if (const auto objective = match_exact(kClassificationObjectiveNames, name)) return *objective;
    refuse("unknown classification objective ", name, "; expected 'auto', 'binary_logloss', or 'multiclass_logloss'");
}

// L2 is the fallback, so every loss maps to one of the five canonical names that parse_loss
// accepts.
std::string_view loss_option_name(const core::LossConfig& loss) {
    if (loss.is<core::LossConfig::L1>()) return "l1";
    if (loss.is<core::HuberLossConfig>()) return "huber";
    if (loss.is<core::LogL2LossConfig>()) return "log_l2";
    if (loss.is<core::QuantileLossConfig>()) return "quantile";
    return "l2";
}

// Each kernel maps to its first spelling in kKernelNames. The trailing return covers a value
// outside the listed enumerators.
std::string_view fuzzy_kernel_option_name(core::FuzzyKernel kernel) {
    switch (kernel) {
        case core::FuzzyKernel::Linear:
            return "linear";
        case core::FuzzyKernel::Gaussian:
            return "gaussian";
        case core::FuzzyKernel::Exponential:
            return "exponential";
        case core::FuzzyKernel::Bisquare:
            return "bisquare";
        case core::FuzzyKernel::Epanechnikov:
            return "epanechnikov";
        case core::FuzzyKernel::Tricube:
            return "tricube";
    }
    return "linear";
}

// Only Linear reads as "linear"; every other kind reads as "constant". The next two functions
// split their enums the same way.
std::string_view leaf_predictor_option_name(core::LeafPredictorKind kind) {
    return kind == core::LeafPredictorKind::Linear ? "linear" : "constant";
}

std::string_view ranking_objective_option_name(core::RankingObjective objective) {
    return objective == core::RankingObjective::LambdaRank ? "lambdarank" : "pairwise_logit";
}

std::string_view classification_objective_option_name(core::ClassificationObjective objective) {
    return objective == core::ClassificationObjective::MulticlassLogLoss ? "multiclass_logloss" : "binary_logloss";
}

// One label per splitter in the same order, so common_options_from_model can pass them straight
// back to parse_splitters.
std::vector<std::string> splitter_option_labels(const std::vector<core::SplitterKind>& splitters) {
    std::vector<std::string> labels;
    labels.reserve(splitters.size());
    for (const auto& splitter : splitters) labels.push_back(kit::splitter_option_label(splitter));
    return labels;
}

// The checks run in a fixed order and the first failure is the only one reported. For example,
// min_gain -1 together with fuzzy_bandwidth NaN reports only min_gain.
void validate_booster_hyperparameters(const Hyperparameters& values) {
    if (values.n_estimators == 0) kit::throw_value_error("n_estimators must be positive");
    check_learning_rate(values.learning_rate);
    if (values.min_samples_leaf == 0) kit::throw_value_error("min_samples_leaf must be positive");
    const std::pair<double, std::string_view> non_negative[] = {
        {values.min_gain, "min_gain"},
        {values.l2_regularization, "l2_regularization"},
        {values.constant_l2_regularization, "constant_l2_regularization"},
        {values.fuzzy_bandwidth, "fuzzy_bandwidth"},
    };
    // The table order (min_gain, l2_regularization, constant_l2_regularization, fuzzy_bandwidth)
    // decides which name appears when several are bad.
    for (const auto& [value, name] : non_negative) {
        if (!non_negative_finite(value)) kit::throw_value_error(fmt::format("{} must be finite and non-negative", name));
    }
    if (!open_unit_interval(values.quantile_alpha)) kit::throw_value_error("quantile_alpha must be finite and in (0, 1)");
    if (!positive_finite(values.huber_delta)) kit::throw_value_error("huber_delta must be positive and finite");
    if (!positive_finite(values.log_offset)) kit::throw_value_error("log_offset must be positive and finite");
}

void check_learning_rate(double learning_rate) {
    if (!positive_finite(learning_rate)) kit::throw_value_error("learning_rate must be positive and finite");
}

// No count is accepted; only an explicit zero is refused.
void check_thread_count(const std::optional<std::uint64_t>& n_threads) {
    if (n_threads && *n_threads == 0) kit::throw_value_error("n_threads must be positive");
}

namespace {

enum class GraphPresence { None, Partial, Complete };

// Counts how many of the three arrays were given: none, all three, or one or two, which is
// Partial.
GraphPresence graph_presence(const GraphOptions& graph) {
    const int given = int(graph.indptr.has_value()) + int(graph.indices.has_value()) + int(graph.weights.has_value());
    if (given == 0) return GraphPresence::None;
    return given == 3 ? GraphPresence::Complete : GraphPresence::Partial;
}

[[noreturn]] void refuse_partial_graph() {
    kit::throw_value_error("graph_indptr, graph_indices, and graph_weights must be provided together");
}

// Only an empty list is refused here. This guards the size() - 1 in the callers from wrapping to
// the largest size_t.
void require_offsets(const GraphOptions& graph) {
    if (graph.indptr->empty()) kit::throw_value_error("graph_indptr must contain at least two offsets");
}

// The core graph and smoothing record; their refusals are core errors ("invalid input: ...").
core::GraphLeafSmoothing smoothing_record(const GraphOptions& graph) {
    // The node count is one less than the number of offsets. For example, indptr [0, 2, 3] gives 2
    // nodes.
    core::CsrGraph csr = core::CsrGraph::create(graph.indptr->size() - 1, *graph.indptr, *graph.indices, *graph.weights);
    return core::GraphLeafSmoothing::create(std::move(csr), graph.iterations, graph.smoothing);
}

}  // namespace

// The smoothing strength is checked even with no graph, while zero iterations is refused only when
// a graph is given. The CSR graph is then built and discarded, so its core errors arrive when the
// options are validated.
void validate_graph_options(const GraphOptions& graph) {
    if (!non_negative_finite(graph.smoothing)) kit::throw_value_error("graph_smoothing must be finite and non-negative");
    const GraphPresence presence = graph_presence(graph);
    if (presence == GraphPresence::None) return;
    if (presence == GraphPresence::Partial) refuse_partial_graph();
    if (graph.iterations == 0) {
        kit::throw_value_error("graph_smoothing_iterations must be positive when a graph is provided");
    }
    require_offsets(graph);
    (void)core::CsrGraph::create(graph.indptr->size() - 1, *graph.indptr, *graph.indices, *graph.weights);
}

// Runs the full validation first; with a graph present, the CSR graph is built a second time for
// the record that is kept.
std::optional<core::GraphLeafSmoothing> build_graph_regularization(const GraphOptions& graph) {
    validate_graph_options(graph);
    if (graph_presence(graph) == GraphPresence::None) return std::nullopt;
    return smoothing_record(graph);
}

// Checks only presence and the offset list, not the smoothing strength or iteration count;
// GraphLeafSmoothing::create judges the remaining values.
std::optional<core::GraphLeafSmoothing> build_regressor_graph(const GraphOptions& graph) {
    const GraphPresence presence = graph_presence(graph);
    if (presence == GraphPresence::None) return std::nullopt;
    if (presence == GraphPresence::Partial) refuse_partial_graph();
    require_offsets(graph);
    return smoothing_record(graph);
}

// Maps a smoothing record back to options, so a loaded model reports its graph. No record leaves
// every field at GraphOptions' defaults.
GraphOptions graph_options_from_csr(const std::optional<core::GraphLeafSmoothing>& smoothing) {
    GraphOptions options;
    if (!smoothing) return options;
    options.indptr = smoothing->graph.indptr;
    options.indices = smoothing->graph.indices;
    options.weights = smoothing->graph.weights;
    options.smoothing = smoothing->lambda;
    options.iterations = smoothing->iterations;
    return options;
}

}  // namespace ferrolinde::py::boosting
