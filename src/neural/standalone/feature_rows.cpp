/*
 * Turns per-node float embeddings, or an embedding table looked up by id, into the
 * double-precision rows the standalone regressors train and predict on. Each builder first checks
 * lengths and ids and then calls ensure_rows_fit, which estimates the total bytes and refuses
 * before any row is allocated. Only then are rows filled in parallel through base::parallel_map.
 * Each row starts as a copy of its dense row, when dense columns are given, followed by widened
 * embedding values.
 */
#include "neural/standalone/feature_rows.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/parallel.hpp"
#include "neural/graphsage/memory_guard.hpp"

namespace ferrolinde::neural {

namespace {

// The grain passed to base::parallel_map by both builders.
constexpr std::size_t kRowGrain = 256;

// Each row is its own vector: its values plus the vector's own bookkeeping.
void ensure_rows_fit(std::size_t row_count, std::uint64_t dense_width, std::uint64_t embedding_values) {
    // Per-row estimate: (dense_width + embedding_values) doubles plus one vector header. For
    // example, dense 3 and pair mode at width 8 (32 values) gives 35 * 8 = 280 bytes plus
    // sizeof(std::vector<double>).
    std::uint64_t width = 0;
    std::uint64_t row_bytes = 0;
    std::optional<std::uint64_t> bytes;
    // An overflow at any of the three steps leaves bytes empty, and the empty value goes on to
    // ensure_fits_in_memory. checked_bytes then multiplies by the row count.
    if (!__builtin_add_overflow(dense_width, embedding_values, &width) &&
        !__builtin_mul_overflow(width, sizeof(double), &row_bytes) &&
        !__builtin_add_overflow(row_bytes, sizeof(std::vector<double>), &row_bytes)) {
        bytes = checked_bytes(row_count, row_bytes);
    }
    ensure_fits_in_memory(fmt::format("{} feature rows of {} embedding values", row_count, embedding_values), bytes);
}

// The width comes from the first dense row only; absent or empty dense columns count as width 0.
std::uint64_t first_dense_width(const std::optional<DenseRows>& dense) {
    return dense && !dense->empty() ? dense->front().size() : 0;
}

// Each float converts to double exactly, so widening never rounds.
void append_widened(std::vector<double>& row, std::span<const float> values) {
    row.insert(row.end(), values.begin(), values.end());
}

}  // namespace

FeatureRows build_graph_regression_rows(const FloatRowList& embeddings, const GraphRegressionRows& rows) {
    const std::size_t count = rows.row_nodes.size();
    // Lengths are checked before ids, so a length mismatch is reported even when ids are also out
    // of range.
    if (rows.dense && rows.dense->size() != count) {
        throw_invalid_argument(
            fmt::format("dense length {} does not match row_nodes length {}", rows.dense->size(), count));
    }
    if (rows.row_targets && rows.row_targets->size() != count) {
        throw_invalid_argument(
            fmt::format("row_targets length {} does not match row_nodes length {}", rows.row_targets->size(), count));
    }
    // Checked ahead, in row order, so the same request always reports the same row.
    const std::uint64_t node_count = embeddings.size();
    // Ids fail here, before the memory estimate and before any row is built, which keeps the
    // unchecked embeddings[] indexing inside the lambda in range.
    for (std::size_t index = 0; index < count; ++index) {
        if (rows.row_nodes[index] >= node_count) throw_invalid_argument("row node id exceeds fitted node count");
        if (rows.row_targets && (*rows.row_targets)[index] >= node_count) {
            throw_invalid_argument("row target id exceeds fitted node count");
        }
    }
    // The embedding width is read from the first embedding row. Pair mode counts four blocks
    // (source, target, distance, product), so width 16 gives 64 embedding values.
    const std::uint64_t embedding_width = embeddings.empty() ? 0 : embeddings.front().size();
    ensure_rows_fit(count, first_dense_width(rows.dense), (rows.row_targets ? 4 : 1) * embedding_width);

    // Rows come back in index order, one per request row.
    return base::parallel_map<std::vector<double>>(count, kRowGrain, [&](std::size_t index) {
        std::vector<double> row;
        if (rows.dense) row = (*rows.dense)[index];
        const std::vector<float>& source = embeddings[rows.row_nodes[index]];
        if (!rows.row_targets) {
            append_widened(row, source);
            return row;
        }
        const std::vector<float>& target = embeddings[(*rows.row_targets)[index]];
        // With equal-width embeddings, shared is the full width; otherwise distance and product
        // cover only the common prefix.
        const std::size_t shared = std::min(source.size(), target.size());
        // Reserving the final size avoids reallocating after the dense copy. Dense 2 with width 8
        // gives 2 + 8 + 8 + 16 = 34.
        row.reserve(row.size() + source.size() + target.size() + 2 * shared);
        append_widened(row, source);
        append_widened(row, target);
        // Computed in single precision, as the embeddings are stored, and only then widened.
        for (std::size_t k = 0; k < shared; ++k) row.push_back(static_cast<double>(std::fabs(source[k] - target[k])));
        for (std::size_t k = 0; k < shared; ++k) row.push_back(static_cast<double>(source[k] * target[k]));
        return row;
    });
}

FeatureRows build_embedding_regression_rows(const EmbeddingTable& table, std::span<const std::uint64_t> ids,
                                            const std::optional<DenseRows>& dense) {
    if (dense && dense->size() != ids.size()) {
        throw_invalid_argument(fmt::format("dense length {} does not match ids length {}", dense->size(), ids.size()));
    }
    // The table's dim() stands in for the embedding values of each row.
    ensure_rows_fit(ids.size(), first_dense_width(dense), table.dim());
    return base::parallel_map<std::vector<double>>(ids.size(), kRowGrain, [&](std::size_t index) {
        std::vector<double> row;
        if (dense) row = (*dense)[index];
        append_widened(row, table.lookup(ids[index]));
        return row;
    });
}

}  // namespace ferrolinde::neural
