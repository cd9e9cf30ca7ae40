/*
 * Tests spatial regression fitting, prediction and validation from end to end. Small helpers build
 * a two-way chain of unit weights and deterministic pseudo-random features and responses. A
 * parameterised suite feeds malformed inputs to fit and matches each refusal's exact message and
 * error kind, which fixes the order of the checks. Other tests rebuild the estimates independently
 * with Eigen and compare them: least squares, two-stage least squares, and a dense inverse for
 * prediction. The rest compare dense and sparse filters, break a fitted model one field at a time
 * to see which validation group fires, and use an interrupt probe so every long-running call must
 * poll for a stop request and honour it.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <functional>

#include "spatial_econ/diagnostics.hpp"
#include "spatial_econ/likelihood_search.hpp"
#include "spatial_econ/spatial_regression_model.hpp"
#include "interrupt_probe.hpp"
#include "spatial_econ/spatial_filter.hpp"
#include "spatial_econ_test_helpers.hpp"

namespace ferrolinde::spatial_econ {
namespace {

using testing::expect_error;
using Kind = SpatialRegressionKind;

// Backend name passed to every fit that does not name its own; the first refusal case replaces it
// to show that the backend is checked before any data.
const std::optional<std::string> cpu = std::string("cpu");

// Path graph on n nodes with unit weights in both directions, so node k neighbours k-1 and k+1;
// for n = 2 it is one mutual pair, and for n <= 1 it has no edges.
geo_core::SpatialWeights chain(std::uint64_t n) {
    std::vector<geo_core::WeightedEdge> edges;
    for (std::uint64_t node = 0; node + 1 < n; ++node) {
        edges.push_back({node, node + 1, 1.0});
        edges.push_back({node + 1, node, 1.0});
    }
    return testing::weights_from(n, edges);
}

// Fills n rows of p features from testing::noise; the step of 13 per row puts different rows and
// columns on different noise indices, and another seed gives another fixed design.
Rows features(std::size_t n, std::size_t p, std::uint64_t seed = 3) {
    Rows x(n, std::vector<double>(p));
    for (std::size_t row = 0; row < n; ++row) {
        for (std::size_t column = 0; column < p; ++column) x[row][column] = testing::noise(seed + row * 13 + column);
    }
    return x;
}

std::vector<double> response(std::size_t n, std::uint64_t seed = 5) {
    std::vector<double> y(n);
    // Adding row % 3 (0, 1, 2, 0, ...) gives y a systematic part besides the noise.
    for (std::size_t row = 0; row < n; ++row) y[row] = testing::noise(seed + row) + static_cast<double>(row % 3);
    return y;
}

// One refusal case: a name for the generated test, a thunk that must throw, the exact message, and
// the error kind, which defaults to an invalid argument.
struct FitFailure {
    const char* name;
    std::function<SpatialRegressionModel()> fit;
    const char* message;
    SpatialEconError::Kind kind = SpatialEconError::Kind::InvalidArgument;
};

class FitRefusal : public ::testing::TestWithParam<FitFailure> {};

// Runs the thunk and requires the SpatialEconError it throws to carry exactly this message and
// kind.
TEST_P(FitRefusal, Message) { expect_error(GetParam().fit, GetParam().message, GetParam().kind); }

// Forwards to SpatialRegressionModel::fit with the cpu backend unless told otherwise; X and y are
// taken by value so they can be moved in.
SpatialRegressionModel fit(Kind kind, Rows x, std::vector<double> y, const geo_core::SpatialWeights& w,
                           std::optional<std::string> backend = cpu) {
    return SpatialRegressionModel::fit(kind, std::move(x), std::move(y), w, backend);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FitRefusal,
    ::testing::Values(
        FitFailure{"unknown_backend_first", [] { return fit(Kind::Ols, {}, {}, chain(2), std::string("nope")); },
                   "accelerator backend error: unknown compute backend nope; expected auto, cpu, cuda, directml, rocm "
                   "(or hip), metal, or webgpu",
                   SpatialEconError::Kind::Accelerator},
        FitFailure{"empty_y", [] { return fit(Kind::Ols, {}, {}, chain(2)); }, "y must contain at least one row"},
        FitFailure{"rows_differ", [] { return fit(Kind::Ols, features(5, 1), response(4), chain(5)); },
                   "X and y must contain the same number of rows"},
        FitFailure{"weights_rows_differ", [] { return fit(Kind::Ols, features(5, 1), response(5), chain(6)); },
                   "spatial weights row count must match X and y"},
        FitFailure{"diagonal_even_for_ols",
                   [] {
                       // CSR fields for two nodes: row 0 holds (0,0) = 0.5 and (0,1) = 0.5, and
                       // row 1 holds (1,0) = 1.0. The 0.5 on the diagonal is refused even though
                       // OLS uses no spatial term.
                       const auto w = geo_core::SpatialWeights::create(2, {0, 2, 3}, {0, 1, 0}, {0.5, 0.5, 1.0});
                       return fit(Kind::Ols, features(2, 1), response(2), w);
                   },
                   "spatial econometric weights must have a zero diagonal"},
        FitFailure{"x_before_y",
                   [] {
                       Rows x = features(4, 1);
                       // Both X and y are made non-finite, so the expected message shows that X is
                       // checked before y.
                       x[2][0] = NAN;
                       auto y = response(4);
                       y[0] = INFINITY;
                       return fit(Kind::Ols, x, y, chain(4));
                   },
                   "X must contain only finite values"},
        FitFailure{"y_not_finite",
                   [] {
                       auto y = response(4);
                       y[1] = NAN;
                       return fit(Kind::Ols, features(4, 1), y, chain(4));
                   },
                   "y must contain only finite values"},
        FitFailure{"ols_observations", [] { return fit(Kind::Ols, features(3, 2), response(3), chain(3)); },
                   "OLS requires more observations than mean parameters (3 rows for 3 parameters)"},
        FitFailure{"durbin_observations", [] { return fit(Kind::SpatialDurbin, features(6, 2), response(6), chain(6)); },
                   "spatial Durbin maximum likelihood requires more observations than mean parameters (6 rows for 6 "
                   "parameters)"},
        FitFailure{"two_stage_observations",
                   [] { return fit(Kind::SpatialTwoStageLeastSquares, features(5, 2), response(5), chain(5)); },
                   "spatial two-stage least-squares first stage requires more observations than mean parameters (5 rows "
                   "for 5 parameters)"},
        FitFailure{"zero_weights",
                   [] {
                       // A single edge of weight 0.0 leaves the total weight at zero. The lag
                       // model refuses it, and the next case shows that OLS refuses it too,
                       // through its residual Moran's I.
                       const auto w = testing::weights_from(4, {{0, 1, 0.0}}, false);
                       return fit(Kind::SpatialLag, features(4, 1), response(4), w);
                   },
                   "a spatial dependence model requires at least one positive spatial weight"},
        FitFailure{"ols_zero_total_weight",
                   [] {
                       const auto w = testing::weights_from(4, {{0, 1, 0.0}}, false);
                       return fit(Kind::Ols, features(4, 1), response(4), w);
                   },
                   "residual Moran's I is undefined because spatial weights have zero total weight"},
        FitFailure{"collinear_design",
                   [] {
                       // Eight rows of the constant feature 1.0 repeat the intercept column, so
                       // the design is singular and the expected kind becomes SingularSystem.
                       Rows x(8, std::vector<double>{1.0});
                       return fit(Kind::SpatialLag, x, response(8), chain(8));
                   },
                   "linear system is singular or ill-conditioned", SpatialEconError::Kind::SingularSystem}),
    [](const auto& info) { return std::string(info.param.name); });

// With two features the durbin_observations case counts 6 parameters, so 7 rows is one more and
// the observation check must pass; other refusals are tolerated, and only a message about
// observations fails the test.
TEST(Fit, DurbinPassesTheCountWithSevenRows) {
    const auto data = testing::lag_dataset(chain(7), 2, 0.3, 1);
    try {
        fit(Kind::SpatialDurbin, data.x, data.y, chain(7));
    } catch (const SpatialEconError& error) {
        EXPECT_EQ(std::string(error.what()).find("requires more observations"), std::string::npos) << error.what();
    }
}

// Ordinary least squares against the closed form, with the criteria of k = p + 2 parameters.
TEST(Fit, OrdinaryLeastSquaresClosedForm) {
    // A 6 by 7 lattice gives 42 observations, which matches features(42, 2).
    const auto w = testing::lattice(6, 7);
    const Rows x = features(42, 2);
    const auto y = response(42);
    const auto model = fit(Kind::Ols, x, y, w);
    // The design gets a leading column of ones for the intercept and is solved by column-pivoting
    // QR as an independent least-squares reference.
    Eigen::MatrixXd design(42, 3);
    Eigen::VectorXd target(42);
    for (int row = 0; row < 42; ++row) {
        design(row, 0) = 1.0;
        design(row, 1) = x[row][0];
        design(row, 2) = x[row][1];
        target[row] = y[row];
    }
    const Eigen::VectorXd beta = design.colPivHouseholderQr().solve(target);
    EXPECT_NEAR(model.intercept, beta[0], 1e-12);
    EXPECT_NEAR(model.coefficients[0], beta[1], 1e-12);
    EXPECT_NEAR(model.coefficients[1], beta[2], 1e-12);
    const double ssr = (target - design * beta).squaredNorm();
    // Concentrated Gaussian log-likelihood -n/2 (log(2 pi SSR / n) + 1) with n = 42, hence the
    // factor -21; 6.283185307179586 is 2 pi.
    const double ll = -21.0 * (std::log(ssr / 42.0 * 6.283185307179586) + 1.0);
    EXPECT_NEAR(*model.diagnostics.log_likelihood, ll, 1e-10);
    // k = 4 (intercept, two slopes, variance), so AIC = 2k - 2 ll = 8 - 2 ll and BIC = k log n = 4
    // log 42 - 2 ll.
    EXPECT_DOUBLE_EQ(*model.diagnostics.aic, 8.0 - 2.0 * *model.diagnostics.log_likelihood);
    EXPECT_DOUBLE_EQ(*model.diagnostics.bic, 4.0 * std::log(42.0) - 2.0 * *model.diagnostics.log_likelihood);
    // OLS has no spatial multiplier, so its effect vectors stay empty.
    EXPECT_FALSE(model.diagnostics.direct_effects.has_value());
    EXPECT_EQ(model.backend.selected, "cpu");
    EXPECT_NO_THROW(model.validate());
}

// The whole maximum-likelihood fit through the dense and the sparse forms of I - rho W. The
// likelihoods agree to 1e-9; the location of the maximum of a function this flat moves with
// rounding in the last digits of the likelihood, so the estimates are compared more loosely.
TEST(Fit, SparseAndDenseFormsAgree) {
    const auto w = testing::lattice(20, 20);
    const auto data = testing::lag_dataset(w, 2, 0.5, 9);
    // SpatialError reports its parameter as lambda and leaves rho empty; the ternaries below rely
    // on that.
    for (Kind kind : {Kind::SpatialLag, Kind::SpatialError, Kind::SpatialDurbin}) {
        const auto dense = SpatialRegressionModel::fit(kind, data.x, data.y, w, cpu, FilterMethod::Dense);
        const auto sparse = SpatialRegressionModel::fit(kind, data.x, data.y, w, cpu, FilterMethod::Sparse);
        const double parameter = dense.rho ? *dense.rho : *dense.lambda;
        EXPECT_NEAR(sparse.rho ? *sparse.rho : *sparse.lambda, parameter, 1e-7);
        EXPECT_NEAR(*sparse.diagnostics.log_likelihood, *dense.diagnostics.log_likelihood, 1e-9);
        for (std::size_t k = 0; k < dense.coefficients.size(); ++k) {
            EXPECT_NEAR(sparse.coefficients[k], dense.coefficients[k], 1e-7);
        }
        // Effects are compared only when the dense fit reports them, and then the sparse fit must
        // report them too.
        if (dense.diagnostics.direct_effects) {
            for (std::size_t k = 0; k < dense.coefficients.size(); ++k) {
                EXPECT_NEAR((*sparse.diagnostics.direct_effects)[k], (*dense.diagnostics.direct_effects)[k], 1e-7);
                EXPECT_NEAR((*sparse.diagnostics.total_effects)[k], (*dense.diagnostics.total_effects)[k], 1e-7);
            }
        }
        EXPECT_NO_THROW(sparse.validate());
    }
}

// For a spatial lag model on row-standardised W the total effect is beta / (1 - rho), and the
// model's rho is the maximiser of the concentrated likelihood.
TEST(Fit, SpatialLagEffectsAndOptimum) {
    const auto w = testing::lattice(12, 12);
    const auto data = testing::lag_dataset(w, 2, 0.6, 21);
    const auto model = fit(Kind::SpatialLag, data.x, data.y, w);
    const double rho = *model.rho;
    // Only a loose check that the simulated 0.6 is recovered; the exact claims follow.
    EXPECT_NEAR(rho, 0.6, 0.15);
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_NEAR((*model.diagnostics.total_effects)[k], model.coefficients[k] / (1.0 - rho), 1e-10);
    }
    // Rebuilds the concentrated objective outside the model from the lag Wy, the design with its
    // intercept column, and an automatically chosen filter.
    const SpatialFilter filter(w, FilterMethod::Automatic);
    const auto lagged = spatial_lag(w, data.y, cpu_backend_selection());
    Rows design = with_intercept_column(data.x);
    const auto objective = spatial_lag_objective(data.y, lagged, design, filter, 1.0);
    // The model's reported likelihood must equal this objective at its own rho exactly, and steps
    // of 1e-4 either side must not improve on it.
    const double best = objective(rho).log_likelihood;
    EXPECT_DOUBLE_EQ(best, *model.diagnostics.log_likelihood);
    EXPECT_GE(best, objective(rho + 1e-4).log_likelihood);
    EXPECT_GE(best, objective(rho - 1e-4).log_likelihood);
    // With theta = 0 the evaluation is the Gaussian likelihood of least squares.
    const auto ols = fit(Kind::Ols, data.x, data.y, w);
    // At theta = 0 the lag term is multiplied by zero, so replacing Wy by zeros must give the
    // identical value (tolerance 0.0).
    EXPECT_NEAR(objective(0.0).log_likelihood - 0.0,
                spatial_lag_objective(data.y, std::vector<double>(data.y.size(), 0.0), design, filter, 1.0)(0.0).log_likelihood,
                0.0);
    // That same value must match the OLS fit's likelihood to 1e-9.
    EXPECT_NEAR(objective(0.0).log_likelihood, *ols.diagnostics.log_likelihood, 1e-9);
}

TEST(Search, BoundaryOptimumRefused) {
    // A likelihood that keeps rising towards +b: the best grid point is the last one.
    const SpatialObjective rising = [](double theta) { return Candidate{{0.0}, theta, theta}; };
    expect_error([&] { search_spatial_parameter(1.0, rising, 8); },
                 "spatial likelihood optimum reached the admissible stability boundary");
    // Equal values: the later grid point wins, and the golden section cannot beat an equal value.
    const SpatialObjective flat = [](double theta) { return Candidate{{0.0}, theta, theta > 0.5 ? -1.0 : 0.0}; };
    // The likelihood is 0 up to 0.5 and -1 beyond it, so the search must settle on the flat part;
    // 0.4995 lies just below the step, and its likelihood stays exactly 0.
    const Candidate chosen = search_spatial_parameter(1.0, flat, 3);
    EXPECT_NEAR(chosen.parameter, 0.4995, 1e-12);
    EXPECT_EQ(chosen.log_likelihood, 0.0);
}

TEST(GaussianLikelihood, PerfectFitRefused) {
    // Two zero residuals with variance 0.0 would need the log of zero, so the function refuses
    // them.
    expect_error([] { gaussian_log_likelihood(std::vector<double>{0.0, 0.0}, 0.0); },
                 "Gaussian likelihood requires positive finite innovation variance");
}

TEST(Fit, SpatialErrorResidualsAreInnovations) {
    const auto w = testing::lattice(10, 9);
    const auto data = testing::lag_dataset(w, 1, 0.4, 4);
    // Rebuilds the mean X beta with the fitted intercept placed before the slopes, matching the
    // design from with_intercept_column.
    const auto model = fit(Kind::SpatialError, data.x, data.y, w);
    const auto mean = design_mean(with_intercept_column(data.x), [&] {
        std::vector<double> beta{model.intercept};
        beta.insert(beta.end(), model.coefficients.begin(), model.coefficients.end());
        return beta;
    }(), cpu_backend_selection());
    std::vector<double> errors(mean.size());
    for (std::size_t row = 0; row < mean.size(); ++row) errors[row] = data.y[row] - mean[row];
    const auto lagged = spatial_lag(w, errors, cpu_backend_selection());
    for (std::size_t row = 0; row < mean.size(); ++row) {
        // The reported residuals are the filtered errors u - lambda W u, not the raw u.
        EXPECT_NEAR(model.residuals[row], errors[row] - *model.lambda * lagged[row], 1e-12);
    }
    // Prediction carries no error term: it is the mean itself.
    const auto predicted = model.predict(data.x, w);
    for (std::size_t row = 0; row < mean.size(); ++row) EXPECT_NEAR(predicted[row], mean[row], 1e-12);
}

TEST(Predict, MessagesAndReducedForm) {
    const auto w = testing::lattice(6, 6);
    const auto data = testing::lag_dataset(w, 2, 0.4, 8);
    const auto model = fit(Kind::SpatialDurbin, data.x, data.y, w);
    // Three features against a model fitted on two are refused first; 35 rows against 36 weight
    // rows are refused next.
    expect_error([&] { model.predict(features(36, 3), w); }, "X has 3 features, but model was fitted with 2");
    expect_error([&] { model.predict(features(35, 2), w); }, "X row count must match spatial weights");
    // (I - rho W)^-1 (a + X beta + W X theta) against a dense inverse.
    const auto predicted = model.predict(data.x, w);
    const auto wx = spatial_lag_matrix(w, data.x, cpu_backend_selection());
    // Builds a dense I - rho W row by row from the CSR arrays: the identity minus rho times each
    // stored weight.
    Eigen::MatrixXd a = Eigen::MatrixXd::Identity(36, 36);
    Eigen::VectorXd mean(36);
    for (int row = 0; row < 36; ++row) {
        for (std::uint64_t e = w.indptr()[row]; e < w.indptr()[row + 1]; ++e) a(row, w.indices()[e]) -= *model.rho * w.data()[e];
        mean[row] = model.intercept;
        // mean = a + X beta + (W X) theta, where theta holds the Durbin coefficients.
        for (int k = 0; k < 2; ++k) mean[row] += model.coefficients[k] * data.x[row][k] + model.durbin_coefficients[k] * wx[row][k];
    }
    // An LU solve of (I - rho W) y = mean gives the reduced form, which the prediction must match
    // to 1e-12.
    const Eigen::VectorXd expected = a.lu().solve(mean);
    for (int row = 0; row < 36; ++row) EXPECT_NEAR(predicted[row], expected[row], 1e-12);
}

// Every validation case starts from this lag fit on a 5 by 5 lattice, which validate() accepts,
// and then breaks one field.
SpatialRegressionModel valid_lag_model() {
    const auto w = testing::lattice(5, 5);
    const auto data = testing::lag_dataset(w, 2, 0.4, 2);
    return fit(Kind::SpatialLag, data.x, data.y, w);
}

// A mutation of the valid model, paired with the message of the validation group it must trip
// first.
struct ValidationCase {
    const char* name;
    std::function<void(SpatialRegressionModel&)> change;
    const char* message;
};

class Validation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(Validation, FirstFailingGroup) {
    SpatialRegressionModel model = valid_lag_model();
    GetParam().change(model);
    expect_error([&] { model.validate(); }, GetParam().message);
}

// Messages of the four validation groups; each case names the one it expects.
constexpr const char* numeric = "serialized spatial regression model contains invalid numeric state";
constexpr const char* dimensions = "serialized spatial regression model has inconsistent dimensions";
constexpr const char* kind_message = "serialized spatial regression model kind does not match its parameters";
constexpr const char* diagnostics = "serialized spatial regression model has inconsistent diagnostics";

// The cases run through each group in turn. Numeric state: empty coefficients, a NaN intercept or
// residual. Dimensions: the sample count, a one-element Durbin vector. Kind: a lag model without
// rho, a Durbin kind with no Durbin coefficients. Diagnostics: a two-stage kind still carrying a
// likelihood, a diagnostics rho one ulp above the model's, a short effect vector, a negative
// variance, a missing AIC.
INSTANTIATE_TEST_SUITE_P(
    Cases, Validation,
    ::testing::Values(
        ValidationCase{"empty_coefficients", [](auto& m) { m.coefficients.clear(); }, numeric},
        ValidationCase{"nan_intercept", [](auto& m) { m.intercept = NAN; }, numeric},
        ValidationCase{"nan_residual", [](auto& m) { m.residuals[3] = NAN; }, numeric},
        ValidationCase{"n_samples", [](auto& m) { m.diagnostics.n_samples += 1; }, dimensions},
        ValidationCase{"short_durbin", [](auto& m) { m.durbin_coefficients = {1.0}; }, dimensions},
        ValidationCase{"missing_rho", [](auto& m) { m.rho.reset(); }, kind_message},
        ValidationCase{"durbin_without_its_coefficients", [](auto& m) { m.kind = Kind::SpatialDurbin; }, kind_message},
        ValidationCase{"two_stage_with_likelihood", [](auto& m) { m.kind = Kind::SpatialTwoStageLeastSquares; },
                       diagnostics},
        ValidationCase{"rho_last_bit",
                       [](auto& m) { m.diagnostics.rho = std::nextafter(*m.rho, 2.0); }, diagnostics},
        ValidationCase{"short_effects", [](auto& m) { m.diagnostics.total_effects->pop_back(); }, diagnostics},
        ValidationCase{"negative_sigma2", [](auto& m) { m.diagnostics.sigma2 = -0.5; }, diagnostics},
        ValidationCase{"absent_aic", [](auto& m) { m.diagnostics.aic.reset(); }, diagnostics}),
    [](const auto& info) { return std::string(info.param.name); });

// -0.0 does not count as a negative variance, and an isolated row index of 99 in a 25-row model is
// also accepted.
TEST(Validation, NegativeZeroVarianceAndIsolatedRowsPass) {
    SpatialRegressionModel model = valid_lag_model();
    model.diagnostics.sigma2 = -0.0;
    model.diagnostics.isolated_rows = {99};
    EXPECT_NO_THROW(model.validate());
}

TEST(TwoStage, ClosedFormAndAdmissibility) {
    const auto w = testing::lattice(8, 8);
    const auto data = testing::lag_dataset(w, 2, 0.5, 12);
    const auto model = fit(Kind::SpatialTwoStageLeastSquares, data.x, data.y, w);
    const auto selection = cpu_backend_selection();
    const auto wy = spatial_lag(w, data.y, selection);
    const auto wx = spatial_lag_matrix(w, data.x, selection);
    // h holds the instruments [1, X, WX], the 5 columns counted in the two-stage refusal case; z
    // is the second-stage design [1, X, fitted Wy].
    Eigen::MatrixXd h(64, 5), z(64, 4);
    Eigen::VectorXd y(64), lag(64);
    for (int row = 0; row < 64; ++row) {
        h.row(row) << 1.0, data.x[row][0], data.x[row][1], wx[row][0], wx[row][1];
        y[row] = data.y[row];
        lag[row] = wy[row];
    }
    // First stage: Wy projected onto the instrument space, that is, H times its least-squares
    // coefficients.
    const Eigen::VectorXd projected = h * h.colPivHouseholderQr().solve(lag);
    for (int row = 0; row < 64; ++row) z.row(row) << 1.0, data.x[row][0], data.x[row][1], projected[row];
    // Second stage: least squares of y on z; delta holds the intercept, two slopes and rho, in
    // that order.
    const Eigen::VectorXd delta = z.colPivHouseholderQr().solve(y);
    EXPECT_NEAR(model.intercept, delta[0], 1e-10);
    EXPECT_NEAR(model.coefficients[0], delta[1], 1e-10);
    EXPECT_NEAR(model.coefficients[1], delta[2], 1e-10);
    EXPECT_NEAR(*model.rho, delta[3], 1e-10);
    // Two-stage least squares has no likelihood but still reports effects.
    EXPECT_FALSE(model.diagnostics.log_likelihood.has_value());
    EXPECT_TRUE(model.diagnostics.direct_effects.has_value());
    // The fitted values use the observed lag.
    for (int row = 0; row < 64; ++row) {
        EXPECT_NEAR(model.fitted_values[row],
                    wy[row] * *model.rho + model.intercept + model.coefficients[0] * data.x[row][0] +
                        model.coefficients[1] * data.x[row][1],
                    1e-12);
    }
}

// Finite coefficients that overflow on the given X: refused for every kind, never returned as inf.
TEST(Predict, OverflowingPredictionsAreRefused) {
    const auto w = testing::lattice(6, 6);
    const auto data = testing::lag_dataset(w, 2, 0.4, 8);
    Rows huge = data.x;
    // Each first feature becomes plus or minus 1e300, which is finite alone but large enough that
    // a coefficient near 1e308 overflows the product.
    for (auto& row : huge) row[0] = row[0] >= 0 ? 1e300 : -1e300;
    for (Kind kind : {Kind::Ols, Kind::SpatialLag, Kind::SpatialError, Kind::SpatialDurbin,
                      Kind::SpatialTwoStageLeastSquares}) {
        SpatialRegressionModel model = fit(kind, data.x, data.y, w);
        EXPECT_NO_THROW(model.predict(data.x, w));
        // 1e308 * 1e300 is beyond the largest double (about 1.8e308), so prediction must refuse
        // rather than return inf.
        model.coefficients[0] = 1e308;
        expect_error([&] { model.predict(huge, w); },
                     "spatial regression predictions are not finite: the model's coefficients applied to X overflow");
        model.coefficients[0] = 1.0;
        model.intercept = 1e308;
        // The intercept alone is finite; its sum with a positive row is not.
        for (auto& row : huge) row[0] = 1e300;
        // With every row at +1e300, multiplying by 1e10 gives 1e310, beyond the double range, and
        // that is added to an intercept of 1e308.
        model.coefficients[0] = 1e10;
        expect_error([&] { model.predict(huge, w); },
                     "spatial regression predictions are not finite: the model's coefficients applied to X overflow");
    }
}

// The likelihood search, the dense and sparse factorisations, the effect terms, least squares and
// prediction look for a stop request as they go; without one they complete.
TEST(Interrupts, FitsAndSolvesStopAtARequest) {
    const auto lattice = testing::lattice(10, 10);
    const auto ring = testing::forward_ring(300, 3);
    const auto data = testing::lag_dataset(lattice, 2, 0.4, 5);
    const auto ring_data = testing::lag_dataset(ring, 2, 0.4, 6);
    const SpatialRegressionModel lag = fit(Kind::SpatialLag, data.x, data.y, lattice);
    // Ten calls: sparse and dense likelihood fits, a Durbin fit on an asymmetric ring, the
    // two-stage and OLS fits, dense determinant and effect terms, sparse effect terms on the ring
    // and on a 900-node lattice, and prediction.
    const std::vector<std::function<void()>> calls = {
        [&] { SpatialRegressionModel::fit(Kind::SpatialLag, data.x, data.y, lattice, cpu, FilterMethod::Sparse); },
        [&] { SpatialRegressionModel::fit(Kind::SpatialError, data.x, data.y, lattice, cpu, FilterMethod::Dense); },
        [&] { SpatialRegressionModel::fit(Kind::SpatialDurbin, ring_data.x, ring_data.y, ring, cpu, FilterMethod::Sparse); },
        [&] { SpatialRegressionModel::fit(Kind::SpatialTwoStageLeastSquares, data.x, data.y, lattice, cpu); },
        [&] { SpatialRegressionModel::fit(Kind::Ols, data.x, data.y, lattice, cpu); },
        [&] { SpatialFilter(lattice, FilterMethod::Dense).log_abs_determinant(0.3); },
        [&] { SpatialFilter(lattice, FilterMethod::Dense).effect_terms(0.3); },
        [&] { SparseSpatialFilter(ring).effect_terms(0.3); },
        [&] { SparseSpatialFilter(testing::lattice(30, 30)).effect_terms(0.3); },
        [&] { lag.predict(data.x, lattice); },
    };
    // The inner scope destroys the counting probe before the interrupting probe is created.
    for (std::size_t index = 0; index < calls.size(); ++index) {
        {
            // A probe of 0 lets the call finish while it counts the polls, and at least one poll
            // must occur.
            const ferrolinde::testing::InterruptProbe probe(0);
            calls[index]();
            EXPECT_GE(probe.polls(), 1u) << "call " << index;
        }
        // A probe of 1 ends the call at its first poll with base::Interrupted.
        const ferrolinde::testing::InterruptProbe probe(1);
        EXPECT_THROW(calls[index](), base::Interrupted) << "call " << index;
        EXPECT_TRUE(probe.interrupted()) << "call " << index;
    }
}

}  // namespace
}  // namespace ferrolinde::spatial_econ
