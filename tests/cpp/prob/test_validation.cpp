/*
 * Tests the probability package's input checks and backend routing. It covers ProbError's display
 * and bare detail, the order and wording of refusals for paired values, alpha, sample weights and
 * quantile forecasts, and resolving a named backend for scoring. It also covers the 16384 workload
 * gate with its saturating product and the CPU kernel behind accelerated_differences. Every
 * refusal is read through refusal(), so an empty string means the call passed.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "prob/prob_error.hpp"
#include "prob/validation.hpp"
#include "prob_test_helpers.hpp"

namespace ferrolinde::prob {
namespace {

using testing::refusal;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ProbError, DisplaysAsAnInvalidInput) {
    // what() adds the "invalid input: " prefix, while detail() keeps the bare text that the other
    // tests compare.
    const ProbError error = ProbError::invalid_input("bins must be positive");
    EXPECT_STREQ(error.what(), "invalid input: bins must be positive");
    EXPECT_EQ(error.detail(), "bins must be positive");
}

TEST(ProbValidation, PairedValuesTestFinitenessBeforeLengths) {
    const std::vector<double> empty;
    const std::vector<double> one{1.0};
    const std::vector<double> nan{kNaN};
    // Emptiness is checked first, then the finiteness of the first input, then the lengths: NaN
    // against an empty vector reports finiteness, not the length mismatch.
    EXPECT_EQ(refusal([&] { validate_paired_values(empty, empty, "actual", "prediction"); }),
              "actual and prediction must contain at least one value");
    EXPECT_EQ(refusal([&] { validate_paired_values(one, empty, "actual", "prediction"); }),
              "actual and prediction must have the same length");
    EXPECT_EQ(refusal([&] { validate_paired_values(nan, empty, "actual", "prediction"); }),
              "actual must contain only finite values");
}

TEST(ProbValidation, AlphaIsOpenUnitInterval) {
    // Negative zero is refused like zero, and every non-finite value shares the alpha message.
    for (const double refused : {0.0, -0.0, 1.0, kNaN, kInf, -kInf, -0.5, 2.0}) {
        EXPECT_EQ(refusal([&] { validate_alpha(refused); }), "alpha must be finite and in (0, 1)") << refused;
    }
    // The interval is open with no margin: the smallest subnormal passes.
    for (const double accepted : {5e-324, 0.999999, 0.5}) EXPECT_EQ(refusal([&] { validate_alpha(accepted); }), "");
}

TEST(ProbValidation, SampleWeightRules) {
    const std::vector<double> two{1.0, 2.0};
    EXPECT_EQ(refusal([&] { validate_sample_weight(two, "actual", std::vector<double>{0.0, 0.0}); }),
              "sample_weight must contain at least one positive value");
    EXPECT_EQ(refusal([&] { validate_sample_weight(two, "actual", std::vector<double>{1.0, -1.0}); }),
              "sample_weight must be nonnegative");
    // The length message uses the name passed in, here "targets".
    EXPECT_EQ(refusal([&] { validate_sample_weight(two, "targets", std::vector<double>{1.0}); }),
              "targets and sample_weight must have the same length");
    // The return value is the weight total: -0.0 counts as nonnegative and adds nothing, so the
    // total is 1.0.
    EXPECT_EQ(validate_sample_weight(two, "actual", std::vector<double>{-0.0, 1.0}), 1.0);
    // A total that overflows would divide every weighted mean by infinity.
    EXPECT_EQ(refusal([&] { validate_sample_weight(two, "actual", std::vector<double>{1e308, 1e308}); }),
              "sample_weight total produced non-finite values");
    // 1e308 + 1.0 rounds back to 1e308 and stays finite, unlike the pair above, whose sum
    // overflows.
    EXPECT_EQ(validate_sample_weight(two, "actual", std::vector<double>{1e308, 1.0}), 1e308);
}

TEST(ProbValidation, QuantileForecastOrder) {
    const std::vector<double> empty;
    const std::vector<std::vector<double>> no_rows;
    // An empty actual is refused before levels or rows are examined.
    EXPECT_EQ(refusal([&] { validate_quantile_forecasts(empty, empty, no_rows); }),
              "actual must contain at least one value");
    const std::vector<double> actual{1.0};
    const std::vector<double> nan_level{kNaN, 0.5};
    const std::vector<std::vector<double>> short_row{{1.0}};
    // The NaN level is reported even though the row is also too short, so levels are validated
    // before row shapes.
    EXPECT_EQ(refusal([&] { validate_quantile_forecasts(actual, nan_level, short_row); }),
              "alpha must be finite and in (0, 1)");
    const std::vector<double> levels{0.5};
    EXPECT_EQ(refusal([&] { validate_quantile_forecasts(actual, levels, std::vector<std::vector<double>>{}); }),
              "actual and predictions must have the same row count");
    EXPECT_EQ(refusal([&] { validate_quantile_forecasts(actual, levels, std::vector<std::vector<double>>{{1.0, 2.0}}); }),
              "each prediction row must match quantiles length");
    EXPECT_EQ(refusal([&] { validate_quantile_forecasts(actual, levels, std::vector<std::vector<double>>{{kInf}}); }),
              "prediction row must contain only finite values");
    // Here the row shape is valid, so the non-finite actual is what gets refused.
    EXPECT_EQ(refusal([&] { validate_quantile_forecasts(std::vector<double>{kNaN}, levels, short_row); }),
              "actual must contain only finite values");
    // Levels need not be increasing, and no levels pass when every row is empty.
    EXPECT_EQ(refusal([&] {
                  validate_quantile_forecasts(actual, std::vector<double>{0.9, 0.1},
                                              std::vector<std::vector<double>>{{3.0, 1.0}});
              }),
              "");
    // With no levels, an empty row matches its width and passes.
    EXPECT_EQ(refusal([&] { validate_quantile_forecasts(actual, empty, std::vector<std::vector<double>>{{}}); }), "");
}

TEST(ProbValidation, BackendRefusalsCarryTheAcceleratorText) {
    // Unknown names are refused with the accelerator's list of names. "cuda" is a known name, so
    // it fails with a different message.
    EXPECT_EQ(refusal([] { resolve_score_backend(std::string("gpu"), accelerator::AcceleratorOperation::Affine); }),
              "unknown compute backend gpu; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu");
    EXPECT_NE(refusal([] { resolve_score_backend(std::string("cuda"), accelerator::AcceleratorOperation::Affine); })
                  .find("is not available in this build"),
              std::string::npos);
    // Without a requested backend, scoring resolves to the CPU.
    EXPECT_EQ(resolve_score_backend(std::nullopt, accelerator::AcceleratorOperation::Affine).selected, "cpu");
}

TEST(ProbValidation, WorkloadGateOpensAt16384) {
    const auto metal = testing::unreachable_accelerator();
    // The gate is inclusive at 16384.
    EXPECT_FALSE(takes_accelerated_path(metal, 16383));
    EXPECT_TRUE(takes_accelerated_path(metal, 16384));
    // A saturated product still opens the gate for an accelerator selection.
    EXPECT_TRUE(takes_accelerated_path(metal, saturating_product(std::uint64_t{1} << 40, std::uint64_t{1} << 40)));
    // A CPU selection never takes the accelerated path, even at the largest workload.
    EXPECT_FALSE(takes_accelerated_path(resolve_score_backend(std::nullopt, accelerator::AcceleratorOperation::Affine),
                                        std::numeric_limits<std::uint64_t>::max()));
    // 2^40 · 2^40 = 2^80 does not fit, so the product clamps to the largest uint64 instead of
    // wrapping.
    EXPECT_EQ(saturating_product(std::uint64_t{1} << 40, std::uint64_t{1} << 40),
              std::numeric_limits<std::uint64_t>::max());
}

TEST(ProbValidation, AcceleratedDifferencesOnTheCpuKernel) {
    const auto cpu = resolve_score_backend(std::nullopt, accelerator::AcceleratorOperation::Affine);
    const std::vector<std::pair<double, double>> pairs{{3.0, 1.0}, {-1.0, 2.5}};
    // Each pair becomes first minus second: 3 - 1 = 2 and -1 - 2.5 = -3.5.
    EXPECT_EQ(accelerated_differences(cpu, pairs), (std::vector<double>{2.0, -3.5}));
}

}  // namespace
}  // namespace ferrolinde::prob
