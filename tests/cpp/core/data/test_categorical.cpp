/*
 * Tests CategoricalEncoder on rows of text. Each column stays numeric, is ranked as ordinal, or is
 * encoded with a strategy chosen from its category count and the threshold, and fitting returns
 * both the encoder and the encoded FeatureMatrix. The cases check column names, partition masks,
 * smoothed leave-one-out target means traced by hand, unseen values, exact InvalidInput messages,
 * and the decimal parser that decides whether a text cell is numeric.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "core/core_test_helpers.hpp"
#include "core/data/categorical.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;
using Rows = std::vector<std::vector<std::string>>;

FeatureSchema schema_of(std::vector<std::string> names, std::vector<FeatureKind> kinds) {
    return FeatureSchema{std::move(names), std::move(kinds)};
}

// Calls fit_transform with defaults of smoothing 10 and threshold 16, turning the optional owned
// weights into the optional span that the encoder takes.
CategoricalEncoder::FitResult fit(const Rows& rows, const std::vector<double>& y, std::optional<FeatureSchema> schema,
                                  double smoothing = 10.0, std::optional<std::vector<double>> weights = std::nullopt,
                                  std::uint64_t threshold = 16) {
    std::optional<std::span<const double>> w;
    if (weights) w = *weights;
    return CategoricalEncoder::fit_transform(rows, y, schema, smoothing, w, threshold);
}

// Reads one encoded column top to bottom so that whole columns compare as vectors.
std::vector<double> column(const FeatureMatrix& m, std::size_t feature) {
    std::vector<double> out;
    for (std::size_t row = 0; row < m.rows(); ++row) out.push_back(m.value(row, feature));
    return out;
}

// A single category still gets a one-hot column, named feature=category, and the matrix carries
// the encoded names as its schema.
TEST(CategoricalEncoder, SingleCategoryOneHot) {
    const auto result = fit({{"a"}, {"a"}}, {1, 2}, schema_of({"x"}, {FeatureKind::categorical()}));
    EXPECT_EQ(result.encoder.encoded_feature_names, (std::vector<std::string>{"x=a"}));
    EXPECT_EQ(column(result.matrix, 0), (std::vector<double>{1, 1}));
    EXPECT_EQ(result.encoder.columns[0].strategy, CategoricalStrategy::OneHot);
    EXPECT_EQ(result.matrix.feature_schema()->names, result.encoder.encoded_feature_names);
}

TEST(CategoricalEncoder, StrategyByCardinality) {
    struct Case {
        std::size_t categories;
        std::uint64_t threshold;
        CategoricalStrategy strategy;
        std::size_t columns;
    };
    // Two categories, and five up to the threshold, give one-hot with one column per category.
    // Three and four give partitions with 3 and 7 columns, that is 2^(k-1)-1. Above the threshold,
    // including four categories against a threshold of 3, a single target-mean column results.
    const std::vector<Case> cases = {
        {2, 16, CategoricalStrategy::OneHot, 2},      {3, 16, CategoricalStrategy::Partition, 3},
        {4, 16, CategoricalStrategy::Partition, 7},   {5, 16, CategoricalStrategy::OneHot, 5},
        {16, 16, CategoricalStrategy::OneHot, 16},    {17, 16, CategoricalStrategy::TargetMean, 1},
        {4, 3, CategoricalStrategy::TargetMean, 1},
    };
    for (const auto& c : cases) {
        Rows rows;
        std::vector<double> y;
        for (std::size_t k = 0; k < c.categories; ++k) {
            rows.push_back({fmt::format("c{:02}", k)});
            y.push_back(static_cast<double>(k));
        }
        const auto result = fit(rows, y, schema_of({"f"}, {FeatureKind::categorical()}), 10.0, std::nullopt, c.threshold);
        EXPECT_EQ(result.encoder.columns[0].strategy, c.strategy) << c.categories;
        EXPECT_EQ(result.matrix.cols(), c.columns) << c.categories;
    }
}

TEST(CategoricalEncoder, PartitionNamesAndMasks) {
    const auto three = fit({{"red"}, {"blue"}, {"green"}}, {1, 2, 3}, schema_of({"color"}, {FeatureKind::categorical()}));
    // Columns follow the sorted category names, not row order, so column 2 is red and flags only
    // the first row.
    EXPECT_EQ(three.encoder.encoded_feature_names,
              (std::vector<std::string>{"color in {blue}", "color in {green}", "color in {red}"}));
    EXPECT_EQ(column(three.matrix, 2), (std::vector<double>{1, 0, 0}));

    // With a as bit 0 through d as bit 3, the columns are every single category plus every pair
    // that contains a, in mask order. The pair b|c is absent, being the complement of a|d.
    const auto four = fit({{"a"}, {"b"}, {"c"}, {"d"}}, {1, 2, 3, 4}, schema_of({"f"}, {FeatureKind::categorical()}));
    // Masks 1, 2, 3, 4, 5, 8, 9.
    EXPECT_EQ(four.encoder.encoded_feature_names,
              (std::vector<std::string>{"f in {a}", "f in {b}", "f in {a|b}", "f in {c}", "f in {a|c}", "f in {d}",
                                        "f in {a|d}"}));
    EXPECT_EQ(four.encoder.columns[0].partitions[4], (std::vector<std::string>{"a", "c"}));
    // Mask 5 is a and c, so rows a and c score 1.
    EXPECT_EQ(column(four.matrix, 4), (std::vector<double>{1, 0, 1, 0}));
}

TEST(CategoricalEncoder, TargetMeanWorkedNumbers) {
    // 17 categories force target mean; category "k" has two rows with targets 1 and 3, and the
    // other targets are chosen so that the weighted prior is exactly 2.
    Rows rows{{"k"}, {"k"}};
    std::vector<double> y{1.0, 3.0};
    for (int k = 0; k < 16; ++k) {
        rows.push_back({fmt::format("o{:02}", k)});
        y.push_back(2.0);
    }
    // The prior is (1 + 3 + 16·2) / 18 = 2. The table value for k is therefore (10·2 + 1 + 3) / (2
    // + 10) = 2. Each training row leaves itself out: row 0 keeps only the target 3, giving 23/11,
    // and row 1 keeps only 1, giving 21/11.
    const auto result = fit(rows, y, schema_of({"id"}, {FeatureKind::categorical()}), 10.0);
    const auto& encoded = result.encoder.columns[0];
    EXPECT_EQ(encoded.strategy, CategoricalStrategy::TargetMean);
    EXPECT_DOUBLE_EQ(encoded.mapping.at("k"), (20.0 + 4.0) / (2.0 + 10.0));
    EXPECT_DOUBLE_EQ(result.matrix.value(0, 0), (20.0 + 3.0) / (1.0 + 10.0));
    EXPECT_DOUBLE_EQ(result.matrix.value(1, 0), (20.0 + 1.0) / (1.0 + 10.0));
    EXPECT_EQ(encoded.unknown_value, 2.0);
    EXPECT_EQ(encoded.smoothing, 10.0);
    EXPECT_EQ(result.encoder.encoded_feature_names, (std::vector<std::string>{"id_target_mean"}));

    // Smoothing 0, a category seen once: training value is the prior, mapping the row's target.
    const auto zero = fit(rows, y, schema_of({"id"}, {FeatureKind::categorical()}), 0.0);
    EXPECT_EQ(zero.matrix.value(2, 0), 2.0);
    EXPECT_EQ(zero.encoder.columns[0].mapping.at("o00"), 2.0);
    // All weights zero: the prior is 0.
    const auto weightless = fit(rows, y, schema_of({"id"}, {FeatureKind::categorical()}), 10.0,
                                std::vector<double>(rows.size(), 0.0));
    EXPECT_EQ(weightless.encoder.columns[0].unknown_value, 0.0);

    const auto transformed = result.encoder.transform(Rows{{"k"}, {"never"}});
    // The known category maps to its table value, 24/12 = 2, and the unseen one maps to the prior,
    // which is also 2.
    EXPECT_DOUBLE_EQ(transformed.value(0, 0), 2.0);
    EXPECT_EQ(transformed.value(1, 0), 2.0);
}

TEST(CategoricalEncoder, OrdinalAndPassThrough) {
    // Column o is ordinal, n is numeric text under a periodic kind, and c is categorical with the
    // empty string as one of its two categories.
    const auto result = fit({{"b", "1e3", ""}, {"a", "-2.5", "z"}, {"c", "+4", ""}}, {1, 2, 3},
                            schema_of({"o", "n", "c"},
                                      {FeatureKind::ordinal(), FeatureKind::periodic(7), FeatureKind::categorical()}));
    EXPECT_EQ(result.encoder.encoded_feature_names, (std::vector<std::string>{"o", "n", "c=", "c=z"}));
    // Ordinal ranks follow the sorted values: a is 0, b is 1, c is 2.
    EXPECT_EQ(column(result.matrix, 0), (std::vector<double>{1, 0, 2}));
    EXPECT_EQ(column(result.matrix, 1), (std::vector<double>{1000, -2.5, 4}));
    EXPECT_EQ(column(result.matrix, 2), (std::vector<double>{1, 0, 1}));
    // Only the ordinal and categorical features get encoder entries; the numeric one passes
    // through without one.
    EXPECT_EQ(result.encoder.columns.size(), 2u);
    EXPECT_EQ(result.encoder.columns[0].kind, FeatureKind::ordinal());
    EXPECT_EQ(result.encoder.columns[0].unknown_value, -1.0);

    // The unseen ordinal value gives -1, the numeric text is parsed, and the unseen category
    // clears both one-hot columns.
    const auto unseen = result.encoder.transform(Rows{{"q", "5", "y"}});
    EXPECT_EQ(unseen.value(0, 0), -1.0);
    EXPECT_EQ(unseen.value(0, 1), 5.0);
    EXPECT_EQ(unseen.value(0, 2), 0.0);
    EXPECT_EQ(unseen.value(0, 3), 0.0);
    expect_invalid_input([&] { result.encoder.transform(Rows{{"a", "1"}}); },
                         "categorical encoder expected 3 features but received 2");
    expect_invalid_input([&] { result.encoder.transform(Rows{{"a", "x", "z"}}); },
                         "feature 'n' must be numeric or marked categorical");
}

TEST(CategoricalEncoder, Messages) {
    const auto cat = FeatureKind::categorical();
    struct Case {
        std::function<void()> body;
        std::string message;
    };
    // Each case trips one check and expects its exact message. Without a schema, features are
    // named feature_0 onward. In the last case, numeric feature a=b collides with the one-hot
    // column a=b built from category b of feature a.
    const std::vector<Case> cases = {
        {[] { fit({}, {}, std::nullopt); }, "categorical rows must not be empty"},
        {[] { fit({{}}, {1}, std::nullopt); }, "categorical rows must contain at least one feature"},
        {[] { fit({{"1"}, {"1", "2"}}, {1, 2}, std::nullopt); }, "categorical rows must be rectangular"},
        {[] { fit({{"1"}}, {1}, std::nullopt, 1.0, std::nullopt, 0); }, "low_cardinality_threshold must be positive"},
        {[] { fit({{"1"}}, {1}, std::nullopt, -1.0); }, "categorical smoothing must be finite and non-negative"},
        {[] { fit({{"1"}}, {1, 2}, std::nullopt); }, "target length must match categorical rows"},
        {[] { fit({{"1"}}, {std::nan("")}, std::nullopt); }, "categorical targets must be finite"},
        {[] { fit({{"1"}}, {1}, std::nullopt, 1.0, std::vector<double>{1, 2}); }, "sample_weight length must match y"},
        {[] { fit({{"1"}}, {1}, std::nullopt, 1.0, std::vector<double>{-1}); },
         "sample weights must be finite and non-negative"},
        {[&] { fit({{"1"}}, {1}, schema_of({"a", "b"}, {cat, cat})); },
         "feature schema length 2 does not match categorical feature count 1"},
        {[&] { fit({{"1"}}, {1}, schema_of({""}, {cat})); }, "feature schema name at index 0 must not be empty"},
        {[&] { fit({{"1", "x"}}, {1}, schema_of({"a", "s"}, {FeatureKind::numeric(), FeatureKind::sparse_set()})); },
         "categorical encoder cannot encode sparse-set feature 's'"},
        {[] { fit({{" 1"}}, {1}, std::nullopt); }, "feature 'feature_0' must be numeric or marked categorical"},
        {[] { fit({{""}}, {1}, std::nullopt); }, "feature 'feature_0' must be numeric or marked categorical"},
        {[] { fit({{"abc"}}, {1}, std::nullopt); }, "feature 'feature_0' must be numeric or marked categorical"},
        {[] { fit({{"inf"}}, {1}, std::nullopt); }, "feature 'feature_0' must contain finite numeric values"},
        {[&] { fit({{"1", "b"}}, {1}, schema_of({"a=b", "a"}, {FeatureKind::numeric(), cat})); },
         "feature schema contains duplicate feature name 'a=b'"},
    };
    for (const auto& c : cases) expect_invalid_input(c.body, c.message);
}

TEST(CategoricalEncoder, DecimalParsing) {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    // Accepted text is an optional sign, digits with an optional point, and an optional exponent.
    // Surrounding spaces, double signs, hex, commas, nan payloads and an exponent without a
    // mantissa are refused.
    const std::vector<Case> cases = {
        {"1e3", 1000.0}, {"-0.5", -0.5}, {"+2", 2.0}, {".5", 0.5}, {"5.", 5.0}, {"1E-2", 0.01},
        {"", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"+-1", std::nullopt},
        {"0x10", std::nullopt}, {"1,5", std::nullopt}, {"nan(1)", std::nullopt}, {"e5", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_decimal_float(c.text), c.value) << c.text;
    // Infinity and NaN spellings parse regardless of case, so callers still have to check
    // finiteness, as the inf message case shows.
    for (const char* text : {"inf", "-Infinity", "INF"}) EXPECT_TRUE(std::isinf(*parse_decimal_float(text))) << text;
    EXPECT_TRUE(std::isnan(*parse_decimal_float("NaN")));
    // Overflow yields infinity and underflow yields zero, rather than a refusal.
    EXPECT_TRUE(std::isinf(*parse_decimal_float("1e400")));
    EXPECT_EQ(*parse_decimal_float("1e-400"), 0.0);
    // Out of range without an exponent: leading zeros of the fraction make the value tiny, not huge.
    const std::string tiny = "0." + std::string(400, '0') + "1";
    EXPECT_EQ(*parse_decimal_float(tiny), 0.0);
    // The sign survives underflow: the negative tiny value is -0.0, which equals 0.0 but has its
    // sign bit set.
    EXPECT_TRUE(std::signbit(*parse_decimal_float("-" + tiny)));
    EXPECT_EQ(*parse_decimal_float("-" + tiny), 0.0);
    EXPECT_EQ(*parse_decimal_float("1" + std::string(400, '0')), HUGE_VAL);
    // Long digit runs are weighed together with the exponent. 400 zeros followed by 1e-400 is
    // 1e-400, which underflows, while 0.(400 zeros)1e800 is 1e399, which overflows.
    EXPECT_EQ(*parse_decimal_float(std::string(400, '0') + "1e-400"), 0.0);
    EXPECT_EQ(*parse_decimal_float("0." + std::string(400, '0') + "1e800"), HUGE_VAL);
}

}  // namespace
}  // namespace ferrolinde::core
