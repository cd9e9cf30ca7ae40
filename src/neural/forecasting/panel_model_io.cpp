// The neural panel forecaster's JSON text: written field by field, read back and then checked as a
// whole before the object can be used, so a text that was edited or cut can only be refused, never
// forecast from (a network whose layers do not chain would otherwise index past its weights).

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <type_traits>
#include <variant>

#include "core/core_error.hpp"
#include "json/json.hpp"
#include "neural/finite_checks.hpp"
#include "neural/forecasting/neural_panel.hpp"
#include "neural/forecasting/panel_quantiles.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

// Networks are small by design; a width beyond this in a text is a corrupted record.
constexpr std::uint64_t kMaxNetworkWidth = std::uint64_t{1} << 24;

// Every refusal is a serialization CoreError carrying the same "invalid neural panel state"
// prefix. Because it is [[noreturn]], the checks below can call it inside a branch with nothing
// after it.
[[noreturn]] void refuse(std::string detail) {
    throw core::CoreError::serialization(fmt::format("invalid neural panel state: {}", detail));
}

// Refuses any per-series map key that is not among series_ids. A fitted series that is missing
// from the map is not refused here; only the scaler branch of check_model looks for missing
// entries.
template <class Map>
void check_series_keys(const Map& map, std::string_view field, const std::set<std::string, std::less<>>& series) {
    for (const auto& [key, value] : map) {
        if (!series.contains(key)) refuse(fmt::format("{} holds series '{}', which is not a fitted series", field, key));
    }
}

// Checks the end widths first, then that every layer size lies in 1 to 2^24, then one layer per
// adjacent pair of sizes, then each layer's shape. For example, input 3, hidden {8} and output 6
// give sizes {3, 8, 6}. That needs exactly two layers: one of 8 rows, each 3 wide, with 8 biases,
// and one of 6 rows, each 8 wide, with 6 biases.
void check_network(const MlpState& network, std::string_view name, std::uint64_t input_width,
                   std::uint64_t output_width) {
    if (network.input_width != input_width) {
        refuse(fmt::format("{} input width {} does not match {}", name, network.input_width, input_width));
    }
    if (network.output_width != output_width) {
        refuse(fmt::format("{} output width {} does not match {}", name, network.output_width, output_width));
    }
    std::vector<std::uint64_t> sizes{network.input_width};
    sizes.insert(sizes.end(), network.hidden_layers.begin(), network.hidden_layers.end());
    sizes.push_back(network.output_width);
    for (const std::uint64_t size : sizes) {
        if (size == 0 || size > kMaxNetworkWidth) refuse(fmt::format("{} layer size {} is out of range", name, size));
    }
    if (network.layers.size() + 1 != sizes.size()) {
        refuse(fmt::format("{} has {} layers for {} hidden sizes", name, network.layers.size(),
                           network.hidden_layers.size()));
    }
    for (std::size_t index = 0; index < network.layers.size(); ++index) {
        const DenseLayer& layer = network.layers[index];
        const std::uint64_t fan_in = sizes[index];
        const std::uint64_t fan_out = sizes[index + 1];
        // Both the row count and every single row width must match exactly, so a ragged weight
        // matrix is refused even when its first row fits.
        bool chained = layer.weights.size() == fan_out && layer.biases.size() == fan_out;
        for (const std::vector<double>& row : layer.weights) chained = chained && row.size() == fan_in;
        if (!chained) refuse(fmt::format("{} layer {} is not a {} x {} layer", name, index, fan_out, fan_in));
    }
}

// The highest harmonic the configuration gives a seasonal basis: the fit builds the harmonics 1 to
// that order for it (for a custom period, the largest order of the custom seasonalities with it).
std::uint64_t fourier_order_of(const NeuralPanelConfig& config, const SeasonalityBasis& basis) {
    // Daily, weekly and yearly bases read their fixed configured orders. Any other kind takes the
    // largest order among the custom seasonalities sharing its period. When no custom seasonality
    // has that period the order is 0, so check_harmonics refuses every harmonic for it.
    return std::visit(
        [&](const auto& kind) -> std::uint64_t {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, SeasonalityBasis::Daily>) {
                return config.daily_fourier_order;
            } else if constexpr (std::is_same_v<Kind, SeasonalityBasis::Weekly>) {
                return config.weekly_fourier_order;
            } else if constexpr (std::is_same_v<Kind, SeasonalityBasis::Yearly>) {
                return config.yearly_fourier_order;
            } else {
                std::uint64_t order = 0;
                for (const auto& [name, seasonality] : config.custom_seasonalities) {
                    if (seasonality.first == kind.period) order = std::max(order, seasonality.second);
                }
                return order;
            }
        },
        basis.kind);
}

// A Fourier term's harmonic multiplies the seasonal angle of every forecast: one the configuration
// does not ask for (0, or past the basis' order) only moves the forecasts.
void check_harmonics(const NeuralPanelModel& model) {
    // Only seasonal Fourier terms carry a harmonic; other future feature kinds are skipped.
    for (const FutureFeatureSpec& spec : model.future_feature_specs) {
        const auto* seasonality = std::get_if<FutureFeatureSpec::Seasonality>(&spec.kind);
        if (seasonality == nullptr) continue;
        const std::uint64_t order = fourier_order_of(model.config, seasonality->basis);
        if (seasonality->harmonic == 0 || seasonality->harmonic > order) {
            refuse(fmt::format("future feature '{}' has harmonic {}, outside 1 to {} (its configured Fourier order)",
                               seasonality->name, seasonality->harmonic, order));
        }
    }
}

bool finite_map(const NameMap<double>& values) {
    return std::all_of(values.begin(), values.end(), [](const auto& entry) { return std::isfinite(entry.second); });
}

template <class Inner, class Test>
bool all_entries(const NameMap<Inner>& values, Test&& test) {
    return std::all_of(values.begin(), values.end(), [&](const auto& entry) { return test(entry.second); });
}

// A row counts as finite only when its target and every one of its covariate values are finite.
bool finite_row(const core::ForecastRow& row) { return std::isfinite(row.target) && finite_map(row.covariates); }

// An absent network has no weights to test, so it counts as finite.
bool finite_network(const std::optional<MlpState>& network) {
    if (!network) return true;
    return std::all_of(network->layers.begin(), network->layers.end(), [](const DenseLayer& layer) {
        return accelerator::all_finite_nested(layer.weights) && accelerator::all_finite_nested(layer.biases);
    });
}

// validate runs on a copy because it may rewrite the quantiles. If its result differs from the
// stored list, the stored list is refused, so a usable record always holds the quantiles exactly
// as validate leaves them.
void check_config(const NeuralPanelConfig& config) {
    NeuralPanelConfig checked = config;
    try {
        NeuralPanelConfig::validate(checked);
    } catch (const NeuralError& error) {
        refuse(error.text());
    }
    if (checked.quantiles != config.quantiles) refuse("config quantiles are not normalised");
}

// The configuration is checked first because the later checks derive expected sizes from it: the
// quantile order, the network output width, n_lags and the lagged input width.
void check_model(const NeuralPanelModel& model) {
    const NeuralPanelConfig& config = model.config;
    check_config(config);

    // A duplicated id is refused here, before the set is used for the per-series key checks below.
    std::set<std::string, std::less<>> series;
    for (const std::string& id : model.series_ids) {
        if (!series.insert(id).second) refuse(fmt::format("series '{}' is listed twice", id));
    }
    check_series_keys(model.last_rows, "last_rows", series);
    check_series_keys(model.fitted_rows, "fitted_rows", series);
    check_series_keys(model.local_levels, "local_levels", series);
    check_series_keys(model.local_slopes, "local_slopes", series);
    check_series_keys(model.series_lengths, "series_lengths", series);
    check_series_keys(model.local_trend_coefficients, "local_trend_coefficients", series);
    check_series_keys(model.target_tails, "target_tails", series);
    check_series_keys(model.lagged_covariate_tails, "lagged_covariate_tails", series);
    check_series_keys(model.local_feature_weights, "local_feature_weights", series);
    check_series_keys(model.local_feature_weight_values, "local_feature_weight_values", series);
    check_series_keys(model.static_future_covariates, "static_future_covariates", series);

    // Scaler and frequency are present together or absent together; presence marks a fitted
    // record.
    if (model.scaler.has_value() != model.frequency.has_value()) {
        refuse("scaler and frequency must be present together");
    }
    if (model.scaler && !(std::isfinite(model.scaler->mean) && std::isfinite(model.scaler->scale) &&
                          model.scaler->scale > 0.0)) {
        refuse("scaler must have a finite mean and a finite positive scale");
    }
    if (model.scaler) {
        for (const std::string& id : model.series_ids) {
            if (!model.last_rows.contains(id)) refuse(fmt::format("series '{}' has no last row", id));
            const auto length = model.series_lengths.find(id);
            if (length == model.series_lengths.end() || length->second == 0) {
                refuse(fmt::format("series '{}' has no length", id));
            }
            const auto tail = model.target_tails.find(id);
            // A target tail may be shorter than the series or absent, but never longer than the
            // series length.
            if (tail != model.target_tails.end() && tail->second.size() > length->second) {
                refuse(fmt::format("series '{}' has a target tail longer than the series", id));
            }
        }
    }

    // An empty quantile_output_order or quantile_residual_diffs is accepted. A non-empty one must
    // agree with the order built from the configured quantiles: equal to it, or one value per
    // level.
    const std::vector<double> order = build_quantile_output_order(config.quantiles);
    if (!model.quantile_output_order.empty() && model.quantile_output_order != order) {
        refuse("quantile_output_order does not match the quantiles");
    }
    if (!model.quantile_residual_diffs.empty() && model.quantile_residual_diffs.size() != order.size()) {
        refuse(fmt::format("quantile_residual_diffs holds {} values for {} levels",
                           model.quantile_residual_diffs.size(), order.size()));
    }

    // The schema must name the future feature specs one to one and in the same order, since the
    // per-feature weight vectors are indexed by that position.
    const std::size_t spec_count = model.future_feature_specs.size();
    bool names_match = model.feature_schema.size() == spec_count;
    for (std::size_t index = 0; names_match && index < spec_count; ++index) {
        names_match = model.feature_schema[index] == model.future_feature_specs[index].name();
    }
    if (!names_match) refuse("feature_schema does not name the future feature terms");
    check_harmonics(model);
    // The global feature weight vector may be empty. Every per-series vector, however, must hold
    // exactly one value per spec.
    if (!model.feature_weight_values.empty() && model.feature_weight_values.size() != spec_count) {
        refuse(fmt::format("feature_weight_values holds {} values for {} features", model.feature_weight_values.size(),
                           spec_count));
    }
    for (const auto& [id, values] : model.local_feature_weight_values) {
        if (values.size() != spec_count) {
            refuse(fmt::format("local_feature_weight_values of series '{}' holds {} values for {} features", id,
                               values.size(), spec_count));
        }
    }

    // The reader takes null as NaN: a value the forecasts or decompositions use must be a number.
    // (The seed-derived weights are not used, and a NaN quantile offset falls back to the spread.)
    if (const auto field = unusable_panel_field(model)) refuse(fmt::format("{} must hold finite values", *field));

    // The network output holds one block of n_forecasts values per quantile level: for example, 3
    // levels × 24 steps = 72 outputs. n_forecasts and this product are both bounded by the same
    // width limit.
    const std::uint64_t output_width = config.quantiles.size() * config.n_forecasts;
    if (config.n_forecasts > kMaxNetworkWidth || output_width > kMaxNetworkWidth) {
        refuse(fmt::format("n_forecasts {} is out of range", config.n_forecasts));
    }
    // A present network must have a nonzero input width. The AR network's input width is n_lags
    // and the covariate network's is the lagged regressor input width, and both output widths must
    // equal output_width.
    if (model.ar_net) {
        if (config.n_lags == 0) refuse("ar_net is present although n_lags is 0");
        check_network(*model.ar_net, "ar_net", config.n_lags, output_width);
    }
    if (model.covar_net) {
        const std::uint64_t width = config.lagged_input_width();
        if (width == 0) refuse("covar_net is present although there are no lagged regressors");
        check_network(*model.covar_net, "covar_net", width, output_width);
    }
}

}  // namespace

// Returns the name of the first field, in the order listed, that holds a non-finite value, or
// nullopt when every field is finite. An absent network and empty maps count as finite.
std::optional<std::string_view> unusable_panel_field(const NeuralPanelModel& model) {
    const auto finite_vectors = [](const auto& map) {
        return all_entries(map, [](const std::vector<double>& values) { return accelerator::all_finite_nested(values); });
    };
    const auto finite_maps = [](const auto& map) { return all_entries(map, finite_map); };
    const std::pair<std::string_view, bool> fields[] = {
        {"last_rows", all_entries(model.last_rows, finite_row)},
        {"fitted_rows", all_entries(model.fitted_rows,
                                    [](const std::vector<core::ForecastRow>& rows) {
                                        return std::all_of(rows.begin(), rows.end(), finite_row);
                                    })},
        {"global_level", std::isfinite(model.global_level)},
        {"global_slope", std::isfinite(model.global_slope)},
        {"local_levels", finite_map(model.local_levels)},
        {"local_slopes", finite_map(model.local_slopes)},
        {"trend_changepoints", accelerator::all_finite_nested(model.trend_changepoints)},
        {"global_trend_coefficients", accelerator::all_finite_nested(model.global_trend_coefficients)},
        {"local_trend_coefficients", finite_vectors(model.local_trend_coefficients)},
        {"target_tails", finite_vectors(model.target_tails)},
        {"lagged_covariate_tails", all_entries(model.lagged_covariate_tails, finite_vectors)},
        {"feature_weights", finite_map(model.feature_weights)},
        {"local_feature_weights", finite_maps(model.local_feature_weights)},
        {"ar_net", finite_network(model.ar_net)},
        {"covar_net", finite_network(model.covar_net)},
        {"feature_weight_values", accelerator::all_finite_nested(model.feature_weight_values)},
        {"local_feature_weight_values", finite_vectors(model.local_feature_weight_values)},
        {"static_future_covariates", finite_maps(model.static_future_covariates)},
    };
    // Fields are checked in the listed order, so the name returned is the first failing one, not
    // every failing one.
    for (const auto& [name, usable] : fields) {
        if (!usable) return name;
    }
    return std::nullopt;
}

// The text is written in the indented JSON style.
std::string NeuralPanelForecaster::to_json() const { return json::to_text(model_, json::Style::Indented); }

// Parse failures are rethrown as serialization errors. A parsed record is constructed into a
// forecaster only after check_model has accepted it as a whole.
NeuralPanelForecaster NeuralPanelForecaster::from_json(std::string_view text) {
    NeuralPanelModel model;
    try {
        model = json::from_text<NeuralPanelModel>(text);
    } catch (const json::JsonError& error) {
        throw core::CoreError::serialization(error.what());
    }
    check_model(model);
    return NeuralPanelForecaster(std::move(model));
}

}  // namespace ferrolinde::neural
