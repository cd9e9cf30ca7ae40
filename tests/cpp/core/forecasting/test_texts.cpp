/*
 * Pins the exact text that numbers and strings take in forecast output and in messages. It also
 * tests the guard that limits how many prediction rows a forecast may allocate. Each test is a
 * table of inputs and expected strings, so a formatting change shows up as a single failing case.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/forecasting/horizon.hpp"
#include "core/forecasting/prediction.hpp"
#include "core/forecasting/texts.hpp"
#include "forecast_fixtures.hpp"

namespace ferrolinde::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ForecastFloatText, ShortestDigitsWithoutAPlusInTheExponent) {
    struct Case {
        double value;
        const char* text;
    };
    // Whole values keep a trailing .0. Exponent form starts at 1e16, so 1e15 is written out in
    // full. NaN and infinity both become null.
    const Case cases[] = {
        {3.0, "3.0"},       {0.1, "0.1"},         {-2.5, "-2.5"},         {0.00001, "0.00001"},
        {1e16, "1e16"},     {1.5e16, "1.5e16"},   {2.5e-7, "2.5e-7"},     {1e15, "1000000000000000.0"},
        {-0.0, "-0.0"},     {0.0, "0.0"},         {5e-324, "5e-324"},     {1.7976931348623157e308, "1.7976931348623157e308"},
        {1.0 / 3.0, "0.3333333333333333"},        {kNaN, "null"},         {kInf, "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(forecast_float_text(c.value), c.text);
}

TEST(MessageFloatText, PlainDecimalWithoutExponentOrTrailingFraction) {
    struct Case {
        double value;
        const char* text;
    };
    // Unlike the forecast form, whole values drop the fraction, and no exponent is used even for
    // 1e16 or 1e-7. NaN and the infinities get their own words.
    const Case cases[] = {
        {0.8, "0.8"},      {3.0, "3"},        {-2.0, "-2"},  {1e-7, "0.0000001"}, {1e16, "10000000000000000"},
        {0.0, "0"},        {-0.0, "-0"},      {12.5, "12.5"}, {kNaN, "NaN"},      {kInf, "inf"},
        {-kInf, "-inf"},   {1.0000000000001, "1.0000000000001"},
    };
    for (const Case& c : cases) EXPECT_EQ(message_float_text(c.value), c.text);
}

TEST(QuotedText, EscapesQuotesBackslashesAndControls) {
    struct Case {
        std::string text;
        const char* quoted;
    };
    // Control characters, including DEL and the two-byte U+0085, become braced hex escapes. So
    // does the lone byte 0xff, which is not valid UTF-8. NUL becomes backslash-zero, and printable
    // non-ASCII text is kept as is.
    const Case cases[] = {
        {"level", "\"level\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\t\r\n", "\"\\t\\r\\n\""},
        {std::string("a\0b", 3), "\"a\\0b\""},
        {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
        {"caf\u00e9 \u2603", "\"caf\u00e9 \u2603\""},
        {"\u0085", "\"\\u{85}\""},
        {"\xff", "\"\\u{ff}\""},
    };
    for (const Case& c : cases) EXPECT_EQ(quoted_text(c.text), c.quoted);
}

TEST(HorizonGuard, RefusesOverflowAndHugeHorizons) {
    // The count is series times horizon, so 3 × 7 = 21. With zero series, even the largest allowed
    // horizon gives 0.
    EXPECT_EQ(forecast_row_count(3, 7, sizeof(ForecastPrediction)), 21u);
    EXPECT_EQ(forecast_row_count(0, 2147483647, sizeof(ForecastPrediction)), 0u);
    const std::string too_large = "forecast horizon is too large";
    // A horizon of 2^31 is refused whatever the row size. A series count whose product with the
    // horizon overflows size_t is refused too.
    testing::expect_invalid_input([] { forecast_row_count(1, 2147483648ULL, 8); }, too_large);
    testing::expect_invalid_input([] { forecast_row_count(SIZE_MAX / 2, 4, 1); }, too_large);
    // Here the row count fits, but multiplying it by the row size in bytes does not.
    testing::expect_invalid_input([] { forecast_row_count(SIZE_MAX / 1000, 1000, sizeof(ForecastPrediction)); },
                                  too_large);
    // 2^31 − 1 rows of a mebibyte each do not overflow, but no machine holds their 2 PiB: refused
    // before any allocation, where a lazily granted reservation would only fail once touched.
    testing::expect_invalid_input([] { forecast_row_count(1, 2147483647, std::size_t{1} << 20); }, too_large);
    // Physical memory must exceed one mebibyte, so the refusal above came from the total and not
    // from a single row being too large.
    EXPECT_LT(std::size_t{1} << 20, physical_memory_bytes());
    std::vector<ForecastPrediction> rows;
    // Reserving applies the same limit before it allocates. For 2 series and horizon 5 it reserves
    // at least 10 rows.
    testing::expect_invalid_input([&] { reserve_forecast_rows(rows, SIZE_MAX / 4096 / sizeof(ForecastPrediction), 4096); },
                                  too_large);
    reserve_forecast_rows(rows, 2, 5);
    EXPECT_GE(rows.capacity(), 10u);
}

}  // namespace
}  // namespace ferrolinde::core
