/*
 * Turns a forecasting configuration and a training frame into what the neural panel forecaster
 * reads: the ordered list of future feature terms, each term's value at a history row or a future
 * timestamp, and per series the raw targets, a row-major feature table and the lagged covariate
 * columns. `build_panel_features` validates a copy of the configuration, checks a memory estimate,
 * builds the terms once, then walks each series window by window, filling each table row the first
 * time a window reaches it. The accessors of `PanelFeatureSet` then read targets, feature rows and
 * lagged inputs through a window's series index and start. Prediction uses
 * `future_feature_value_at` and `gather_lagged_covariate_window`, which read explicit covariate
 * maps and histories instead of frame rows.
 */
#include "neural/forecasting/panel_features.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "neural/forecasting/memory_budget.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Gives a built-in seasonality's name, basis and configured order one shape, so daily, weekly and
// yearly share a single loop.
struct FourierTerm {
    std::string_view name;
    SeasonalityBasis basis;
    std::uint64_t order;
};

// Appends the sine term, then the cosine term, of one harmonic, named like
// "seasonality:daily:sin:2"; mode and global/local setting come from the configuration's
// seasonality options.
template <class Spec>
void push_seasonal_pair(std::vector<FutureFeatureSpec>& specs, std::string_view seasonality, const SeasonalityBasis& basis,
                        std::uint64_t harmonic, const NeuralPanelConfig& config,
                        const std::optional<std::string>& condition) {
    for (const bool is_cosine : {false, true}) {
        specs.push_back(FutureFeatureSpec{Spec{
            fmt::format("seasonality:{}:{}:{}", seasonality, is_cosine ? "cos" : "sin", harmonic), basis, harmonic,
            is_cosine, config.seasonality_mode, config.seasonality_global_local, condition}});
    }
}

// A null covariate map reads as empty; the returned pointer points into the map and lives only as
// long as it does.
const double* find_covariate(const core::Covariates* covariates, std::string_view name) {
    if (covariates == nullptr) return nullptr;
    const auto found = covariates->find(name);
    return found == covariates->end() ? nullptr : &found->second;
}

// The number of future feature terms the configuration asks for, saturating.
std::uint64_t spec_count_of(const NeuralPanelConfig& config) {
    // Counts exactly what build_future_feature_specs will create, without building it: two terms
    // per harmonic, one per event offset, one per future regressor. Example: daily order 3 and
    // weekly order 2 give 5 harmonics and 10 terms, an event with offsets {-1, 0, 1} brings 13,
    // one regressor 14. Saturating sums let absurd orders fail the memory check instead of
    // wrapping.
    std::uint64_t harmonics = saturating_sum(saturating_sum(config.daily_fourier_order, config.weekly_fourier_order),
                                             config.yearly_fourier_order);
    for (const auto& [name, seasonality] : config.custom_seasonalities) {
        harmonics = saturating_sum(harmonics, seasonality.second);
    }
    std::uint64_t count = saturating_product({harmonics, 2});
    for (const auto& [name, offsets] : config.events) count = saturating_sum(count, offsets.size());
    return saturating_sum(count, config.future_regressors.size());
}

FeatureOutcome seasonal_value(const FutureFeatureSpec::Seasonality& spec, core::ForecastTimestamp timestamp,
                              const core::Covariates* known, const core::Covariates* statics,
                              const NameMap<std::optional<std::string>>& conditions) {
    const auto [position, period] = seasonal_position(spec.basis, timestamp);
    // Example: harmonic 2 of the daily basis at 06:00 has position 6 of period 24, so the angle is
    // 2 · 2π · 0.25 = π, giving sin ≈ 0 and cos = -1.
    const double angle = static_cast<double>(spec.harmonic) * kTwoPi * position / period;
    const double value = spec.is_cosine ? std::cos(angle) : std::sin(angle);
    return conditional_seasonality_factor(spec.name, value, known, statics, conditions, spec.condition_name);
}

}  // namespace

std::vector<FutureFeatureSpec> build_future_feature_specs(const NeuralPanelConfig& config) {
    using Seasonality = FutureFeatureSpec::Seasonality;
    std::vector<FutureFeatureSpec> specs;
    const FourierTerm fourier[] = {
        {"daily", SeasonalityBasis{SeasonalityBasis::Daily{}}, config.daily_fourier_order},
        {"weekly", SeasonalityBasis{SeasonalityBasis::Weekly{}}, config.weekly_fourier_order},
        {"yearly", SeasonalityBasis{SeasonalityBasis::Yearly{}}, config.yearly_fourier_order},
    };
    for (const FourierTerm& term : fourier) {
        for (std::uint64_t harmonic = 1; harmonic <= term.order; ++harmonic) {
            // Built-in terms carry no condition of their own; at evaluation the seasonality name
            // taken from the term name is looked up in the conditions map instead.
            push_seasonal_pair<Seasonality>(specs, term.name, term.basis, harmonic, config, std::nullopt);
        }
    }
    for (const auto& [name, seasonality] : config.custom_seasonalities) {
        const auto& [period, order] = seasonality;
        std::optional<std::string> condition;
        // The conditions map may hold an entry whose value is empty; the term then stays
        // unconditioned, exactly as with no entry.
        if (const auto entry = config.custom_seasonality_conditions.find(name);
            entry != config.custom_seasonality_conditions.end()) {
            condition = entry->second;
        }
        const SeasonalityBasis basis{SeasonalityBasis::Custom{period}};
        for (std::uint64_t harmonic = 1; harmonic <= order; ++harmonic) {
            push_seasonal_pair<Seasonality>(specs, name, basis, harmonic, config, condition);
        }
    }
    for (const auto& [name, offsets] : config.events) {
        for (const std::int32_t offset : offsets) {
            // One term per offset, named like "event:holiday:-1"; that full name is the covariate
            // the term's value is read from, and a row without it counts as 0.
            specs.push_back(FutureFeatureSpec{FutureFeatureSpec::Event{fmt::format("event:{}:{}", name, offset),
                                                                       config.event_mode, config.event_global_local}});
        }
    }
    for (const auto& [name, mode] : config.future_regressors) {
        // A future regressor's term name is the covariate name itself.
        specs.push_back(FutureFeatureSpec{FutureFeatureSpec::Regressor{name, mode, config.regressor_global_local}});
    }
    return specs;
}

std::pair<double, double> seasonal_position(const SeasonalityBasis& basis, core::ForecastTimestamp timestamp) {
    const core::CivilDateTime civil = timestamp.civil();
    // Minutes and seconds are converted to fractions of an hour so every position is in hours.
    const double within_day = static_cast<double>(civil.hour);
    const double minute = static_cast<double>(civil.minute) / 60.0;
    const double second = static_cast<double>(civil.second) / 3600.0;
    return std::visit(
        [&](const auto& kind) -> std::pair<double, double> {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, SeasonalityBasis::Daily>) {
                return {within_day + minute + second, 24.0};
            } else if constexpr (std::is_same_v<Kind, SeasonalityBasis::Weekly>) {
                // 1970-01-01 was a Thursday (index 3 with Monday first).
                const std::int64_t weekday = ((timestamp.epoch_days() + 3) % 7 + 7) % 7;
                return {24.0 * static_cast<double>(weekday) + within_day + minute + second, 168.0};
            } else if constexpr (std::is_same_v<Kind, SeasonalityBasis::Yearly>) {
                const auto new_year = core::ForecastTimestamp::from_civil(core::CivilDateTime{civil.year, 1, 1});
                const std::int64_t day_of_year = timestamp.epoch_days() - new_year->epoch_days() + 1;
                // The period of 8766 hours is 365.25 days. Example: 2 January at 12:00 is
                // day_of_year 2, so the position is 24 + 12 = 36.
                return {24.0 * static_cast<double>(day_of_year - 1) + within_day + minute + second, 8766.0};
            } else {
                // Whole seconds since the epoch; integer division drops the nanoseconds, and
                // kind.period holds the custom period in hours.
                const std::int64_t seconds = timestamp.epoch_days() * core::ForecastTimestamp::kSecondsPerDay +
                                             timestamp.nanos_of_day() / core::ForecastTimestamp::kNanosPerSecond;
                return {static_cast<double>(seconds) / 3600.0, kind.period};
            }
        },
        basis.kind);
}

FeatureOutcome conditional_seasonality_factor(std::string_view feature_name, double value,
                                              const core::Covariates* known, const core::Covariates* statics,
                                              const NameMap<std::optional<std::string>>& conditions,
                                              const std::optional<std::string>& condition_name) {
    std::string_view condition;
    if (condition_name.has_value()) {
        condition = *condition_name;
    } else {
        // Without an own condition, the seasonality name is the text between the first and second
        // ':': "seasonality:weekly:cos:1" gives "weekly". A name with no ':' stays unconditioned;
        // with only one ':', the rest of the name is used.
        const std::size_t first = feature_name.find(':');
        if (first == std::string_view::npos) return {value, std::nullopt};
        const std::size_t second = feature_name.find(':', first + 1);
        const std::string_view seasonality = feature_name.substr(first + 1, second == std::string_view::npos
                                                                                 ? std::string_view::npos
                                                                                 : second - first - 1);
        const auto entry = conditions.find(seasonality);
        if (entry == conditions.end() || !entry->second.has_value()) return {value, std::nullopt};
        condition = *entry->second;
    }
    const double* factor = find_covariate(known, condition);
    if (factor == nullptr) factor = find_covariate(statics, condition);
    // A missing condition covariate yields 0 together with an error text; callers decide whether
    // to throw.
    if (factor == nullptr) {
        return {0.0, fmt::format("conditional seasonality '{}' requires known covariate '{}'", feature_name, condition)};
    }
    return {value * *factor, std::nullopt};
}

FeatureOutcome future_feature_value_for_row(const FutureFeatureSpec& spec, const core::ForecastRow& row,
                                            const NeuralPanelConfig& config) {
    return std::visit(
        [&](const auto& kind) -> FeatureOutcome {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, FutureFeatureSpec::Seasonality>) {
                // History rows read only their own covariates, so no static map is passed.
                return seasonal_value(kind, row.timestamp, &row.covariates, nullptr,
                                      config.custom_seasonality_conditions);
            } else if constexpr (std::is_same_v<Kind, FutureFeatureSpec::Event>) {
                const double* value = find_covariate(&row.covariates, kind.name);
                return {value == nullptr ? 0.0 : *value, std::nullopt};
            } else {
                const double* value = find_covariate(&row.covariates, kind.name);
                if (value != nullptr) return {*value, std::nullopt};
                // The error text is the display of a full argument error, so it already carries
                // that error's prefix.
                return {0.0, NeuralError::invalid_argument(missing_covariate_message(kind.name, row.series_id,
                                                                                     row.timestamp))
                                 .what()};
            }
        },
        spec.kind);
}

FeatureOutcome future_feature_value_at(const FutureFeatureSpec& spec, core::ForecastTimestamp timestamp,
                                       const core::Covariates* known, const core::Covariates* statics,
                                       const NameMap<std::optional<std::string>>& conditions) {
    return std::visit(
        [&](const auto& kind) -> FeatureOutcome {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, FutureFeatureSpec::Seasonality>) {
                // Known future covariates are searched before statics, so a known value with the
                // same name wins.
                return seasonal_value(kind, timestamp, known, statics, conditions);
            } else {
                const double* value = find_covariate(known, kind.name);
                if (value == nullptr) value = find_covariate(statics, kind.name);
                if (value != nullptr) return {*value, std::nullopt};
                // Events default to 0 when absent; only future regressors must be supplied.
                if constexpr (std::is_same_v<Kind, FutureFeatureSpec::Event>) {
                    return {0.0, std::nullopt};
                } else {
                    return {0.0, fmt::format("future regressor '{}' requires known future covariates for prediction",
                                             kind.name)};
                }
            }
        },
        spec.kind);
}

// Lag 0 is the oldest of the n_lags past targets. Example: n_lags 8 and start 3 read rows 3..10,
// and future step 0 reads row 11.
double PanelFeatureSet::lag_target(const PanelWindow& window, std::uint64_t lag) const {
    return series_of(window).targets[window.start + lag];
}

double PanelFeatureSet::future_target(const PanelWindow& window, std::uint64_t step) const {
    return series_of(window).targets[window.start + config.n_lags + step];
}

std::span<const double> PanelFeatureSet::feature_row(const PanelWindow& window, std::uint64_t position) const {
    const std::size_t width = specs.size();
    // Row-major offset (start + position) · width. Example: 14 terms, start 3 and position 2 give
    // the 14 values from offset 70.
    return std::span<const double>(series_of(window).feature_values).subspan((window.start + position) * width, width);
}

std::vector<double> PanelFeatureSet::lagged_covariate_input(const PanelWindow& window) const {
    const PanelSeries& source = series_of(window);
    std::vector<double> input;
    std::size_t regressor = 0;
    for (const auto& [name, lags] : config.lagged_regressors) {
        // The regressor index follows the map's name order, the same order in which
        // build_panel_features filled `lagged`.
        const std::vector<double>& values = source.lagged[regressor++];
        const std::uint64_t end = window.start + config.n_lags;
        // Takes the last `lags` rows of the lag part, rows end - lags .. end - 1. This relies on
        // validate refusing a lag count above n_lags; the total width is the sum of all lag
        // counts.
        input.insert(input.end(), values.begin() + static_cast<std::ptrdiff_t>(end - lags),
                     values.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return input;
}

PanelFeatureSet build_panel_features(const core::ForecastFrame& frame, const NeuralPanelConfig& config) {
    PanelFeatureSet set;
    set.config = config;
    // Validates the copy, so quantiles are normalised in the stored configuration and the caller's
    // record is untouched.
    NeuralPanelConfig::validate(set.config);
    const NeuralPanelConfig& checked = set.config;

    const std::uint64_t spec_count = spec_count_of(checked);
    // Per term its size plus 64 bytes, plus one double per term and row and one more per row. The
    // estimate runs before any term is built, so an oversized configuration fails before
    // allocating.
    const std::uint64_t feature_bytes =
        saturating_sum(saturating_product({spec_count, sizeof(FutureFeatureSpec) + 64}),
                       saturating_product({frame.rows().size(), saturating_sum(spec_count, 1), sizeof(double)}));
    if (!fits_memory_budget(feature_bytes)) {
        throw_invalid_argument(fmt::format("{} future features over {} rows exceed the memory budget", spec_count,
                                           frame.rows().size()));
    }
    set.specs = build_future_feature_specs(checked);
    set.feature_names.reserve(set.specs.size());
    for (const FutureFeatureSpec& spec : set.specs) set.feature_names.push_back(spec.name());

    const std::uint64_t n_lags = checked.n_lags;
    const std::uint64_t window_length = saturating_sum(n_lags, checked.n_forecasts);
    const std::size_t width = set.specs.size();
    for (const core::SeriesRows& series : frame.series()) {
        const std::span<const core::ForecastRow> rows = series.rows;
        // Example: n_lags 8 and n_forecasts 1 need at least 9 rows; exactly 9 rows give one
        // window.
        if (rows.size() < window_length) {
            throw_invalid_argument(fmt::format("series '{}' needs at least {} rows for n_lags={} and n_forecasts={}",
                                               series.series_id, window_length, n_lags, checked.n_forecasts));
        }
        PanelSeries built;
        built.series_id = std::string(series.series_id);
        built.targets.reserve(rows.size());
        for (const core::ForecastRow& row : rows) built.targets.push_back(row.target);
        const std::size_t tail = std::max<std::uint64_t>(n_lags, 1);
        // Keeps the last max(n_lags, 1) targets per series id; a repeated series id keeps the
        // later series' tail.
        set.target_tails.insert_or_assign(
            built.series_id,
            std::vector<double>(built.targets.end() - static_cast<std::ptrdiff_t>(std::min(tail, rows.size())),
                                built.targets.end()));
        // Tables start zero-filled and are filled as windows reach their rows.
        built.feature_values.assign(rows.size() * width, 0.0);
        built.lagged.assign(checked.lagged_regressors.size(), std::vector<double>(rows.size(), 0.0));
        // Example: 20 rows and a window length of 9 give 12 windows, with starts 0..11.
        built.window_count = rows.size() - window_length + 1;

        // Rows are evaluated when a window first reaches them, so the first failure is the one the
        // window order (lagged covariates before future features, rows in time order) meets first.
        std::uint64_t evaluated = 0;
        const std::size_t series_index = set.series.size();
        for (std::uint64_t start = 0; start < built.window_count; ++start) {
            std::size_t regressor = 0;
            for (const auto& [name, lags] : checked.lagged_regressors) {
                std::vector<double>& values = built.lagged[regressor++];
                // Only each window's last `lags` lag rows are filled, so rows read by no window
                // never need the covariate. Windows overlap, so a row may be rewritten with the
                // same value.
                for (std::uint64_t row = start + n_lags - lags; row < start + n_lags; ++row) {
                    const double* value = find_covariate(&rows[row].covariates, name);
                    if (value == nullptr) {
                        throw_invalid_argument(missing_covariate_message(name, series.series_id, rows[row].timestamp));
                    }
                    values[row] = *value;
                }
            }
            // `evaluated` only moves forward: the first window computes rows 0..window_length - 1
            // and each later window adds one row, so every row is computed once.
            for (; evaluated < start + window_length; ++evaluated) {
                for (std::size_t spec = 0; spec < width; ++spec) {
                    FeatureOutcome outcome = future_feature_value_for_row(set.specs[spec], rows[evaluated], checked);
                    // The term's own text follows the "invalid input: " prefix, so a missing
                    // regressor reads "invalid input: invalid argument: missing required covariate
                    // ...".
                    if (outcome.error) throw_invalid_argument(fmt::format("invalid input: {}", *outcome.error));
                    built.feature_values[evaluated * width + spec] = outcome.value;
                }
            }
            // Within one series, index_in_series equals start.
            set.windows.push_back(PanelWindow{series_index, start, start});
        }
        // series_index was taken before this push, so this series' windows point at the slot it
        // now fills.
        set.series.push_back(std::move(built));
    }
    return set;
}

std::vector<double> gather_lagged_covariate_window(const NeuralPanelConfig& config,
                                                   const NameMap<std::vector<double>>& histories) {
    std::vector<double> input;
    for (const auto& [name, lags] : config.lagged_regressors) {
        const auto history = histories.find(name);
        // A regressor without a history adds nothing, so the result may be narrower than the
        // training input width.
        if (history == histories.end()) continue;
        const std::vector<double>& values = history->second;
        // Example: a lag count of 3 and the history [1, 2] add both values; a history of five
        // values adds its last three.
        const std::size_t count = std::min<std::uint64_t>(lags, values.size());
        input.insert(input.end(), values.end() - static_cast<std::ptrdiff_t>(count), values.end());
    }
    return input;
}

std::string missing_covariate_message(std::string_view name, std::string_view series_id,
                                      core::ForecastTimestamp timestamp) {
    // Both training and prediction raise this same text, with the timestamp shown by
    // timestamp_message_text.
    return fmt::format("missing required covariate '{}' for series {} at {}", name, series_id,
                       core::timestamp_message_text(timestamp));
}

}  // namespace ferrolinde::neural
