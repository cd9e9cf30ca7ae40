/*
 * Tests the nearest-neighbour Gaussian process model and what it rests on: kernel name parsing and
 * correlation, the anisotropy transform, configuration checks, the jittered Cholesky solve,
 * fitting and predicting from coordinates or from a distance matrix, directional lane distances,
 * interrupt polling and plain number formatting. Most checks compare the exact text that
 * error_text captures, so the order in which a function runs its checks is pinned down along with
 * the messages. Several tests build two models that differ in one setting, or an unfitted copy and
 * its source, and require their predictions to be exactly equal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <span>
#include <vector>
#include <limits>

#include "base/number_text.hpp"
#include "geostats/covariance_kernel.hpp"
#include "geostats/deterministic_neighbors.hpp"
#include "geostats/geostats_error.hpp"
#include "geostats/lane_distance.hpp"
#include "geostats/local_gp.hpp"
#include "geostats/nearest_neighbor_gp.hpp"
#include "geostats_test_helpers.hpp"
#include "interrupt_probe.hpp"

namespace ferrolinde::geostats {
namespace {

using testing::error_text;

// Non-finite values used to trip the finiteness checks in the tables and tests below.
const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

TEST(CovarianceKernel, ParsesSpellingsAndNamesCanonically) {
    const std::pair<const char*, CovarianceKernel> accepted[] = {
        {"exp", CovarianceKernel::Exponential},        {"Exponential", CovarianceKernel::Exponential},
        {"RBF", CovarianceKernel::Gaussian},           {"Squared_Exponential", CovarianceKernel::Gaussian},
        {"matern_3_2", CovarianceKernel::Matern32},    {"Matern-3/2", CovarianceKernel::Matern32},
        {"matern1.5", CovarianceKernel::Matern32},     {"Matern_5_2", CovarianceKernel::Matern52},
        {"matern-2.5", CovarianceKernel::Matern52},    {"MATERN52", CovarianceKernel::Matern52},
        {"Matern-5/2", CovarianceKernel::Matern52}};
    // Each spelling is streamed into the failure message, so a broken alias is named in the
    // report.
    for (const auto& [text, kernel] : accepted) EXPECT_EQ(parse_covariance_kernel(text), kernel) << text;
    // The message shows Foo-Bar lowercased with its hyphen gone, while the next two inputs, which
    // contain spaces, appear exactly as given, leading space included.
    EXPECT_EQ(error_text([] { parse_covariance_kernel("Foo-Bar"); }), "invalid input: unknown covariance kernel foobar");
    EXPECT_EQ(error_text([] { parse_covariance_kernel(" exponential"); }),
              "invalid input: unknown covariance kernel  exponential");
    EXPECT_EQ(error_text([] { parse_covariance_kernel("matern 3/2"); }),
              "invalid input: unknown covariance kernel matern 3/2");
    // Names come back in one fixed spelling whatever spelling was parsed, so squared_exponential
    // is not RBF or Squared_Exponential.
    EXPECT_EQ(covariance_kernel_name(CovarianceKernel::Gaussian), "squared_exponential");
    EXPECT_EQ(covariance_kernel_name(CovarianceKernel::Matern52), "matern_5_2");
    for (auto kernel : {CovarianceKernel::Exponential, CovarianceKernel::Gaussian, CovarianceKernel::Matern32,
                        CovarianceKernel::Matern52}) {
        // Exact equality: every kernel must give correlation 1 at lag zero with no rounding error.
        EXPECT_EQ(correlation(kernel, 0.0), 1.0);
    }
    // The expected Matern 5/2 value is written out and compared with EXPECT_EQ, so the kernel must
    // reproduce this expression to the last bit, not just approximately.
    const double s = 2.23606797749979 * 0.7;
    EXPECT_EQ(correlation(CovarianceKernel::Matern52, 0.7), std::exp(-s) * (s * s / 3.0 + (s + 1.0)));
}

TEST(AnisotropyTransform, RotatesThenScales) {
    // The 90-degree turn takes (1, 0) onto the y axis and the scaling of 2 halves it to -0.5; x is
    // only near zero because the cosine of 90 degrees in doubles is a tiny nonzero number.
    const Point moved = anisotropy_transform(Point{1, 0}, 90.0, 2.0);
    EXPECT_NEAR(moved.x, 0.0, 1e-15);
    EXPECT_DOUBLE_EQ(moved.y, -0.5);
    // Angle 0 and scaling 1 must return the point exactly as it was.
    EXPECT_EQ(anisotropy_transform(Point{3, -4}, 0.0, 1.0), (Point{3, -4}));
}

// One row of the validation table: the gtest name, the configuration, and the message expected
// after the invalid input prefix, empty when validate must not throw.
struct ConfigCase {
    const char* name;
    NearestNeighborGpConfig config;
    const char* message;
};

// Starts from a default configuration and applies one edit; the captureless lambdas in the table
// convert to this function pointer.
NearestNeighborGpConfig with(void (*change)(NearestNeighborGpConfig&)) {
    NearestNeighborGpConfig config;
    change(config);
    return config;
}

class ConfigValidation : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigValidation, ReportsTheFirstFailure) {
    const std::string message = GetParam().message;
    // An empty expected message means validate must succeed, which error_text shows as an empty
    // string.
    EXPECT_EQ(error_text([&] { GetParam().config.validate(); }), message.empty() ? "" : "invalid input: " + message);
}

// The rows fix the check order: range is reported before sill when both are bad, negative zero
// passes the nonnegative checks, a nugget of -1e-300 is still refused, and a brute_force_threshold
// of 0 is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigValidation,
    ::testing::Values(
        ConfigCase{"defaults", {}, ""},
        ConfigCase{"signed_zeros", with([](auto& c) { c.nugget = -0.0; c.duplicate_tolerance = -0.0; c.brute_force_threshold = 0; }), ""},
        ConfigCase{"range_then_sill", with([](auto& c) { c.range = 0; c.sill = -1; }), "range must be finite and positive"},
        ConfigCase{"sill", with([](auto& c) { c.sill = inf; }), "sill must be finite and positive"},
        ConfigCase{"nugget", with([](auto& c) { c.nugget = -1e-300; }), "nugget must be finite and nonnegative"},
        ConfigCase{"angle", with([](auto& c) { c.anisotropy_angle_degrees = nan; }), "anisotropy angle must be finite"},
        ConfigCase{"scaling", with([](auto& c) { c.anisotropy_scaling = 0; }), "anisotropy scaling must be finite and positive"},
        // duplicate_tolerance is checked before n_neighbors, the order Python callers are promised.
        ConfigCase{"tolerance_before_neighbors", with([](auto& c) { c.duplicate_tolerance = -1; c.n_neighbors = 0; }),
                   "duplicate_tolerance must be finite and nonnegative"},
        ConfigCase{"neighbors", with([](auto& c) { c.n_neighbors = 0; }), "n_neighbors must be positive"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CholeskyWithJitter, SingularMatrixSucceedsAfterTheFirstJitter) {
    // A matrix of all ones is singular; with a jitter e on the diagonal, (1+e)a + b = 1 and a +
    // (1+e)b = 1 give a = b = 1/(2+e), so the sum stays within 1e-9 of 1.
    const auto solution = cholesky_with_jitter({1, 1, 1, 1}, {1, 1});
    EXPECT_NEAR(solution[0] + solution[1], 1.0, 1e-9);
    // A negative diagonal cannot be made positive definite by a small jitter, and the message
    // prints the jitter in the plain decimal form that NumberText checks, where 1e-8 is
    // 0.00000001.
    EXPECT_EQ(error_text([] { cholesky_with_jitter({-1, 0, 0, -1}, {1, 1}); }),
              "linear solve failed: covariance matrix is not positive definite after jitter 0.00000001");
}

TEST(NearestNeighborGp, OneTrainingRowGivesTheClosedForm) {
    NearestNeighborGpConfig config;
    config.kernel = CovarianceKernel::Matern32;
    config.range = 2.0;
    config.sill = 1.5;
    config.nugget = 0.25;
    // Total variance is sill plus nugget, 1.5 + 0.25 = 1.75, the value used in the variance check
    // below.
    NearestNeighborGp model(config, "cpu");
    const std::vector<Point> coords = {{1, 1}};
    const std::vector<double> y = {3.0};
    model.fit(coords, y);
    const std::vector<Point> queries = {{1, 1}, {4, 5}};
    const auto predictions = model.predict(queries);
    for (std::size_t query = 0; query < 2; ++query) {
        const double h = euclidean_distance(queries[query], coords[0]);
        // c is the sill times the correlation at lag h / range; at the training point h = 0, so c
        // = 1.5.
        const double c = 1.5 * correlation(CovarianceKernel::Matern32, h / 2.0);
        // With one training row the mean must equal its target exactly at both queries, even at
        // (4, 5), five units away.
        EXPECT_EQ(predictions[query].mean, 3.0);
        // At h = 0 this is 1.75 - 2.25 / 1.75, about 0.464; the max keeps the expected value from
        // going below zero.
        EXPECT_NEAR(predictions[query].variance, std::max(0.0, 1.75 - c * c / 1.75), 1e-14);
        EXPECT_EQ(predictions[query].neighbors, (std::vector<std::size_t>{0}));
    }
}

TEST(NearestNeighborGp, StatesAndTheirMessages) {
    NearestNeighborGp model({}, "cpu");
    const std::vector<Point> coords = {{0, 0}, {1, 0}, {0, 1}};
    const std::vector<double> y = {1, 2, 3};
    const std::vector<std::vector<double>> query_rows = {{0.5, 0.5, 0.5}};
    // Not-fitted errors carry no invalid input prefix, unlike the wrong-mode errors below.
    EXPECT_EQ(error_text([&] { model.predict(coords); }), "model is not fitted");
    EXPECT_EQ(error_text([&] { model.predict_from_distance_matrix(query_rows); }), "model is not fitted");
    model.fit(coords, y);
    EXPECT_FALSE(model.uses_precomputed_distances());
    // A model fit from coordinates refuses distance-matrix queries; after the refit below the
    // reverse holds, so fit_from_distance_matrix switches the mode.
    EXPECT_EQ(error_text([&] { model.predict_from_distance_matrix(query_rows); }),
              "invalid input: model was fit with coordinates; use predict for coordinate queries");
    const std::vector<std::vector<double>> distances = {{0, 1, 1}, {1, 0, std::sqrt(2.0)}, {1, std::sqrt(2.0), 0}};
    model.fit_from_distance_matrix(distances, y);
    EXPECT_TRUE(model.uses_precomputed_distances());
    EXPECT_EQ(error_text([&] { model.predict(coords); }),
              "invalid input: model was fit with a distance matrix; use predict_from_distance_matrix");
    // An empty query list returns an empty result instead of an error.
    EXPECT_TRUE(model.predict_from_distance_matrix({}).empty());
    // A failed fit keeps the distance state.
    const std::vector<Point> repeated = {{1, 2}, {3, 4}, {1, 2}};
    // The duplicate check fails the fit before any state is replaced, so the model still reports
    // precomputed distances afterwards.
    EXPECT_EQ(error_text([&] { model.fit(repeated, y); }),
              "invalid input: duplicate coordinates at rows 0 and 2; jitter or aggregate duplicates before fitting");
    EXPECT_TRUE(model.uses_precomputed_distances());
}

TEST(NearestNeighborGp, DistanceMatrixChecks) {
    NearestNeighborGp model({}, "cpu");
    const std::vector<double> y = {1, 2};
    // The matrix and targets are taken by value, so each check below hands a fresh copy to the
    // same model.
    const auto fit_text = [&](std::vector<std::vector<double>> matrix, std::vector<double> targets) {
        return error_text([&] { model.fit_from_distance_matrix(matrix, targets); });
    };
    const std::string subject = "invalid input: training distance matrix ";
    // Shape is checked first: here one row for two targets.
    EXPECT_EQ(fit_text({{0, 1}}, y), subject + "must be square with one row per target");
    EXPECT_EQ(fit_text({{0, 1}, {1, -1}}, y), subject + "must contain finite non-negative distances");
    // Symmetry allows a small difference: 2e-10 off is refused while 5e-11 off passes, so the
    // tolerance lies between those two.
    EXPECT_EQ(fit_text({{0, 1}, {1 + 2e-10, 0}}, y), subject + "must be symmetric");
    EXPECT_EQ(fit_text({{0, 1}, {1 + 5e-11, 0}}, y), "");
    // The diagonal must be exactly zero; even 1e-9 is refused.
    EXPECT_EQ(fit_text({{1e-9, 1}, {1, 0}}, y), subject + "diagonal must be zero");
    EXPECT_EQ(fit_text({}, {}), "invalid input: at least one observation is required");
    // A NaN target is reported only once the matrix itself is valid.
    EXPECT_EQ(fit_text({{0, 1}, {1, 0}}, {1, nan}), "invalid input: training targets must be finite");
    // Two rows at distance 0 without nugget: singular, solved after the first jitter.
    NearestNeighborGpConfig config;
    config.nugget = 0.0;
    NearestNeighborGp singular(config, "cpu");
    // Distance 0 between the two rows makes their covariance rows identical, so with zero nugget
    // the matrix is singular until jittered.
    singular.fit_from_distance_matrix(std::vector<std::vector<double>>{{0, 0}, {0, 0}}, y);
    const auto predictions = singular.predict_from_distance_matrix(std::vector<std::vector<double>>{{0.5, 0.5}});
    // The jittered matrix has condition number near 1e11, so the mean is good to about 1e-5.
    EXPECT_NEAR(predictions[0].mean, 1.5, 1e-5);
    // One distance for two training rows is refused as the wrong shape.
    EXPECT_EQ(error_text([&] { singular.predict_from_distance_matrix(std::vector<std::vector<double>>{{0.5}}); }),
              "invalid input: prediction distance matrix must be finite query-by-training distances");
}

TEST(NearestNeighborGp, TreeAndExhaustiveSearchPredictAlike) {
    std::vector<Point> coords;
    std::vector<double> y;
    // A 20 by 20 unit grid with a smooth target, so many queries are equidistant from several
    // training points.
    for (int row = 0; row < 20; ++row) {
        for (int column = 0; column < 20; ++column) {
            coords.push_back(Point{static_cast<double>(column), static_cast<double>(row)});
            y.push_back(std::sin(row * 0.3) + std::cos(column * 0.2));
        }
    }
    NearestNeighborGpConfig config;
    config.n_neighbors = 6;
    config.anisotropy_angle_degrees = 30;
    config.anisotropy_scaling = 0.5;
    NearestNeighborGp exhaustive(config, "cpu");
    // The two models differ only in brute_force_threshold = 0, so any difference in their
    // predictions comes from that setting.
    config.brute_force_threshold = 0;
    NearestNeighborGp with_tree(config, "cpu");
    exhaustive.fit(coords, y);
    with_tree.fit(coords, y);
    std::vector<Point> queries;
    // Queries step 0.5 in x over 0 to 19.5 and 2.5 in y over 0 to 10, landing on grid points and
    // on midpoints between them.
    for (int index = 0; index < 200; ++index) queries.push_back(Point{(index % 40) * 0.5, (index / 40) * 2.5});
    // Predictions are compared exactly, neighbour lists included, so both searches must break ties
    // the same way.
    EXPECT_EQ(exhaustive.predict(queries), with_tree.predict(queries));
    queries.push_back(Point{nan, 0});
    // The NaN query is appended last, so every query in the list is checked before any prediction
    // is returned.
    EXPECT_EQ(error_text([&] { with_tree.predict(queries); }), "invalid input: prediction coordinates must be finite");
}

TEST(NearestNeighborGp, FitChecks) {
    NearestNeighborGpConfig config;
    // With tolerance 0.5, points exactly 0.5 apart count as duplicates (the bound is inclusive)
    // and points 0.6 apart do not.
    config.duplicate_tolerance = 0.5;
    NearestNeighborGp model(config, "cpu");
    const std::vector<double> two = {1, 2};
    EXPECT_EQ(error_text([&] { model.fit(std::vector<Point>{{0, 0}}, two); }),
              "invalid input: coords and y must have the same row count");
    EXPECT_EQ(error_text([&] { model.fit({}, {}); }), "invalid input: at least one observation is required");
    // The message names the first bad row, here row 1.
    EXPECT_EQ(error_text([&] { model.fit(std::vector<Point>{{0, 0}, {inf, 0}}, two); }),
              "invalid input: non-finite coordinate or target at row 1");
    EXPECT_EQ(error_text([&] { model.fit(std::vector<Point>{{0, 0}, {0.5, 0}}, two); }),
              "invalid input: duplicate coordinates at rows 0 and 1; jitter or aggregate duplicates before fitting");
    EXPECT_EQ(error_text([&] { model.fit(std::vector<Point>{{0, 0}, {0.6, 0}}, two); }), "");
    // Only the prefix is pinned for an unknown backend name; the rest of the text is not checked.
    EXPECT_EQ(error_text([] { NearestNeighborGp({}, "nonsense"); }).rfind("invalid input: ", 0), 0u);
}

TEST(LaneDistance, ModesAndChecks) {
    // Reading each lane as a start point then an end point, lane 0 runs from (0,0) to (0,1) and
    // lane 1 runs back the other way.
    const std::vector<Lane> lanes = {{0, 0, 0, 1}, {0, 1, 0, 0}};
    // Forward adds the first weight times the start-to-start distance and the second times the
    // end-to-end distance: 1·1 + 1·1 = 2 between the lanes.
    const auto forward = directional_lane_distance_matrix(lanes, LaneDistanceMode::Forward, 1.0, 1.0);
    EXPECT_EQ(forward, (std::vector<std::vector<double>>{{0, 2}, {2, 0}}));
    const auto crossed = directional_lane_distance_matrix(lanes, LaneDistanceMode::Crossed, 2.0, 0.5);
    // Crossed pairs each start with the other end: a lane against itself gives 2·1 + 0.5·1 = 2.5,
    // while the reversed lanes meet end to start at distance 0.
    EXPECT_EQ(crossed, (std::vector<std::vector<double>>{{2.5, 0}, {0, 2.5}}));
    const auto minimum = directional_lane_distance_matrix(lanes, parse_lane_distance_mode("MIN"), 1.0, 1.0);
    // Minimum takes the smaller of the forward and crossed entries, here 0 everywhere.
    EXPECT_EQ(minimum, (std::vector<std::vector<double>>{{0, 0}, {0, 0}}));
    // Endpoint and reverse are accepted as other names, and MIN is accepted in capitals, but a
    // leading space is not.
    EXPECT_EQ(parse_lane_distance_mode("Endpoint"), LaneDistanceMode::Forward);
    EXPECT_EQ(parse_lane_distance_mode("reverse"), LaneDistanceMode::Crossed);
    EXPECT_EQ(error_text([] { parse_lane_distance_mode(" forward"); }),
              "invalid input: directional lane distance mode must be forward, crossed, or minimum");
    // An empty lane list returns an empty matrix before the weights are checked, so -1 and NaN
    // pass here.
    EXPECT_TRUE(directional_lane_distance_matrix({}, LaneDistanceMode::Forward, -1.0, nan).empty());
    EXPECT_EQ(error_text([&] { directional_lane_distance_matrix(lanes, LaneDistanceMode::Forward, -1.0, 1.0); }),
              "invalid input: lane coordinates and endpoint weights must be finite, with non-negative weights");
}

// Finite coordinates and weights can overflow to an infinite distance: the first such entry in row
// order is refused instead of returned.
TEST(LaneDistance, RefusesEntriesThatOverflow) {
    // With the first weight 1e308, lanes 0 and 1 give 0.5 · 1e308, still finite, while lanes 0 and
    // 2 give 3 · 1e308, which overflows; lanes 1 and 2 overflow too but come later in row order.
    const std::vector<Lane> lanes = {{0, 0, 0, 1}, {0, 0.5, 0, 1}, {0, 3, 0, 1}};
    EXPECT_EQ(error_text([&] { directional_lane_distance_matrix(lanes, LaneDistanceMode::Forward, 1e308, 1.0); }),
              "invalid input: directional lane distance is not finite for lanes 0 and 2");
    // The same weight with distances below 1 stays finite and is kept.
    const std::vector<Lane> close = {{0, 0, 0, 1}, {0, 0.5, 0, 1}};
    const auto matrix = directional_lane_distance_matrix(close, LaneDistanceMode::Forward, 1e308, 1.0);
    // The finite entry is returned exactly as 0.5e308.
    EXPECT_EQ(matrix[0][1], 0.5e308);
    // Differences of ±1e308 overflow in the forward distance of lanes 0 and 2, and in the crossed
    // diagonal of lane 0 (twice its own length of 1e308).
    const std::vector<Lane> far = {{1e308, 0, 0, 0}, {0, 0, 0, 0}, {-1e308, 0, 0, 0}};
    // The start points differ by 2e308, which is already infinite before any weight is applied.
    EXPECT_EQ(error_text([&] { directional_lane_distance_matrix(far, LaneDistanceMode::Forward, 1.0, 1.0); }),
              "invalid input: directional lane distance is not finite for lanes 0 and 2");
    // The crossed diagonal of lane 0 measures its start against its own end, 1e308 twice, so the
    // refusal names lane 0 twice.
    EXPECT_EQ(error_text([&] { directional_lane_distance_matrix(far, LaneDistanceMode::Crossed, 1.0, 1.0); }),
              "invalid input: directional lane distance is not finite for lanes 0 and 0");
}

// Builds side squared points one unit apart in y, with each row's x moved by 0.01 times row mod 7,
// so columns are not exactly aligned while neighbours stay about one unit apart.
std::vector<Point> lattice(std::size_t side) {
    std::vector<Point> points;
    for (std::size_t row = 0; row < side; ++row) {
        for (std::size_t column = 0; column < side; ++column) {
            points.push_back(Point{static_cast<double>(column) + 0.01 * static_cast<double>(row % 7),
                                   static_cast<double>(row)});
        }
    }
    return points;
}

// Fits (the duplicate search and the k-d tree build), predictions, the neighbour search and the
// lane matrix all look for a stop request as they go; without a request they complete.
TEST(GeostatsInterrupts, LongCallsStopAtARequest) {
    const std::vector<Point> coords = lattice(120);
    std::vector<double> y(coords.size());
    for (std::size_t row = 0; row < y.size(); ++row) y[row] = std::sin(0.01 * static_cast<double>(row));
    // Entries are |a - b|, symmetric with a zero diagonal, so the distance-matrix fit passes its
    // checks and does its full work.
    std::vector<std::vector<double>> distances(300, std::vector<double>(300));
    for (std::size_t a = 0; a < 300; ++a) {
        for (std::size_t b = 0; b < 300; ++b) distances[a][b] = std::abs(static_cast<double>(a) - static_cast<double>(b));
    }
    const std::vector<double> distance_targets(300, 1.0);
    NearestNeighborGpConfig close_pairs;
    // A tolerance well below the lattice spacing of about one, so the duplicate search finds no
    // pair and must run over all points.
    close_pairs.duplicate_tolerance = 1e-3;
    NearestNeighborGpConfig with_tree;
    with_tree.brute_force_threshold = 0;
    NearestNeighborGp fitted({}, "cpu");
    fitted.fit(coords, y);
    std::vector<Lane> lanes;
    for (const Point& point : coords) lanes.push_back({point.x, point.y, point.y, point.x});
    // resize keeps the first 600 lanes built from the lattice.
    lanes.resize(600);
    const std::vector<std::function<void()>> calls = {
        [&] { NearestNeighborGp(with_tree, "cpu").fit(coords, y); },
        [&] { NearestNeighborGp(close_pairs, "cpu").fit(coords, y); },
        [&] { NearestNeighborGp({}, "cpu").fit_from_distance_matrix(distances, distance_targets); },
        [&] { fitted.predict(coords); },
        [&] { deterministic_neighbors(coords, coords, 8, "cpu"); },
        [&] { deterministic_neighbors(coords, std::span(coords).first(16), 8, "cpu"); },
        [&] { directional_lane_distance_matrix(lanes, LaneDistanceMode::Minimum, 1.0, 1.0); },
    };
    for (std::size_t index = 0; index < calls.size(); ++index) {
        {
            // The first probe lets the call finish and must see at least one poll; the second,
            // created after the first has gone, must make the same call throw base::Interrupted.
            const ferrolinde::testing::InterruptProbe probe(0);
            calls[index]();
            EXPECT_GE(probe.polls(), 1u) << "call " << index;
        }
        const ferrolinde::testing::InterruptProbe probe(1);
        EXPECT_THROW(calls[index](), base::Interrupted) << "call " << index;
    }
}

// A fit into `unfitted()` leaves the model it came from as it was: same predictions, and the same
// configuration and backend in the new one.
TEST(NearestNeighborGp, UnfittedCopiesTheSettingsAndNoState) {
    NearestNeighborGpConfig config;
    config.n_neighbors = 3;
    config.anisotropy_scaling = 0.5;
    NearestNeighborGp model(config, "cpu");
    // 36 points; the copy is later refit on only the first 10.
    const std::vector<Point> coords = lattice(6);
    std::vector<double> y(coords.size());
    for (std::size_t row = 0; row < y.size(); ++row) y[row] = static_cast<double>(row % 5);
    model.fit(coords, y);
    const auto before = model.predict(coords);
    // The copy carries the configuration and backend but no fitted data.
    NearestNeighborGp next = model.unfitted();
    EXPECT_FALSE(next.fitted());
    EXPECT_EQ(next.config().n_neighbors, 3u);
    EXPECT_EQ(next.config().anisotropy_scaling, 0.5);
    EXPECT_EQ(next.backend_selection().selected, model.backend_selection().selected);
    // The copy's not-fitted error must be the same text as a brand-new model's.
    EXPECT_EQ(error_text([&] { next.predict(coords); }), error_text([&] { NearestNeighborGp({}, "cpu").predict(coords); }));
    // Refitting the copy on a subset must leave the source's predictions exactly as before.
    next.fit(std::span(coords).first(10), std::span(y).first(10));
    EXPECT_EQ(model.predict(coords), before);
}

}  // namespace
}  // namespace ferrolinde::geostats

namespace ferrolinde::geostats {
namespace {

// number_text prints doubles without exponents and trailing zeros: 1e20 is spelled out in full and
// 1e-8 is 0.00000001, while NaN and -inf come out as words.
TEST(NumberText, ShortestPlainDecimal) {
    const std::pair<double, const char*> cases[] = {
        {1e-8, "0.00000001"}, {1.0, "1"},   {0.25, "0.25"},   {-2.5e-3, "-0.0025"},
        {1e20, "100000000000000000000"}, {123.456, "123.456"}, {std::nan(""), "NaN"},
        {-std::numeric_limits<double>::infinity(), "-inf"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(base::number_text(value), text);
}

}  // namespace
}  // namespace ferrolinde::geostats
