/*
 * Fits and runs a multi-entity time-series forecaster over a panel whose rows are time steps and
 * whose columns are entities. For each entity and each sliding window of `lookback` rows,
 * temporal_entity_features builds a short vector. It holds the entity's latest value, the
 * cross-entity mean and attention-pooled summaries under fixed random queries and keys. A ridge
 * regression per forecast step maps that vector to the value that many rows ahead, solved on the
 * CPU in f64 or from accelerator-built Gram products in f32. The artifact stores the decoders, the
 * last window and per-entity residual scales. Prediction validates every shape, then forecasts
 * recursively, appending each predicted row to the window before building the next step's
 * features.
 */
#include "neural/deep/temporal_entity.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "accelerator/operations.hpp"
#include "base/interrupt.hpp"
#include "neural/deep/artifact_checks.hpp"
#include "neural/deep/deep_backend.hpp"
#include "neural/deep/linear_solve.hpp"
#include "neural/deep/random_matrix.hpp"
#include "neural/deep/text_hash.hpp"
#include "neural/graphsage/memory_guard.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace acc = ferrolinde::accelerator;

namespace {

// Distinct generator states for the query and key matrices passed to random_uniform_matrix.
constexpr std::uint64_t kQueryState = 0x17c9aa7f9e3779b9ULL;
constexpr std::uint64_t kKeyState = 0x6a09e667f3bcc909ULL;
// Keeps every Gram matrix solvable, constant panels included.
constexpr double kRidge = 1e-4;
constexpr std::string_view kModel = "temporal entity";

// Lookback 1 gives 2 heads, 4 gives 4, 30 gives 6; the artifact check accepts 1 to 6.
std::uint64_t head_count(std::uint64_t lookback) { return std::min<std::uint64_t>(std::max<std::uint64_t>(lookback, 2), 6); }

// Divides by the caller's divisor rather than by the row's own length.
double row_mean(const std::vector<double>& row, std::size_t divisor) {
    double sum = 0.0;
    for (const double value : row) sum += value;
    return sum / static_cast<double>(divisor);
}

// Sums over the shorter span only, so a decoder row and feature vector of different lengths are
// never read out of range.
double dot_shorter(std::span<const double> left, std::span<const double> right) {
    double sum = 0.0;
    for (std::size_t k = 0; k < std::min(left.size(), right.size()); ++k) sum += left[k] * right[k];
    return sum;
}

bool all_finite(std::span<const double> values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

bool matrix_is(const DeepMatrix& matrix, std::uint64_t rows, std::uint64_t columns) {
    return matrix.size() == rows && std::all_of(matrix.begin(), matrix.end(), [&](const std::vector<double>& row) {
               return row.size() == columns && all_finite(row);
           });
}

void validate_panel(std::span<const std::vector<double>> panel, std::uint64_t lookback, std::uint64_t horizon) {
    if (panel.empty() || panel.front().empty()) throw_invalid_argument("panel matrix must be non-empty");
    const std::size_t width = panel.front().size();
    for (const auto& row : panel) {
        if (row.size() != width || !all_finite(row)) {
            throw_invalid_argument("panel rows must be finite and have the same width");
        }
    }
    if (lookback == 0 || horizon == 0) throw_invalid_argument("lookback and horizon must be positive");
    const std::uint64_t history = panel.size();
    // Order matters: lookback < history is established first so history − lookback cannot wrap.
    // Together these require history ≥ lookback + horizon + 1, at least two windows; history 10,
    // lookback 3, horizon 2 passes.
    if (lookback >= history) throw_invalid_argument("panel history must exceed lookback");
    if (horizon >= history - lookback) throw_invalid_argument("panel history must exceed lookback plus horizon");
}

// Everything prediction indexes must agree with the recorded counts before it is used.
void validate_artifact(const DeepTemporalEntityArtifact& artifact) {
    check_model_identity(artifact.model_class, "TemporalEntityTransformer", artifact.model_version);
    // Checked before the numeric fields, and with the invalid-argument error rather than the
    // artifact-state one.
    if (artifact.last_window.size() != artifact.lookback) {
        throw_invalid_argument("temporal entity artifact last window does not match lookback");
    }
    const auto invalid = [](const char* detail) { throw_invalid_artifact_state("temporal entity", detail); };
    if (artifact.lookback == 0 || artifact.horizon == 0 || artifact.entity_count == 0) {
        invalid("lookback, horizon and entity_count must be positive");
    }
    // Fitting produces 2 to 6 heads; this accepts 1 as well.
    if (artifact.attention_heads == 0 || artifact.attention_heads > 6) invalid("attention_heads must be 1 to 6");
    if (!matrix_is(artifact.last_window, artifact.lookback, artifact.entity_count)) {
        invalid("last_window rows must hold entity_count finite values");
    }
    if (!matrix_is(artifact.attention_queries, artifact.attention_heads, artifact.lookback) ||
        !matrix_is(artifact.attention_keys, artifact.attention_heads, artifact.lookback)) {
        invalid("attention queries and keys must be attention_heads rows of lookback finite values");
    }
    // Matches the layout built by temporal_entity_features: three scalar features plus two pooled
    // values per head.
    const std::uint64_t feature_count = 2 * artifact.attention_heads + 3;
    if (artifact.decoder_weights.size() != artifact.horizon ||
        !std::all_of(artifact.decoder_weights.begin(), artifact.decoder_weights.end(), [&](const DeepMatrix& step) {
            return matrix_is(step, artifact.entity_count, feature_count);
        })) {
        invalid("decoder_weights must be horizon matrices of entity_count rows of 2 attention_heads + 3 finite values");
    }
    if (artifact.intercepts.size() != artifact.horizon ||
        !std::all_of(artifact.intercepts.begin(), artifact.intercepts.end(),
                     [&](const std::vector<double>& row) { return row.size() == artifact.entity_count; })) {
        invalid("intercepts must be horizon rows of entity_count values");
    }
    if (artifact.residual_scales.size() != artifact.entity_count ||
        !std::all_of(artifact.residual_scales.begin(), artifact.residual_scales.end(),
                     [](double scale) { return std::isfinite(scale) && scale >= 0.0; })) {
        invalid("residual_scales must be entity_count finite non-negative values");
    }
}

// G = XᵀX and B = XᵀY through the accelerator's dense layer, in f32.
struct GramProducts {
    DeepMatrix gram;   // F × F
    DeepMatrix cross;  // F × Hz
};

GramProducts accelerated_gram(const acc::BackendSelection& selection, const DeepMatrix& features,
                              const DeepMatrix& targets) {
    const std::size_t windows = features.size();
    const std::size_t feature_count = features.front().size();
    const std::size_t steps = targets.front().size();
    // columns holds Xᵀ (F rows of one value per window) as the dense layer's input rows.
    // feature_weights and target_weights hold X and Y window-major as its weight matrices, so the
    // two calls return XᵀX (F × F) and XᵀY (F × Hz).
    std::vector<std::vector<float>> columns(feature_count, std::vector<float>(windows));
    std::vector<float> feature_weights(windows * feature_count);
    std::vector<float> target_weights(windows * steps);
    for (std::size_t window = 0; window < windows; ++window) {
        for (std::size_t feature = 0; feature < feature_count; ++feature) {
            const auto value = static_cast<float>(features[window][feature]);
            columns[feature][window] = value;
            feature_weights[window * feature_count + feature] = value;
        }
        for (std::size_t step = 0; step < steps; ++step) {
            target_weights[window * steps + step] = static_cast<float>(targets[window][step]);
        }
    }
    // Zero biases turn each dense call into a plain matrix product.
    const std::vector<float> feature_biases(feature_count, 0.0f);
    const std::vector<float> step_biases(steps, 0.0f);
    const auto gram = deep_accelerator_call(
        [&] { return acc::dispatch_dense_layer(selection, columns, feature_weights, feature_biases); });
    const auto cross = deep_accelerator_call(
        [&] { return acc::dispatch_dense_layer(selection, columns, target_weights, step_biases); });
    GramProducts products;
    for (std::size_t row = 0; row < feature_count; ++row) {
        products.gram.emplace_back(gram[row].begin(), gram[row].end());
        // The same ridge as the CPU path, added to the diagonal after the f32 product.
        products.gram[row][row] += kRidge;
        products.cross.emplace_back(cross[row].begin(), cross[row].end());
    }
    return products;
}

}  // namespace

// Softmax over scores tanh(q_t·s_t + k_t), then the score-weighted average of the series. The
// weights sum to one, so the result lies between the series' smallest and largest values; equal
// scores give the plain mean.
double attention_pool(std::span<const double> series, std::span<const double> query, std::span<const double> key) {
    // Only the common prefix of the three spans is pooled; an empty one yields 0.
    const std::size_t length = std::min({query.size(), series.size(), key.size()});
    if (length == 0) return 0.0;
    std::vector<double> scores(length);
    double highest = -std::numeric_limits<double>::infinity();
    for (std::size_t t = 0; t < length; ++t) {
        scores[t] = std::tanh(query[t] * series[t] + key[t]);
        highest = std::fmax(highest, scores[t]);  // a NaN score is passed over
    }
    double total = 0.0;
    for (double& score : scores) {
        // Subtracting the highest score keeps the largest term at 1; as tanh bounds scores to [−1,
        // 1], every term lies in [e⁻², 1].
        score = std::exp(score - highest);
        total += score;
    }
    // With finite scores the total is at least 1, so the floor only guards the division.
    const double denominator = std::fmax(total, 1e-12);
    double pooled = 0.0;
    for (std::size_t t = 0; t < length; ++t) pooled += scores[t] / denominator * series[t];
    return pooled;
}

// Layout, F = 2·heads + 3: the entity's last value, the last row's mean across all entities and a
// constant 1 acting as the regression's bias column. Then, per head, the pooled own series and the
// pooled cross-entity mean series.
std::vector<double> temporal_entity_features(std::span<const std::vector<double>> window, std::size_t entity,
                                             const DeepMatrix& queries, const DeepMatrix& keys) {
    const std::size_t width = window.front().size();
    std::vector<double> own(window.size());
    std::vector<double> means(window.size());
    for (std::size_t row = 0; row < window.size(); ++row) {
        own[row] = window[row][entity];
        // Each step's mean covers all entities, so every entity's features also see the others.
        means[row] = row_mean(window[row], window[row].size());
    }
    std::vector<double> features;
    features.reserve(2 * queries.size() + 3);
    features.push_back(window.back()[entity]);
    // `width` comes from the window's first row; panel rows and stored or forecast rows are held
    // to one common width.
    features.push_back(row_mean(window.back(), width));
    features.push_back(1.0);
    for (std::size_t head = 0; head < queries.size(); ++head) {
        features.push_back(attention_pool(own, queries[head], keys[head]));
        features.push_back(attention_pool(means, queries[head], keys[head]));
    }
    return features;
}

DeepTemporalEntityArtifact deep_temporal_entity_fit(std::span<const std::vector<double>> panel,
                                                    std::uint64_t lookback, std::uint64_t horizon,
                                                    std::optional<std::string_view> backend) {
    // The backend for dense products, used only by the accelerated Gram path.
    const acc::BackendSelection selection = select_deep_backend(backend, acc::AcceleratorOperation::Dense);
    validate_panel(panel, lookback, horizon);
    const std::size_t history = panel.size();
    const std::size_t entities = panel.front().size();
    const std::size_t length = lookback;
    const std::size_t steps = horizon;
    const std::size_t heads = head_count(lookback);
    const std::size_t feature_count = 2 * heads + 3;
    // Window w covers rows w … w + lookback − 1 and predicts rows w + lookback … w + lookback +
    // horizon − 1. History 10, lookback 3, horizon 2 gives 6 windows, the last predicting rows 8
    // and 9.
    const std::size_t windows = history - length - steps + 1;
    // Budget per window: F features plus Hz targets as doubles, counted at twice that size.
    ensure_fits_in_memory("temporal entity fit", checked_bytes(windows, (feature_count + steps) * sizeof(double) * 2));

    DeepTemporalEntityArtifact artifact;
    artifact.model_class = "TemporalEntityTransformer";
    artifact.model_version = deep_model_version;
    artifact.lookback = lookback;
    artifact.horizon = horizon;
    artifact.entity_count = entities;
    artifact.attention_heads = heads;
    // Queries and keys are drawn once, scaled by 1/√lookback, and shared by every entity and
    // window; lookback 4 gives scale 0.5.
    const double scale = 1.0 / std::sqrt(static_cast<double>(length));
    artifact.attention_queries = random_uniform_matrix(heads, length, kQueryState, scale);
    artifact.attention_keys = random_uniform_matrix(heads, length, kKeyState, scale);
    artifact.decoder_weights.assign(steps, DeepMatrix(entities, std::vector<double>(feature_count, 0.0)));
    artifact.intercepts.assign(steps, std::vector<double>(entities, 0.0));
    artifact.residual_scales.assign(entities, 0.0);

    const bool cpu = is_cpu_selection(selection);
    for (std::size_t entity = 0; entity < entities; ++entity) {
        // Features depend only on the panel and the fixed attention parameters, so they are built
        // once per entity and reused for every step.
        DeepMatrix features(windows);
        for (std::size_t window = 0; window < windows; ++window) {
            base::check_interrupt();
            features[window] = temporal_entity_features(panel.subspan(window, length), entity,
                                                        artifact.attention_queries, artifact.attention_keys);
        }
        if (cpu) {
            for (std::size_t step = 0; step < steps; ++step) {
                // Normal equations for this step, (XᵀX + ridge·I) w = Xᵀy, accumulated in f64 over
                // all windows.
                DeepMatrix gram(feature_count, std::vector<double>(feature_count, 0.0));
                std::vector<double> cross(feature_count, 0.0);
                double sum = 0.0;
                for (std::size_t window = 0; window < windows; ++window) {
                    // Step s of window w targets the entity's value s rows after the window ends.
                    const double target = panel[window + length + step][entity];
                    sum += target;
                    const auto& x = features[window];
                    for (std::size_t r = 0; r < feature_count; ++r) {
                        cross[r] += x[r] * target;
                        for (std::size_t c = 0; c < feature_count; ++c) gram[r][c] += x[r] * x[c];
                    }
                }
                for (std::size_t r = 0; r < feature_count; ++r) gram[r][r] += kRidge;
                artifact.decoder_weights[step][entity] = solve_linear_system(std::move(gram), std::move(cross));
                // The intercept records the step's mean target; the decoder already carries a bias
                // through the constant feature.
                artifact.intercepts[step][entity] = sum / static_cast<double>(windows);
            }
        } else {
            DeepMatrix targets(windows, std::vector<double>(steps));
            for (std::size_t window = 0; window < windows; ++window) {
                for (std::size_t step = 0; step < steps; ++step) targets[window][step] = panel[window + length + step][entity];
            }
            // One Gram matrix serves every step, since the features do not depend on the step;
            // only the right-hand side changes.
            const GramProducts products = accelerated_gram(selection, features, targets);
            for (std::size_t step = 0; step < steps; ++step) {
                std::vector<double> column(feature_count);
                for (std::size_t r = 0; r < feature_count; ++r) column[r] = products.cross[r][step];
                artifact.decoder_weights[step][entity] = solve_linear_system(products.gram, std::move(column));
                double sum = 0.0;
                for (std::size_t window = 0; window < windows; ++window) sum += targets[window][step];
                artifact.intercepts[step][entity] = sum / static_cast<double>(windows);
            }
        }
        // The scale is the root-mean-square in-sample error of the step-0 decoder product against
        // the row just after each window.
        double squares = 0.0;
        for (std::size_t window = 0; window < windows; ++window) {
            const double error = panel[window + length][entity] - dot_shorter(artifact.decoder_weights[0][entity],
                                                                              features[window]);
            squares += error * error;
        }
        artifact.residual_scales[entity] = std::sqrt(squares / static_cast<double>(windows));
    }
    // The final lookback rows become the seed window for forecasting.
    artifact.last_window.assign(panel.end() - static_cast<std::ptrdiff_t>(length), panel.end());
    // The schema hash depends only on the entity count.
    artifact.schema_hash = compute_schema_hash("temporal_entity", entities);
    artifact.backend = selection;
    check_fitted_artifact(artifact, kModel);
    return artifact;
}

DeepMatrix deep_temporal_entity_predict(const DeepTemporalEntityArtifact& artifact, std::uint64_t horizon) {
    validate_artifact(artifact);
    check_artifact_values(artifact, kModel);
    // A horizon of 0 means the trained horizon; a longer one is allowed and reuses the last
    // decoder past it.
    const std::uint64_t steps = horizon == 0 ? artifact.horizon : horizon;
    const std::size_t entities = artifact.entity_count;
    const std::size_t length = artifact.lookback;
    const std::size_t feature_count = 2 * artifact.attention_heads + 3;
    // The forecast and the growing window each hold `steps` rows of N values.
    ensure_fits_in_memory("temporal entity forecast",
                          checked_bytes(steps, static_cast<std::uint64_t>(entities) * sizeof(double) * 2));

    // The backend is re-chosen from this forecast's shape, N by F by N, so small panels may run on
    // the CPU.
    const acc::BackendSelection selection = selection_for_workload(
        artifact.backend, acc::AcceleratorOperation::Dense, {entities, feature_count, entities});
    const bool cpu = is_cpu_selection(selection);
    if (!cpu) {
        // The block-diagonal weight matrix is N·F·N floats; 1000 entities with F = 15 need 60 MB.
        ensure_fits_in_memory("temporal entity forecast step",
                              checked_bytes(static_cast<std::uint64_t>(entities) * feature_count,
                                            static_cast<std::uint64_t>(entities) * sizeof(float)));
    }

    // The window starts as the stored last rows and grows by one forecast row per step.
    DeepMatrix window = artifact.last_window;
    window.reserve(length + steps);
    DeepMatrix forecast;
    forecast.reserve(steps);
    const std::size_t decoders = artifact.decoder_weights.size();
    for (std::uint64_t step = 0; step < steps; ++step) {
        base::check_interrupt();
        // A trained horizon of 2 forecasting 4 steps uses decoders 0, 1, 1, 1; validate_artifact
        // guarantees at least one decoder.
        const DeepMatrix& decoder = artifact.decoder_weights[std::min<std::uint64_t>(step, decoders - 1)];
        // Always the latest `lookback` rows, so each step after the first sees earlier forecasts.
        const std::span<const std::vector<double>> recent(window.data() + window.size() - length, length);
        std::vector<double> row(entities);
        if (cpu) {
            for (std::size_t entity = 0; entity < entities; ++entity) {
                const auto features =
                    temporal_entity_features(recent, entity, artifact.attention_queries, artifact.attention_keys);
                // No intercept is added; the constant feature carries the bias.
                row[entity] = dot_shorter(decoder[entity], features);
            }
        } else {
            // All entities in one dense call: one input row of N × F features against a
            // block-diagonal weight matrix of N × F inputs by N outputs.
            std::vector<std::vector<float>> inputs(1, std::vector<float>(entities * feature_count));
            std::vector<float> weights(entities * feature_count * entities, 0.0f);
            for (std::size_t entity = 0; entity < entities; ++entity) {
                const auto features =
                    temporal_entity_features(recent, entity, artifact.attention_queries, artifact.attention_keys);
                for (std::size_t k = 0; k < feature_count; ++k) {
                    const std::size_t input = entity * feature_count + k;
                    inputs[0][input] = static_cast<float>(features[k]);
                    // Entity e's features occupy inputs e·F … e·F + F − 1 and feed only output e.
                    // N = 3 and F = 7 give 21 inputs and a 21 × 3 weight matrix with 7 non-zeros
                    // per column.
                    weights[input * entities + entity] = static_cast<float>(decoder[entity][k]);
                }
            }
            const std::vector<float> biases(entities, 0.0f);
            const auto outputs =
                deep_accelerator_call([&] { return acc::dispatch_dense_layer(selection, inputs, weights, biases); });
            for (std::size_t entity = 0; entity < entities; ++entity) row[entity] = outputs[0][entity];
        }
        // Checked before appending, so a non-finite forecast never feeds the next step's features.
        check_finite_scores(row, kModel);
        // Copied into the window before being moved into the forecast.
        window.push_back(row);
        forecast.push_back(std::move(row));
    }
    return forecast;
}

}  // namespace ferrolinde::neural
