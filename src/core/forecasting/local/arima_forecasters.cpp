/*
 * Fits the fixed-order `arima` model to every series of a frame, and runs the `auto_arima` search
 * that picks one order for the whole panel. ArimaForecaster::fit fits each series through
 * fit_arima_series and then, only when some AR coefficient is large, rejects fits whose
 * polynomials fail the step-down tests. AutoARIMAForecaster::fit builds a grid of orders capped by
 * the shortest series, with no order repeated. It scores each order by its holdout MSE pooled over
 * all series and by the stability of both the holdout fits and the full fits. It then refits the
 * stable candidates best-first until one passes ArimaForecaster::fit. Both classes keep their
 * fitted state in an optional that is replaced only after the whole fit succeeds, and predict
 * reads from it.
 */
#include "core/forecasting/local/arima_forecasters.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/local/metadata_object.hpp"
#include "core/forecasting/local/per_series.hpp"
#include "core/forecasting/validation_cutoffs.hpp"

namespace ferrolinde::core {

namespace {

// AR coefficients beyond this magnitude make the fit suspect enough to test its polynomials.
constexpr double kExplosiveCoefficient = 1.9;
// Fewer differenced values than this leave too little to judge a polynomial by.
constexpr std::size_t kGuardMinimumDifferenced = 3;

// Entry i of the result is the fit of series[i]; results are gathered by index, so callers pair
// fits with `series` by position.
std::vector<ArimaSeriesFit> fit_every_series(std::span<const SeriesRows> series, ArimaOrder order) {
    return map_in_item_order<ArimaSeriesFit>(series.size(), [&](std::size_t index) {
        return fit_arima_series(series[index].series_id, series[index].rows, order.p, order.d, order.q);
    });
}

std::string order_text(ArimaOrder order) { return fmt::format("ARIMA({},{},{})", order.p, order.d, order.q); }

// The holdout validation of one series for one candidate.
struct SeriesValidation {
    // Total squared forecast error over the held-out steps of one series; count is the number of
    // those steps, always equal to holdout.
    double squared_error = 0.0;
    std::uint64_t count = 0;
    bool ar_stationary = true;
    bool ma_invertible = true;
};

// Fits the candidate on all but the last `holdout` rows and compares its `holdout`-step forecast
// with them. With 10 rows and holdout 2, the fit sees rows 0–7, and forecasts[0] and forecasts[1]
// are compared with rows 8 and 9. The stability flags describe only this shortened fit;
// score_arima_candidate adds the checks on the full-data fits.
SeriesValidation validate_arima_series(std::string_view series_id, std::span<const ForecastRow> rows,
                                       std::uint64_t holdout, ArimaOrder order) {
    const std::size_t n = rows.size();
    // At least one training row must remain; equality would leave nothing to fit.
    if (n <= holdout) {
        throw_invalid_input(fmt::format("series {} does not have enough rows for auto_arima validation", series_id));
    }
    const ArimaSeriesFit fit = fit_arima_series(series_id, rows.first(n - holdout), order.p, order.d, order.q);
    const std::vector<double> forecasts = arima_forecast(fit, holdout);
    if (forecasts.size() != holdout) {
        throw_invalid_input(fmt::format("series {} {} returned an incomplete validation forecast", series_id,
                                        order_text(order)));
    }
    SeriesValidation out;
    for (std::uint64_t step = 0; step < holdout; ++step) {
        const double error = forecasts[step] - rows[n - holdout + step].target;
        out.squared_error += error * error;
    }
    out.count = holdout;
    out.ar_stationary = is_stationary_polynomial(fit.ar_coefficients);
    out.ma_invertible = is_invertible_polynomial(fit.ma_coefficients);
    return out;
}

// mse is the panel's total squared holdout error divided by its total held-out steps. ar_stable
// and ma_invertible must hold both for every series' shortened fit and for its fit on all rows.
// stable is the conjunction of the two, and it alone decides whether AutoARIMAForecaster::fit may
// pick the candidate.
ArimaCandidateScore score_arima_candidate(std::span<const SeriesRows> series, std::uint64_t holdout,
                                          ArimaOrder order) {
    if (holdout == 0) throw_invalid_input("auto_arima validation_window must be positive");
    const std::vector<SeriesValidation> validations =
        map_in_item_order<SeriesValidation>(series.size(), [&](std::size_t index) {
            return validate_arima_series(series[index].series_id, series[index].rows, holdout, order);
        });
    // Reduced in series-id order, so the score never depends on the number of workers.
    SeriesValidation total;
    for (const SeriesValidation& one : validations) {
        total.squared_error += one.squared_error;
        total.count += one.count;
        total.ar_stationary = total.ar_stationary && one.ar_stationary;
        total.ma_invertible = total.ma_invertible && one.ma_invertible;
    }
    // Only reachable for a panel with no series, since each series otherwise adds holdout > 0
    // steps.
    if (total.count == 0) throw_invalid_input("auto_arima validation produced no held-out forecasts");
    const double mse = total.squared_error / static_cast<double>(total.count);
    // One infinite or NaN forecast error makes the mean non-finite; the candidate then throws
    // instead of being marked unstable.
    if (!std::isfinite(mse)) throw_invalid_input("auto_arima validation MSE must be finite");

    // Every series is refitted on all its rows even if the holdout flags already failed; a full
    // fit that cannot be solved throws out of this function.
    const std::vector<ArimaSeriesFit> full = fit_every_series(series, order);
    bool ar_stable = total.ar_stationary;
    // Starts from the pooled holdout flag and stops at the first series whose full-data AR
    // polynomial is not stationary; the MA loop below works the same way.
    for (std::size_t index = 0; ar_stable && index < full.size(); ++index) {
        ar_stable = is_stationary_polynomial(full[index].ar_coefficients);
    }
    bool ma_invertible = total.ma_invertible;
    for (std::size_t index = 0; ma_invertible && index < full.size(); ++index) {
        ma_invertible = is_invertible_polynomial(full[index].ma_coefficients);
    }
    return ArimaCandidateScore{order.p, order.d, order.q, mse, ar_stable, ma_invertible, ar_stable && ma_invertible};
}

json::Value order_json(std::uint64_t p, std::uint64_t d, std::uint64_t q) {
    return MetadataObject().set("p", p).set("d", d).set("q", q).build();
}

}  // namespace

// fits[index] belongs to series[index] and is moved into the map under that id; the frame is
// copied into the state so predict can later read its frequency.
FittedArimaState fit_arima_models(const ForecastFrame& frame, ArimaOrder order) {
    const std::vector<SeriesRows> series = frame.series();
    std::vector<ArimaSeriesFit> fits = fit_every_series(series, order);
    FittedArimaState state{frame, {}};
    for (std::size_t index = 0; index < series.size(); ++index) {
        state.series.emplace_hint(state.series.end(), std::string(series[index].series_id), std::move(fits[index]));
    }
    return state;
}

ArimaForecaster ArimaForecaster::create(ArimaOrder order) {
    validate_arima_order(order.p, order.d, order.q);
    return ArimaForecaster(order);
}

void ArimaForecaster::fit(const ForecastFrame& frame) {
    check_regular_observed_frame(frame, name());
    FittedArimaState state = fit_arima_models(frame, order_);
    bool explosive = false;
    // One coefficient over 1.9 in any single series switches the guard on for every series of the
    // panel.
    for (const auto& [series_id, fit] : state.series) {
        for (double coefficient : fit.ar_coefficients) {
            explosive = explosive || std::abs(coefficient) > kExplosiveCoefficient;
        }
    }
    if (explosive) {
        for (const auto& [series_id, fit] : state.series) {
            if (fit.differenced.size() >= kGuardMinimumDifferenced && !is_stationary_polynomial(fit.ar_coefficients)) {
                throw_invalid_input(fmt::format("fitted {} has a non-stationary AR polynomial", order_text(order_)));
            }
        }
        if (order_.d == 0) {
            for (const auto& [series_id, fit] : state.series) {
                if (fit.differenced.size() >= kGuardMinimumDifferenced &&
                    !is_invertible_polynomial(fit.ma_coefficients)) {
                    throw_invalid_input(
                        fmt::format("fitted {} has a non-invertible MA polynomial", order_text(order_)));
                }
            }
        }
    }
    // Assigned last, so a fit rejected by any check above leaves an earlier fit in place.
    fitted_ = std::move(state);
}

ForecastResult ArimaForecaster::predict_as(std::uint64_t horizon, std::string_view model) const {
    // Before any fit, a null map and Daily are passed on, and predict_family handles the unfitted
    // case.
    const SeriesMap<ArimaSeriesFit>* states = fitted_ ? &fitted_->series : nullptr;
    const ForecastFrequency frequency = fitted_ ? fitted_->frame.frequency() : ForecastFrequency::Daily;
    return predict_family(states, frequency, horizon, model,
                          [](const ArimaSeriesFit& fit, std::uint64_t steps) { return arima_forecast(fit, steps); });
}

json::Value ArimaForecaster::metadata() const {
    return MetadataObject().set("model", "arima").set("p", order_.p).set("d", order_.d).set("q", order_.q).build();
}

const ArimaSeriesFit* ArimaForecaster::series_fit(std::string_view series_id) const {
    if (!fitted_) return nullptr;
    auto found = fitted_->series.find(series_id);
    return found == fitted_->series.end() ? nullptr : &found->second;
}

AutoARIMAForecaster AutoARIMAForecaster::create(std::uint64_t max_p, std::uint64_t max_d, std::uint64_t max_q) {
    if (max_p > kMaxArimaP) throw_invalid_input("max_p must be <= 8 for auto_arima");
    if (max_d > kMaxArimaD) throw_invalid_input("max_d must be <= 2 for auto_arima");
    if (max_q > kMaxArimaQ) throw_invalid_input("max_q must be <= 8 for auto_arima");
    return AutoARIMAForecaster(max_p, max_d, max_q);
}

// The shortest series fixes both the common holdout length and the training length that caps every
// candidate order.
void AutoARIMAForecaster::fit(const ForecastFrame& frame) {
    check_regular_observed_frame(frame, name());
    const std::vector<SeriesRows> series = frame.series();
    std::uint64_t shortest = series.empty() ? 0 : series.front().rows.size();
    for (const SeriesRows& one : series) shortest = std::min<std::uint64_t>(shortest, one.rows.size());
    // Also reached for a frame with no series, where shortest stays 0.
    if (shortest <= 1) throw_invalid_input("auto_arima requires at least two rows per series for a real holdout");
    // All series share one holdout length, so each scores the same number of steps; longer series
    // simply train on more rows.
    const std::uint64_t holdout = default_holdout_length(shortest, 8);
    const std::uint64_t training = shortest - holdout;

    // Orders above what the shortest training part supports collapse onto its caps; the set keeps
    // one of each, ordered by p, then d, then q.
    std::set<ArimaOrder> candidates;
    for (std::uint64_t d = 0; d <= max_d_; ++d) {
        // supported_d leaves at least one row after differencing and never exceeds 2. room =
        // training − supported_d − 1, clamped to 0..8, caps p and q. With training 5 and d = 1:
        // supported_d 1, room 3, so p and q clip to 3. With training 2 and d = 2: supported_d 1
        // and room 0, which leaves only ARIMA(0,1,0).
        const std::uint64_t supported_d = std::min<std::uint64_t>({d, training - 1, 2});
        const std::int64_t room = static_cast<std::int64_t>(training) - static_cast<std::int64_t>(supported_d) - 1;
        const std::uint64_t cap = static_cast<std::uint64_t>(std::clamp<std::int64_t>(room, 0, 8));
        for (std::uint64_t p = 0; p <= max_p_; ++p) {
            for (std::uint64_t q = 0; q <= max_q_; ++q) {
                // Many (p, q) pairs clip to the same order; the set keeps one copy, so each
                // distinct order is scored once.
                candidates.insert(ArimaOrder{std::min(p, cap), supported_d, std::min(q, cap)});
            }
        }
    }
    const std::vector<ArimaOrder> orders(candidates.begin(), candidates.end());
    std::vector<ArimaCandidateScore> scores = map_in_item_order<ArimaCandidateScore>(
        orders.size(), [&](std::size_t index) { return score_arima_candidate(series, holdout, orders[index]); });
    // Scores arrive in set order (p, d, q); this sort fixes the stored and reported order to d,
    // then p, then q.
    std::sort(scores.begin(), scores.end(), [](const ArimaCandidateScore& a, const ArimaCandidateScore& b) {
        return std::tie(a.d, a.p, a.q) < std::tie(b.d, b.p, b.q);
    });

    // These pointers stay valid because scores is neither resized nor moved until the chosen
    // candidate's fields have been read.
    std::vector<const ArimaCandidateScore*> ranking;
    for (const ArimaCandidateScore& score : scores) {
        if (score.stable) ranking.push_back(&score);
    }
    // Equal mse goes to the smaller p, then d, then q; stable_sort keeps any remaining order.
    std::stable_sort(ranking.begin(), ranking.end(), [](const ArimaCandidateScore* a, const ArimaCandidateScore* b) {
        return std::tie(a->mse, a->p, a->d, a->q) < std::tie(b->mse, b->p, b->d, b->q);
    });
    for (const ArimaCandidateScore* candidate : ranking) {
        const ArimaOrder order{candidate->p, candidate->d, candidate->q};
        // Every order here has p, q ≤ 8 and d ≤ 2, so create passes; fit then applies the
        // explosive-fit guard to the whole frame, which the holdout scoring never ran.
        ArimaForecaster model = ArimaForecaster::create(order);
        try {
            model.fit(frame);
        } catch (const CoreError&) {
            continue;  // a candidate that cannot be refitted on the whole frame gives way to the next
        }
        // Replaced only on success; the stored scores include the unstable candidates as well.
        selection_ = Selection{std::move(scores), std::move(model)};
        return;
    }
    // Reached both when no candidate is stable and when the refit of every stable candidate
    // throws.
    throw_invalid_input("auto_arima candidate grid must not be empty");
}

ForecastResult AutoARIMAForecaster::predict(std::uint64_t horizon) const {
    // Forecasts come from the refitted inner model but are labelled auto_arima.
    check_predict_request(1, selection_.has_value());
    return selection_->model.predict_as(horizon, name());
}

const std::vector<ArimaCandidateScore>& AutoARIMAForecaster::validation_scores() const noexcept {
    // A function-local static lets an unfitted model hand out a reference to an empty list.
    static const std::vector<ArimaCandidateScore> none;
    return selection_ ? selection_->scores : none;
}

json::Value AutoARIMAForecaster::metadata() const {
    json::Value::Array scores;
    for (const ArimaCandidateScore& row : validation_scores()) {
        scores.push_back(MetadataObject()
            .set("p", row.p)
            .set("d", row.d)
            .set("q", row.q)
            .set("mse", row.mse)
            .set("ar_stable", row.ar_stable)
            .set("ma_invertible", row.ma_invertible)
            .set("stable", row.stable)
            .build());
    }
    // Stays a default json::Value until a fit has succeeded.
    json::Value selected;
    if (selection_) {
        const ArimaOrder order = selection_->model.order();
        selected = order_json(order.p, order.d, order.q);
    }
    return MetadataObject()
        .set("model", "auto_arima")
        .set("max_p", max_p_)
        .set("max_d", max_d_)
        .set("max_q", max_q_)
        .set("selected_order", std::move(selected))
        .set("validation_scores", std::move(scores))
        .build();
}

}  // namespace ferrolinde::core
