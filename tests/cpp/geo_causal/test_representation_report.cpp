/*
 * Checks the representation report and the ridge readout beneath it: a Gauss-Jordan solver with
 * partial pivoting, a ridge fit whose first coefficient is an unpenalised intercept, the order in
 * which build_representation_report validates features, outcomes and regions, the region-centred
 * features and losses it reports, and the JSON text that representation_report produces. Every fit
 * here runs on a backend pinned to cpu.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "accelerator/backend.hpp"
#include "geo_causal/geo_causal_test_helpers.hpp"
#include "geo_causal/representation_report.hpp"
#include "geo_causal/ridge_readout.hpp"

namespace ferrolinde::geo_causal {
namespace {

using testing::error_of;

// Selects cpu for the affine operation, so results do not depend on which accelerators are
// present.
accelerator::BackendSelection cpu() {
    return accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::Affine);
}

// Solving [[1, 2], [3, 4]] x = [5, 11] gives x = [1, 2]: 1 + 4 = 5 and 3 + 8 = 11; the first pivot
// is 3, from the second row.
TEST(GaussJordan, PivotsOnTheLargestMagnitudeAndSkipsTinyPivots) {
    // Needs a row swap: the first column's largest entry is in the second row.
    const auto x = solve_gauss_jordan({{1.0, 2.0}, {3.0, 4.0}}, {5.0, 11.0});
    EXPECT_NEAR(x[0], 1.0, 1e-15);
    EXPECT_NEAR(x[1], 2.0, 1e-15);
    // A zero column keeps what the other steps leave in b.
    const auto skipped = solve_gauss_jordan({{2.0, 0.0}, {0.0, 0.0}}, {4.0, 7.0});
    EXPECT_EQ(skipped, (std::vector<double>{2.0, 7.0}));
}

TEST(RidgeReadout, LeavesTheInterceptUnregularised) {
    // One feature x in {0, 1} with outcomes 1 and 3, an exact line with intercept 1 and slope 2.
    const FeatureRows features{{0.0}, {1.0}};
    const std::vector<double> outcomes{1.0, 3.0};
    const std::vector<std::size_t> rows{0, 1};
    const auto beta = fit_ridge_readout(features, outcomes, rows, cpu());
    // A = [[2, 1], [1, 1 + 1e-6]], b = [4, 3].
    const double det = 2.0 * (1.0 + 1e-6) - 1.0;
    EXPECT_NEAR(beta[0], (4.0 * (1.0 + 1e-6) - 3.0) / det, 1e-12);
    EXPECT_NEAR(beta[1], (2.0 * 3.0 - 4.0) / det, 1e-12);
    // The ridge term pulls the slope just below 2 while the intercept stays free, so the fit error
    // is still near 0.
    EXPECT_LT(beta[1], 2.0);
    EXPECT_NEAR(readout_mse(features, outcomes, rows, beta, cpu()), 0.0, 1e-11);
}

TEST(RidgeReadout, AnAllZeroColumnGetsCoefficientZero) {
    // Coefficient 0 is the intercept, so index 2 is the all-zero second feature; its
    // normal-equation row holds only the ridge term against a zero right side, which yields 0.
    const FeatureRows features{{1.0, 0.0}, {2.0, 0.0}, {4.0, 0.0}};
    const std::vector<double> outcomes{2.0, 3.0, 5.0};
    const std::vector<std::size_t> rows{0, 1, 2};
    EXPECT_EQ(fit_ridge_readout(features, outcomes, rows, cpu())[2], 0.0);
}

// A report input and the first validation message it must raise.
struct ReportErrorCase {
    const char* name;
    FeatureRows features;
    std::vector<double> outcomes;
    std::vector<std::string> regions;
    const char* message;
};

std::vector<ReportErrorCase> report_error_cases() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // In order: an empty matrix or empty first row, mismatched row counts, ragged or non-finite
    // features, non-finite outcomes, then a held-out region "h" that must leave both held-out and
    // training rows.
    return {
        {"no_rows", {}, {}, {}, "features must be a non-empty matrix"},
        {"zero_width", {{}}, {1.0}, {"h"}, "features must be a non-empty matrix"},
        {"row_counts", {{1.0}, {2.0}}, {1.0}, {"h", "t"}, "features, outcomes, and regions must have matching row counts"},
        {"ragged", {{1.0}, {2.0, 3.0}}, {1.0, 2.0}, {"h", "t"}, "feature rows must be finite with fixed width"},
        {"non_finite_feature", {{1.0}, {nan}}, {1.0, 2.0}, {"h", "t"}, "feature rows must be finite with fixed width"},
        {"non_finite_outcome", {{1.0}, {2.0}}, {1.0, nan}, {"h", "t"}, "outcomes must be finite"},
        {"all_heldout", {{1.0}, {2.0}}, {1.0, 2.0}, {"h", "h"}, "heldout_region must have both held-out and training rows"},
        {"none_heldout", {{1.0}, {2.0}}, {1.0, 2.0}, {"t", "t"}, "heldout_region must have both held-out and training rows"},
    };
}

class RepresentationReportErrors : public ::testing::TestWithParam<ReportErrorCase> {};

TEST_P(RepresentationReportErrors, ValidateInOrder) {
    const auto& c = GetParam();
    // Every case holds out region "h" and leaves the backend unset.
    EXPECT_EQ(error_of([&] { build_representation_report(c.features, c.outcomes, c.regions, "h", std::nullopt); }),
              c.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, RepresentationReportErrors, ::testing::ValuesIn(report_error_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RepresentationReport, InvariantFeaturesLossesAndMetadata) {
    const FeatureRows features{{1.0, 2.0, 0.5}, {3.0, 1.0, 0.0}, {2.0, 5.0, 1.0}, {6.0, 2.0, 2.5}, {0.0, 1.0, 1.0}};
    const std::vector<double> outcomes{1.0, 2.0, 4.0, 3.0, 0.5};
    const std::vector<std::string> regions{"north", "south", "north", "west", "south"};
    // For column 0 the region means are north (1 + 2) / 2 = 1.5, south (3 + 0) / 2 = 1.5 and west
    // 6, with overall mean 12 / 5 = 2.4.
    const RepresentationReport report = build_representation_report(features, outcomes, regions, "west", std::nullopt);
    // Each region's invariant mean is the overall mean, so the domain distance is rounding noise.
    EXPECT_NEAR(report.losses.at("domain_adversarial_loss"), 0.0, 1e-12);
    EXPECT_EQ(report.losses.at("treatment_balance_penalty"), report.losses.at("domain_adversarial_loss"));
    // The invariant risk penalty is the magnitude of the RMSE change from raw to transformed
    // features.
    EXPECT_EQ(report.losses.at("invariant_risk_penalty"), std::fabs(report.improvement));
    EXPECT_EQ(report.improvement, report.raw_rmse - report.invariant_rmse);
    // Row 0 (north): value - north mean + overall mean.
    EXPECT_NEAR(report.transformed_features[0][0], 1.0 - 1.5 + 12.0 / 5.0, 1e-15);
    // Smoothness sums the absolute change between consecutive transformed rows over all three
    // columns and divides by 4, the number of consecutive pairs among five rows.
    double smooth = 0.0;
    for (std::size_t row = 1; row < features.size(); ++row) {
        for (std::size_t column = 0; column < 3; ++column) {
            smooth += std::fabs(report.transformed_features[row - 1][column] - report.transformed_features[row][column]);
        }
    }
    EXPECT_NEAR(report.losses.at("representation_smoothness_penalty"), smooth / 4.0, 1e-12);
    // An unset backend is reported as a cpu request.
    EXPECT_EQ(report.metadata.at("backend_requested"), "cpu");
    EXPECT_EQ(report.metadata.at("supplements"), "SyntheticDIDEstimator,GeoExperimentDesigner");
    EXPECT_EQ(report.warnings.size(), 1u);
}

TEST(RepresentationReport, OneRowPerRegionStillReports) {
    // With one row per region, each row minus its region mean plus the overall mean is 1.5, so
    // both rows match and the domain loss is exactly 0.0.
    const auto text = representation_report({{1.0}, {2.0}}, {1.0, 2.0}, {"a", "b"}, "b", "cpu");
    EXPECT_EQ(text.substr(0, 46), "{\"transformed_features\":[[1.5],[1.5]],\"heldout");
    EXPECT_NE(text.find("\"losses\":{\"domain_adversarial_loss\":0.0,\"invariant_risk_penalty\":"), std::string::npos);
    // The metadata lists the three accelerated operations as one comma-separated value.
    EXPECT_NE(text.find("\"metadata\":{\"accelerated_operations\":\"dense_ridge_products,affine_scoring,"
                        "pairwise_domain_distance\",\"backend_requested\":\"cpu\",\"backend_selected\":\"cpu\","
                        "\"counterfactual_net\""),
              std::string::npos);
}

}  // namespace
}  // namespace ferrolinde::geo_causal
