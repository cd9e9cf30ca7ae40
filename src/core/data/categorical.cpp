/*
 * Turns text feature columns into a numeric FeatureMatrix. fit_transform validates the targets,
 * the weights and the schema, then handles each column by its schema kind: numeric kinds are
 * parsed as decimals, Ordinal columns get sorted ranks, and Categorical columns get one-hot
 * indicators, partition indicators for 3 or 4 categories, or smoothed target means above the
 * cardinality threshold. Each column's strategy and tables are stored so that transform rebuilds
 * the same output columns for new rows. assemble then lays the columns out as rows under an
 * all-Numeric schema.
 */
#include "core/data/categorical.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/data/categorical_steps.hpp"
#include "core/loss/weighted_statistics.hpp"

namespace ferrolinde::core {

namespace {

// Indexed by the CategoricalStrategy value, so this order must match the enumeration for both the
// name lookup and the parse.
constexpr std::array<std::string_view, 4> strategy_names = {"OneHot", "Partition", "Ordinal", "TargetMean"};

using TextColumn = CategoricalTextColumn;
using NumericColumn = std::vector<double>;

NumericColumn parse_numeric_feature(const TextColumn& texts, std::string_view name) {
    NumericColumn values;
    values.reserve(texts.size());
    for (std::string_view text : texts) {
        // Every row is parsed before any finiteness check, so bad text in a column reports the
        // parse error even when another row holds something like "1e999".
        const auto parsed = parse_decimal_float(text);
        if (!parsed) throw_invalid_input(fmt::format("feature '{}' must be numeric or marked categorical", name));
        values.push_back(*parsed);
    }
    for (double value : values) {
        if (!std::isfinite(value)) throw_invalid_input(fmt::format("feature '{}' must contain finite numeric values", name));
    }
    return values;
}

std::vector<std::string> distinct_categories(const TextColumn& texts) {
    // Sorted and deduplicated, so categories come in byte-wise order: {"b","a","b","c"} becomes
    // {"a","b","c"}.
    std::vector<std::string> categories(texts.begin(), texts.end());
    std::sort(categories.begin(), categories.end());
    categories.erase(std::unique(categories.begin(), categories.end()), categories.end());
    return categories;
}

NumericColumn category_membership_column(const TextColumn& texts, const std::vector<std::string>& subset) {
    NumericColumn column;
    column.reserve(texts.size());
    for (std::string_view text : texts) {
        const bool member = std::find(subset.begin(), subset.end(), text) != subset.end();
        column.push_back(member ? 1.0 : 0.0);
    }
    return column;
}

NumericColumn indicator_column(const TextColumn& texts, std::string_view category) {
    NumericColumn column;
    column.reserve(texts.size());
    for (std::string_view text : texts) column.push_back(text == category ? 1.0 : 0.0);
    return column;
}

NumericColumn mapped_column(const TextColumn& texts, const std::map<std::string, double>& mapping, double unknown) {
    NumericColumn column;
    column.reserve(texts.size());
    for (std::string_view text : texts) {
        // An unseen text takes `unknown`, which is -1.0 for Ordinal columns and the stored prior
        // for TargetMean columns.
        const auto found = mapping.find(std::string(text));
        column.push_back(found == mapping.end() ? unknown : found->second);
    }
    return column;
}

// Every unordered split of k (3 or 4) categories into two non-empty halves, once: masks with
// fewer than k/2 bits, or exactly k/2 bits when bit 0 is set or k is odd.
std::vector<std::vector<std::string>> category_partitions(const std::vector<std::string>& categories) {
    const std::size_t k = categories.size();
    std::vector<std::vector<std::string>> partitions;
    // The mask runs from 1 to 2^k - 2, which skips the empty set and the full set.
    for (std::uint32_t mask = 1; mask + 1 < (1u << k); ++mask) {
        const auto bits = static_cast<std::size_t>(__builtin_popcount(mask));
        // For k = 4 this keeps the four single bits plus masks 3, 5 and 9, so 7 subsets, one for
        // each of the 2^3 - 1 splits. For k = 3 only the three single bits remain.
        const bool used = bits < k / 2 || (bits == k / 2 && ((mask & 1u) != 0 || k % 2 == 1));
        if (!used) continue;
        std::vector<std::string> subset;
        for (std::size_t bit = 0; bit < k; ++bit) {
            if (mask & (1u << bit)) subset.push_back(categories[bit]);
        }
        partitions.push_back(std::move(subset));
    }
    return partitions;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t index = 0; index < parts.size(); ++index) {
        if (index > 0) out += separator;
        out += parts[index];
    }
    return out;
}

// Columns laid out as rows; the matrix gets the all-Numeric schema of the output names.
FeatureMatrix assemble(const std::vector<NumericColumn>& columns, const std::vector<std::string>& names) {
    const std::vector<std::vector<double>> row_lists = categorical_column_encode(columns);
    FeatureSchema schema{names, std::vector<FeatureKind>(names.size(), FeatureKind::numeric())};
    return FeatureMatrix::from_rows(row_lists).with_feature_schema(std::move(schema));
}

}  // namespace

std::string_view categorical_strategy_name(CategoricalStrategy strategy) {
    return strategy_names[static_cast<std::size_t>(strategy)];
}

std::optional<CategoricalStrategy> parse_categorical_strategy(std::string_view name) {
    for (std::size_t index = 0; index < strategy_names.size(); ++index) {
        // Exact, case-sensitive match against the four names; anything else gives nullopt.
        if (strategy_names[index] == name) return static_cast<CategoricalStrategy>(index);
    }
    return std::nullopt;
}

std::optional<double> parse_decimal_float(std::string_view text) {
    std::string_view body = text;
    // from_chars takes no '+' and accepts "nan(...)", which decimal text rules do not.
    if (!body.empty() && body.front() == '+') {
        body.remove_prefix(1);
        // After one '+' is dropped, a second sign means text such as "++1" or "+-1", which is
        // rejected here because from_chars would accept the '-'.
        if (!body.empty() && (body.front() == '+' || body.front() == '-')) return std::nullopt;
    }
    // Empty text, or a lone "+", fails here. Any '(' rejects the nan(...) form, while plain "nan"
    // or "inf" still reach from_chars.
    if (body.empty() || body.find('(') != std::string_view::npos) return std::nullopt;
    double value = 0.0;
    const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (error == std::errc::result_out_of_range) {
        // Out-of-range decimal text rounds to infinity or zero rather than failing. Which of the two
        // follows from the decimal order of the first significant digit: leading zeros of the
        // fraction count as much as a negative exponent.
        if (end != body.data() + body.size()) return std::nullopt;
        const bool negative = body.front() == '-';
        const std::string_view digits = negative ? body.substr(1) : body;
        const auto exponent_at = digits.find_first_of("eE");
        const std::string_view mantissa = digits.substr(0, exponent_at);
        // order estimates the decimal exponent of the value; only its sign is used below.
        long long order = 0;
        if (exponent_at != std::string_view::npos) {
            std::string_view exponent = digits.substr(exponent_at + 1);
            const bool exponent_negative = !exponent.empty() && exponent.front() == '-';
            if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+')) exponent.remove_prefix(1);
            // Exponent digits accumulate with a cap of 1e9, so a very long exponent cannot
            // overflow long long.
            for (const char digit : exponent) order = std::min<long long>(order * 10 + (digit - '0'), 1'000'000'000);
            if (exponent_negative) order = -order;
        }
        const auto point = mantissa.find('.');
        const std::string_view whole = mantissa.substr(0, point);
        const auto first_significant = whole.find_first_not_of('0');
        if (first_significant != std::string_view::npos) {
            // Integer digits after the leading zeros raise the order: "00123e-400" gives -400 + 3
            // = -397, so the result is zero.
            order += static_cast<long long>(whole.size() - first_significant);
        } else if (point != std::string_view::npos) {
            const std::string_view fraction = mantissa.substr(point + 1);
            const auto leading = fraction.find_first_not_of('0');
            // With no non-zero integer digit, leading fraction zeros lower the order: "0.001e312"
            // gives 312 - 2 = 310 > 0, so the result is infinity.
            order -= static_cast<long long>(leading == std::string_view::npos ? fraction.size() : leading);
        }
        // A positive order maps to HUGE_VAL and any other order maps to zero, each carrying the
        // text's sign.
        const double magnitude = order > 0 ? HUGE_VAL : 0.0;
        return negative ? -magnitude : magnitude;
    }
    // Any other error, or trailing text such as "1.5x", rejects the whole string.
    if (error != std::errc() || end != body.data() + body.size()) return std::nullopt;
    return value;
}

CategoricalEncoder::FitResult CategoricalEncoder::fit_transform(std::span<const std::vector<std::string>> rows,
                                                                std::span<const double> targets,
                                                                const std::optional<FeatureSchema>& schema,
                                                                double smoothing,
                                                                std::optional<std::span<const double>> sample_weights,
                                                                std::uint64_t low_cardinality_threshold) {
    const std::vector<TextColumn> texts = categorical_column_fit(rows);
    const std::size_t n = rows.size();
    const std::size_t p = texts.size();
    // These checks run after the rows are split into columns and before any column is encoded, so
    // a bad setting fails before any work is done.
    if (low_cardinality_threshold == 0) throw_invalid_input("low_cardinality_threshold must be positive");
    if (!std::isfinite(smoothing) || smoothing < 0.0) {
        throw_invalid_input("categorical smoothing must be finite and non-negative");
    }
    if (targets.size() != n) throw_invalid_input("target length must match categorical rows");
    for (double target : targets) {
        if (!std::isfinite(target)) throw_invalid_input("categorical targets must be finite");
    }
    const std::vector<double> weights = resolve_sample_weights(sample_weights, n);

    std::vector<std::string> names;
    std::vector<FeatureKind> kinds;
    if (schema) {
        schema->validate();
        // Compares the larger of the two list lengths with the column count: 3 columns and a
        // schema of 4 names fail here.
        const std::size_t length = std::max(schema->names.size(), schema->kinds.size());
        if (length != p) {
            throw_invalid_input(
                fmt::format("feature schema length {} does not match categorical feature count {}", length, p));
        }
        names = schema->names;
        kinds = schema->kinds;
    } else {
        // Without a schema every column counts as numeric, so every text must parse as a decimal
        // number.
        names = default_feature_names(0, p);
        kinds.assign(p, FeatureKind::numeric());
    }

    double weighted = 0.0;
    double total = 0.0;
    for (std::size_t row = 0; row < n; ++row) {
        weighted += weights[row] * targets[row];
        total += weights[row];
    }
    // The weighted mean target, used as the smoothing prior and as the value for unseen
    // categories; zero total weight gives 0.0. Targets 1 and 3 with weights 1 and 3 give (1 + 9) /
    // 4 = 2.5.
    const double prior = total > 0.0 ? weighted / total : 0.0;

    CategoricalEncoder encoder;
    encoder.original_feature_count = p;
    std::vector<NumericColumn> output;
    for (std::size_t feature = 0; feature < p; ++feature) {
        const std::string& name = names[feature];
        const TextColumn& column = texts[feature];
        // Each case appends output columns and their names in the same order, keeping output and
        // encoded_feature_names in step for assemble.
        switch (kinds[feature].tag) {
            // A SparseSet column stops the whole fit.
            case FeatureKind::Tag::SparseSet:
                throw_invalid_input(fmt::format("categorical encoder cannot encode sparse-set feature '{}'", name));
            case FeatureKind::Tag::Categorical: {
                CategoricalColumnEncoder encoded;
                encoded.index = feature;
                encoded.name = name;
                encoded.kind = FeatureKind::categorical();
                encoded.categories = distinct_categories(column);
                const std::size_t k = encoded.categories.size();
                // Cardinality picks the strategy: with threshold 10, 12 categories take
                // TargetMean, 3 or 4 take Partition, and 1, 2 or 5 to 10 take OneHot.
                if (k > low_cardinality_threshold) {
                    encoded.strategy = CategoricalStrategy::TargetMean;
                    // transform applies this mapping to new rows, and unknown_value covers
                    // categories missing from it.
                    encoded.mapping = target_mean_categories(column, targets, weights, prior, smoothing);
                    // Leave-one-out on the training rows, so no row sees its own target.
                    NumericColumn values = target_mean_training_values(column, targets, weights, prior, smoothing);
                    encoded.unknown_value = prior;
                    encoded.smoothing = smoothing;
                    output.push_back(std::move(values));
                    encoder.encoded_feature_names.push_back(fmt::format("{}_target_mean", name));
                } else if (k == 3 || k == 4) {
                    encoded.strategy = CategoricalStrategy::Partition;
                    // 4 categories yield 7 indicator columns and 3 categories yield 3, each named
                    // like "color in {a|b}".
                    encoded.partitions = category_partitions(encoded.categories);
                    for (const auto& subset : encoded.partitions) {
                        output.push_back(category_membership_column(column, subset));
                        encoder.encoded_feature_names.push_back(fmt::format("{} in {{{}}}", name, join(subset, "|")));
                    }
                } else {
                    encoded.strategy = CategoricalStrategy::OneHot;
                    for (const auto& category : encoded.categories) {
                        // One indicator column per sorted category, so with threshold 20 a
                        // 20-category column adds 20 columns.
                        output.push_back(indicator_column(column, category));
                        encoder.encoded_feature_names.push_back(fmt::format("{}={}", name, category));
                    }
                }
                encoder.columns.push_back(std::move(encoded));
                break;
            }
            case FeatureKind::Tag::Ordinal: {
                CategoricalColumnEncoder encoded;
                encoded.index = feature;
                encoded.name = name;
                encoded.kind = FeatureKind::ordinal();
                encoded.strategy = CategoricalStrategy::Ordinal;
                encoded.categories = distinct_categories(column);
                for (std::size_t rank = 0; rank < encoded.categories.size(); ++rank) {
                    // Ranks follow sorted text order, not numeric value, so "10" ranks before "9".
                    encoded.mapping[encoded.categories[rank]] = static_cast<double>(rank);
                }
                encoded.unknown_value = -1.0;
                output.push_back(mapped_column(column, encoded.mapping, -1.0));
                encoder.encoded_feature_names.push_back(name);
                encoder.columns.push_back(std::move(encoded));
                break;
            }
            case FeatureKind::Tag::Numeric:
            case FeatureKind::Tag::Spatial:
            case FeatureKind::Tag::Periodic:
                // These kinds pass through as parsed numbers; their kind is not carried over,
                // since the output schema is all Numeric.
                output.push_back(parse_numeric_feature(column, name));
                encoder.encoded_feature_names.push_back(name);
                break;
        }
    }
    FeatureMatrix matrix = assemble(output, encoder.encoded_feature_names);
    return FitResult{std::move(matrix), std::move(encoder)};
}

FeatureMatrix CategoricalEncoder::transform(std::span<const std::vector<std::string>> rows) const {
    const std::vector<TextColumn> texts = categorical_column_fit(rows);
    const std::size_t p = texts.size();
    // Only the column count is checked; texts unseen at fit time take each strategy's fallback
    // rather than being rejected.
    if (p != original_feature_count) {
        throw_invalid_input(
            fmt::format("categorical encoder expected {} features but received {}", original_feature_count, p));
    }
    std::map<std::uint64_t, const CategoricalColumnEncoder*> by_index;
    // Encoders keyed by original column position; positions without one were parsed as numeric at
    // fit time.
    for (const auto& column : columns) by_index.emplace(column.index, &column);

    std::vector<NumericColumn> output;
    for (std::size_t feature = 0; feature < p; ++feature) {
        const TextColumn& column = texts[feature];
        const auto found = by_index.find(feature);
        if (found == by_index.end()) {
            // Each earlier column appends as many outputs as it did at fit time, so output.size()
            // is this column's index in encoded_feature_names.
            const std::size_t position = output.size();
            const std::string name = position < encoded_feature_names.size() ? encoded_feature_names[position]
                                                                              : fmt::format("feature_{}", feature);
            output.push_back(parse_numeric_feature(column, name));
            continue;
        }
        const CategoricalColumnEncoder& encoded = *found->second;
        switch (encoded.strategy) {
            case CategoricalStrategy::OneHot:
                // OneHot and Partition reuse the fitted categories and subsets, so an unseen text
                // gives zeros in all of that column's outputs.
                for (const auto& category : encoded.categories) output.push_back(indicator_column(column, category));
                break;
            case CategoricalStrategy::Partition:
                for (const auto& subset : encoded.partitions) output.push_back(category_membership_column(column, subset));
                break;
            case CategoricalStrategy::Ordinal:
                // Unseen texts map to -1.0 here, whatever unknown_value holds.
                output.push_back(mapped_column(column, encoded.mapping, -1.0));
                break;
            case CategoricalStrategy::TargetMean:
                output.push_back(mapped_column(column, encoded.mapping, encoded.unknown_value));
                break;
        }
    }
    // Reuses the fitted names, so the new matrix has the same column names and order as the fit
    // output.
    return assemble(output, encoded_feature_names);
}

}  // namespace ferrolinde::core
