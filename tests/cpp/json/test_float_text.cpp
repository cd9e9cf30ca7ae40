/*
 * Tests the text form of floating-point numbers. Values are written with the shortest digits that
 * read back exactly, in plain layout for moderate magnitudes and in exponent form outside that
 * range. Non-finite values are written as null, and an option drops the + sign from positive
 * exponents. Random round trips check bit equality through from_text, through the generic value
 * from json::parse, and through one indented array.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace json = ferrolinde::json;

namespace {

struct FloatCase {
    double value;
    const char* text;
};

class FloatText : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatText, WritesShortestDigitsInTheStatedLayout) {
    EXPECT_EQ(json::to_text(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Doubles, FloatText,
    ::testing::Values(FloatCase{0.1, "0.1"}, FloatCase{1.0, "1.0"}, FloatCase{1e-7, "1e-7"},
                      FloatCase{1.5e16, "1.5e+16"}, FloatCase{5e-324, "5e-324"}, FloatCase{-0.0, "-0.0"},
                      FloatCase{0.0, "0.0"}, FloatCase{std::numeric_limits<double>::quiet_NaN(), "null"},
                      FloatCase{std::numeric_limits<double>::infinity(), "null"},
                      FloatCase{-std::numeric_limits<double>::infinity(), "null"}, FloatCase{1e15, "1000000000000000.0"},
                      FloatCase{1e16, "1e+16"}, FloatCase{0.00001, "0.00001"}, FloatCase{0.000001, "1e-6"},
                      FloatCase{100.0, "100.0"}, FloatCase{123.0, "123.0"}, FloatCase{12.5, "12.5"},
                      FloatCase{1.25e-5, "0.0000125"}, FloatCase{2.5e300, "2.5e+300"}, FloatCase{1.5e-7, "1.5e-7"},
                      FloatCase{-1e-8, "-1e-8"}, FloatCase{0.05, "0.05"},
                      FloatCase{1.7976931348623157e308, "1.7976931348623157e+308"},
                      FloatCase{123456789012345.6, "123456789012345.6"}));

TEST(FloatText, PositiveExponentsWithoutASignOnRequest) {
    std::string out;
    // With NegativeOnly, positive exponents of f64 values lose their + sign, while negative
    // exponents keep their minus sign.
    json::Writer writer(out, json::Style::Compact, json::ExponentSign::NegativeOnly);
    writer.begin_array();
    for (const double value : {1e16, 1.5e16, 2.5e300, 1.5e-7, 3.0}) writer.f64(value);
    writer.f32(1e13f);
    writer.end_array();
    EXPECT_EQ(out, "[1e16,1.5e16,2.5e300,1.5e-7,3.0,1e+13]");
}

TEST(FloatText, ThirtyTwoBitFloatsUseTheirOwnDigitsAndRange) {
    // The plain range for float is narrower than for double: 1e12f prints plainly and 1e13f in
    // exponent form, while 0.000001f stays plain where the double 1e-6 does not.
    EXPECT_EQ(json::to_text(0.000001f), "0.000001");
    EXPECT_EQ(json::to_text(1e13f), "1e+13");
    EXPECT_EQ(json::to_text(1e12f), "1000000000000.0");
    EXPECT_EQ(json::to_text(0.1f), "0.1");
    EXPECT_EQ(json::to_text(1e-7f), "1e-7");
    EXPECT_EQ(json::to_text(std::numeric_limits<float>::quiet_NaN()), "null");
    // A 64-bit 1e13 stays in plain notation.
    EXPECT_EQ(json::to_text(1e13), "10000000000000.0");
}

TEST(FloatText, NegativeZeroReadsBackNegative) {
    // EXPECT_EQ alone cannot tell -0 from 0, so the sign is checked separately with signbit.
    const double back = json::from_text<double>(json::to_text(-0.0));
    EXPECT_EQ(back, 0.0);
    EXPECT_TRUE(std::signbit(back));
}

// Every finite double written and read back is the same bit pattern, by the text reader, the
// streaming reader and the generic value.
TEST(FloatText, RandomDoublesRoundTripBitForBit) {
    std::mt19937_64 random(20261213);
    std::uniform_real_distribution<double> uniform(-1e6, 1e6);
    for (int trial = 0; trial < 20000; ++trial) {
        // Even trials take arbitrary bit patterns, which reach subnormals and extreme exponents,
        // and odd trials take ordinary values within ±1e6. Patterns that are not finite are
        // skipped.
        double value = trial % 2 == 0 ? std::bit_cast<double>(random()) : uniform(random);
        if (!std::isfinite(value)) {
            continue;
        }
        const std::string text = json::to_text(value);
        const double back = json::from_text<double>(text);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << text;
        // The second path decodes from json::parse's generic value rather than straight from the
        // text.
        const double through_value = json::from_value<double>(json::parse(text));
        ASSERT_EQ(std::bit_cast<std::uint64_t>(through_value), std::bit_cast<std::uint64_t>(value)) << text;
    }
    std::vector<double> values;
    for (int index = 0; index < 2000; ++index) {
        const double value = std::bit_cast<double>(random());
        if (std::isfinite(value)) {
            values.push_back(value);
        }
    }
    // One indented document holding all the values checks the array reader together with the
    // pretty layout.
    const auto back = json::from_text<std::vector<double>>(json::to_text(values, json::Style::Indented));
    ASSERT_EQ(back.size(), values.size());
    for (std::size_t index = 0; index < values.size(); ++index) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back[index]), std::bit_cast<std::uint64_t>(values[index]));
    }
}

TEST(FloatText, RandomFloatsRoundTripBitForBit) {
    std::mt19937 random(7);
    for (int trial = 0; trial < 20000; ++trial) {
        // Any 32-bit pattern is a candidate float, and patterns that are not finite are skipped.
        const float value = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
        if (!std::isfinite(value)) {
            continue;
        }
        const std::string text = json::to_text(value);
        const float back = json::from_text<float>(text);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(value)) << text;
    }
}

}  // namespace
