/*
 * Checks the dense linear algebra and the kriging solvers built on it. LU factorisation with
 * scaled partial pivoting is compared bit for bit with a column-by-column reference, and block and
 * per-kernel triangular solves with a reference that solves one right-hand side at a time.
 * Ordinary kriging is then tested through the shared all-neighbor system, the checks that finish a
 * prediction and neighborhood selection, including the order in which invalid inputs are refused,
 * with an optional WebGPU comparison. config_of and scattered build configurations and seeded,
 * reproducible observation sets for these tests.
 */
#include <cmath>
#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_test_helpers.hpp"
#include "core/forecasting/kriging/lu.hpp"
#include "core/forecasting/kriging/neighborhood.hpp"
#include "core/forecasting/kriging/system.hpp"
#include "core/webgpu_opt_in.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;

// Expected message for systems that cannot be factored, kept as a std::string so
// expect_invalid_input can compare it.
const std::string kSingular(kKrigingSingularSystem);

// Starts from the range/nugget preset and overrides only the variogram model, exponential unless
// given.
OrdinaryKrigingConfig config_of(double range, double nugget, VariogramModel model = VariogramModel::Exponential) {
    OrdinaryKrigingConfig config = OrdinaryKrigingConfig::from_range_nugget(range, nugget);
    config.variogram_model = model;
    return config;
}

// A fixed seed gives the same points on every run; coordinates lie in [0, 10) before the offset,
// and values use the unshifted x and y, so an offset moves the points without changing their
// values.
std::vector<KrigingObservation> scattered(std::size_t count, unsigned seed, double offset = 0.0) {
    std::mt19937_64 generator(seed);
    std::uniform_real_distribution<double> coordinate(0.0, 10.0);
    std::vector<KrigingObservation> observations;
    for (std::size_t index = 0; index < count; ++index) {
        const double x = coordinate(generator);
        const double y = coordinate(generator);
        observations.push_back({x + offset, y + offset, std::sin(x) + 0.5 * std::cos(y)});
    }
    return observations;
}

TEST(Lu, PivotsByScaledRatioAndTiesGoToTheLaterRow) {
    // A zero in the top-left corner forces a row swap, recorded as permutation {1, 0}.
    const auto swapped = lu_factorize({{0.0, 1.0}, {1.0, 0.0}});
    ASSERT_TRUE(swapped.has_value());
    EXPECT_EQ(swapped->permutation, (std::vector<std::size_t>{1, 0}));
    // Both rows have the scaled ratio 1 in column 0: the later row is the pivot.
    const auto tied = lu_factorize({{1.0, 1.0}, {2.0, 1.0}});
    ASSERT_TRUE(tied.has_value());
    EXPECT_EQ(tied->permutation[0], 1u);
    // Solving x + y = 3 and 2x + y = 5 through the permuted factors gives x = 2, y = 1.
    const auto solution = lu_solve(*tied, std::vector<double>{3.0, 5.0});
    ASSERT_TRUE(solution.has_value());
    EXPECT_DOUBLE_EQ((*solution)[0], 2.0);
    EXPECT_DOUBLE_EQ((*solution)[1], 1.0);
}

// Doolittle elimination with scaled partial pivoting written out one column at a time, as the
// procedure reads.
std::optional<LuFactorization> reference_lu(DenseRows a) {
    // Each row's scale is its largest absolute entry in the input matrix, and it travels with the
    // row through every swap.
    const std::size_t m = a.size();
    std::vector<double> scale(m);
    std::vector<std::size_t> permutation(m);
    for (std::size_t row = 0; row < m; ++row) {
        permutation[row] = row;
        for (double value : a[row]) scale[row] = std::max(scale[row], std::abs(value));
    }
    for (std::size_t j = 0; j < m; ++j) {
        std::size_t best = j;
        for (std::size_t r = j + 1; r < m; ++r) {
            // Using >= lets a later row with an equal scaled ratio take the pivot.
            if (std::abs(a[r][j]) / scale[r] >= std::abs(a[best][j]) / scale[best]) best = r;
        }
        // A pivot tiny relative to its row scale refuses the factorisation; the floor at the
        // smallest positive normal double keeps an all-zero scale from making the threshold zero.
        if (std::abs(a[best][j]) <= std::max(scale[best], 2.2250738585072014e-308) * 2.842170943040401e-14) {
            return std::nullopt;
        }
        std::swap(a[j], a[best]);
        std::swap(permutation[j], permutation[best]);
        std::swap(scale[j], scale[best]);
        // Multipliers overwrite the eliminated entries, so factors holds the lower factor below
        // the diagonal (its unit diagonal implied) and the upper factor on and above it.
        for (std::size_t i = j + 1; i < m; ++i) {
            const double multiplier = a[i][j] / a[j][j];
            a[i][j] = multiplier;
            for (std::size_t c = j + 1; c < m; ++c) a[i][c] -= a[j][c] * multiplier;
        }
    }
    return LuFactorization{a, permutation};
}

TEST(Lu, FactorsAreThoseOfTheColumnByColumnProcedureBitForBit) {
    std::mt19937_64 generator(17);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    // Sizes run from a single entry to several hundred rows, so small and large paths inside
    // lu_factorize both meet the reference.
    for (std::size_t size : {1u, 2u, 3u, 8u, 9u, 120u, 301u}) {
        DenseRows matrix(size, std::vector<double>(size));
        for (auto& row : matrix) {
            for (double& entry : row) entry = value(generator);
        }
        if (size > 3) matrix[2] = matrix[1];  // equal scaled ratios: ties go to the later row
        // Nudging the copied row's last entry keeps the two rows from being identical, which would
        // make the matrix singular.
        if (size > 3) matrix[2][size - 1] += 0.5;
        const auto expected = reference_lu(matrix);
        const auto actual = lu_factorize(matrix);
        ASSERT_EQ(expected.has_value(), actual.has_value()) << size;
        if (!expected) continue;
        EXPECT_EQ(actual->permutation, expected->permutation) << size;
        // operator== on the nested vectors compares every double exactly, so any change in the
        // order of arithmetic would fail.
        EXPECT_TRUE(actual->factors == expected->factors) << size;
    }
    // A real kriging matrix of 150 observations, with its extra constraint row and column.
    const DenseRows kriging = build_kriging_matrix_cpu(scattered(150, 21), config_of(2.5, 0.02));
    const auto expected = reference_lu(kriging);
    const auto actual = lu_factorize(kriging);
    ASSERT_TRUE(expected && actual);
    EXPECT_EQ(actual->permutation, expected->permutation);
    EXPECT_TRUE(actual->factors == expected->factors);
}

TEST(Lu, RefusesWhatItCannotTrust) {
    // Refused in turn: an empty matrix, a non-square one, a NaN entry, a zero first column, and a
    // second row twice the first.
    EXPECT_FALSE(lu_factorize({}).has_value());
    EXPECT_FALSE(lu_factorize({{1.0, 2.0}}).has_value());
    EXPECT_FALSE(lu_factorize({{1.0, NAN}, {0.0, 1.0}}).has_value());
    EXPECT_FALSE(lu_factorize({{0.0, 0.0}, {0.0, 1.0}}).has_value());
    EXPECT_FALSE(lu_factorize({{1.0, 2.0}, {2.0, 4.0}}).has_value());
    const auto identity = lu_factorize({{1.0, 0.0}, {0.0, 1.0}});
    ASSERT_TRUE(identity.has_value());
    // Solving also refuses a right-hand side of the wrong length or with an infinite entry.
    EXPECT_FALSE(lu_solve(*identity, std::vector<double>{1.0}).has_value());
    EXPECT_FALSE(lu_solve(*identity, std::vector<double>{1.0, INFINITY}).has_value());
}

TEST(Lu, LargeSystemsMatchTheirProduct) {
    // Past the parallel threshold the row updates run in chunks; the solution must still solve.
    const std::size_t size = 300;
    std::mt19937_64 generator(5);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    DenseRows matrix(size, std::vector<double>(size));
    for (auto& row : matrix) {
        for (double& entry : row) entry = value(generator);
    }
    std::vector<double> expected(size);
    for (double& entry : expected) entry = value(generator);
    // rhs = matrix * expected, so the solve must give back expected within 1e-9.
    std::vector<double> rhs(size, 0.0);
    for (std::size_t row = 0; row < size; ++row) {
        for (std::size_t column = 0; column < size; ++column) rhs[row] += matrix[row][column] * expected[column];
    }
    const auto factorization = lu_factorize(matrix);
    ASSERT_TRUE(factorization.has_value());
    const auto solution = lu_solve(*factorization, rhs);
    ASSERT_TRUE(solution.has_value());
    for (std::size_t index = 0; index < size; ++index) EXPECT_NEAR((*solution)[index], expected[index], 1e-9);
}

TEST(Lu, BlockSolvesEqualSingleSolvesBitForBit) {
    // Odd and even system sizes, a full block and a partial one.
    for (std::size_t count : {40u, 41u}) {
        // The system has count + 1 unknowns, the weights plus the extra constraint row, so each
        // rhs has that length.
        const DenseRows matrix = build_kriging_matrix_cpu(scattered(count, 11), config_of(2.0, 0.1));
        const auto factorization = lu_factorize(matrix);
        ASSERT_TRUE(factorization.has_value());
        for (std::size_t width : {kSolveBlock, std::size_t{7}}) {
            std::vector<std::vector<double>> block;
            for (std::size_t column = 0; column < width; ++column) {
                std::vector<double> rhs(count + 1);
                for (std::size_t row = 0; row < rhs.size(); ++row) rhs[row] = std::sin(0.3 * row + column);
                block.push_back(rhs);
            }
            // A NaN in one right-hand side must fail only that column and leave the rest of the
            // block unaffected.
            block[3][5] = NAN;
            const auto solutions = lu_solve_many(*factorization, block);
            for (std::size_t column = 0; column < block.size(); ++column) {
                // std::optional equality compares the vectors exactly, so block and single solves
                // must agree bit for bit, including the empty result for column 3.
                EXPECT_EQ(solutions[column], lu_solve(*factorization, block[column])) << count << " " << column;
            }
            EXPECT_FALSE(solutions[3].has_value());
            // And they solve the system.
            const std::vector<double>& x = *solutions[0];
            for (std::size_t row = 0; row < matrix.size(); ++row) {
                double product = 0.0;
                for (std::size_t column = 0; column < x.size(); ++column) product += matrix[row][column] * x[column];
                EXPECT_NEAR(product, block[0][row], 1e-9);
            }
        }
    }
}

// The two sweeps written out as the procedure reads: forward terms ascending, back terms
// descending (each term one fused multiply-subtract), then the division by the pivot.
std::vector<double> reference_solve(const LuFactorization& lu, const std::vector<double>& rhs) {
    // The permutation picks which rhs entry feeds each row; the forward sweep divides by nothing
    // because the lower factor's diagonal is one.
    const std::size_t m = lu.factors.size();
    std::vector<double> y(m);
    for (std::size_t i = 0; i < m; ++i) y[i] = rhs[lu.permutation[i]];
    for (std::size_t i = 1; i < m; ++i) {
        for (std::size_t c = 0; c < i; ++c) y[i] = std::fma(-lu.factors[i][c], y[c], y[i]);
    }
    // i-- > 0 counts down from m - 1 to 0 without unsigned wrap-around.
    for (std::size_t i = m; i-- > 0;) {
        for (std::size_t c = m; c-- > i + 1;) y[i] = std::fma(-lu.factors[i][c], y[c], y[i]);
        y[i] /= lu.factors[i][i];
    }
    return y;
}

// Every instruction set the processor offers, every group remainder of rows (sizes around the
// register groups) and of columns (widths around the vector slices): the same bits as the
// procedure solved one right-hand side at a time.
TEST(Lu, SweepsOfEveryKernelAreThoseOfTheProcedureBitForBit) {
    std::mt19937_64 generator(29);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    // Only the kernels this processor can run are listed, and the test expects the portable kernel
    // last.
    const std::vector<std::string_view> kernels = lu_sweep_kernels();
    ASSERT_FALSE(kernels.empty());
    EXPECT_EQ(kernels.back(), "portable");
    for (std::size_t size : {1u, 2u, 3u, 4u, 5u, 7u, 9u, 64u, 131u}) {
        DenseRows matrix(size, std::vector<double>(size));
        for (auto& row : matrix) {
            for (double& entry : row) entry = value(generator);
        }
        const auto factorization = lu_factorize(matrix);
        ASSERT_TRUE(factorization.has_value()) << size;
        for (std::size_t width : {1u, 3u, 8u, 17u, 31u, 32u, 33u, 70u}) {
            std::vector<std::vector<double>> block(width, std::vector<double>(size));
            for (auto& rhs : block) {
                for (double& entry : rhs) entry = value(generator);
            }
            for (const std::string_view kernel : kernels) {
                // Each kernel is chosen by name and must give, column by column, exactly the bits
                // of reference_solve.
                const auto solutions = lu_solve_many_with(*factorization, block, kernel);
                for (std::size_t column = 0; column < width; ++column) {
                    ASSERT_TRUE(solutions[column].has_value());
                    EXPECT_TRUE(*solutions[column] == reference_solve(*factorization, block[column]))
                        << kernel << " size " << size << " width " << width << " column " << column;
                }
            }
        }
    }
}

TEST(KrigingSystem, ManyTargetsGiveWhatEachTargetGivesAlone) {
    const auto observations = scattered(50, 12);
    // create factors one system over all 50 observations and reuses it for every target.
    const auto system = OrdinaryKrigingSystem::create(observations, config_of(3.0, 0.05), "cpu");
    std::vector<KrigingPoint> targets;
    // 70 targets along a diagonal from (0, 10) to about (8.97, 2.41).
    for (int index = 0; index < 70; ++index) targets.push_back({0.13 * index, 10.0 - 0.11 * index});
    const auto together = system.predict_many(targets);
    // Every ninth target is predicted again alone; batching must not change any field of the
    // prediction.
    for (std::size_t index = 0; index < targets.size(); index += 9) {
        EXPECT_EQ(together[index], system.predict_many(std::vector<KrigingPoint>{targets[index]})[0]);
    }
}

TEST(KrigingSystem, OneObservationGivesItsValueAndTwiceTheSemivariance) {
    const OrdinaryKrigingConfig config = config_of(2.0, 0.1);
    const std::vector<KrigingObservation> observations{{1.0, 1.0, 7.5}};
    const auto predictions = ordinary_kriging_predict_many(observations, std::vector<KrigingPoint>{{4.0, 5.0}}, config, "cpu");
    ASSERT_EQ(predictions.size(), 1u);
    EXPECT_DOUBLE_EQ(predictions[0].mean, 7.5);
    EXPECT_EQ(predictions[0].weights, std::vector<double>{1.0});
    // The target is 5 units away, a 3-4-5 triangle from (1, 1) to (4, 5), and with a single weight
    // of 1 the variance is twice the semivariance at that distance.
    EXPECT_DOUBLE_EQ(predictions[0].variance, 2.0 * config.semivariance(5.0));
    EXPECT_EQ(predictions[0].neighbor_indices, std::vector<std::size_t>{0});
}

TEST(KrigingSystem, ExactHitWithoutNuggetAndSmoothingWithIt) {
    const auto observations = scattered(12, 1);
    const KrigingPoint hit{observations[4].x, observations[4].y};
    // Without a nugget the predictor interpolates: at an observation's own location its weight is
    // 1 and the variance 0.
    const auto exact = ordinary_kriging_predict_many(observations, std::vector<KrigingPoint>{hit}, config_of(3.0, 0.0), "cpu");
    EXPECT_NEAR(exact[0].mean, observations[4].value, 1e-9);
    EXPECT_NEAR(exact[0].variance, 0.0, 1e-9);
    EXPECT_NEAR(exact[0].weights[4], 1.0, 1e-9);
    // A nugget of 0.2 spoils the exact hit, so the mean moves off the observed value and the
    // variance stays positive.
    const auto smoothed = ordinary_kriging_predict_many(observations, std::vector<KrigingPoint>{hit}, config_of(3.0, 0.2), "cpu");
    EXPECT_GT(std::abs(smoothed[0].mean - observations[4].value), 1e-6);
    EXPECT_GT(smoothed[0].variance, 0.0);
}

TEST(KrigingSystem, RefusalsInTheirOrder) {
    const std::vector<KrigingObservation> twins{{0.0, 0.0, 1.0}, {0.0, 0.0, 2.0}, {1.0, 0.0, 3.0}};
    // Two observations at one point give two identical rows without a nugget; a nugget of 0.01 is
    // enough for the system to build.
    expect_invalid_input([&] { OrdinaryKrigingSystem::create(twins, config_of(1.0, 0.0), "cpu"); }, kSingular);
    EXPECT_NO_THROW(OrdinaryKrigingSystem::create(twins, config_of(1.0, 0.01), "cpu"));

    OrdinaryKrigingConfig linear = config_of(1.0, 0.0);
    linear.drift = KrigingDrift::Linear;
    const std::vector<KrigingObservation> collinear{{0.0, 0.0, 1.0}, {1.0, 1.0, 2.0}, {2.0, 2.0, 3.0}};
    // With linear drift, points on one line make the drift columns dependent.
    expect_invalid_input([&] { OrdinaryKrigingSystem::create(collinear, linear, "cpu"); }, kSingular);
    const std::vector<KrigingObservation> two{{0.0, 0.0, 1.0}, {1.0, 0.0, 2.0}};
    // The observation count is checked before the backend name, so "nonsense" is never looked at.
    expect_invalid_input([&] { OrdinaryKrigingSystem::create(two, linear, "nonsense"); },
                         "kriging drift Linear requires at least 3 observations; got 2");
    linear.min_neighbors = 3;
    // With min_neighbors 3, the neighbor shortfall is reported before the drift requirement.
    expect_invalid_input([&] { OrdinaryKrigingSystem::create(two, linear, "cpu"); },
                         "kriging found 2 neighbors, but min_neighbors is 3");

    OrdinaryKrigingConfig radius = config_of(1.0, 0.0);
    // A radius limit belongs to the neighborhood path, so the shared system refuses it.
    radius.max_distance = 5.0;
    expect_invalid_input([&] { OrdinaryKrigingSystem::create(two, radius, "cpu"); },
                         "OrdinaryKrigingSystem requires all-neighbor config; use ordinary_kriging_predict_many for "
                         "max_neighbors or max_distance");

    const auto system = OrdinaryKrigingSystem::create(two, config_of(1.0, 0.0), "cpu");
    // Targets are validated at prediction time, after the system is built.
    expect_invalid_input([&] { system.predict_many(std::vector<KrigingPoint>{{NAN, 0.0}}); },
                         "kriging target coordinates must be finite");
    expect_invalid_input([&] { system.predict_many({}); }, "kriging targets must not be empty");
}

TEST(KrigingSystem, AllNeighborSizeIsLimited) {
    // One observation past the limit, spaced one unit apart along x, with a nugget of 0.1.
    std::vector<KrigingObservation> many(kMaxAllNeighborObservations + 1);
    for (std::size_t index = 0; index < many.size(); ++index) many[index] = {double(index), 0.0, 1.0};
    expect_invalid_input([&] { OrdinaryKrigingSystem::create(many, config_of(1.0, 0.1), "cpu"); },
                         "all-neighbor kriging of 10001 observations exceeds the limit of 10000; set max_neighbors to "
                         "krige from local neighborhoods");
}

TEST(KrigingSystem, UnknownBackendIsTheAcceleratorsMessage) {
    const std::vector<KrigingObservation> two{{0.0, 0.0, 1.0}, {1.0, 0.0, 2.0}};
    // FAIL marks the test failed if create returns; the detail only has to contain the backend
    // text.
    try {
        OrdinaryKrigingSystem::create(two, config_of(1.0, 0.0), "quantum");
        FAIL();
    } catch (const CoreError& error) {
        EXPECT_NE(error.detail().find("unknown compute backend"), std::string::npos) << error.detail();
    }
}

TEST(KrigingSystem, FinishRefusesBrokenSolutions) {
    const std::vector<KrigingObservation> two{{0.0, 0.0, 1.0}, {1.0, 0.0, 2.0}};
    const OrdinaryKrigingConfig config = config_of(1.0, 0.0);
    const std::vector<double> rhs{0.5, 0.5, 1.0};
    expect_invalid_input([&] { finish_kriging_prediction(two, config, rhs, std::vector<double>{NAN, 0.5, 0.0}, {0, 0}, {0, 1}); },
                         "kriging weights are not finite");
    // Weights 0.6 + 0.6 = 1.2 break the requirement that they sum to one.
    expect_invalid_input([&] { finish_kriging_prediction(two, config, rhs, std::vector<double>{0.6, 0.6, 0.0}, {0, 0}, {0, 1}); },
                         "kriging solution does not satisfy its unbiasedness constraints; system is numerically unstable");
    // The variance here is the dot product of solution and rhs: 0.25 + 0.25 - 2.0 = -1.5.
    expect_invalid_input([&] { finish_kriging_prediction(two, config, rhs, std::vector<double>{0.5, 0.5, -2.0}, {0, 0}, {0, 1}); },
                         "kriging prediction variance is negative (-1.5); covariance inputs are invalid or numerically "
                         "unstable");
    // A tiny negative variance within 2^-45 of the scale is reported as 0.
    const auto clamped =
        finish_kriging_prediction(two, config, rhs, std::vector<double>{0.5, 0.5, -0.5 - 1e-16}, {0, 0}, {0, 1});
    // Here the dot product is -1e-16, reported as 0, and the mean is 0.5 * 1 + 0.5 * 2 = 1.5.
    EXPECT_EQ(clamped.variance, 0.0);
    EXPECT_EQ(clamped.mean, 1.5);
}

TEST(Neighborhood, SelectionOrderRadiusAndShortfalls) {
    // Distances from the origin are 1, 1, 3 and about 7.07.
    const std::vector<KrigingObservation> observations{{1.0, 0.0, 10.0}, {-1.0, 0.0, 20.0}, {0.0, 3.0, 30.0}, {5.0, 5.0, 40.0}};
    OrdinaryKrigingConfig config = config_of(2.0, 0.0);
    config.max_neighbors = 1;
    // Two observations tie at distance 1: the lower index wins.
    const auto nearest = kriging_predict_neighborhood(observations, config, {0.0, 0.0});
    EXPECT_EQ(nearest.neighbor_indices, std::vector<std::size_t>{0});
    EXPECT_DOUBLE_EQ(nearest.mean, 10.0);

    config.max_neighbors = 10;
    config.max_distance = 3.0;  // the observation exactly at the radius stays
    const auto local = kriging_predict_neighborhood(observations, config, {0.0, 0.0});
    EXPECT_EQ(local.neighbor_indices, (std::vector<std::size_t>{0, 1, 2}));

    // Nothing lies within 0.5, so the minimum of one neighbor is not met.
    config.max_distance = 0.5;
    expect_invalid_input([&] { kriging_predict_neighborhood(observations, config, {0.0, 0.0}); },
                         "kriging found 0 neighbors, but min_neighbors is 1");
    // The try_ form returns the shortfall as a variant alternative instead of throwing.
    const auto shortfall = try_kriging_predict_neighborhood(observations, config, {0.0, 0.0});
    ASSERT_TRUE(std::holds_alternative<KrigingNeighborShortfall>(shortfall));

    config.drift = KrigingDrift::Linear;
    config.max_neighbors = 5;
    // A radius of 1.5 keeps only the two observations at distance 1, fewer than linear drift
    // needs.
    config.max_distance = 1.5;
    expect_invalid_input([&] { kriging_predict_neighborhood(observations, config, {0.0, 0.0}); },
                         "kriging drift Linear requires at least 3 neighbors; got 2");
    expect_invalid_input([&] { kriging_predict_neighborhood(observations, config, {0.0, NAN}); },
                         "kriging target coordinates must be finite");
}

TEST(Neighborhood, PredictManyChecksBeforeTheBackendAndStillResolvesIt) {
    const std::vector<KrigingObservation> observations{{1.0, 0.0, 10.0}, {-1.0, 0.0, 20.0}};
    OrdinaryKrigingConfig config = config_of(2.0, 0.0);
    config.max_neighbors = 2;
    // Empty observations, then empty targets, are refused before the unknown backend is reached.
    expect_invalid_input([&] { ordinary_kriging_predict_many({}, {}, config, "quantum"); },
                         "kriging observations must not be empty");
    expect_invalid_input([&] { ordinary_kriging_predict_many(observations, {}, config, "quantum"); },
                         "kriging targets must not be empty");
    // With valid inputs the unknown backend is still resolved and rejected.
    EXPECT_THROW(ordinary_kriging_predict_many(observations, std::vector<KrigingPoint>{{0, 0}}, config, "quantum"), CoreError);
    // max_neighbors above the observation count uses them all.
    config.max_neighbors = 50;
    const auto all = ordinary_kriging_predict_many(observations, std::vector<KrigingPoint>{{0.0, 0.5}}, config, "cpu");
    EXPECT_EQ(all[0].neighbor_indices.size(), 2u);
}

TEST(Neighborhood, AllNeighborsAsANeighborhoodMatchTheSharedSystem) {
    const auto observations = scattered(30, 2);
    const std::vector<KrigingPoint> targets{{1.0, 2.0}, {5.5, 5.5}, {9.0, 0.5}};
    const OrdinaryKrigingConfig shared = config_of(4.0, 0.05, VariogramModel::Spherical);
    OrdinaryKrigingConfig local = shared;
    // A neighborhood as large as the data must reproduce the shared system to within rounding.
    local.max_neighbors = 30;
    const auto a = ordinary_kriging_predict_many(observations, targets, shared, "cpu");
    const auto b = ordinary_kriging_predict_many(observations, targets, local, "cpu");
    for (std::size_t index = 0; index < targets.size(); ++index) {
        EXPECT_NEAR(a[index].mean, b[index].mean, 1e-9);
        EXPECT_NEAR(a[index].variance, b[index].variance, 1e-9);
    }
}

TEST(KrigingSystem, WebGpuAgreesWithCpuOnProjectedCoordinates) {
    // Skipped rather than failed when no WebGPU adapter is present.
    if (!testing::webgpu_available_for_tests()) GTEST_SKIP() << "no WebGPU adapter";
    // Coordinates near 1e6, as projected metres are: without centring, f32 distances would be noise.
    const auto observations = scattered(200, 3, 1.0e6);
    std::vector<KrigingPoint> targets;
    for (int index = 0; index < 100; ++index) targets.push_back({1.0e6 + 0.1 * index, 1.0e6 + 0.07 * index});
    const OrdinaryKrigingConfig config = config_of(5.0, 0.01);
    const auto cpu = ordinary_kriging_predict_many(observations, targets, config, "cpu");
    const auto gpu = ordinary_kriging_predict_many(observations, targets, config, "webgpu");
    for (std::size_t index = 0; index < targets.size(); ++index) {
        // Tolerances scale with the magnitude, never tighter than 1e-4 in absolute terms.
        EXPECT_NEAR(gpu[index].mean, cpu[index].mean, 1e-4 * std::max(1.0, std::abs(cpu[index].mean)));
        EXPECT_NEAR(gpu[index].variance, cpu[index].variance, 1e-4 * std::max(1.0, cpu[index].variance));
    }
}

}  // namespace
}  // namespace ferrolinde::core
