/*
 * Holds the directional pair network's shared pieces, used by both the trainer and prediction.
 * These are pair keys and hashed buckets, feature widening, input assembly, the double-precision
 * forward pass, masked mean squared error and the AdamW bias correction. A PairNetworkView borrows
 * the parameter tables. build_pair_input fills a reusable buffer that pair_output consumes, and
 * pair_mean_squared_error runs both for each listed row. Out-of-range indices and unmapped ids
 * fall back to row 0.
 */
#include "neural/deep/directional_pair_network.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "neural/deep/text_hash.hpp"

namespace ferrolinde::neural {

namespace {

// An index past the table reads row 0 instead of failing.
std::span<const double> table_row(const DeepMatrix& table, std::uint64_t index) {
    return table[index < table.size() ? index : 0];
}

// An unmapped id gets index 0, the same row table_row uses for out-of-range indices.
std::uint64_t map_index(const DeepIndexMap& map, std::string_view id) {
    const auto found = map.find(id);
    return found == map.end() ? 0 : found->second;
}

// x^τ by right-to-left binary exponentiation, the rounding the powers have always had.
double integer_power(double base, std::uint64_t exponent) {
    double result = (exponent & 1) != 0 ? base : 1.0;
    while (exponent > 1) {
        base *= base;
        exponent >>= 1;
        if ((exponent & 1) != 0) result *= base;
    }
    return result;
}

}  // namespace

std::string pair_key(std::string_view source_id, std::string_view target_id) {
    // Order matters: "a->b" and "b->a" are different keys, which makes the pair directional.
    return fmt::format("{}->{}", source_id, target_id);
}

std::uint64_t pair_bucket(std::string_view source_id, std::string_view target_id, std::uint64_t bucket_count) {
    if (bucket_count < 2) return 0;
    // Example bucket_count 8: the fingerprint modulo 7 lies in 0..6, so buckets 1..7 are used.
    return text_fingerprint(pair_key(source_id, target_id)) % (bucket_count - 1) + 1;
}

std::vector<DeepDirectionalPairRow> expand_pair_features(std::span<const DeepDirectionalPairRow> rows,
                                                         std::string_view architecture) {
    // The rows are copied, so the caller's rows are untouched and an unrecognised architecture
    // gets an unchanged copy.
    std::vector<DeepDirectionalPairRow> expanded(rows.begin(), rows.end());
    if (architecture == "pair_regime_moe") {
        for (auto& row : expanded) {
            double magnitude = 0.0;
            for (const double value : row.features) magnitude += std::fabs(value);
            // A row with no features gets mean magnitude 0 instead of dividing by zero.
            const double mean_magnitude = row.features.empty() ? 0.0 : magnitude / static_cast<double>(row.features.size());
            row.features.push_back(text_unit_hash(row.source_id));
            row.features.push_back(text_unit_hash(row.target_id));
            row.features.push_back(text_unit_hash(pair_key(row.source_id, row.target_id)));
            row.features.push_back(mean_magnitude);
            row.features.push_back(row.source_id == row.target_id ? 1.0 : 0.0);
        }
    } else if (architecture == "pair_temporal_ssm") {
        for (auto& row : expanded) {
            // Timestamps are treated as seconds; 604800 gives 7 days, so the first periodic pair
            // is sin(1) and cos(1).
            const double days = row.timestamp ? static_cast<double>(*row.timestamp) / 86400.0 : 0.0;
            row.features.push_back(days);
            row.features.push_back(std::sin(days / 7.0));
            row.features.push_back(std::cos(days / 7.0));
            row.features.push_back(std::sin(days / 30.0));
        }
    }
    return expanded;
}

// The view holds pointers into the artifact, which must outlive every use of the view.
PairNetworkView pair_network_view(const DeepDirectionalPairArtifact& artifact) {
    return PairNetworkView{artifact.embedding_dim,          &artifact.source_embeddings,
                           &artifact.target_embeddings,      &artifact.pair_bucket_embeddings,
                           &artifact.dense_projection,       &artifact.hidden_weights,
                           &artifact.hidden_biases,          &artifact.output_weights,
                           artifact.intercept};
}

void build_pair_input(const PairNetworkView& network, std::span<const double> features,
                      std::span<const double> feature_means, std::uint64_t source_index, std::uint64_t target_index,
                      std::uint64_t bucket, std::vector<double>& input) {
    const std::size_t d = network.embedding_dim;
    const DeepMatrix& projection = *network.dense_projection;
    // With d = 4 the input is 20 values without a projection and 24 with one.
    const std::size_t projected = projection.empty() ? 0 : d;
    // assign both resizes and zeroes, so one buffer can be reused across rows of different calls.
    input.assign(5 * d + projected, 0.0);
    const auto source = table_row(*network.source_embeddings, source_index);
    const auto target = table_row(*network.target_embeddings, target_index);
    const auto bucket_row = table_row(*network.pair_bucket_embeddings, bucket);
    for (std::size_t k = 0; k < d; ++k) {
        input[k] = source[k];
        input[d + k] = target[k];
        input[2 * d + k] = bucket_row[k];
        input[3 * d + k] = source[k] - target[k];
        input[4 * d + k] = source[k] * target[k];
    }
    for (std::size_t column = 0; column < projected; ++column) {
        double sum = 0.0;
        // projection[k] is read for every feature, so the projection needs at least as many rows
        // as the row has features; prediction checks this before calling.
        for (std::size_t k = 0; k < features.size(); ++k) {
            const double mean = k < feature_means.size() ? feature_means[k] : 0.0;
            sum += (features[k] - mean) * projection[k][column];
        }
        input[5 * d + column] = sum;
    }
}

double pair_output(const PairNetworkView& network, std::span<const double> input, std::vector<double>& hidden) {
    const DeepMatrix& weights = *network.hidden_weights;
    const std::vector<double>& biases = *network.hidden_biases;
    const std::vector<double>& outputs = *network.output_weights;
    hidden.resize(weights.size());
    // −0.0 is the exact IEEE additive identity, so even a sum of negative zeros keeps its sign.
    double sum = -0.0;
    for (std::size_t unit = 0; unit < weights.size(); ++unit) {
        const auto& row = weights[unit];
        // A weight row shorter or longer than the input is cut to the common length rather than
        // rejected.
        const std::size_t length = std::min(row.size(), input.size());
        double pre = -0.0;
        for (std::size_t i = 0; i < length; ++i) pre += row[i] * input[i];
        hidden[unit] = std::tanh(biases[unit] + pre);
        sum += hidden[unit] * outputs[unit];
    }
    return network.intercept + sum;
}

double pair_mean_squared_error(std::span<const DeepDirectionalPairRow> rows, std::span<const std::size_t> indices,
                               const PairNetworkView& network, std::span<const double> feature_means,
                               const DeepIndexMap& source_map, const DeepIndexMap& target_map,
                               std::uint64_t bucket_count) {
    std::vector<double> input;
    std::vector<double> hidden;
    double total = 0.0;
    // Only the listed rows are scored, so the same rows can be measured over different subsets of
    // indices.
    for (const std::size_t index : indices) {
        const DeepDirectionalPairRow& row = rows[index];
        build_pair_input(network, row.features, feature_means, map_index(source_map, row.source_id),
                         map_index(target_map, row.target_id), pair_bucket(row.source_id, row.target_id, bucket_count),
                         input);
        const double error = pair_output(network, input, hidden) - row.target.value_or(0.0);
        total += error * error;
    }
    // An empty index list yields 0 rather than dividing by zero.
    return total / static_cast<double>(std::max<std::size_t>(indices.size(), 1));
}

AdamWCorrection adamw_correction(std::uint64_t step) {
    // Step 0 is treated as 1, keeping the corrections nonzero; at τ = 1 they are about 0.1 and
    // 0.001.
    const std::uint64_t tau = std::max<std::uint64_t>(step, 1);
    return AdamWCorrection{1.0 - integer_power(0.9, tau), 1.0 - integer_power(0.999, tau)};
}

}  // namespace ferrolinde::neural
