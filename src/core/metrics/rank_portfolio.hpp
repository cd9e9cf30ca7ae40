#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrolinde::core {

// Metrics of a return-predicting model judged by the long-short portfolio its ranking implies.
// Every function throws CoreError::InvalidInput with its fixed text.

struct RankAssetRow {
    std::string series_id;
    double actual_return = 0.0;
    double predicted_return = 0.0;
};

enum class PortfolioSide : std::uint8_t { Long, Short };
// "long" or "short".
std::string_view portfolio_side_name(PortfolioSide side);

struct PortfolioDecision {
    PortfolioSide side = PortfolioSide::Long;
    double weight = 0.0;
    double actual_return = 0.0;
    double predicted_return = 0.0;
};

struct RankPortfolioDecision {
    std::string series_id;
    PortfolioSide side = PortfolioSide::Long;
    double weight = 0.0;
    double actual_return = 0.0;
    double predicted_return = 0.0;
    friend bool operator==(const RankPortfolioDecision&, const RankPortfolioDecision&) = default;
};

struct PortfolioSummary {
    std::uint64_t long_count = 0;
    std::uint64_t short_count = 0;
    double gross_exposure = 0.0;
    double net_exposure = 0.0;
    double long_return = 0.0;
    double short_return = 0.0;
    double net_return = 0.0;
    friend bool operator==(const PortfolioSummary&, const PortfolioSummary&) = default;
};

struct RankHitRates {
    std::uint64_t asset_count = 0;
    double exact_bucket_rate = 0.0;
    double within_one_bucket_rate = 0.0;
    std::uint64_t directional_extreme_count = 0;
    double directional_extreme_rate = 0.0;
    friend bool operator==(const RankHitRates&, const RankHitRates&) = default;
};

struct RankScoredAsset {
    std::string series_id;
    double actual_return = 0.0;
    double predicted_return = 0.0;
    std::uint64_t observed_rank_bucket = 0;
    std::uint64_t predicted_rank_bucket = 0;
    std::vector<double> rank_probabilities;
    double rps = 0.0;
};

struct RankPortfolioSummary {
    std::vector<RankScoredAsset> assets;
    std::vector<RankPortfolioDecision> decisions;
    double mean_rps = 0.0;
    std::uint64_t asset_count = 0;
    PortfolioSummary portfolio;
    RankHitRates rank_hit_rates;
};

struct RankProbabilityCalibrationMetadata {
    std::string method;
    std::uint64_t bucket_count = 0;
    std::uint64_t validation_support = 0;
    double dirichlet_prior = 1.0;
    double shrinkage_to_confusion = 0.0;
    std::string fallback;
};

struct RankProbabilityCalibration {
    // Row = predicted bucket, column = observed bucket; every row sums to 1.
    std::vector<std::vector<double>> probabilities;
    double shrinkage = 0.0;
    RankProbabilityCalibrationMetadata metadata;
};

using CalibrationRows = std::span<const std::vector<double>>;

// Bucket of every value by ascending rank: min(K - 1, floor(rank * K / n)), in input order.
std::vector<std::uint64_t> rank_buckets(std::span<const double> values, std::uint64_t bucket_count);

// Pairs are (observed bucket, predicted bucket).
RankHitRates rank_hit_rates(std::span<const std::pair<std::uint64_t, std::uint64_t>> pairs,
                            std::uint64_t bucket_count);

PortfolioSummary portfolio_summary(std::span<const PortfolioDecision> decisions);

std::vector<RankScoredAsset> rank_scored_assets(std::span<const RankAssetRow> rows,
                                                std::uint64_t bucket_count, CalibrationRows calibration,
                                                double shrinkage);

RankPortfolioSummary rank_portfolio_summary(std::span<const RankAssetRow> rows,
                                            std::uint64_t bucket_count, CalibrationRows calibration,
                                            double shrinkage);

// Long the fifth with the highest predicted returns, short the fifth with the lowest (at least one
// asset each), each side weighing 0.5 in total; long decisions first, then by series id.
std::vector<RankPortfolioDecision> extreme_portfolio_decisions(std::span<const RankAssetRow> rows);

// rps_tiebreak_weight x mean RPS - portfolio net return; lower is better.
double rank_portfolio_decision_loss(std::span<const RankAssetRow> rows, std::uint64_t bucket_count,
                                    CalibrationRows calibration, double shrinkage,
                                    double rps_tiebreak_weight);

RankProbabilityCalibration rank_probability_calibration(std::span<const std::uint64_t> actual_buckets,
                                                        std::span<const std::uint64_t> predicted_buckets,
                                                        std::uint64_t bucket_count,
                                                        std::uint64_t validation_support);

// The calibration row of the predicted bucket shrunk toward uniform by `shrinkage`.
std::vector<double> calibrated_rank_bucket_probabilities(std::uint64_t predicted_bucket,
                                                         std::uint64_t bucket_count,
                                                         CalibrationRows calibration, double shrinkage);

// w x p + (1 - w) x (1 / n) for every probability p of n, in order. The caller has checked that
// n > 0, w is in [0, 1] and the probabilities are finite and sum to 1.
std::vector<double> rank_calibration_values(std::span<const double> probabilities, double weight);

}  // namespace ferrolinde::core
