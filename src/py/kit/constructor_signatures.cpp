/*
 * Maps each module class name to the parameter text its Python constructor shows and matches
 * arguments against. ClassBuilder::constructor<Make>() reads the text through
 * constructor_parameters and passes it to install_matcher and to the signature documentation. A
 * null text marks a class that belongs to the module but cannot be instantiated from Python;
 * is_module_class still counts it. Lookups are linear, exact-match scans over a constant table, so
 * the returned views live for the whole process.
 */
#include "py/kit/classes.hpp"

namespace ferrolinde::py::kit {

namespace {

// One table row. Both fields point at string literals, so values handed out from a row never
// dangle.
struct ConstructorSignature {
    // Compared byte for byte and case-sensitively against the requested name. If two rows had the
    // same name, find would return only the earlier one.
    std::string_view class_name;
    // The constructor's parameters as Python shows them; null for the classes that cannot be
    // instantiated from Python (their objects come from other entries).
    const char* parameters;
};

// The constructor interface of every class of the module, grouped by binding family. The text is
// both the class's text signature and the list its constructor matches arguments against, so the
// defaults written here are the defaults applied.
constexpr ConstructorSignature kConstructors[] = {
    {"FerrolindeRegressor",
     R"sig(n_estimators=100, learning_rate=0.05, max_depth=4, min_samples_leaf=20, min_gain=1e-8, loss="l2", quantile_alpha=0.5, huber_delta=1.0, log_offset=1.0, splitters=None, leaf_predictor="constant", linear_leaf_features=None, l2_regularization=1.0, constant_l2_regularization=0.0, fuzzy=False, fuzzy_bandwidth=0.0, fuzzy_kernel="linear", n_threads=None, monotonic_constraints=None, graph_indptr=None, graph_indices=None, graph_weights=None, graph_smoothing=0.0, graph_smoothing_iterations=4, backend="cpu")sig"},
    {"QuantileRegressorSet",
     R"sig(quantiles, n_estimators=100, learning_rate=0.05, max_depth=4, min_samples_leaf=20, min_gain=1e-8, splitters=None, leaf_predictor="constant", linear_leaf_features=None, l2_regularization=1.0, constant_l2_regularization=0.0, fuzzy=False, fuzzy_bandwidth=0.0, fuzzy_kernel="linear", n_threads=None, monotonic_constraints=None, backend="cpu")sig"},
    {"FerrolindeClassifier",
     R"sig(n_estimators=100, learning_rate=0.05, max_depth=4, min_samples_leaf=20, min_gain=1e-8, objective="auto", class_count=2, class_weights=None, splitters=None, leaf_predictor="constant", linear_leaf_features=None, l2_regularization=1.0, constant_l2_regularization=0.0, fuzzy=False, fuzzy_bandwidth=0.0, fuzzy_kernel="linear", n_threads=None, graph_indptr=None, graph_indices=None, graph_weights=None, graph_smoothing=0.0, graph_smoothing_iterations=4, backend="cpu")sig"},
    {"FerrolindeRanker",
     R"sig(n_estimators=100, learning_rate=0.05, max_depth=4, min_samples_leaf=20, min_gain=1e-8, objective="lambdarank", splitters=None, leaf_predictor="constant", linear_leaf_features=None, l2_regularization=1.0, constant_l2_regularization=0.0, fuzzy=False, fuzzy_bandwidth=0.0, fuzzy_kernel="linear", n_threads=None, graph_indptr=None, graph_indices=None, graph_weights=None, graph_smoothing=0.0, graph_smoothing_iterations=4, backend="cpu")sig"},
    {"NearestNeighborGPRegressor",
     R"sig(kernel="exponential", range=1.0, sill=1.0, nugget=1.0e-6, n_neighbors=16, anisotropy_angle_degrees=0.0, anisotropy_scaling=1.0, brute_force_threshold=2048, duplicate_tolerance=0.0, backend="cpu")sig"},
    {"CoordinateMatrix",
     R"sig(x, y, crs=None, id_col=None)sig"},
    {"TimeIndex",
     R"sig(timestamps, frequency=None, timezone=None)sig"},
    {"PanelIndex",
     R"sig(entity_ids, time=None)sig"},
    {"GeoSpatialWeights",
     R"sig(n_nodes, indptr, indices, data, node_ids=None, row_normalized=False)sig"},
    {"SplitManifest", nullptr},
    {"SpatialWeights",
     R"sig(n_rows, n_cols, rows, cols, values, row_standardize=True)sig"},
    {"SpatialLagRegressor",
     R"sig(backend=None)sig"},
    {"SpatialErrorRegressor",
     R"sig(backend=None)sig"},
    {"SpatialDurbinRegressor",
     R"sig(backend=None)sig"},
    {"SpatialTwoStageLeastSquares",
     R"sig(backend=None)sig"},
    {"ForecastFrame",
     R"sig(rows, frequency, timestamp_col=None, target_col=None, series_id_col=None, static_covariates=None, known_future_covariates=None, historical_covariates=None, row_covariates=None, sample_weights=None, sample_weight_col=None, allow_irregular=False, allow_missing_targets=False, allow_missing_covariates=False)sig"},
    {"ForecastResult",
     R"sig(predictions)sig"},
    {"ForecastFold", nullptr},
    {"RollingOriginSplitter",
     R"sig(horizon, step=1, min_train_size=1, max_train_size=None, n_splits=None, window="expanding")sig"},
    {"ForecastMetricSet",
     R"sig(mae=0.0, rmse=0.0, normalized_rmse=0.0, wape=0.0, smape=0.0, bias=0.0, mase=None)sig"},
    {"BacktestFoldResult", nullptr},
    {"BacktestResult", nullptr},
    {"RollingOriginBacktester",
     R"sig(splitter, mase_seasonality=None)sig"},
    {"NaiveForecaster",
     R"sig(prediction_interval_levels=None)sig"},
    {"SeasonalNaiveForecaster",
     R"sig(season_length, prediction_interval_levels=None)sig"},
    {"ThetaForecaster",
     R"sig(theta=2.0, alpha=0.2, season_length=None, seasonality=None, prediction_interval_levels=None)sig"},
    {"OptimizedThetaForecaster",
     R"sig(theta_grid=None, alpha_grid=None, season_length=None, seasonality=None, prediction_interval_levels=None)sig"},
    {"PiecewiseLinearSeasonalForecaster",
     R"sig(growth="linear", component_mode="additive", changepoints=25, changepoint_range=1.0, changepoint_timestamps=None, yearly_fourier_order=0, weekly_fourier_order=3, daily_fourier_order=0, auto_yearly_seasonality=True, auto_weekly_seasonality=True, auto_daily_seasonality=True, custom_seasonalities=None, changepoint_l2_regularization=0.05, changepoint_l1_regularization=0.0, seasonality_l2_regularization=0.01, yearly_l2_regularization=None, weekly_l2_regularization=None, daily_l2_regularization=None, event_l2_regularization=0.01, regressor_l2_regularization=0.01, event_l2_regularization_by_name=None, regressor_l2_regularization_by_name=None, events=None, event_mode=None, extra_regressors=None, regressor_modes=None, extra_regressor_monotonic_constraints=None, regressor_standardization="auto", future_regressors=None, future_regressors_by_series=None, trend_adjustments=None, trend_adjustments_by_series=None, residual_shock_window=0, residual_shock_scale=0.0, residual_shock_decay=1.0, prediction_interval_levels=None, quantile_levels=None, uncertainty_samples=0, trend_uncertainty_policy="laplace", trend_uncertainty_scale=1.0, coefficient_uncertainty_scale=1.0, uncertainty_seed=14172296343723622691, cap=None, floor=0.0, cap_regressor=None, floor_regressor=None, fit_loss="squared", huber_delta=1.345, irls_iterations=5)sig"},
    {"ETSForecaster",
     R"sig(alpha=0.5, beta=0.1, gamma=None, season_length=None)sig"},
    {"ArimaForecaster",
     R"sig(p=1, d=0, q=0)sig"},
    {"AutoARIMAForecaster",
     R"sig(max_p=3, max_d=1, max_q=2)sig"},
    {"AutoStatsBank",
     R"sig(season_length, validation_window=None, validation_objective="mean_squared_error")sig"},
    {"CrostonForecaster",
     R"sig(alpha=0.2)sig"},
    {"SbaForecaster",
     R"sig(alpha=0.2)sig"},
    {"TsbForecaster",
     R"sig(alpha=0.2, beta=0.2)sig"},
    {"KalmanForecaster",
     R"sig(level_process_variance=0.05, trend_process_variance=0.005, observation_variance=1.0)sig"},
    {"LocalLevelKalmanForecaster",
     R"sig(level_process_variance=0.05, observation_variance=1.0)sig"},
    {"AutoKalmanForecaster",
     R"sig(level_process_variance_grid=None, trend_process_variance_grid=None, observation_variance_grid=None, validation_window=None)sig"},
    {"AutoLocalLevelKalmanForecaster",
     R"sig(level_process_variance_grid=None, observation_variance_grid=None, validation_window=None)sig"},
    {"KrigingForecaster",
     R"sig(coordinates, range=1.0, nugget=1.0e-9, sill=1.0, variogram_model="exponential", drift="ordinary", anisotropy_angle_degrees=0.0, anisotropy_scaling=1.0, max_neighbors=None, min_neighbors=1, max_distance=None, backend="cpu")sig"},
    {"SpatialPiecewiseKrigingForecaster",
     R"sig(coordinates, mode="residual_kriging", spatial_regressors=None, range=1.0, nugget=1.0e-6, sill=1.0, variogram_model="exponential", drift="ordinary", anisotropy_angle_degrees=0.0, anisotropy_scaling=1.0, max_neighbors=None, min_neighbors=1, max_distance=None, residual_shrinkage=1.0, allow_neighbor_fallback=False, piecewise_config_json=None, backend="cpu")sig"},
    {"AutoForecastModel",
     R"sig(lags=None, rolling_windows=None, partial_rolling_mean_windows=None, rolling_std_windows=None, rolling_min_windows=None, rolling_max_windows=None, ewm_alpha_percents=None, difference_lags=None, rolling_trend_windows=None, covariate_features=None, covariate_indicator_values=None, covariate_calendar_interactions=False, calendar_features=True, rich_calendar_features=False, elapsed_calendar_features=False, elapsed_calendar_periods=None, season_length=7, validation_window=None, validation_origin_count=2, objective="rmse_wape", baseline_displacement_gain=0.03, hard_winner_relative_gain=0.05, min_blend_weight=0.15, max_blend_weight=0.85, max_direct_horizon=28, max_candidate_count=None, recursive=True, n_estimators=None, learning_rate=None, max_depth=None, min_samples_leaf=None, min_gain=None, splitters=None, trend_features=True, target_mode="level", backend="cpu")sig"},
    {"FerrolindeLagForecaster",
     R"sig(lags=None, rolling_windows=None, partial_rolling_mean_windows=None, rolling_std_windows=None, rolling_min_windows=None, rolling_max_windows=None, ewm_alpha_percents=None, difference_lags=None, rolling_trend_windows=None, covariate_features=None, covariate_indicator_values=None, covariate_calendar_interactions=False, calendar_features=True, rich_calendar_features=False, elapsed_calendar_features=False, elapsed_calendar_periods=None, recursive=True, prediction_interval_levels=None, n_estimators=None, learning_rate=None, max_depth=None, min_samples_leaf=None, min_gain=None, splitters=None, trend_features=True, target_mode="level", backend="cpu")sig"},
    {"FerrolindeDirectForecaster",
     R"sig(fit_horizon=1, lags=None, rolling_windows=None, n_estimators=None, learning_rate=None, max_depth=None, min_samples_leaf=None, backend="cpu")sig"},
    {"RectifiedRecursiveForecaster",
     R"sig(fit_horizon=1, lags=None, rolling_windows=None, n_estimators=None, learning_rate=None, max_depth=None, min_samples_leaf=None, backend="cpu")sig"},
    {"WeightedEnsembleForecaster",
     R"sig(members, backend="cpu")sig"},
    {"GraphTemporalFrame", nullptr},
    {"MarketPanelFrame",
     R"sig(lane_ids, timestamps, target_names, primary, secondary, origin_ids, destination_ids, coordinates, calendar, hierarchy_groups=None, mix=None, expert_priors_json="[]", expert_labels_json="[]", horizon=1, frequency="daily")sig"},
    {"MarketStructureForecaster",
     R"sig(top_k=8, neural_hidden_dim=16, neural_epochs=20, head_epochs=80, head_learning_rate=0.02, huber_delta=1.0, quantile_levels=None, graph_strength=0.55, local_strength=0.35, correlation_floor=0.10, shift_zscore=2.0, calibrate_intervals=True, backend="cpu")sig"},
    {"DCRNNForecaster",
     R"sig(diffusion_steps=2, hidden_size=8, epochs=160, learning_rate=0.03, teacher_forcing_start=1.0, teacher_forcing_end=0.2, ridge=0.0001, backend=None)sig"},
    {"STAEformerForecaster",
     R"sig(lookback=8, attention_heads=4, hidden_size=8, epochs=120, learning_rate=0.02, ridge=0.0001, backend=None)sig"},
    {"GraphWaveNetForecaster",
     R"sig(lookback=8, dilation_depth=3, hidden_size=8, epochs=120, learning_rate=0.02, ridge=0.0001, backend=None)sig"},
    {"PropagationDelayGraphForecaster",
     R"sig(horizon=1, edge_delay_prior=None, ridge=0.000001, backend=None)sig"},
    {"PaperGraphTransformerForecaster",
     R"sig(profile, lookback=12, hidden_size=16, attention_heads=4, graph_order=2, experts=4, periodicity=24, recent_window=12, epochs=80, learning_rate=0.01, weight_decay=0.00001, batch_size=32, backend=None)sig"},
    {"NBeatsForecaster",
     R"sig(input_size=8, hidden_size=16, epochs=80, learning_rate=0.01, backend=None)sig"},
    {"NHiTSForecaster",
     R"sig(input_size=12, hidden_size=16, epochs=80, learning_rate=0.01, pooling_size=2, backend=None)sig"},
    {"NeuralPanelForecaster",
     R"sig(n_lags=8, n_forecasts=1, quantiles=None, trend="piecewise_linear", n_changepoints=10, changepoints_range=0.8, daily_fourier_order=0, weekly_fourier_order=0, yearly_fourier_order=0, custom_seasonalities=None, seasonality_mode="additive", events=None, event_mode="additive", future_regressors=None, lagged_regressors=None, ar_layers=None, lagged_reg_layers=None, trend_mode="global", seasonality_global_local="global", event_global_local="global", regressor_global_local="global", local_l2=0.0, seed=0, loss="smooth_l1", epochs=80, learning_rate=0.01, weight_decay=0.0, newer_sample_weight=False, backend=None)sig"},
    {"LaneNeuralPanelForecaster",
     R"sig(n_lags=8, n_forecasts=1, quantiles=None, trend="piecewise_linear", n_changepoints=10, changepoints_range=0.8, daily_fourier_order=0, weekly_fourier_order=0, yearly_fourier_order=0, custom_seasonalities=None, seasonality_mode="additive", events=None, event_mode="additive", future_regressors=None, lagged_regressors=None, ar_layers=None, lagged_reg_layers=None, trend_mode="global", seasonality_global_local="global", event_global_local="global", regressor_global_local="global", local_l2=0.0, seed=0, loss="smooth_l1", epochs=80, learning_rate=0.01, weight_decay=0.0, newer_sample_weight=False, backend=None, embedding_dim=8)sig"},
    {"NeuralEmbeddingFeatures",
     R"sig(dim, fallback="global_mean_vector", random_state=None, parent_resolution=None, support_prior_strength=1.0, backend="cpu")sig"},
    {"GraphSageEncoder",
     R"sig(input_dim, hidden_dims=None, epochs=20, learning_rate=0.05, negative_samples=4, seed=6491827049810084062, add_self_loop=True, l2_regularization=1e-5, backend=None)sig"},
    {"Node2VecEncoder",
     R"sig(dim=16, walk_length=16, walks_per_node=8, window_size=5, epochs=3, learning_rate=0.025, min_learning_rate=0.0001, negative_samples=5, p=1.0, q=1.0, seed=11723646991005258292, l2_regularization=0.0, normalize=True, backend="cpu")sig"},
    {"StandaloneNeuralEmbeddingRegressor",
     R"sig(dim, fallback="global_mean_vector", random_state=None, support_prior_strength=1.0, n_estimators=80, learning_rate=0.07, max_depth=4, min_samples_leaf=2, min_gain=0.0, backend=None)sig"},
    {"StandaloneNode2VecRegressor",
     R"sig(dim=16, walk_length=16, walks_per_node=8, window_size=5, epochs=3, learning_rate=0.025, min_learning_rate=0.0001, negative_samples=5, p=1.0, q=1.0, seed=11723646991005258292, l2_regularization=0.0, normalize=True, n_estimators=80, booster_learning_rate=0.07, max_depth=4, min_samples_leaf=2, min_gain=0.0, backend=None)sig"},
    {"StandaloneGraphSageRegressor",
     R"sig(input_dim, hidden_dims=None, epochs=20, learning_rate=0.05, negative_samples=4, seed=6491827049810084062, add_self_loop=True, l2_regularization=1e-5, n_estimators=80, booster_learning_rate=0.07, max_depth=4, min_samples_leaf=2, min_gain=0.0, backend=None)sig"},
    {"StandaloneHeteroGraphSageRegressor",
     R"sig(input_dim, relation_count, hidden_dims=None, epochs=20, learning_rate=0.05, negative_samples=4, seed=944113506060168831, l2_regularization=1e-5, n_estimators=80, booster_learning_rate=0.07, max_depth=4, min_samples_leaf=2, min_gain=0.0, backend=None)sig"},
    {"StandaloneHinSageRegressor",
     R"sig(input_dim, node_type_count, edge_type_triples, hidden_dims=None, epochs=20, learning_rate=0.05, negative_samples=4, seed=11609406442174222900, l2_regularization=1e-5, neighbor_samples=None, n_estimators=80, booster_learning_rate=0.07, max_depth=4, min_samples_leaf=2, min_gain=0.0, backend=None)sig"},
    {"StandaloneNode2VecLinkPredictor",
     R"sig(dim=16, walk_length=16, walks_per_node=8, window_size=5, epochs=3, learning_rate=0.025, min_learning_rate=0.0001, negative_samples=5, p=1.0, q=1.0, seed=11723646991005258292, l2_regularization=0.0, normalize=True, backend=None)sig"},
    {"StandaloneGraphSageLinkPredictor",
     R"sig(input_dim, hidden_dims=None, epochs=20, learning_rate=0.05, negative_samples=4, seed=6491827049810084062, add_self_loop=True, l2_regularization=1e-5, backend=None)sig"},
    {"StandaloneHeteroGraphSageLinkPredictor",
     R"sig(input_dim, relation_count, hidden_dims=None, epochs=20, learning_rate=0.05, negative_samples=4, seed=944113506060168831, l2_regularization=1e-5, backend=None)sig"},
    {"StandaloneHinSageLinkPredictor",
     R"sig(input_dim, node_type_count, edge_type_triples, hidden_dims=None, epochs=20, learning_rate=0.05, negative_samples=4, seed=11609406442174222900, l2_regularization=1e-5, neighbor_samples=None, backend=None)sig"},
    {"HeteroGraphSageEncoder",
     R"sig(input_dim, relation_count, hidden_dims=None, epochs=20, learning_rate=0.05, negative_samples=4, seed=944113506060168831, l2_regularization=1e-5, backend=None)sig"},
    {"HinSageEncoder",
     R"sig(input_dim, node_type_count, edge_type_triples, hidden_dims=None, epochs=20, learning_rate=0.05, negative_samples=4, seed=11609406442174222900, l2_regularization=1e-5, neighbor_samples=None, backend=None)sig"},
};

// Scans the rows in table order and returns the first whose name equals the argument exactly. It
// returns nullptr when nothing matches, including for an empty name, because no row has an empty
// name. Each call costs one string comparison per row until a match. Callers run it when a class
// is described, not on each Python call.
const ConstructorSignature* find(std::string_view class_name) {
    for (const ConstructorSignature& entry : kConstructors) {
        if (entry.class_name == class_name) return &entry;
    }
    return nullptr;
}

}  // namespace

// Folds two cases into nullopt: a name absent from the table, and a row with null parameters.
// ClassBuilder::constructor<Make>() therefore fails its FL_ENSURE for both. For example,
// "ArimaForecaster" yields "p=1, d=0, q=0", while "SplitManifest" and "NoSuchClass" both yield
// nullopt. Use is_module_class to tell those two cases apart.
std::optional<std::string_view> constructor_parameters(std::string_view class_name) {
    const ConstructorSignature* entry = find(class_name);
    if (entry == nullptr || entry->parameters == nullptr) return std::nullopt;
    // The view points into the literal in the table, so callers may keep it beyond this call.
    return std::string_view(entry->parameters);
}

// Is true for every row, including those with null parameters. For example, "ForecastFold" is a
// module class even though constructor_parameters gives nullopt for it.
bool is_module_class(std::string_view class_name) { return find(class_name) != nullptr; }

}  // namespace ferrolinde::py::kit
