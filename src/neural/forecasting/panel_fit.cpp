/*
 * Fits a panel forecasting model from a frame, in stages on targets standardized with one mean and
 * scale for the whole panel. First comes a piecewise-linear trend with hinge changepoints, solved
 * by weighted ridge over all series pooled and, outside Global mode, per series on the pooled
 * residual. Then come univariate feature weights on the detrended targets. Then an autoregressive
 * network and a lagged-covariate network are each trained on what the earlier stages leave, and
 * quantile offsets are taken from the residuals of the whole sum. Every stage writes into the
 * shared model and later stages read it, so fit_panel_model must keep this order.
 */
#include "neural/forecasting/panel_fit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "neural/finite_checks.hpp"
#include "neural/forecasting/memory_budget.hpp"
#include "neural/forecasting/panel_features.hpp"
#include "neural/forecasting/panel_network.hpp"
#include "neural/forecasting/panel_quantiles.hpp"
#include "neural/forecasting/panel_terms.hpp"
#include "neural/forecasting/weighted_ridge.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

// Ridge penalty for the pooled trend solve; it is small, so it only keeps the normal equations
// solvable when a column carries nothing (for example a hinge column that is zero on every row).
constexpr double kGlobalRidge = 1e-6;
// XORed with config.seed so the autoregressive network and the covariate network start from
// different seeds, even though the config has one seed.
constexpr std::uint64_t kArSeedMask = 0xa71;
constexpr std::uint64_t kCovariateSeedMask = 0xc09a;

// Standardization with the fitted scaler: with mean 10 and scale 2, a target of 14 becomes 2.
// Trend, feature weights and networks all work in these units, and a forecast undoes it as value *
// scale + mean.
struct Scaling {
    double mean;
    double scale;
    double operator()(double value) const { return (value - mean) / scale; }
};

// The covariate names whose value may be constant per series: the future regressors, then the
// conditions of custom seasonalities.
std::vector<std::string> static_candidates(const NeuralPanelConfig& config) {
    // A name may appear twice (a regressor that is also a condition); the later insert_or_assign
    // then stores the same value again.
    std::vector<std::string> names;
    for (const auto& [name, mode] : config.future_regressors) names.push_back(name);
    for (const auto& [name, condition] : config.custom_seasonality_conditions) {
        if (condition.has_value()) names.push_back(*condition);
    }
    return names;
}

// A covariate every row of the series carries with one value (within 1e-12) is known for every
// future time of that series; the smallest of its values is kept.
NameMap<NameMap<double>> static_future_covariates(const core::ForecastFrame& frame, const NeuralPanelConfig& config) {
    const std::vector<std::string> names = static_candidates(config);
    NameMap<NameMap<double>> statics;
    for (const core::SeriesRows& series : frame.series()) {
        NameMap<double> values;
        for (const std::string& name : names) {
            // Both start from row 0's value through the index == 0 tests below, so the 0.0 here
            // never takes part in a comparison.
            double low = 0.0;
            double high = 0.0;
            bool constant = true;
            for (std::size_t index = 0; index < series.rows.size() && constant; ++index) {
                const auto found = series.rows[index].covariates.find(name);
                // A row without the value, or a missing (NaN) value, makes it unknown in the future.
                if (found == series.rows[index].covariates.end() || std::isnan(found->second)) {
                    constant = false;
                    break;
                }
                low = index == 0 ? found->second : std::min(low, found->second);
                high = index == 0 ? found->second : std::max(high, found->second);
            }
            // An empty series leaves constant true but is excluded by the rows.empty test. Values
            // 3.0, 3.0 store 3.0; values 3.0, 3.5 differ by 0.5 and store nothing.
            if (constant && !series.rows.empty() && std::fabs(low - high) <= 1e-12) values.insert_or_assign(name, low);
        }
        // A series with no constant covariate gets no entry at all, so lookups miss instead of
        // finding an empty map.
        if (!values.empty()) statics.insert_or_assign(std::string(series.series_id), std::move(values));
    }
    return statics;
}

// Places the changepoints evenly inside the first changepoints_range of normalized time, never at
// 0 or at the range end. With n_changepoints 3 and range 0.8, they are 0.2, 0.4 and 0.6; with 0
// changepoints the result is empty.
std::vector<double> trend_changepoints(const NeuralPanelConfig& config) {
    const double range = std::clamp(config.changepoints_range, 0.0, 1.0);
    std::vector<double> points;
    points.reserve(config.n_changepoints);
    for (std::uint64_t index = 0; index < config.n_changepoints; ++index) {
        points.push_back((static_cast<double>(index + 1) * range) / static_cast<double>(config.n_changepoints + 1));
    }
    return points;
}

// The design, scaled targets and weights of one series' trend rows.
struct TrendRows {
    std::vector<std::vector<double>> design;
    std::vector<double> targets;
    std::vector<double> weights;
};

// Each row is [1, t, max(t - c, 0) per changepoint c], where t is the row's position rescaled to
// [0, 1] within its own series, so series of different lengths share one time axis. Five rows give
// t = 0, 0.25, 0.5, 0.75, 1, and a changepoint at 0.4 gives hinge values 0, 0, 0.1, 0.35, 0.6.
TrendRows trend_rows(const PanelSeries& series, const std::vector<double>& changepoints, const Scaling& scaled,
                     bool newer_sample_weight) {
    TrendRows rows;
    const std::uint64_t count = series.targets.size();
    // Clamped to 1 so a one-row series gets t = 0 instead of dividing by zero.
    const std::uint64_t length = std::max<std::uint64_t>(count, 1);
    rows.design.reserve(count);
    for (std::uint64_t index = 0; index < count; ++index) {
        const double t = length > 1 ? static_cast<double>(index) / static_cast<double>(length - 1) : 0.0;
        std::vector<double> design;
        design.reserve(changepoints.size() + 2);
        design.push_back(1.0);
        design.push_back(t);
        for (const double point : changepoints) {
            const double hinge = t - point;
            design.push_back(hinge > 0.0 ? hinge : 0.0);
        }
        rows.design.push_back(std::move(design));
        rows.targets.push_back(scaled(series.targets[index]));
        // Sample weights depend on the row's place in its own series, so every series' newest rows
        // are weighted alike.
        rows.weights.push_back(sample_recency_weight(index, count, newer_sample_weight));
    }
    return rows;
}

void fit_trend(NeuralPanelModel& model, const PanelFeatureSet& features, const Scaling& scaled) {
    const NeuralPanelConfig& config = model.config;
    // Intercept, slope and one hinge coefficient per changepoint; for example, 3 changepoints give
    // width 5.
    const std::uint64_t width = saturating_sum(config.n_changepoints, 2);
    std::uint64_t total_rows = 0;
    for (const PanelSeries& series : features.series) total_rows = saturating_sum(total_rows, series.targets.size());
    // Two copies of the design (per series and all together) and the normal equations.
    const std::uint64_t bytes = saturating_sum(saturating_product({total_rows, saturating_sum(width, 3), 2 * sizeof(double)}),
                                               saturating_product({width, width, sizeof(double)}));
    // Checked before any row is built, so a too-large configuration fails with its counts instead
    // of trying to allocate.
    if (!fits_memory_budget(bytes)) {
        throw_invalid_argument(fmt::format("n_changepoints {} over {} rows exceeds the memory budget",
                                           config.n_changepoints, total_rows));
    }

    // Stored on the model so that later trend evaluation uses the same changepoints as the fit.
    model.trend_changepoints = trend_changepoints(config);
    std::vector<TrendRows> per_series;
    per_series.reserve(features.series.size());
    TrendRows all;
    // Rows are kept per series for the local pass and are also concatenated into one pooled set
    // for the shared solve.
    for (const PanelSeries& series : features.series) {
        per_series.push_back(trend_rows(series, model.trend_changepoints, scaled, config.newer_sample_weight));
        const TrendRows& rows = per_series.back();
        all.design.insert(all.design.end(), rows.design.begin(), rows.design.end());
        all.targets.insert(all.targets.end(), rows.targets.begin(), rows.targets.end());
        all.weights.insert(all.weights.end(), rows.weights.begin(), rows.weights.end());
    }
    model.global_trend_coefficients = solve_weighted_ridge(all.design, all.targets, all.weights, kGlobalRidge);
    // Releases the pooled copy before the local pass; only per_series is needed from here on.
    all = TrendRows{};
    // If the solver returns a shorter vector, it is padded with zeros, so the reads of
    // coefficients 0 and 1 below stay in range.
    if (model.global_trend_coefficients.size() < width) model.global_trend_coefficients.resize(width, 0.0);

    if (config.trend_mode != NeuralPanelGlobalLocalMode::Global) {
        // The local penalty is floored at 1e-6, so a zero or negative local_l2 still gives a
        // regularized solve.
        const double lambda = config.local_l2 > 1e-6 ? config.local_l2 : 1e-6;
        const std::vector<double>& global = model.global_trend_coefficients;
        for (std::size_t index = 0; index < features.series.size(); ++index) {
            TrendRows& rows = per_series[index];
            for (std::size_t row = 0; row < rows.design.size(); ++row) {
                const std::vector<double>& design = rows.design[row];
                const std::size_t terms = std::min(global.size(), design.size());
                double fitted = 0.0;
                for (std::size_t term = 0; term < terms; ++term) fitted += global[term] * design[term];
                // Targets are overwritten in place with the residual of the shared fit, so the
                // local coefficients describe only each series' deviation from the global trend.
                rows.targets[row] = rows.targets[row] - fitted;
            }
            std::vector<double> local = solve_weighted_ridge(rows.design, rows.targets, rows.weights, lambda);
            // A local solution that is all zero or NaN is not stored; copy_tails_and_rows then
            // gives that series level and slope 0.
            const bool informative =
                std::any_of(local.begin(), local.end(), [](double value) { return value != 0.0 && !std::isnan(value); });
            if (informative) model.local_trend_coefficients.insert_or_assign(features.series[index].series_id, std::move(local));
        }
    }
    // Coefficient 0 is the intercept and coefficient 1 the slope over normalized time, both in
    // scaled units.
    model.global_level = model.global_trend_coefficients[0];
    model.global_slope = model.global_trend_coefficients[1];
}

void copy_tails_and_rows(NeuralPanelModel& model, const core::ForecastFrame& frame, const PanelFeatureSet& features,
                         const Scaling& scaled) {
    // Tails are stored scaled, in the same units as the trend, so a forecast can detrend them by
    // plain subtraction.
    for (const auto& [series_id, tail] : features.target_tails) {
        std::vector<double> values;
        values.reserve(tail.size());
        for (const double value : tail) values.push_back(scaled(value));
        model.target_tails.insert_or_assign(series_id, std::move(values));
    }
    // The cutoff becomes the latest timestamp seen in any series.
    core::ForecastTimestamp cutoff = frame.rows().front().timestamp;
    for (const core::SeriesRows& series : frame.series()) {
        const std::string id(series.series_id);
        NameMap<std::vector<double>> lagged;
        for (const auto& [name, lags] : model.config.lagged_regressors) {
            // Keeps each series' last min(lags, rows) values: with lags 3 and 5 rows, rows 2 to 4.
            // A row without the covariate contributes 0.
            const std::size_t count = std::min<std::uint64_t>(lags, series.rows.size());
            std::vector<double> values;
            values.reserve(count);
            for (std::size_t row = series.rows.size() - count; row < series.rows.size(); ++row) {
                const auto found = series.rows[row].covariates.find(name);
                values.push_back(found == series.rows[row].covariates.end() ? 0.0 : found->second);
            }
            lagged.insert_or_assign(name, std::move(values));
        }
        model.lagged_covariate_tails.insert_or_assign(id, std::move(lagged));
        model.last_rows.insert_or_assign(id, series.rows.back());
        // The full rows of each series are copied, and the series' last row is kept separately as
        // the origin for forecast timestamps.
        model.fitted_rows.insert_or_assign(id, std::vector<core::ForecastRow>(series.rows.begin(), series.rows.end()));
        for (const core::ForecastRow& row : series.rows) cutoff = std::max(cutoff, row.timestamp);
    }
    model.train_cutoff = core::timestamp_message_text(cutoff);
    // Level and slope per series come from the local coefficients 0 and 1, or are 0 when none were
    // stored; in Global mode these maps stay empty.
    if (model.config.trend_mode != NeuralPanelGlobalLocalMode::Global) {
        for (const std::string& id : model.series_ids) {
            const auto local = model.local_trend_coefficients.find(id);
            const bool has = local != model.local_trend_coefficients.end();
            model.local_levels.insert_or_assign(id, has && !local->second.empty() ? local->second[0] : 0.0);
            model.local_slopes.insert_or_assign(id, has && local->second.size() > 1 ? local->second[1] : 0.0);
        }
    }
}

// The constant weights derived from the seed. They are stored with the model (and shown by its
// metadata) but no forecast reads them.
void seed_weights(NeuralPanelModel& model) {
    const NeuralPanelConfig& config = model.config;
    const double s = static_cast<double>(config.seed) + 1.0;
    for (std::uint64_t index = 0; index < config.n_lags; ++index) {
        const double i = static_cast<double>(index) + 1.0;
        // Each weight is sin(i * s * 0.013) * 0.01 / n_lags, so its size is at most 0.01 / n_lags;
        // with n_lags 0 the loop does not run and nothing is divided.
        model.ar_weights.push_back(std::sin(i * s * 0.013) * 0.01 / static_cast<double>(config.n_lags));
    }
    std::uint64_t index = 0;
    // Indexes follow the iteration order of lagged_regressors, starting at 1.
    for (const auto& [name, lags] : config.lagged_regressors) {
        const double i = static_cast<double>(index++) + 1.0;
        model.covariate_weights.insert_or_assign(name, std::sin(s * i * 0.019) * 0.01);
    }
}

// Built the same way as the other seed weights, with factor 0.023: each value lies in [-0.01,
// 0.01]. fit_networks_and_quantiles stores the result on the model.
NameMap<double> future_regressor_weights(const NeuralPanelConfig& config) {
    const double s = static_cast<double>(config.seed) + 1.0;
    NameMap<double> weights;
    std::uint64_t index = 0;
    for (const auto& [name, mode] : config.future_regressors) {
        const double i = static_cast<double>(index++) + 1.0;
        weights.insert_or_assign(name, std::sin(s * i * 0.023) * 0.01);
    }
    return weights;
}

// The per-series trend evaluators, one per entry of features.series.
std::vector<SeriesTrend> series_trends(const NeuralPanelModel& model, const PanelFeatureSet& features) {
    std::vector<SeriesTrend> trends;
    trends.reserve(features.series.size());
    // Trends are built only after fit_trend and copy_tails_and_rows have stored the trend fields,
    // and they are indexed like features.series, so window.series selects a window's trend.
    for (const PanelSeries& series : features.series) trends.emplace_back(model, series.series_id);
    return trends;
}

// Univariate least squares per feature on the detrended targets: XY / (XX + 1e-6), shared by all
// series, then per series on what the shared weights leave (with local_l2 added to the
// denominator). Features are not fitted jointly: each weight ignores the others.
void fit_feature_weights(NeuralPanelModel& model, const PanelFeatureSet& features, const Scaling& scaled,
                         const std::vector<SeriesTrend>& trends) {
    const NeuralPanelConfig& config = model.config;
    const std::vector<FutureFeatureSpec>& specs = model.future_feature_specs;
    const std::size_t count = specs.size();
    // A multiplicative feature enters as value times trend, so its weight acts relative to the
    // level.
    std::vector<bool> multiplicative(count);
    for (std::size_t spec = 0; spec < count; ++spec) {
        multiplicative[spec] = specs[spec].component_mode() == NeuralPanelComponentMode::Multiplicative;
    }

    // Visits every (window, step): the detrended scaled target, the trend and the feature values.
    const auto for_each_step = [&](auto&& visit) {
        for (const PanelWindow& window : features.windows) {
            for (std::uint64_t step = 0; step < config.n_forecasts; ++step) {
                // Step k's target lies n_lags + k positions into the window: with n_lags 3, step 0
                // reads window.start + 3.
                const std::uint64_t position = config.n_lags + step;
                const double trend = trends[window.series].at(window.start + position);
                const double target = scaled(features.future_target(window, step)) - trend;
                visit(window, target, trend, features.feature_row(window, position));
            }
        }
    };

    std::vector<double> xy(count, 0.0);
    std::vector<double> xx(count, 0.0);
    // Shared pass: sums pooled over every window of every series.
    for_each_step([&](const PanelWindow&, double target, double trend, std::span<const double> values) {
        for (std::size_t spec = 0; spec < count; ++spec) {
            const double x = multiplicative[spec] ? values[spec] * trend : values[spec];
            xy[spec] += target * x;
            xx[spec] += x * x;
        }
    });
    for (std::size_t spec = 0; spec < count; ++spec) {
        // The test holds only when xx is positive, so a feature that is zero at every step gets no
        // entry and later reads 0. For example, xy 4 and xx 2 give a weight of about 2.
        if (xx[spec] + 1e-6 > 1e-6) model.feature_weights.insert_or_assign(specs[spec].name(), xy[spec] / (xx[spec] + 1e-6));
    }

    // The local pass runs if any spec is not Global, and then it computes local weights for every
    // spec.
    const bool any_local = std::any_of(specs.begin(), specs.end(), [](const FutureFeatureSpec& spec) {
        return spec.global_local_mode() != NeuralPanelGlobalLocalMode::Global;
    });
    if (any_local) {
        // Shared weights by spec position, 0 where the shared pass stored none.
        std::vector<double> global_by_name(count, 0.0);
        for (std::size_t spec = 0; spec < count; ++spec) {
            const auto found = model.feature_weights.find(specs[spec].name());
            if (found != model.feature_weights.end()) global_by_name[spec] = found->second;
        }
        NameMap<std::pair<std::vector<double>, std::vector<double>>> sums;
        for_each_step([&](const PanelWindow& window, double target, double trend, std::span<const double> values) {
            // Each series' sums are created on its first visited window.
            auto& [series_xy, series_xx] = sums[features.series_of(window).series_id];
            if (series_xy.empty()) {
                series_xy.assign(count, 0.0);
                series_xx.assign(count, 0.0);
            }
            double shared = 0.0;
            for (std::size_t spec = 0; spec < count; ++spec) {
                const double x = multiplicative[spec] ? values[spec] * trend : values[spec];
                shared += x * global_by_name[spec];
            }
            // The local weight fits only what the shared weights leave, with the same univariate
            // formula.
            const double residual = target - shared;
            for (std::size_t spec = 0; spec < count; ++spec) {
                const double x = multiplicative[spec] ? values[spec] * trend : values[spec];
                series_xy[spec] += residual * x;
                series_xx[spec] += x * x;
            }
        });
        for (const auto& [series_id, accumulated] : sums) {
            const auto& [series_xy, series_xx] = accumulated;
            NameMap<double> weights;
            for (std::size_t spec = 0; spec < count; ++spec) {
                // local_l2 shrinks the local weight: xy 1, xx 3 and local_l2 1 give about 0.25. A
                // feature is skipped only if the denominator drops to 1e-6 or below.
                const double denominator =
                    (spec < series_xx.size() ? series_xx[spec] : 0.0) + config.local_l2 + 1e-6;
                if (denominator > 1e-6) weights.insert_or_assign(specs[spec].name(), series_xy[spec] / denominator);
            }
            model.local_feature_weights.insert_or_assign(series_id, std::move(weights));
        }
    }

    // Dense copies of the name maps in spec order, with 0 for names that have no weight.
    model.feature_weight_values.reserve(count);
    for (const FutureFeatureSpec& spec : specs) {
        const auto found = model.feature_weights.find(spec.name());
        model.feature_weight_values.push_back(found == model.feature_weights.end() ? 0.0 : found->second);
    }
    for (const auto& [series_id, weights] : model.local_feature_weights) {
        std::vector<double> values;
        values.reserve(count);
        for (const FutureFeatureSpec& spec : specs) {
            const auto found = weights.find(spec.name());
            values.push_back(found == weights.end() ? 0.0 : found->second);
        }
        model.local_feature_weight_values.insert_or_assign(series_id, std::move(values));
    }
}

// Gives 0 past the end of a network's output, including the empty vector used when a network is
// absent.
double output_at(const std::vector<double>& output, std::size_t index) {
    return index < output.size() ? output[index] : 0.0;
}

void fit_networks_and_quantiles(NeuralPanelModel& model, const PanelFeatureSet& features, const Scaling& scaled,
                                const std::vector<SeriesTrend>& trends) {
    const NeuralPanelConfig& config = model.config;
    const std::uint64_t nq = config.quantiles.size();
    // The outputs form n_forecasts blocks of nq slots, and step k's block starts at k * nq. With
    // nq 3 and n_forecasts 2, the width is 6 and the target slots are 0 and 3.
    const std::uint64_t output_width = saturating_product({nq, config.n_forecasts});
    const std::uint64_t lagged_width = config.lagged_input_width();
    const std::uint64_t sample_width = saturating_sum(output_width, std::max(config.n_lags, lagged_width));
    // Training samples hold an input and an output of up to sample_width values each, and the
    // check runs before any sample is built.
    if (!fits_memory_budget(saturating_product({features.windows.size(), sample_width, 2 * sizeof(double)}))) {
        throw_invalid_argument(fmt::format("{} training windows of {} outputs exceed the memory budget",
                                           features.windows.size(), output_width));
    }

    std::vector<std::vector<double>> weights;
    weights.reserve(features.series.size());
    // Effective weights per series, indexed like features.series so window.series selects them.
    for (const PanelSeries& series : features.series) weights.push_back(effective_feature_weights(model, series.series_id));
    // Computed now, after the feature weights are stored, so the network targets exclude the
    // fitted feature part.
    const PanelNetworkTerms terms = network_terms(model, features);

    // Only the first (median) slot of each step's block gets a target; the others train towards 0.
    const auto block_targets = [&](const std::vector<double>& step_targets, const std::vector<double>* subtract) {
        std::vector<double> targets(output_width, 0.0);
        for (std::uint64_t step = 0; step < config.n_forecasts; ++step) {
            const std::size_t slot = step * nq;
            const double base = subtract == nullptr ? 0.0 : output_at(*subtract, slot);
            // With a base, the slot's target is what the base network left at that slot, so the
            // second network learns only the remainder.
            targets[slot] = subtract == nullptr ? step_targets[step] : step_targets[step] - base;
        }
        return targets;
    };

    // The autoregressive network is trained only when there are lags; its inputs are the detrended
    // scaled lags.
    if (config.n_lags > 0) {
        std::vector<PanelTrainingSample> samples;
        samples.reserve(features.windows.size());
        for (std::size_t index = 0; index < features.windows.size(); ++index) {
            samples.push_back(PanelTrainingSample{terms.ar_inputs[index], block_targets(terms.step_targets[index], nullptr),
                                                  terms.weights[index]});
        }
        model.ar_net = train_panel_networks(config.n_lags, output_width, config.ar_layers, std::move(samples), config,
                                            config.seed ^ kArSeedMask, config.backend);
    }
    const std::size_t window_count = features.windows.size();
    // Without an autoregressive network these stay empty, and output_at reads 0 from them.
    std::vector<std::vector<double>> ar_outputs(window_count);
    if (model.ar_net) {
        for (std::size_t index = 0; index < window_count; ++index) {
            ar_outputs[index] = mlp_forward(*model.ar_net, terms.ar_inputs[index]);
        }
    }
    std::vector<std::vector<double>> lagged_inputs;
    if (lagged_width > 0) {
        lagged_inputs.reserve(features.windows.size());
        std::vector<PanelTrainingSample> samples;
        samples.reserve(window_count);
        const std::vector<double> zeros(output_width, 0.0);
        for (std::size_t index = 0; index < window_count; ++index) {
            lagged_inputs.push_back(features.lagged_covariate_input(features.windows[index]));
            // The covariate network's targets subtract the autoregressive outputs when that
            // network exists, and zeros otherwise.
            const std::vector<double>& base = model.ar_net ? ar_outputs[index] : zeros;
            samples.push_back(PanelTrainingSample{lagged_inputs.back(), block_targets(terms.step_targets[index], &base),
                                                  terms.weights[index]});
        }
        model.covar_net = train_panel_networks(lagged_width, output_width, config.lagged_reg_layers, std::move(samples),
                                               config, config.seed ^ kCovariateSeedMask, config.backend);
    }

    model.quantile_output_order = build_quantile_output_order(config.quantiles);
    model.future_regressor_weights = future_regressor_weights(config);

    // One residual per window and step, in window-major order and in scaled units, for the whole
    // median sum.
    std::vector<double> residuals;
    residuals.reserve(saturating_product({window_count, config.n_forecasts}));
    for (std::size_t index = 0; index < window_count; ++index) {
        const PanelWindow& window = features.windows[index];
        const SeriesTrend& trend = trends[window.series];
        const std::vector<double> covariate_output =
            model.covar_net ? mlp_forward(*model.covar_net, lagged_inputs[index]) : std::vector<double>();
        for (std::uint64_t step = 0; step < config.n_forecasts; ++step) {
            const std::uint64_t position = config.n_lags + step;
            const double level = trend.at(window.start + position);
            const FeatureSums sums =
                feature_sums(model.future_feature_specs, features.feature_row(window, position), weights[window.series]);
            const std::size_t slot = step * nq;
            // The prediction subtracted here is the feature part plus the trend level plus the
            // first slot of each network's block for this step.
            residuals.push_back(scaled(features.future_target(window, step)) -
                                (sums.additive + sums.multiplicative * level + output_at(ar_outputs[index], slot) +
                                 output_at(covariate_output, slot) + level));
        }
    }
    // The quantile offsets come from the residual spread in scaled units, and panel_forecast
    // multiplies them back by scale.
    model.quantile_residual_diffs = quantile_diffs_from_residuals(model.quantile_output_order, std::move(residuals));
}

}  // namespace

PanelNetworkTerms network_terms(const NeuralPanelModel& model, const PanelFeatureSet& features) {
    const NeuralPanelConfig& config = model.config;
    // Requires model.scaler to be set, since it is dereferenced here.
    const Scaling scaled{model.scaler->mean, model.scaler->scale};
    const std::vector<SeriesTrend> trends = series_trends(model, features);
    std::vector<std::vector<double>> weights;
    weights.reserve(features.series.size());
    for (const PanelSeries& series : features.series) weights.push_back(effective_feature_weights(model, series.series_id));

    PanelNetworkTerms terms;
    for (const PanelWindow& window : features.windows) {
        const SeriesTrend& trend = trends[window.series];
        std::vector<double> inputs;
        inputs.reserve(config.n_lags);
        for (std::uint64_t lag = 0; lag < config.n_lags; ++lag) {
            // Lag i is detrended with the trend at window.start + i, so the inputs carry no level.
            inputs.push_back(scaled(features.lag_target(window, lag)) - trend.at(window.start + lag));
        }
        std::vector<double> targets;
        targets.reserve(config.n_forecasts);
        for (std::uint64_t step = 0; step < config.n_forecasts; ++step) {
            const std::uint64_t position = config.n_lags + step;
            const double level = trend.at(window.start + position);
            const FeatureSums sums =
                feature_sums(model.future_feature_specs, features.feature_row(window, position), weights[window.series]);
            // The target is the scaled value less the trend and less the fitted feature part at
            // step position n_lags + k.
            targets.push_back((scaled(features.future_target(window, step)) - level) -
                              (sums.additive + sums.multiplicative * level));
        }
        terms.ar_inputs.push_back(std::move(inputs));
        terms.step_targets.push_back(std::move(targets));
        // The weight ramps with the window's index among its series' windows.
        terms.weights.push_back(sample_recency_weight(window.index_in_series, features.series_of(window).window_count,
                                                      config.newer_sample_weight));
    }
    return terms;
}

NeuralPanelModel fit_panel_model(const NeuralPanelConfig& config, const core::ForecastFrame& frame) {
    const PanelFeatureSet features = build_panel_features(frame, config);
    std::vector<double> targets;
    targets.reserve(frame.rows().size());
    // One scaler fitted on every row of every series, so all series share the same mean and scale.
    for (const core::ForecastRow& row : frame.rows()) targets.push_back(row.target);
    const StandardScaler scaler = StandardScaler::fit(targets);
    const Scaling scaled{scaler.mean, scaler.scale};

    NeuralPanelModel model;
    model.config = config;
    for (const PanelSeries& series : features.series) {
        model.series_ids.push_back(series.series_id);
        // Lengths are stored as at least 1, so a fitted series never has length 0.
        model.series_lengths.insert_or_assign(series.series_id, std::max<std::uint64_t>(series.targets.size(), 1));
    }
    model.future_feature_specs = features.specs;
    model.feature_schema = features.feature_names;
    model.frequency = frame.frequency();
    model.scaler = scaler;
    model.static_future_covariates = static_future_covariates(frame, config);
    // fit_trend must come first: copy_tails_and_rows reads the local trend coefficients, and the
    // trend evaluators need the stored trend.
    fit_trend(model, features, scaled);
    copy_tails_and_rows(model, frame, features, scaled);
    seed_weights(model);
    const std::vector<SeriesTrend> trends = series_trends(model, features);
    // Feature weights must be fitted before the networks, whose targets subtract the feature part.
    fit_feature_weights(model, features, scaled, trends);
    fit_networks_and_quantiles(model, features, scaled, trends);
    // What the reader would refuse is never installed: a fit saves and reads back whole.
    if (const auto field = unusable_panel_field(model)) require_finite_fit(false, "neural panel", *field);
    return model;
}

}  // namespace ferrolinde::neural
