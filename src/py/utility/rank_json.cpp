/*
 * Turns rank-portfolio metrics into JSON text for the Python layer. The two calibration types get
 * Codec specialisations, which are declared records that json::to_text writes field by field.
 * Scored assets, decisions, the portfolio summary and hit rates are instead assembled by hand into
 * json::Value objects. row_array maps a span of rows through base::parallel_map, producing one
 * value per row. The summary function nests those arrays and the smaller objects into one object,
 * which is written to text once at the end.
 */
#include "py/utility/rank_json.hpp"

#include <cstddef>

#include "base/parallel.hpp"
#include "json/json.hpp"

namespace ferrolinde::json {

// The calibration record below holds a field of this type, so a calibration written by to_text
// nests this record under the key metadata.
template <>
struct Codec<core::RankProbabilityCalibrationMetadata> {
    using M = core::RankProbabilityCalibrationMetadata;
    static constexpr auto record = json::record<M>(
        "RankProbabilityCalibrationMetadata", json::field("method", &M::method),
        json::field("bucket_count", &M::bucket_count), json::field("validation_support", &M::validation_support),
        json::field("dirichlet_prior", &M::dirichlet_prior),
        json::field("shrinkage_to_confusion", &M::shrinkage_to_confusion), json::field("fallback", &M::fallback));
};

template <>
struct Codec<core::RankProbabilityCalibration> {
    using C = core::RankProbabilityCalibration;
    static constexpr auto record =
        json::record<C>("RankProbabilityCalibration", json::field("probabilities", &C::probabilities),
                        json::field("shrinkage", &C::shrinkage), json::field("metadata", &C::metadata));
};

}  // namespace ferrolinde::json

namespace ferrolinde::py::rank_json {

namespace {

// Rows are small objects; a chunk of this many keeps the pool's overhead below the work.
constexpr std::size_t kRowGrain = 256;

// Copies each value into a JSON number array. The full size is reserved first so the array grows
// only once, and an empty span gives an empty array.
json::Value number_array(std::span<const double> values) {
    json::Value::Array array;
    array.reserve(values.size());
    for (double value : values) array.emplace_back(value);
    return json::Value(std::move(array));
}

// Builds one asset row. row_array calls it from worker threads, and it reads only the asset it is
// given.
json::Value scored_asset_value(const core::RankScoredAsset& asset) {
    json::Value::Object object;
    object.emplace("actual_return", asset.actual_return);
    object.emplace("observed_rank_bucket", asset.observed_rank_bucket);
    object.emplace("predicted_rank_bucket", asset.predicted_rank_bucket);
    object.emplace("predicted_return", asset.predicted_return);
    object.emplace("rank_probabilities", number_array(asset.rank_probabilities));
    object.emplace("rps", asset.rps);
    object.emplace("series_id", asset.series_id);
    return json::Value(std::move(object));
}

json::Value decision_value(const core::RankPortfolioDecision& decision) {
    json::Value::Object object;
    object.emplace("actual_return", decision.actual_return);
    object.emplace("predicted_return", decision.predicted_return);
    object.emplace("series_id", decision.series_id);
    // The side goes out as the name returned by portfolio_side_name, not as the enum's number.
    object.emplace("side", core::portfolio_side_name(decision.side));
    object.emplace("weight", decision.weight);
    return json::Value(std::move(object));
}

json::Value portfolio_value(const core::PortfolioSummary& portfolio) {
    json::Value::Object object;
    object.emplace("gross_exposure", portfolio.gross_exposure);
    object.emplace("long_count", portfolio.long_count);
    object.emplace("long_return", portfolio.long_return);
    object.emplace("net_exposure", portfolio.net_exposure);
    object.emplace("net_return", portfolio.net_return);
    object.emplace("short_count", portfolio.short_count);
    object.emplace("short_return", portfolio.short_return);
    return json::Value(std::move(object));
}

json::Value hit_rates_value(const core::RankHitRates& rates) {
    json::Value::Object object;
    object.emplace("asset_count", rates.asset_count);
    object.emplace("directional_extreme_count", rates.directional_extreme_count);
    object.emplace("directional_extreme_rate", rates.directional_extreme_rate);
    object.emplace("exact_bucket_rate", rates.exact_bucket_rate);
    object.emplace("within_one_bucket_rate", rates.within_one_bucket_rate);
    return json::Value(std::move(object));
}

// convert is called from several workers at once, each call for a different row, with rows handed
// out in chunks of kRowGrain.
template <class Row, class Convert>
json::Value row_array(std::span<const Row> rows, Convert convert) {
    return json::Value(
        base::parallel_map<json::Value>(rows.size(), kRowGrain, [&](std::size_t row) { return convert(rows[row]); }));
}

}  // namespace

std::string scored_assets_json(std::span<const core::RankScoredAsset> assets) {
    return json::to_text(row_array(assets, scored_asset_value));
}

std::string rank_portfolio_summary_json(const core::RankPortfolioSummary& summary) {
    json::Value::Object object;
    object.emplace("asset_count", summary.asset_count);
    // The vectors are wrapped in spans explicitly because row_array's Row cannot be deduced from a
    // vector argument.
    object.emplace("assets", row_array(std::span<const core::RankScoredAsset>(summary.assets), scored_asset_value));
    // decision_return repeats portfolio.net_return at the top level, so both keys hold the same
    // number.
    object.emplace("decision_return", summary.portfolio.net_return);
    object.emplace("decisions",
                   row_array(std::span<const core::RankPortfolioDecision>(summary.decisions), decision_value));
    object.emplace("mean_rps", summary.mean_rps);
    object.emplace("portfolio", portfolio_value(summary.portfolio));
    object.emplace("rank_hit_rates", hit_rates_value(summary.rank_hit_rates));
    return json::to_text(json::Value(std::move(object)));
}

// Goes through the Codec specialisation above rather than through a hand-built object.
std::string rank_probability_calibration_json(const core::RankProbabilityCalibration& calibration) {
    return json::to_text(calibration);
}

}  // namespace ferrolinde::py::rank_json
