#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/data/feature_schema.hpp"
#include "core/data/matrix.hpp"

namespace ferrolinde::core {

// How one categorical feature becomes numeric columns.
enum class CategoricalStrategy : std::uint8_t { OneHot, Partition, Ordinal, TargetMean };
std::string_view categorical_strategy_name(CategoricalStrategy strategy);
std::optional<CategoricalStrategy> parse_categorical_strategy(std::string_view name);

// The fitted encoding of one Categorical or Ordinal input feature. Categories and mapping keys
// are ordered by bytes (std::string compares as unsigned bytes).
struct CategoricalColumnEncoder {
    std::uint64_t index = 0;
    std::string name;
    FeatureKind kind = FeatureKind::categorical();
    CategoricalStrategy strategy = CategoricalStrategy::OneHot;
    std::vector<std::string> categories;
    std::vector<std::vector<std::string>> partitions;
    std::map<std::string, double> mapping;
    double unknown_value = 0.0;
    std::optional<double> smoothing;

    friend bool operator==(const CategoricalColumnEncoder&, const CategoricalColumnEncoder&) = default;
};

// Turns tables of texts into numeric feature matrices, and remembers how so that later tables are
// encoded the same way. Pass-through (Numeric, Spatial, Periodic) features have no column encoder.
struct CategoricalEncoder {
    static constexpr std::string_view kind_name = "ferrolinde.categorical_encoder";

    std::string artifact_type{kind_name};
    std::uint32_t artifact_version = 1;
    std::uint64_t original_feature_count = 0;
    std::vector<std::string> encoded_feature_names;
    std::vector<CategoricalColumnEncoder> columns;

    struct FitResult;

    // Throws CoreError::InvalidInput.
    static FitResult fit_transform(std::span<const std::vector<std::string>> rows, std::span<const double> targets,
                                   const std::optional<FeatureSchema>& schema, double smoothing,
                                   std::optional<std::span<const double>> sample_weights,
                                   std::uint64_t low_cardinality_threshold);

    // Throws CoreError::InvalidInput.
    FeatureMatrix transform(std::span<const std::vector<std::string>> rows) const;

    friend bool operator==(const CategoricalEncoder&, const CategoricalEncoder&) = default;
};

struct CategoricalEncoder::FitResult {
    FeatureMatrix matrix;
    CategoricalEncoder encoder;
};

// Parses one text as a decimal float (optional sign, digits, fraction, exponent, or inf /
// infinity / nan in any case; no white space). Nullopt when it does not parse.
std::optional<double> parse_decimal_float(std::string_view text);

}  // namespace ferrolinde::core
