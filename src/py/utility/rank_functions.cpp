// Rank-bucket and portfolio metrics of return-ranking forecasts. Each entry converts its rows with
// the interpreter lock held, runs the one core metric with the lock released and builds the result
// (JSON texts are built in the section too, row objects in parallel).

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/metrics/rank_portfolio.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/entries.hpp"
#include "py/kit/gil.hpp"
#include "py/utility/family.hpp"
#include "py/utility/rank_json.hpp"
#include "py/utility/tuple_arguments.hpp"

namespace ferrolinde::py::utility_family {

namespace {

using kit::Borrowed;
using kit::Call;
using kit::Owned;

// --- Converters ---------------------------------------------------------------------------------

// (series_id, actual_return, predicted_return) tuples.
std::vector<core::RankAssetRow> to_asset_rows(Borrowed object) {
    // Each element goes through the three-field converter; the first element that fails to convert
    // aborts the call before any metric runs.
    const auto tuples = kit::list_of(rows::strict_tuple_of(kit::to_str, kit::to_f64, kit::to_f64))(object);
    std::vector<core::RankAssetRow> out;
    out.reserve(tuples.size());
    for (const auto& [series_id, actual_return, predicted_return] : tuples) {
        out.push_back(core::RankAssetRow{series_id, actual_return, predicted_return});
    }
    return out;
}

// (observed bucket, predicted bucket) tuples.
std::vector<std::pair<std::uint64_t, std::uint64_t>> to_bucket_pairs(Borrowed object) {
    // Buckets are only converted to unsigned integers here; checking them against bucket_count is
    // left to core::rank_hit_rates.
    const auto tuples = kit::list_of(rows::strict_tuple_of(kit::to_u64, kit::to_u64))(object);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    out.reserve(tuples.size());
    for (const auto& [observed, predicted] : tuples) out.emplace_back(observed, predicted);
    return out;
}

// (side, weight, actual_return, predicted_return) tuples; the side must be exactly "long" or
// "short", checked here before any metric runs.
std::vector<core::PortfolioDecision> to_decisions(Borrowed object) {
    const auto tuples = kit::list_of(rows::strict_tuple_of(kit::to_str, kit::to_f64, kit::to_f64, kit::to_f64))(object);
    std::vector<core::PortfolioDecision> out;
    out.reserve(tuples.size());
    for (const auto& [side, weight, actual_return, predicted_return] : tuples) {
        core::PortfolioSide parsed = core::PortfolioSide::Long;
        // The match is exact and case-sensitive, so "Long" raises ValueError. It is raised during
        // conversion, with the lock held, before the lock-free section starts.
        if (side == "short") {
            parsed = core::PortfolioSide::Short;
        } else if (side != "long") {
            kit::throw_value_error("side must be 'long' or 'short'");
        }
        out.push_back(core::PortfolioDecision{parsed, weight, actual_return, predicted_return});
    }
    return out;
}

// A dict of floats; `items` are given in ascending key order, which is the insertion order.
Owned float_dict(std::initializer_list<std::pair<const char*, double>> items) {
    // Every value is a double, so counts arrive in Python as floats, for example asset_count 5 as
    // 5.0. A failed insertion raises through check_status, and the partly filled dict is released
    // by its Owned holder.
    Owned dict = kit::check(PyDict_New());
    for (const auto& [key, value] : items) {
        Owned number = kit::to_py(value);
        kit::check_status(PyDict_SetItemString(dict.get(), key, number.get()));
    }
    return dict;
}

// --- Entries ------------------------------------------------------------------------------------

Owned rank_buckets_value(Call& call) {
    // Arguments are read by position, in the order of the registered signature.
    const auto values = call.get(0, kit::to_f64_list);
    const auto bucket_count = call.get(1, kit::to_u64);
    // bucket_count is passed through as given; any rule about it, zero included, is applied by
    // core::rank_buckets.
    const auto buckets = kit::without_gil([&] { return core::rank_buckets(values, bucket_count); });
    return kit::to_py(buckets);
}

Owned rank_hit_rates_value(Call& call) {
    const auto pairs = call.get(0, to_bucket_pairs);
    const auto bucket_count = call.get(1, kit::to_u64);
    const auto rates = kit::without_gil([&] { return core::rank_hit_rates(pairs, bucket_count); });
    // The keys are listed alphabetically, so the dict iterates in sorted order; a new key must be
    // placed to keep that order.
    return float_dict({
        {"asset_count", static_cast<double>(rates.asset_count)},
        {"directional_extreme_count", static_cast<double>(rates.directional_extreme_count)},
        {"directional_extreme_rate", rates.directional_extreme_rate},
        {"exact_bucket_rate", rates.exact_bucket_rate},
        {"within_one_bucket_rate", rates.within_one_bucket_rate},
    });
}

Owned rank_scored_assets_value(Call& call) {
    const auto asset_rows = call.get(0, to_asset_rows);
    const auto bucket_count = call.get(1, kit::to_u64);
    // The calibration argument is converted to rows of floats, in the same way in every entry that
    // takes it.
    const auto calibration = call.get(2, kit::to_f64_rows);
    const auto shrinkage = call.get(3, kit::to_f64);
    const auto text = kit::without_gil([&] {
        const auto assets = core::rank_scored_assets(asset_rows, bucket_count, calibration, shrinkage);
        return rank_json::scored_assets_json(assets);
    });
    return kit::to_py(text);
}

Owned rank_portfolio_summary_value(Call& call) {
    const auto asset_rows = call.get(0, to_asset_rows);
    const auto bucket_count = call.get(1, kit::to_u64);
    const auto calibration = call.get(2, kit::to_f64_rows);
    const auto shrinkage = call.get(3, kit::to_f64);
    const auto text = kit::without_gil([&] {
        const auto summary = core::rank_portfolio_summary(asset_rows, bucket_count, calibration, shrinkage);
        return rank_json::rank_portfolio_summary_json(summary);
    });
    return kit::to_py(text);
}

Owned portfolio_summary_value(Call& call) {
    const auto decisions = call.get(0, to_decisions);
    const auto summary = kit::without_gil([&] { return core::portfolio_summary(decisions); });
    // The two counts are cast to double to fit the all-float dict.
    return float_dict({
        {"gross_exposure", summary.gross_exposure},
        {"long_count", static_cast<double>(summary.long_count)},
        {"long_return", summary.long_return},
        {"net_exposure", summary.net_exposure},
        {"net_return", summary.net_return},
        {"short_count", static_cast<double>(summary.short_count)},
        {"short_return", summary.short_return},
    });
}

Owned rank_portfolio_decision_loss_value(Call& call) {
    const auto asset_rows = call.get(0, to_asset_rows);
    const auto bucket_count = call.get(1, kit::to_u64);
    const auto calibration = call.get(2, kit::to_f64_rows);
    const auto shrinkage = call.get(3, kit::to_f64);
    const auto rps_tiebreak_weight = call.get(4, kit::to_f64);
    // All five inputs pass straight through to the core loss, and only its single double comes
    // back.
    const double loss = kit::without_gil([&] {
        return core::rank_portfolio_decision_loss(asset_rows, bucket_count, calibration, shrinkage,
                                                  rps_tiebreak_weight);
    });
    return kit::to_py(loss);
}

Owned extreme_portfolio_decisions_value(Call& call) {
    const auto asset_rows = call.get(0, to_asset_rows);
    // The decisions are computed from the asset rows alone, with no bucket or calibration input.
    const auto decisions = kit::without_gil([&] { return core::extreme_portfolio_decisions(asset_rows); });
    // The list is created at its final length, and each slot is filled exactly once below.
    Owned list = kit::check(PyList_New(static_cast<Py_ssize_t>(decisions.size())));
    for (std::size_t index = 0; index < decisions.size(); ++index) {
        const core::RankPortfolioDecision& decision = decisions[index];
        // The side is turned back into the same two strings that to_decisions accepts. In the
        // output tuple it comes second, after series_id.
        const std::string_view side = decision.side == core::PortfolioSide::Short ? "short" : "long";
        Owned row = kit::to_py_tuple(decision.series_id, side, decision.weight, decision.actual_return,
                                     decision.predicted_return);
        // PyList_SET_ITEM takes over the tuple's reference, so release() stops the Owned holder
        // from decrementing it a second time.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(index), row.release());
    }
    return list;
}

Owned rank_probability_calibration_value(Call& call) {
    // The two bucket lists are converted separately, and whether their lengths match is left to
    // the core calibration.
    const auto actual_buckets = call.get(0, kit::list_of(kit::to_u64));
    const auto predicted_buckets = call.get(1, kit::list_of(kit::to_u64));
    const auto bucket_count = call.get(2, kit::to_u64);
    const auto validation_support = call.get(3, kit::to_u64);
    const auto text = kit::without_gil([&] {
        const auto calibration =
            core::rank_probability_calibration(actual_buckets, predicted_buckets, bucket_count, validation_support);
        return rank_json::rank_probability_calibration_json(calibration);
    });
    return kit::to_py(text);
}

Owned calibrated_rank_bucket_probabilities_value(Call& call) {
    // The entry takes one predicted bucket, not a list, and returns that bucket's calibrated
    // probabilities as a Python value.
    const auto predicted_bucket = call.get(0, kit::to_u64);
    const auto bucket_count = call.get(1, kit::to_u64);
    const auto calibration = call.get(2, kit::to_f64_rows);
    const auto shrinkage = call.get(3, kit::to_f64);
    const auto probabilities = kit::without_gil([&] {
        return core::calibrated_rank_bucket_probabilities(predicted_bucket, bucket_count, calibration, shrinkage);
    });
    return kit::to_py(probabilities);
}

}  // namespace

void register_rank_functions(kit::ModuleBuilder& module) {
    // Entries are registered in this order, not in definition order. Only rank_hit_rates_value and
    // rank_buckets_value give bucket_count a default of 5.
    module.function<portfolio_summary_value>("portfolio_summary_value", "decisions");
    module.function<extreme_portfolio_decisions_value>("extreme_portfolio_decisions_value", "asset_rows");
    module.function<rank_hit_rates_value>("rank_hit_rates_value", "asset_rows, bucket_count=5");
    module.function<rank_buckets_value>("rank_buckets_value", "values, bucket_count=5");
    module.function<rank_scored_assets_value>("rank_scored_assets_value",
        "asset_rows, bucket_count, calibration_probabilities, shrinkage");
    module.function<rank_portfolio_summary_value>("rank_portfolio_summary_value",
        "asset_rows, bucket_count, calibration_probabilities, shrinkage");
    module.function<rank_portfolio_decision_loss_value>("rank_portfolio_decision_loss_value",
        "asset_rows, bucket_count, calibration_probabilities, shrinkage, rps_tiebreak_weight");
    module.function<rank_probability_calibration_value>("rank_probability_calibration_value",
        "actual_buckets, predicted_buckets, bucket_count, validation_support");
    module.function<calibrated_rank_bucket_probabilities_value>("calibrated_rank_bucket_probabilities_value",
        "predicted_bucket, bucket_count, calibration_probabilities, shrinkage");
}

}  // namespace ferrolinde::py::utility_family
