"""Type information for ferrolinde._native (checked against the built module by stubtest)."""

import os
from collections.abc import Mapping, Sequence
from typing import Any, Literal, final

import numpy as np
from numpy.typing import NDArray
from typing_extensions import Self

_Path = str | os.PathLike[str]
_Vector = Sequence[float] | NDArray[Any]
_Matrix = Sequence[Sequence[float]] | NDArray[Any]
_IntVector = Sequence[int] | NDArray[Any]
# The forecaster classes a WeightedEnsembleForecaster takes as members.
_EnsembleMember = (NaiveForecaster | SeasonalNaiveForecaster | ThetaForecaster | OptimizedThetaForecaster
                   | PiecewiseLinearSeasonalForecaster | ETSForecaster | ArimaForecaster | AutoARIMAForecaster
                   | KalmanForecaster | FerrolindeLagForecaster | FerrolindeDirectForecaster | RectifiedRecursiveForecaster)

__all__ = [
    "model_manifest_json",
    "FerrolindeRegressor",
    "QuantileRegressorSet",
    "NearestNeighborGPRegressor",
    "FerrolindeClassifier",
    "FerrolindeRanker",
    "CoordinateMatrix",
    "TimeIndex",
    "PanelIndex",
    "GeoSpatialWeights",
    "SplitManifest",
    "SpatialWeights",
    "SpatialLagRegressor",
    "SpatialErrorRegressor",
    "SpatialDurbinRegressor",
    "SpatialTwoStageLeastSquares",
    "categorical_fit_transform",
    "categorical_transform",
    "validate_feature_schema_json",
    "geo_spatial_block_cv",
    "geo_buffered_spatial_cv",
    "geo_group_spatial_cv",
    "geo_rolling_origin_panel_split",
    "geo_spatial_temporal_blocked_split",
    "ForecastFrame",
    "ForecastResult",
    "ForecastFold",
    "RollingOriginSplitter",
    "ForecastMetricSet",
    "BacktestFoldResult",
    "BacktestResult",
    "RollingOriginBacktester",
    "NaiveForecaster",
    "SeasonalNaiveForecaster",
    "ThetaForecaster",
    "OptimizedThetaForecaster",
    "PiecewiseLinearSeasonalForecaster",
    "ETSForecaster",
    "ArimaForecaster",
    "AutoARIMAForecaster",
    "AutoStatsBank",
    "CrostonForecaster",
    "SbaForecaster",
    "TsbForecaster",
    "KalmanForecaster",
    "LocalLevelKalmanForecaster",
    "AutoKalmanForecaster",
    "AutoLocalLevelKalmanForecaster",
    "KrigingForecaster",
    "SpatialPiecewiseKrigingForecaster",
    "GraphTemporalFrame",
    "MarketPanelFrame",
    "MarketStructureForecaster",
    "DCRNNForecaster",
    "STAEformerForecaster",
    "GraphWaveNetForecaster",
    "PropagationDelayGraphForecaster",
    "PaperGraphTransformerForecaster",
    "NBeatsForecaster",
    "NHiTSForecaster",
    "NeuralPanelForecaster",
    "LaneNeuralPanelForecaster",
    "AutoForecastModel",
    "FerrolindeLagForecaster",
    "FerrolindeDirectForecaster",
    "RectifiedRecursiveForecaster",
    "WeightedEnsembleForecaster",
    "NeuralEmbeddingFeatures",
    "GraphSageEncoder",
    "Node2VecEncoder",
    "StandaloneNeuralEmbeddingRegressor",
    "StandaloneNode2VecRegressor",
    "StandaloneGraphSageRegressor",
    "StandaloneHeteroGraphSageRegressor",
    "StandaloneHinSageRegressor",
    "StandaloneNode2VecLinkPredictor",
    "StandaloneGraphSageLinkPredictor",
    "StandaloneHeteroGraphSageLinkPredictor",
    "StandaloneHinSageLinkPredictor",
    "HeteroGraphSageEncoder",
    "HinSageEncoder",
    "utility_kalman_filter",
    "utility_local_level_kalman_filter",
    "utility_intermittent_demand_forecast",
    "utility_ordinary_kriging_predict",
    "utility_ordinary_kriging_predict_detailed",
    "utility_ordinary_kriging_leave_one_out",
    "utility_empirical_variogram",
    "utility_fit_ordinary_kriging_variogram",
    "utility_ordinary_kriging_leave_one_out_diagnostics",
    "utility_series_forecast",
    "graph_compute_directional_features",
    "graph_validate_directed_metapath",
    "graph_materialize_source_target_pair_nodes",
    "rmsse_scale_value",
    "wrmsse_value",
    "aggregate_equal_level_wrmsse_value",
    "ordered_nonnegative_weights_value",
    "competition_forecast_metrics_value",
    "forecast_candidate_choice_value",
    "forecast_validation_unavailable_candidate_choice_value",
    "forecast_candidate_validation_cutoff_indices_value",
    "forecast_magnitude_guard_allows_value",
    "forecast_requires_lag_spine_value",
    "forecast_seasonal_naive_candidate_value",
    "forecast_trend_candidate_value",
    "forecast_calendar_profile_candidate_value",
    "forecast_validation_ensemble_weights_value",
    "forecast_shared_candidate_names_value",
    "forecast_selectable_candidate_names_value",
    "forecast_include_autostats_candidate_value",
    "forecast_candidate_complexity_rank_value",
    "forecast_native_auto_raw_candidate_is_confident_value",
    "forecast_lag_origin_consistency_guard_value",
    "forecast_relative_loss_displacement_allowed_value",
    "forecast_stable_magnitude_candidate_choice_value",
    "forecast_proportional_total_reconciliation_value",
    "forecast_hierarchy_reconcile_value",
    "forecast_weighted_blend_candidate_value",
    "prob_pinball_loss_value",
    "prob_interval_coverage_value",
    "prob_mean_interval_width_value",
    "prob_brier_score_value",
    "prob_crps_approximation_value",
    "prob_weighted_interval_score_value",
    "prob_pit_bins_value",
    "prob_conditional_flow_fit_value",
    "prob_conditional_flow_predict_value",
    "prob_diffusion_scenario_generate_value",
    "prob_split_conformal_residual_quantile_value",
    "prob_weighted_conformal_residual_quantile_value",
    "prob_group_conformal_residual_quantiles_value",
    "prob_rolling_origin_conformal_residual_quantiles_value",
    "prob_nearest_conformal_residual_quantiles_value",
    "prob_benchmark_calibration_report_fields_value",
    "portfolio_summary_value",
    "extreme_portfolio_decisions_value",
    "rank_hit_rates_value",
    "rank_buckets_value",
    "rank_scored_assets_value",
    "rank_portfolio_summary_value",
    "rank_portfolio_decision_loss_value",
    "rank_probability_calibration_value",
    "calibrated_rank_bucket_probabilities_value",
    "sequence_validate_value",
    "sequence_state_space_value",
    "sequence_reference_path_viterbi_value",
    "sequence_reference_path_posterior_mean_value",
    "sequence_blend_value",
    "sequence_validate_oof_meta_training_value",
    "sequence_generate_group_oof_candidate_rows_value",
    "sequence_group_error_summary_value",
    "h3_normalize_id_text",
    "s2_normalize_id_text",
    "h3_normalize_resolution_value",
    "s2_normalize_level_value",
    "geo_normalize_coordinate_value",
    "geo_clockwise_bearing_unit_vector_value",
    "geo_initial_bearing_unit_vector_latlng_value",
    "geo_route_feature_vector_value",
    "geo_radial_anchor_distances_value",
    "geo_route_feature_rows_value",
    "geo_clockwise_bearing_unit_vector_rows_value",
    "geo_initial_bearing_unit_vector_rows_latlng_value",
    "geo_rbf_anchor_features_value",
    "geo_radial_anchor_distance_rows_value",
    "geo_rbf_anchor_feature_rows_value",
    "geo_local_frame_features_value",
    "geo_local_frame_feature_rows_value",
    "h3_validate_parent_resolutions_value",
    "s2_validate_parent_levels_value",
    "h3_scaffold_parent_id_value",
    "h3_expand_sparse_set_value",
    "geo_assemble_sparse_row_value",
    "geo_assemble_sparse_column_value",
    "geo_assemble_route_sparse_rows_value",
    "geo_validate_equal_row_count_value",
    "geo_causal_synthetic_did_summary",
    "geo_causal_design_summary",
    "geo_causal_spatial_placebos",
    "geo_causal_spillover_diagnostics",
    "geo_causal_representation_report_value",
    "weighted_overlay",
    "forecast_parse_frequency",
    "forecast_evaluate_metrics",
    "graph_st_available_backends_value",
    "geostats_empirical_semivariogram_value",
    "geostats_directional_lane_distance_matrix_value",
    "geostats_deterministic_neighbors_value",
    "geostats_fit_variogram_wls_value",
    "deep_response_curve_fit_value",
    "deep_response_curve_predict_value",
    "deep_event_outcome_fit_value",
    "deep_event_outcome_predict_value",
    "deep_directional_pair_predict_value",
    "deep_directional_pair_fit_value",
    "deep_directional_pair_predict_artifact_value",
    "deep_service_residual_fit_value",
    "deep_service_residual_predict_value",
    "deep_available_backends_value",
    "accelerator_capabilities_value",
    "accelerator_dispatch_report_value",
    "accelerator_dense_layer_value",
    "accelerator_affine_scores_value",
    "accelerator_csr_diffusion_value",
    "accelerator_graph_smooth_value",
    "accelerator_csr_diffusion_backward_value",
    "accelerator_csr_row_softmax_value",
    "accelerator_csr_row_softmax_backward_value",
    "accelerator_layer_norm_value",
    "accelerator_pair_sigmoid_scores_value",
    "accelerator_adamw_step_value",
    "accelerator_scalar_graph_value",
    "accelerator_scalar_graph_train_step_value",
    "accelerator_train_tanh_mlp_value",
    "accelerator_pairwise_squared_distances_value",
    "accelerator_workload_decision_value",
    "deep_backend_dispatch_report_value",
    "deep_constrained_decision_select_value",
    "deep_choice_set_transformer_report_value",
    "deep_temporal_entity_fit_value",
    "deep_temporal_entity_predict_value",
    "deep_graph_neural_operator_predict_value",
    "deep_neural_operator_synthetic_benchmark_value",
]

def model_manifest_json() -> str:
    """The model manifest as JSON text: one entry per model (key, tier, backend, task, artifact version, dependencies, evidence level)."""

@final
class FerrolindeRegressor:
    """Gradient-boosted regression trees (losses l2, l1, huber, quantile, log_l2); docs/boosting.md."""
    def __new__(cls, n_estimators: int = 100, learning_rate: float = 0.05, max_depth: int = 4, min_samples_leaf: int = 20, min_gain: float = 1e-08, loss: str = 'l2', quantile_alpha: float = 0.5, huber_delta: float = 1.0, log_offset: float = 1.0, splitters: Sequence[str] | None = None, leaf_predictor: str = 'constant', linear_leaf_features: Sequence[int] | None = None, l2_regularization: float = 1.0, constant_l2_regularization: float = 0.0, fuzzy: bool = False, fuzzy_bandwidth: float = 0.0, fuzzy_kernel: str = 'linear', n_threads: int | None = None, monotonic_constraints: Sequence[int] | None = None, graph_indptr: Sequence[int] | None = None, graph_indices: Sequence[int] | None = None, graph_weights: _Vector | None = None, graph_smoothing: float = 0.0, graph_smoothing_iterations: int = 4, backend: str = 'cpu') -> Self: ...
    def fit(self, x: _Matrix, y: _Vector, sample_weight: _Vector | None = None, sparse_sets: Sequence[Sequence[Sequence[int]]] | None = None, feature_schema_json: str | None = None) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def fit_mixed(self, x: _Matrix, y: _Vector, sparse_sets: Sequence[Sequence[Sequence[int]]], feature_schema_json: str | None = None, sample_weight: _Vector | None = None) -> None:
        """Fit on row lists with sparse-set columns; returns None."""
    def fit_arrays(self, x: NDArray[np.float64], y: NDArray[np.float64], sample_weight: NDArray[np.float64] | None = None, sparse_offsets: Sequence[Sequence[int]] | None = None, sparse_ids: Sequence[Sequence[int]] | None = None, feature_schema_json: str | None = None) -> None:
        """Fit on a float64 matrix `x` and vector `y` (optional weights, compressed sparse-set columns and schema); returns None."""
    def predict(self, x: _Matrix, sparse_sets: Sequence[Sequence[Sequence[int]]] | None = None) -> list[float]:
        """Predictions for row lists (a list of floats)."""
    def predict_mixed(self, x: _Matrix, sparse_sets: Sequence[Sequence[Sequence[int]]]) -> list[float]:
        """Predictions for row lists with sparse-set columns."""
    def predict_arrays(self, x: NDArray[np.float64], sparse_offsets: Sequence[Sequence[int]] | None = None, sparse_ids: Sequence[Sequence[int]] | None = None) -> NDArray[np.float64]:
        """Predictions for a float64 matrix."""
    def predict_additive(self, x: _Matrix, sparse_sets: Sequence[Sequence[Sequence[int]]] | None = None) -> list[list[float]]:
        """Per row, the base value followed by each tree's value."""
    def predict_additive_arrays(self, x: NDArray[np.float64], sparse_offsets: Sequence[Sequence[int]] | None = None, sparse_ids: Sequence[Sequence[int]] | None = None) -> list[list[float]]:
        """Per row, the base value followed by each tree's value."""
    def predict_feature_contributions_arrays(self, x: NDArray[np.float64]) -> list[list[float]]:
        """Exact TreeSHAP contributions: per row one value per feature, then the base value."""
    def feature_contribution_base_value(self) -> float:
        """The base value of the per-feature contributions (the expected prediction)."""
    def tree_shap_ensemble_json(self) -> str:
        """The tree shap ensemble as JSON text."""
    def save(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    def save_weights(self, path: _Path) -> None:
        """Write the weights artifact (the model in an envelope with the fitting backend) to `path`."""
    @staticmethod
    def load(path: _Path) -> FerrolindeRegressor:
        """Read a FerrolindeRegressor from a file written by `save`."""
    @staticmethod
    def load_weights(path: _Path) -> FerrolindeRegressor:
        """Read a FerrolindeRegressor from a file written by `save_weights`."""
    @property
    def n_estimators(self) -> int:
        """The `n_estimators` option, as given to the constructor."""
    @property
    def learning_rate(self) -> float:
        """The `learning_rate` option, as given to the constructor."""
    @property
    def max_depth(self) -> int:
        """The `max_depth` option, as given to the constructor."""
    @property
    def min_samples_leaf(self) -> int:
        """The `min_samples_leaf` option, as given to the constructor."""
    @property
    def min_gain(self) -> float:
        """The `min_gain` option, as given to the constructor."""
    @property
    def loss(self) -> str:
        """The `loss` option, as given to the constructor."""
    @property
    def quantile_alpha(self) -> float:
        """The `quantile_alpha` option, as given to the constructor."""
    @property
    def huber_delta(self) -> float:
        """The `huber_delta` option, as given to the constructor."""
    @property
    def log_offset(self) -> float:
        """The `log_offset` option, as given to the constructor."""
    @property
    def splitters(self) -> list[str]:
        """The `splitters` option, as given to the constructor."""
    @property
    def leaf_predictor(self) -> str:
        """The `leaf_predictor` option, as given to the constructor."""
    @property
    def linear_leaf_features(self) -> list[int]:
        """The `linear_leaf_features` option, as given to the constructor."""
    @property
    def l2_regularization(self) -> float:
        """The `l2_regularization` option, as given to the constructor."""
    @property
    def constant_l2_regularization(self) -> float:
        """The `constant_l2_regularization` option, as given to the constructor."""
    @property
    def fuzzy(self) -> bool:
        """The `fuzzy` option, as given to the constructor."""
    @property
    def fuzzy_bandwidth(self) -> float:
        """The `fuzzy_bandwidth` option, as given to the constructor."""
    @property
    def fuzzy_kernel(self) -> str:
        """The `fuzzy_kernel` option, as given to the constructor."""
    @property
    def n_threads(self) -> int | None:
        """The `n_threads` option, as given to the constructor."""
    @property
    def monotonic_constraints(self) -> list[int]:
        """The `monotonic_constraints` option, as given to the constructor."""
    @property
    def graph_indptr(self) -> list[int] | None:
        """The `graph_indptr` option, as given to the constructor."""
    @property
    def graph_indices(self) -> list[int] | None:
        """The `graph_indices` option, as given to the constructor."""
    @property
    def graph_weights(self) -> list[float] | None:
        """The `graph_weights` option, as given to the constructor."""
    @property
    def graph_smoothing(self) -> float:
        """The `graph_smoothing` option, as given to the constructor."""
    @property
    def graph_smoothing_iterations(self) -> int:
        """The `graph_smoothing_iterations` option, as given to the constructor."""
    @property
    def backend(self) -> str:
        """The `backend` option, as given to the constructor."""
    @property
    def selected_backend(self) -> str:
        """The backend the fitted model runs on."""
    @property
    def is_fitted(self) -> bool:
        """True once a fit has succeeded."""
    @property
    def feature_count(self) -> int:
        """The number of dense feature columns of the fitted model (0 before a fit)."""
    @property
    def requires_sparse_sets(self) -> bool:
        """True when some tree splits on sparse sets, so predictions need them."""
    @property
    def feature_schema_json(self) -> str | None:
        """The fitted feature schema as compact JSON, or None without a fit or a schema."""
    @property
    def metadata_json(self) -> str | None:
        """The library name and version of the fitted model as JSON, or None before a fit."""
    @property
    def training_config_json(self) -> str | None:
        """The training configuration with the resolved splitters and the backend selection, or None before a fit."""
    @property
    def training_history_json(self) -> str:
        """The training metric of every round as JSON ([] before a fit)."""

@final
class QuantileRegressorSet:
    """One boosted regressor per quantile, predictions never cross; docs/boosting.md."""
    def __new__(cls, quantiles: Sequence[float], n_estimators: int = 100, learning_rate: float = 0.05, max_depth: int = 4, min_samples_leaf: int = 20, min_gain: float = 1e-08, splitters: Sequence[str] | None = None, leaf_predictor: str = 'constant', linear_leaf_features: Sequence[int] | None = None, l2_regularization: float = 1.0, constant_l2_regularization: float = 0.0, fuzzy: bool = False, fuzzy_bandwidth: float = 0.0, fuzzy_kernel: str = 'linear', n_threads: int | None = None, monotonic_constraints: Sequence[int] | None = None, backend: str = 'cpu') -> Self: ...
    def fit(self, x: NDArray[np.float64], y: NDArray[np.float64], sample_weight: NDArray[np.float64] | None = None) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict_quantiles(self, x: NDArray[np.float64]) -> NDArray[np.float64]:
        """Predictions, one column per quantile, each row non-decreasing."""
    def dumps(self) -> str:
        """The whole fitted set as one JSON text (read back by `loads`)."""
    @staticmethod
    def loads(payload: str) -> QuantileRegressorSet:
        """Rebuild a quantile set from the text of `dumps`."""
    @property
    def backend(self) -> str:
        """The `backend` option, as given to the constructor."""
    @property
    def selected_backend(self) -> str:
        """The backend the fitted model runs on."""
    @property
    def is_fitted(self) -> bool:
        """True once a fit has succeeded."""

@final
class NearestNeighborGPRegressor:
    """Nearest-neighbour Gaussian process on coordinates or a distance matrix; docs/kriging.md."""
    def __new__(cls, kernel: str = 'exponential', range: float = 1.0, sill: float = 1.0, nugget: float = 1e-06, n_neighbors: int = 16, anisotropy_angle_degrees: float = 0.0, anisotropy_scaling: float = 1.0, brute_force_threshold: int = 2048, duplicate_tolerance: float = 0.0, backend: str = 'cpu') -> Self: ...
    def fit(self, coords: NDArray[np.float64], y: NDArray[np.float64]) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def fit_from_distance_matrix(self, distances: NDArray[np.float64], y: NDArray[np.float64]) -> None:
        """Fit from a precomputed (n, n) distance matrix instead of coordinates."""
    def predict(self, coords: NDArray[np.float64]) -> tuple[list[float], list[float], list[list[int]]]:
        """(means, variances, neighbour indices) for the given coordinates."""
    def predict_from_distance_matrix(self, distances: NDArray[np.float64]) -> tuple[list[float], list[float], list[list[int]]]:
        """Predict from a (targets, n) distance matrix to the fitted points."""
    def config_json(self) -> str:
        """The config as JSON text."""
    def backend(self) -> str:
        """The backend this model runs on (the name selected at construction or load)."""
    def uses_precomputed_distances(self) -> bool:
        """True when the model was fitted from a distance matrix."""

@final
class FerrolindeClassifier:
    """Gradient-boosted classification trees; labels are class ids 0, 1, ..., K - 1; docs/boosting.md."""
    def __new__(cls, n_estimators: int = 100, learning_rate: float = 0.05, max_depth: int = 4, min_samples_leaf: int = 20, min_gain: float = 1e-08, objective: str = 'auto', class_count: int = 2, class_weights: _Vector | None = None, splitters: Sequence[str] | None = None, leaf_predictor: str = 'constant', linear_leaf_features: Sequence[int] | None = None, l2_regularization: float = 1.0, constant_l2_regularization: float = 0.0, fuzzy: bool = False, fuzzy_bandwidth: float = 0.0, fuzzy_kernel: str = 'linear', n_threads: int | None = None, graph_indptr: Sequence[int] | None = None, graph_indices: Sequence[int] | None = None, graph_weights: _Vector | None = None, graph_smoothing: float = 0.0, graph_smoothing_iterations: int = 4, backend: str = 'cpu') -> Self: ...
    def fit(self, x: _Matrix, y: _Vector, sample_weight: _Vector | None = None, sparse_sets: Sequence[Sequence[Sequence[int]]] | None = None, feature_schema_json: str | None = None) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def fit_arrays(self, x: NDArray[np.float64], y: NDArray[np.float64], sample_weight: NDArray[np.float64] | None = None, sparse_offsets: Sequence[Sequence[int]] | None = None, sparse_ids: Sequence[Sequence[int]] | None = None, feature_schema_json: str | None = None) -> None:
        """Fit on a float64 matrix `x` and vector `y` (optional weights, compressed sparse-set columns and schema); returns None."""
    def predict(self, x: _Matrix, sparse_sets: Sequence[Sequence[Sequence[int]]] | None = None) -> list[float]:
        """Predicted class values for row lists."""
    def predict_arrays(self, x: NDArray[np.float64], sparse_offsets: Sequence[Sequence[int]] | None = None, sparse_ids: Sequence[Sequence[int]] | None = None) -> list[float]:
        """Predictions for a float64 matrix."""
    def predict_proba(self, x: _Matrix, sparse_sets: Sequence[Sequence[Sequence[int]]] | None = None) -> list[list[float]]:
        """Class probabilities per row (row lists)."""
    def predict_proba_arrays(self, x: NDArray[np.float64], sparse_offsets: Sequence[Sequence[int]] | None = None, sparse_ids: Sequence[Sequence[int]] | None = None) -> list[list[float]]:
        """Class probabilities per row (float64 matrix)."""
    def decision_function(self, x: _Matrix, sparse_sets: Sequence[Sequence[Sequence[int]]] | None = None) -> list[list[float]]:
        """Raw margins per row and class (before the softmax or sigmoid)."""
    def save(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    def save_weights(self, path: _Path) -> None:
        """Write the weights artifact (the model in an envelope with the fitting backend) to `path`."""
    @staticmethod
    def load(path: _Path) -> FerrolindeClassifier:
        """Read a FerrolindeClassifier from a file written by `save`."""
    @staticmethod
    def load_weights(path: _Path) -> FerrolindeClassifier:
        """Read a FerrolindeClassifier from a file written by `save_weights`."""
    @property
    def backend(self) -> str:
        """The `backend` option, as given to the constructor."""
    @property
    def selected_backend(self) -> str:
        """The backend the fitted model runs on."""
    @property
    def n_estimators(self) -> int:
        """The `n_estimators` option, as given to the constructor."""
    @property
    def learning_rate(self) -> float:
        """The `learning_rate` option, as given to the constructor."""
    @property
    def max_depth(self) -> int:
        """The `max_depth` option, as given to the constructor."""
    @property
    def min_samples_leaf(self) -> int:
        """The `min_samples_leaf` option, as given to the constructor."""
    @property
    def min_gain(self) -> float:
        """The `min_gain` option, as given to the constructor."""
    @property
    def objective(self) -> str:
        """The `objective` option, as given to the constructor."""
    @property
    def class_count(self) -> int:
        """The `class_count` option, as given to the constructor."""
    @property
    def class_weights(self) -> list[float]:
        """The `class_weights` option, as given to the constructor."""
    @property
    def graph_indptr(self) -> list[int] | None:
        """The `graph_indptr` option, as given to the constructor."""
    @property
    def graph_indices(self) -> list[int] | None:
        """The `graph_indices` option, as given to the constructor."""
    @property
    def graph_weights(self) -> list[float] | None:
        """The `graph_weights` option, as given to the constructor."""
    @property
    def graph_smoothing(self) -> float:
        """The `graph_smoothing` option, as given to the constructor."""
    @property
    def graph_smoothing_iterations(self) -> int:
        """The `graph_smoothing_iterations` option, as given to the constructor."""
    @property
    def splitters(self) -> list[str]:
        """The `splitters` option, as given to the constructor."""
    @property
    def feature_count(self) -> int:
        """The number of dense feature columns of the fitted model (0 before a fit)."""
    @property
    def requires_sparse_sets(self) -> bool:
        """True when some tree splits on sparse sets, so predictions need them."""
    @property
    def class_values(self) -> list[float]:
        """The class values seen in training, in class-id order."""
    @property
    def feature_schema_json(self) -> str | None:
        """The fitted feature schema as compact JSON, or None without a fit or a schema."""
    @property
    def metadata_json(self) -> str | None:
        """The library name and version of the fitted model as JSON, or None before a fit."""
    @property
    def training_config_json(self) -> str | None:
        """The training configuration with the resolved splitters and the backend selection, or None before a fit."""
    @property
    def training_history_json(self) -> str:
        """The training metric of every round as JSON ([] before a fit)."""

@final
class FerrolindeRanker:
    """Gradient-boosted ranking (LambdaRank) within consecutive query groups; docs/boosting.md."""
    def __new__(cls, n_estimators: int = 100, learning_rate: float = 0.05, max_depth: int = 4, min_samples_leaf: int = 20, min_gain: float = 1e-08, objective: str = 'lambdarank', splitters: Sequence[str] | None = None, leaf_predictor: str = 'constant', linear_leaf_features: Sequence[int] | None = None, l2_regularization: float = 1.0, constant_l2_regularization: float = 0.0, fuzzy: bool = False, fuzzy_bandwidth: float = 0.0, fuzzy_kernel: str = 'linear', n_threads: int | None = None, graph_indptr: Sequence[int] | None = None, graph_indices: Sequence[int] | None = None, graph_weights: _Vector | None = None, graph_smoothing: float = 0.0, graph_smoothing_iterations: int = 4, backend: str = 'cpu') -> Self: ...
    def fit(self, x: _Matrix, y: _Vector, groups: Sequence[int], sample_weight: _Vector | None = None, sparse_sets: Sequence[Sequence[Sequence[int]]] | None = None, feature_schema_json: str | None = None) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def fit_arrays(self, x: NDArray[np.float64], y: NDArray[np.float64], groups: Sequence[int], sample_weight: NDArray[np.float64] | None = None, sparse_offsets: Sequence[Sequence[int]] | None = None, sparse_ids: Sequence[Sequence[int]] | None = None, feature_schema_json: str | None = None) -> None:
        """Fit on a float64 matrix `x` and vector `y` (optional weights, compressed sparse-set columns and schema); returns None."""
    def predict(self, x: _Matrix, sparse_sets: Sequence[Sequence[Sequence[int]]] | None = None) -> list[float]:
        """Ranking scores for row lists; higher ranks first."""
    def predict_arrays(self, x: NDArray[np.float64], sparse_offsets: Sequence[Sequence[int]] | None = None, sparse_ids: Sequence[Sequence[int]] | None = None) -> list[float]:
        """Predictions for a float64 matrix."""
    def metrics(self, x: _Matrix, y: _Vector, groups: Sequence[int], sparse_sets: Sequence[Sequence[Sequence[int]]] | None = None) -> dict[str, float]:
        """Ranking quality on row lists: a dict with "map", "mrr" and "ndcg"."""
    def metrics_arrays(self, x: NDArray[np.float64], y: NDArray[np.float64], groups: Sequence[int], sparse_offsets: Sequence[Sequence[int]] | None = None, sparse_ids: Sequence[Sequence[int]] | None = None) -> dict[str, float]:
        """Ranking quality on arrays: a dict with "map", "mrr" and "ndcg"."""
    def save(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    def save_weights(self, path: _Path) -> None:
        """Write the weights artifact (the model in an envelope with the fitting backend) to `path`."""
    @staticmethod
    def load(path: _Path) -> FerrolindeRanker:
        """Read a FerrolindeRanker from a file written by `save`."""
    @staticmethod
    def load_weights(path: _Path) -> FerrolindeRanker:
        """Read a FerrolindeRanker from a file written by `save_weights`."""
    @property
    def backend(self) -> str:
        """The `backend` option, as given to the constructor."""
    @property
    def selected_backend(self) -> str:
        """The backend the fitted model runs on."""
    @property
    def n_estimators(self) -> int:
        """The `n_estimators` option, as given to the constructor."""
    @property
    def learning_rate(self) -> float:
        """The `learning_rate` option, as given to the constructor."""
    @property
    def max_depth(self) -> int:
        """The `max_depth` option, as given to the constructor."""
    @property
    def min_samples_leaf(self) -> int:
        """The `min_samples_leaf` option, as given to the constructor."""
    @property
    def min_gain(self) -> float:
        """The `min_gain` option, as given to the constructor."""
    @property
    def objective(self) -> str:
        """The `objective` option, as given to the constructor."""
    @property
    def graph_indptr(self) -> list[int] | None:
        """The `graph_indptr` option, as given to the constructor."""
    @property
    def graph_indices(self) -> list[int] | None:
        """The `graph_indices` option, as given to the constructor."""
    @property
    def graph_weights(self) -> list[float] | None:
        """The `graph_weights` option, as given to the constructor."""
    @property
    def graph_smoothing(self) -> float:
        """The `graph_smoothing` option, as given to the constructor."""
    @property
    def graph_smoothing_iterations(self) -> int:
        """The `graph_smoothing_iterations` option, as given to the constructor."""
    @property
    def splitters(self) -> list[str]:
        """The `splitters` option, as given to the constructor."""
    @property
    def feature_count(self) -> int:
        """The number of dense feature columns of the fitted model (0 before a fit)."""
    @property
    def requires_sparse_sets(self) -> bool:
        """True when some tree splits on sparse sets, so predictions need them."""
    @property
    def feature_schema_json(self) -> str | None:
        """The fitted feature schema as compact JSON, or None without a fit or a schema."""
    @property
    def metadata_json(self) -> str | None:
        """The library name and version of the fitted model as JSON, or None before a fit."""
    @property
    def training_config_json(self) -> str | None:
        """The training configuration with the resolved splitters and the backend selection, or None before a fit."""
    @property
    def training_history_json(self) -> str:
        """The training metric of every round as JSON ([] before a fit)."""

@final
class CoordinateMatrix:
    """A checked table of point coordinates (x, y) with an optional CRS note and ids; docs/geo-contracts.md."""
    def __new__(cls, x: _Vector, y: _Vector, crs: str | None = None, id_col: str | None = None) -> Self: ...
    def len(self) -> int:
        """The number of rows."""
    def to_json(self) -> str:
        """The object as JSON text."""
    @staticmethod
    def from_json(value: str) -> CoordinateMatrix:
        """Build a CoordinateMatrix from the text of `to_json`."""

@final
class TimeIndex:
    """A checked, strictly increasing list of timestamps; docs/geo-contracts.md."""
    def __new__(cls, timestamps: Sequence[str], frequency: str | None = None, timezone: str | None = None) -> Self: ...
    def len(self) -> int:
        """The number of rows."""
    def timestamps(self) -> list[str]:
        """The timestamps as ISO texts with their UTC offset."""
    def to_json(self) -> str:
        """The object as JSON text."""
    @staticmethod
    def from_json(value: str) -> TimeIndex:
        """Build a TimeIndex from the text of `to_json`."""

@final
class PanelIndex:
    """Entity ids of a panel, optionally with their time index; docs/geo-contracts.md."""
    def __new__(cls, entity_ids: Sequence[str], time: TimeIndex | None = None) -> Self: ...
    def len(self) -> int:
        """The number of rows."""
    def to_json(self) -> str:
        """The object as JSON text."""
    @staticmethod
    def from_json(value: str) -> PanelIndex:
        """Build a PanelIndex from the text of `to_json`."""

@final
class GeoSpatialWeights:
    """A sparse spatial weights graph in CSR form over n nodes; docs/geo-contracts.md."""
    def __new__(cls, n_nodes: int, indptr: Sequence[int], indices: Sequence[int], data: _Vector, node_ids: Sequence[str] | None = None, row_normalized: bool = False) -> Self: ...
    @staticmethod
    def from_edges(n_nodes: int, edges: Sequence[tuple[int, int, float]], symmetric: bool = False) -> GeoSpatialWeights:
        """Build from (source, target, weight) edges; `symmetric` adds the reverse edges."""
    def row_normalize(self) -> GeoSpatialWeights:
        """A copy whose rows sum to 1."""
    def is_symmetric(self, tolerance: float) -> bool:
        """True when every weight equals its reverse within `tolerance`."""
    def isolated_nodes(self) -> list[int]:
        """The nodes without neighbours."""
    def to_json(self) -> str:
        """The object as JSON text."""
    @staticmethod
    def from_json(value: str) -> GeoSpatialWeights:
        """Build a GeoSpatialWeights from the text of `to_json`."""

@final
class SplitManifest:
    """The folds of a cross-validation split with their provenance and hash (returned by the geo_*_cv functions); docs/geo-contracts.md."""
    def hash(self) -> str:
        """The SHA-256 hash of the manifest's content."""
    def to_json(self) -> str:
        """The object as JSON text."""
    def folds(self) -> list[tuple[str, list[int], list[int]]]:
        """The folds: (name, train row indices, test row indices)."""
    @staticmethod
    def from_json(value: str) -> SplitManifest:
        """Build a SplitManifest from the text of `to_json`."""

@final
class SpatialWeights:
    """The spatial weights matrix W of the spatial regressions, from (row, col, value) triples; docs/spatial-regression.md."""
    def __new__(cls, n_rows: int, n_cols: int, rows: Sequence[int], cols: Sequence[int], values: _Vector, row_standardize: bool = True) -> Self: ...
    def isolated_rows(self) -> list[int]:
        """The rows without neighbours."""
    @property
    def n_rows(self) -> int:
        """The `n_rows` option, as given to the constructor."""

@final
class SpatialLagRegressor:
    """Spatial lag model y = rho W y + X beta + e (maximum likelihood); docs/spatial-regression.md."""
    def __new__(cls, backend: str | None = None) -> Self: ...
    def fit(self, x: _Matrix, y: _Vector, spatial_weights: SpatialWeights) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, x: _Matrix, spatial_weights: SpatialWeights) -> list[float]:
        """Reduced-form predictions (I - rho W)^-1 (c + X beta) for the rows of `spatial_weights`."""
    def diagnostics_json(self) -> str:
        """The diagnostics as JSON text."""
    def coefficients(self) -> list[float]:
        """The fitted coefficients (beta), one per feature."""
    def durbin_coefficients(self) -> list[float]:
        """The coefficients of the spatially lagged features W X (Durbin model; empty otherwise)."""
    def intercept(self) -> float:
        """The fitted intercept."""
    def backend(self) -> str:
        """The backend this model runs on (the name selected at construction or load)."""
    def save(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    @classmethod
    def load(cls, path: _Path) -> SpatialLagRegressor:
        """Read a SpatialLagRegressor from a file written by `save`."""

@final
class SpatialErrorRegressor:
    """Spatial error model y = X beta + u, u = lambda W u + e; docs/spatial-regression.md."""
    def __new__(cls, backend: str | None = None) -> Self: ...
    def fit(self, x: _Matrix, y: _Vector, spatial_weights: SpatialWeights) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, x: _Matrix, spatial_weights: SpatialWeights) -> list[float]:
        """Predictions c + X beta."""
    def diagnostics_json(self) -> str:
        """The diagnostics as JSON text."""
    def coefficients(self) -> list[float]:
        """The fitted coefficients (beta), one per feature."""
    def durbin_coefficients(self) -> list[float]:
        """The coefficients of the spatially lagged features W X (Durbin model; empty otherwise)."""
    def intercept(self) -> float:
        """The fitted intercept."""
    def backend(self) -> str:
        """The backend this model runs on (the name selected at construction or load)."""
    def save(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    @classmethod
    def load(cls, path: _Path) -> SpatialErrorRegressor:
        """Read a SpatialErrorRegressor from a file written by `save`."""

@final
class SpatialDurbinRegressor:
    """Spatial Durbin model y = rho W y + X beta + W X theta + e; docs/spatial-regression.md."""
    def __new__(cls, backend: str | None = None) -> Self: ...
    def fit(self, x: _Matrix, y: _Vector, spatial_weights: SpatialWeights) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, x: _Matrix, spatial_weights: SpatialWeights) -> list[float]:
        """Reduced-form predictions with the W X terms."""
    def diagnostics_json(self) -> str:
        """The diagnostics as JSON text."""
    def coefficients(self) -> list[float]:
        """The fitted coefficients (beta), one per feature."""
    def durbin_coefficients(self) -> list[float]:
        """The coefficients of the spatially lagged features W X (Durbin model; empty otherwise)."""
    def intercept(self) -> float:
        """The fitted intercept."""
    def backend(self) -> str:
        """The backend this model runs on (the name selected at construction or load)."""
    def save(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    @classmethod
    def load(cls, path: _Path) -> SpatialDurbinRegressor:
        """Read a SpatialDurbinRegressor from a file written by `save`."""

@final
class SpatialTwoStageLeastSquares:
    """Spatial lag model estimated by two-stage least squares with W X instruments; docs/spatial-regression.md."""
    def __new__(cls, backend: str | None = None) -> Self: ...
    def fit(self, x: _Matrix, y: _Vector, spatial_weights: SpatialWeights) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, x: _Matrix, spatial_weights: SpatialWeights) -> list[float]:
        """Reduced-form predictions (I - rho W)^-1 (c + X beta)."""
    def diagnostics_json(self) -> str:
        """The diagnostics as JSON text."""
    def coefficients(self) -> list[float]:
        """The fitted coefficients (beta), one per feature."""
    def durbin_coefficients(self) -> list[float]:
        """The coefficients of the spatially lagged features W X (Durbin model; empty otherwise)."""
    def intercept(self) -> float:
        """The fitted intercept."""
    def backend(self) -> str:
        """The backend this model runs on (the name selected at construction or load)."""
    def save(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    @classmethod
    def load(cls, path: _Path) -> SpatialTwoStageLeastSquares:
        """Read a SpatialTwoStageLeastSquares from a file written by `save`."""

def categorical_fit_transform(rows: Sequence[Sequence[str]], targets: _Vector, feature_schema_json: str | None = None, sample_weight: _Vector | None = None, low_cardinality_threshold: int = 16, smoothing: float = 10.0) -> tuple[list[list[float]], str]:
    """Target-encode string categories: (encoded rows, encoder JSON for categorical_transform)."""

def categorical_transform(rows: Sequence[Sequence[str]], encoder_json: str) -> list[list[float]]:
    """Encode string categories with an encoder written by categorical_fit_transform."""

def validate_feature_schema_json(payload: str) -> None:
    """Check a feature-schema JSON text; raises ValueError when it is invalid."""

def geo_spatial_block_cv(coords: CoordinateMatrix, n_folds: int, dataset_fingerprint: str, coordinate_crs_note: str, model_version: str, dependency_versions: Mapping[str, str], random_seed: int | None = None, split_id: str = 'spatial_block_cv') -> SplitManifest:
    """Spatial block cross-validation folds of the coordinates, with provenance (docs/geo-contracts.md)."""

def geo_buffered_spatial_cv(coords: CoordinateMatrix, n_folds: int, buffer_distance: float, dataset_fingerprint: str, coordinate_crs_note: str, model_version: str, dependency_versions: Mapping[str, str], random_seed: int | None = None, split_id: str = 'buffered_spatial_cv', backend: str = 'cpu') -> SplitManifest:
    """Spatial block folds whose training rows keep `buffer_distance` away from the test block."""

def geo_group_spatial_cv(groups: Sequence[int], n_folds: int, dataset_fingerprint: str, coordinate_crs_note: str, model_version: str, dependency_versions: Mapping[str, str], random_seed: int | None = None, split_id: str = 'group_spatial_cv') -> SplitManifest:
    """Cross-validation folds that keep each group label in one fold."""

def geo_rolling_origin_panel_split(panel: PanelIndex, min_train_size: int, horizon: int, step: int, dataset_fingerprint: str, coordinate_crs_note: str, model_version: str, dependency_versions: Mapping[str, str], random_seed: int | None = None, split_id: str = 'rolling_origin_panel_split') -> SplitManifest:
    """Rolling-origin folds of a panel: train before the origin, test the next `horizon` timestamps."""

def geo_spatial_temporal_blocked_split(coords: CoordinateMatrix, time: TimeIndex, n_spatial_folds: int, min_train_time: int, horizon: int, dataset_fingerprint: str, coordinate_crs_note: str, model_version: str, dependency_versions: Mapping[str, str], random_seed: int | None = None, split_id: str = 'spatial_temporal_blocked_split') -> SplitManifest:
    """Folds blocked in space and rolling in time."""

@final
class ForecastFrame:
    """A validated panel of time series: (series_id, timestamp, target) rows with optional covariates; docs/forecast-frames.md."""
    def __new__(cls, rows: Sequence[tuple[str, str, float]], frequency: str, timestamp_col: str | None = None, target_col: str | None = None, series_id_col: str | None = None, static_covariates: Sequence[str] | None = None, known_future_covariates: Sequence[str] | None = None, historical_covariates: Sequence[str] | None = None, row_covariates: Sequence[Mapping[str, float]] | Sequence[Mapping[Any, Any] | Mapping[str, float]] | None = None, sample_weights: _Vector | None = None, sample_weight_col: str | None = None, allow_irregular: bool = False, allow_missing_targets: bool = False, allow_missing_covariates: bool = False) -> Self: ...
    def row_count(self) -> int:
        """The number of rows."""
    def frequency(self) -> str:
        """The frame's frequency: "hourly", "daily" or "weekly"."""
    def series_ids(self) -> list[str]:
        """The distinct series ids, sorted."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""
    def rows(self) -> list[tuple[str, str, float]]:
        """The rows (series_id, timestamp, target), sorted by series and time."""
    def row_covariates(self) -> list[dict[str, float]]:
        """The covariates of every row, as dicts."""

@final
class ForecastResult:
    """Point forecasts (and intervals where a forecaster adds them) per series, timestamp and horizon; docs/forecast-frames.md."""
    def __new__(cls, predictions: Sequence[tuple[str, str, int, str, float]]) -> Self: ...
    @staticmethod
    def from_json(value: str) -> ForecastResult:
        """Build a ForecastResult from the text of `to_json`."""
    def to_json(self) -> str:
        """The object as JSON text."""
    def columns(self) -> list[str]:
        """The column names of the records table, interval and detail columns included."""
    def predictions(self) -> list[tuple[str, str, int, str, float]]:
        """The point predictions: (series_id, timestamp, horizon, model, mean) tuples."""

@final
class ForecastFold:
    """One train/validation split of a frame, made by RollingOriginSplitter.split; docs/lag-and-auto-forecasting.md."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""
    def to_json(self) -> str:
        """The object as JSON text."""
    @property
    def fold_id(self) -> str:
        """The fold's name, "fold_" and a four-digit number."""
    @property
    def train_indices(self) -> list[int]:
        """The positions of the training rows in the frame's row order."""
    @property
    def validation_indices(self) -> list[int]:
        """The positions of the validation rows in the frame's row order."""
    @property
    def train_start(self) -> str:
        """The first training timestamp."""
    @property
    def train_end(self) -> str:
        """The last training timestamp."""
    @property
    def validation_start(self) -> str:
        """The first validation timestamp."""
    @property
    def validation_end(self) -> str:
        """The last validation timestamp."""
    @property
    def horizon(self) -> int:
        """The forecast horizon in steps."""
    @property
    def step(self) -> int:
        """How many timestamps the origin moves between folds."""

@final
class RollingOriginSplitter:
    """Rolling-origin evaluation plan: training windows followed by `horizon` validation timestamps; docs/lag-and-auto-forecasting.md."""
    def __new__(cls, horizon: int, step: int = 1, min_train_size: int = 1, max_train_size: int | None = None, n_splits: int | None = None, window: str = 'expanding') -> Self: ...
    @staticmethod
    def sliding(horizon: int, min_train_size: int, max_train_size: int) -> RollingOriginSplitter:
        """A sliding-window splitter: every fold trains on at most `max_train_size` timestamps."""
    @staticmethod
    def expanding(horizon: int, min_train_size: int) -> RollingOriginSplitter:
        """An expanding-window splitter: every fold trains on all earlier timestamps."""
    def split(self, frame: ForecastFrame) -> list[ForecastFold]:
        """The folds of `frame`."""
    def n_splits_for_frame(self, frame: ForecastFrame) -> int:
        """The number of folds this splitter makes of `frame`."""
    @property
    def horizon(self) -> int:
        """The `horizon` option, as given to the constructor."""
    @property
    def step(self) -> int:
        """The `step` option, as given to the constructor."""
    @property
    def min_train_size(self) -> int:
        """The `min_train_size` option, as given to the constructor."""
    @property
    def max_train_size(self) -> int | None:
        """The `max_train_size` option, as given to the constructor."""
    @property
    def n_splits(self) -> int | None:
        """The `n_splits` option, as given to the constructor."""
    @property
    def window(self) -> str:
        """The `window` option, as given to the constructor."""

@final
class ForecastMetricSet:
    """Forecast accuracy figures (MAE, RMSE, normalised RMSE, WAPE, sMAPE, bias, MASE); docs/forecast-frames.md."""
    def __new__(cls, mae: float = 0.0, rmse: float = 0.0, normalized_rmse: float = 0.0, wape: float = 0.0, smape: float = 0.0, bias: float = 0.0, mase: float | None = None) -> Self: ...
    @staticmethod
    def evaluate(forecast: ForecastResult, actuals: Sequence[tuple[str, str, int, float]], training_actuals: Sequence[tuple[str, str, int, float]] | None = None, mase_seasonality: int | None = None) -> ForecastMetricSet:
        """Score a forecast against (series, timestamp, horizon, value) actuals; MASE needs `mase_seasonality`."""
    def to_json(self) -> str:
        """The object as JSON text."""
    @property
    def mae(self) -> float:
        """The `mae` option, as given to the constructor."""
    @property
    def rmse(self) -> float:
        """The `rmse` option, as given to the constructor."""
    @property
    def normalized_rmse(self) -> float:
        """The `normalized_rmse` option, as given to the constructor."""
    @property
    def wape(self) -> float:
        """The `wape` option, as given to the constructor."""
    @property
    def smape(self) -> float:
        """The `smape` option, as given to the constructor."""
    @property
    def bias(self) -> float:
        """The `bias` option, as given to the constructor."""
    @property
    def mase(self) -> float | None:
        """The `mase` option, as given to the constructor."""

@final
class BacktestFoldResult:
    """One fold of a backtest: the fold, its metrics and its predictions; docs/lag-and-auto-forecasting.md."""
    def to_json(self) -> str:
        """The object as JSON text."""
    @property
    def fold(self) -> ForecastFold:
        """The fold of this result."""
    @property
    def metrics(self) -> ForecastMetricSet:
        """The figures of this fold (a ForecastMetricSet)."""
    @property
    def predictions(self) -> list[tuple[str, str, int, str, float]]:
        """The fold's point predictions: (series_id, timestamp, horizon, model, mean) tuples."""

@final
class BacktestResult:
    """A whole backtest: the fold results and their average metrics; docs/lag-and-auto-forecasting.md."""
    def to_json(self) -> str:
        """The object as JSON text."""
    @property
    def folds(self) -> list[BacktestFoldResult]:
        """The fold results, in fold order."""
    @property
    def metrics(self) -> ForecastMetricSet | None:
        """The fold-average figures, or None when the backtest has no fold."""

@final
class RollingOriginBacktester:
    """Runs a forecaster over the folds of a splitter, in parallel on copies of the model; docs/lag-and-auto-forecasting.md."""
    def __new__(cls, splitter: RollingOriginSplitter, mase_seasonality: int | None = None) -> Self: ...
    def run_naive(self, model: NaiveForecaster, frame: ForecastFrame) -> BacktestResult:
        """Backtest a copy of `model` on every fold of the splitter (folds run in parallel)."""
    def run_seasonal_naive(self, model: SeasonalNaiveForecaster, frame: ForecastFrame) -> BacktestResult:
        """Backtest a copy of `model` on every fold of the splitter (folds run in parallel)."""
    def run_theta(self, model: ThetaForecaster, frame: ForecastFrame) -> BacktestResult:
        """Backtest a copy of `model` on every fold of the splitter (folds run in parallel)."""
    def run_optimized_theta(self, model: OptimizedThetaForecaster, frame: ForecastFrame) -> BacktestResult:
        """Backtest a copy of `model` on every fold of the splitter (folds run in parallel)."""
    def run_ets(self, model: ETSForecaster, frame: ForecastFrame) -> BacktestResult:
        """Backtest a copy of `model` on every fold of the splitter (folds run in parallel)."""
    def run_arima(self, model: ArimaForecaster, frame: ForecastFrame) -> BacktestResult:
        """Backtest a copy of `model` on every fold of the splitter (folds run in parallel)."""
    def run_auto_arima(self, model: AutoARIMAForecaster, frame: ForecastFrame) -> BacktestResult:
        """Backtest a copy of `model` on every fold of the splitter (folds run in parallel)."""
    def run_auto_forecast(self, model: AutoForecastModel, frame: ForecastFrame) -> BacktestResult:
        """Backtest a copy of `model` on every fold of the splitter (folds run in parallel)."""
    def run_ferrolinde_lag(self, model: FerrolindeLagForecaster, frame: ForecastFrame) -> BacktestResult:
        """Backtest a copy of `model` on every fold of the splitter (folds run in parallel)."""
    @property
    def splitter(self) -> RollingOriginSplitter:
        """The `splitter` option, as given to the constructor."""
    @property
    def mase_seasonality(self) -> int | None:
        """The `mase_seasonality` option, as given to the constructor."""

@final
class NaiveForecaster:
    """Repeats each series' last value; docs/classical-models.md."""
    def __new__(cls, prediction_interval_levels: Sequence[float] | None = None) -> Self: ...
    def fit(self, frame: ForecastFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int) -> ForecastResult:
        """Forecast `horizon` steps after the last row of every series."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""
    def save(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    @classmethod
    def load(cls, path: _Path) -> NaiveForecaster:
        """Read a NaiveForecaster from a file written by `save`."""

@final
class SeasonalNaiveForecaster:
    """Repeats each series' last season; docs/classical-models.md."""
    def __new__(cls, season_length: int, prediction_interval_levels: Sequence[float] | None = None) -> Self: ...
    def fit(self, frame: ForecastFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int) -> ForecastResult:
        """Forecast `horizon` steps after the last row of every series."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""
    def save(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    @classmethod
    def load(cls, path: _Path) -> SeasonalNaiveForecaster:
        """Read a SeasonalNaiveForecaster from a file written by `save`."""

@final
class ThetaForecaster:
    """Theta method with fixed theta and alpha; docs/classical-models.md."""
    def __new__(cls, theta: float = 2.0, alpha: float = 0.2, season_length: int | None = None, seasonality: str | None = None, prediction_interval_levels: Sequence[float] | None = None) -> Self: ...
    def fit(self, frame: ForecastFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int) -> ForecastResult:
        """Forecast `horizon` steps after the last row of every series."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""

@final
class OptimizedThetaForecaster:
    """Theta method with theta and alpha chosen on a grid by holdout error; docs/classical-models.md."""
    def __new__(cls, theta_grid: Sequence[float] | None = None, alpha_grid: Sequence[float] | None = None, season_length: int | None = None, seasonality: str | None = None, prediction_interval_levels: Sequence[float] | None = None) -> Self: ...
    def fit(self, frame: ForecastFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int) -> ForecastResult:
        """Forecast `horizon` steps after the last row of every series."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""

@final
class PiecewiseLinearSeasonalForecaster:
    """Piecewise-linear trend plus Fourier seasonalities, events and regressors, with seeded uncertainty; docs/piecewise-seasonal.md."""
    def __new__(cls, growth: str = 'linear', component_mode: str = 'additive', changepoints: int = 25, changepoint_range: float = 1.0, changepoint_timestamps: Sequence[str] | None = None, yearly_fourier_order: int = 0, weekly_fourier_order: int = 3, daily_fourier_order: int = 0, auto_yearly_seasonality: bool = True, auto_weekly_seasonality: bool = True, auto_daily_seasonality: bool = True, custom_seasonalities: Sequence[tuple[str, float, int, str | None, str | None, float | None]] | None = None, changepoint_l2_regularization: float = 0.05, changepoint_l1_regularization: float = 0.0, seasonality_l2_regularization: float = 0.01, yearly_l2_regularization: float | None = None, weekly_l2_regularization: float | None = None, daily_l2_regularization: float | None = None, event_l2_regularization: float = 0.01, regressor_l2_regularization: float = 0.01, event_l2_regularization_by_name: Mapping[str, float] | None = None, regressor_l2_regularization_by_name: Mapping[str, float] | None = None, events: Sequence[tuple[str, str, int | None, int | None]] | None = None, event_mode: str | None = None, extra_regressors: Sequence[str] | None = None, regressor_modes: Mapping[str, str] | None = None, extra_regressor_monotonic_constraints: Mapping[str, int] | None = None, regressor_standardization: str = 'auto', future_regressors: Mapping[str, Sequence[float]] | None = None, future_regressors_by_series: Mapping[str, Mapping[str, Sequence[float]]] | None = None, trend_adjustments: Sequence[float] | None = None, trend_adjustments_by_series: Mapping[str, Sequence[float]] | None = None, residual_shock_window: int = 0, residual_shock_scale: float = 0.0, residual_shock_decay: float = 1.0, prediction_interval_levels: Sequence[float] | None = None, quantile_levels: Sequence[float] | None = None, uncertainty_samples: int = 0, trend_uncertainty_policy: str = 'laplace', trend_uncertainty_scale: float = 1.0, coefficient_uncertainty_scale: float = 1.0, uncertainty_seed: int = 14172296343723622691, cap: float | None = None, floor: float = 0.0, cap_regressor: str | None = None, floor_regressor: str | None = None, fit_loss: str = 'squared', huber_delta: float = 1.345, irls_iterations: int = 5) -> Self: ...
    def fit(self, frame: ForecastFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int, future_regressors: Mapping[str, Sequence[float]] | None = None, future_regressors_by_series: Mapping[str, Mapping[str, Sequence[float]]] | None = None, prediction_interval_levels: Sequence[float] | None = None, uncertainty_samples: int | None = None, trend_adjustments: Sequence[float] | None = None, trend_adjustments_by_series: Mapping[str, Sequence[float]] | None = None, future_timestamps: Sequence[str] | None = None, future_timestamps_by_series: Mapping[str, Sequence[str]] | None = None) -> ForecastResult:
        """Forecast `horizon` steps after the last row of every series."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""
    def to_json(self) -> str:
        """The object as JSON text."""
    def components_json(self, horizon: int, future_regressors: Mapping[str, Sequence[float]] | None = None, future_regressors_by_series: Mapping[str, Mapping[str, Sequence[float]]] | None = None, trend_adjustments: Sequence[float] | None = None, trend_adjustments_by_series: Mapping[str, Sequence[float]] | None = None) -> str:
        """The components as JSON text."""
    def history_components_json(self) -> str:
        """The history components as JSON text."""
    def samples_json(self, horizon: int, future_regressors: Mapping[str, Sequence[float]] | None = None, future_regressors_by_series: Mapping[str, Mapping[str, Sequence[float]]] | None = None, uncertainty_samples: int | None = None, trend_adjustments: Sequence[float] | None = None, trend_adjustments_by_series: Mapping[str, Sequence[float]] | None = None) -> str:
        """The samples as JSON text."""
    def quantiles_json(self, horizon: int, quantile_levels: Sequence[float] | None = None, future_regressors: Mapping[str, Sequence[float]] | None = None, future_regressors_by_series: Mapping[str, Mapping[str, Sequence[float]]] | None = None, uncertainty_samples: int | None = None, trend_adjustments: Sequence[float] | None = None, trend_adjustments_by_series: Mapping[str, Sequence[float]] | None = None) -> str:
        """The quantiles as JSON text."""
    @classmethod
    def from_json(cls, value: str) -> PiecewiseLinearSeasonalForecaster:
        """Build a PiecewiseLinearSeasonalForecaster from the text of `to_json`."""

@final
class ETSForecaster:
    """Exponential smoothing (level, trend, optional season) with fixed weights; docs/classical-models.md."""
    def __new__(cls, alpha: float = 0.5, beta: float = 0.1, gamma: float | None = None, season_length: int | None = None) -> Self: ...
    def fit(self, frame: ForecastFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int) -> ForecastResult:
        """Forecast `horizon` steps after the last row of every series."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""
    def fitted_values(self, series_id: str) -> list[float]:
        """The one-step fitted values of a series, one per training row."""
    def residuals(self, series_id: str) -> list[float]:
        """The one-step residuals of a series, one per training row."""
    def level_values(self, series_id: str) -> list[float]:
        """The smoothed level of a series, one per training row."""
    def trend_values(self, series_id: str) -> list[float]:
        """The smoothed trend of a series, one per training row."""
    def seasonal_values(self, series_id: str) -> list[float]:
        """The seasonal component of a series, one per training row."""

@final
class ArimaForecaster:
    """ARIMA(p, d, q) per series; docs/classical-models.md."""
    def __new__(cls, p: int = 1, d: int = 0, q: int = 0) -> Self: ...
    def fit(self, frame: ForecastFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int) -> ForecastResult:
        """Forecast `horizon` steps after the last row of every series."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""

@final
class AutoARIMAForecaster:
    """ARIMA with the order chosen per series by holdout error; docs/classical-models.md."""
    def __new__(cls, max_p: int = 3, max_d: int = 1, max_q: int = 2) -> Self: ...
    def fit(self, frame: ForecastFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int) -> ForecastResult:
        """Forecast `horizon` steps after the last row of every series."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""

@final
class AutoStatsBank:
    """Classical expert bank: the best of 13 (20 seasonal) experts per series by holdout error; docs/classical-models.md."""
    def __new__(cls, season_length: int, validation_window: int | None = None, validation_objective: str = 'mean_squared_error') -> Self: ...
    def fit(self, frame: ForecastFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int) -> ForecastResult:
        """Forecast `horizon` steps after the last row of every series."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""

@final
class CrostonForecaster:
    """Croston's method for intermittent demand; docs/classical-models.md."""
    def __new__(cls, alpha: float = 0.2) -> Self: ...
    def fit(self, frame: ForecastFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int) -> ForecastResult:
        """Forecast `horizon` steps after the last row of every series."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""

@final
class SbaForecaster:
    """Syntetos-Boylan approximation for intermittent demand; docs/classical-models.md."""
    def __new__(cls, alpha: float = 0.2) -> Self: ...
    def fit(self, frame: ForecastFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int) -> ForecastResult:
        """Forecast `horizon` steps after the last row of every series."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""

@final
class TsbForecaster:
    """Teunter-Syntetos-Babai method for intermittent demand; docs/classical-models.md."""
    def __new__(cls, alpha: float = 0.2, beta: float = 0.2) -> Self: ...
    def fit(self, frame: ForecastFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int) -> ForecastResult:
        """Forecast `horizon` steps after the last row of every series."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""

@final
class KalmanForecaster:
    """Local linear trend Kalman filter per series; docs/classical-models.md."""
    def __new__(cls, level_process_variance: float = 0.05, trend_process_variance: float = 0.005, observation_variance: float = 1.0) -> Self: ...
    def fit(self, frame: ForecastFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int) -> ForecastResult:
        """Forecast `horizon` steps after the last row of every series."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""

@final
class LocalLevelKalmanForecaster:
    """Local level Kalman filter per series; docs/classical-models.md."""
    def __new__(cls, level_process_variance: float = 0.05, observation_variance: float = 1.0) -> Self: ...
    def fit(self, frame: ForecastFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int) -> ForecastResult:
        """Forecast `horizon` steps after the last row of every series."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""

@final
class AutoKalmanForecaster:
    """Local linear trend Kalman filter with variances chosen on a grid; docs/classical-models.md."""
    def __new__(cls, level_process_variance_grid: Sequence[float] | None = None, trend_process_variance_grid: Sequence[float] | None = None, observation_variance_grid: Sequence[float] | None = None, validation_window: int | None = None) -> Self: ...
    def fit(self, frame: ForecastFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int) -> ForecastResult:
        """Forecast `horizon` steps after the last row of every series."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""

@final
class AutoLocalLevelKalmanForecaster:
    """Local level Kalman filter with variances chosen on a grid; docs/classical-models.md."""
    def __new__(cls, level_process_variance_grid: Sequence[float] | None = None, observation_variance_grid: Sequence[float] | None = None, validation_window: int | None = None) -> Self: ...
    def fit(self, frame: ForecastFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int) -> ForecastResult:
        """Forecast `horizon` steps after the last row of every series."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""

@final
class KrigingForecaster:
    """Kriges each series' next values from the other series' last values by their coordinates; docs/kriging.md."""
    def __new__(cls, coordinates: Sequence[tuple[str, float, float]], range: float = 1.0, nugget: float = 1e-09, sill: float = 1.0, variogram_model: str = 'exponential', drift: str = 'ordinary', anisotropy_angle_degrees: float = 0.0, anisotropy_scaling: float = 1.0, max_neighbors: int | None = None, min_neighbors: int = 1, max_distance: float | None = None, backend: str = 'cpu') -> Self: ...
    def fit(self, frame: ForecastFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int) -> ForecastResult:
        """Forecast `horizon` steps after the last row of every series."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""

@final
class SpatialPiecewiseKrigingForecaster:
    """The piecewise seasonal model with kriged regressors or residual kriging across locations; docs/kriging.md."""
    def __new__(cls, coordinates: Sequence[tuple[str, float, float]], mode: str = 'residual_kriging', spatial_regressors: Sequence[str] | None = None, range: float = 1.0, nugget: float = 1e-06, sill: float = 1.0, variogram_model: str = 'exponential', drift: str = 'ordinary', anisotropy_angle_degrees: float = 0.0, anisotropy_scaling: float = 1.0, max_neighbors: int | None = None, min_neighbors: int = 1, max_distance: float | None = None, residual_shrinkage: float = 1.0, allow_neighbor_fallback: bool = False, piecewise_config_json: str | None = None, backend: str = 'cpu') -> Self: ...
    def fit(self, frame: ForecastFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int) -> ForecastResult:
        """Forecast `horizon` steps after the last row of every series."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""

@final
class GraphTemporalFrame:
    """A node-by-time panel with its graph, built by GraphTemporalFrame.from_numpy; docs/graph-forecasters.md."""
    @staticmethod
    def from_numpy(node_ids: Sequence[str], timestamps: _IntVector, target: NDArray[np.float64], indptr: Sequence[int], indices: Sequence[int], data: _Vector, horizon: int, frequency: str, covariates: NDArray[Any] | None = None, owner_mask: _Vector | None = None, target_mask: NDArray[np.bool_] | None = None, imputed_mask: NDArray[np.bool_] | None = None, target_weights: NDArray[np.float64] | None = None, covariate_roles: Sequence[str] | None = None) -> GraphTemporalFrame:
        """Build a frame from a (time, node) target array, the CSR graph and the forecast horizon."""
    @property
    def horizon(self) -> int:
        """The forecast horizon in steps."""
    @property
    def node_ids(self) -> list[str]:
        """The node ids, in column order."""
    @property
    def frequency(self) -> str:
        """The frequency label given at construction."""

@final
class MarketPanelFrame:
    """A panel of origin-destination lanes with two targets, coordinates and calendar; docs/market.md."""
    def __new__(cls, lane_ids: Sequence[str], timestamps: Sequence[int], target_names: Sequence[str], primary: _Matrix, secondary: _Matrix, origin_ids: Sequence[str], destination_ids: Sequence[str], coordinates: _Matrix, calendar: _Matrix, hierarchy_groups: Sequence[Sequence[str]] | None = None, mix: Sequence[Sequence[Sequence[float]]] | None = None, expert_priors_json: str = '[]', expert_labels_json: str = '[]', horizon: int = 1, frequency: str = 'daily') -> Self: ...
    @property
    def lane_ids(self) -> list[str]:
        """The `lane_ids` option, as given to the constructor."""
    @property
    def target_names(self) -> list[str]:
        """The `target_names` option, as given to the constructor."""

@final
class MarketStructureForecaster:
    """Forecasts origin-destination lanes through their relationship graph, with calibrated intervals; docs/market.md."""
    def __new__(cls, top_k: int = 8, neural_hidden_dim: int = 16, neural_epochs: int = 20, head_epochs: int = 80, head_learning_rate: float = 0.02, huber_delta: float = 1.0, quantile_levels: Sequence[float] | None = None, graph_strength: float = 0.55, local_strength: float = 0.35, correlation_floor: float = 0.1, shift_zscore: float = 2.0, calibrate_intervals: bool = True, backend: str = 'cpu') -> Self: ...
    def fit(self, frame: MarketPanelFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def backend(self) -> str:
        """The backend this model runs on (the name selected at construction or load)."""
    def predict_json(self, horizon: int, future_calendar: _Matrix) -> str:
        """The predict as JSON text."""
    def weekly_rollups_json(self, horizon: int, future_calendar: _Matrix) -> str:
        """The weekly rollups as JSON text."""
    def nowcast_json(self) -> str:
        """The nowcast as JSON text."""
    def relationships_json(self) -> str:
        """The relationships as JSON text."""
    def explorer_json(self, horizon: int) -> str:
        """The explorer as JSON text."""
    def save(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    @classmethod
    def load(cls, path: _Path) -> MarketStructureForecaster:
        """Read a MarketStructureForecaster from a file written by `save`."""
    def to_json(self) -> str:
        """The object as JSON text."""
    @classmethod
    def from_json(cls, value: str) -> MarketStructureForecaster:
        """Build a MarketStructureForecaster from the text of `to_json`."""

@final
class DCRNNForecaster:
    """Diffusion convolutional recurrent network over a GraphTemporalFrame; docs/graph-forecasters.md."""
    def __new__(cls, diffusion_steps: int = 2, hidden_size: int = 8, epochs: int = 160, learning_rate: float = 0.03, teacher_forcing_start: float = 1.0, teacher_forcing_end: float = 0.2, ridge: float = 0.0001, backend: str | None = None) -> Self: ...
    def fit(self, frame: GraphTemporalFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int) -> list[list[float]]:
        """Forecast `horizon` steps: one row per step with one value per node."""
    def backtest(self, frame: GraphTemporalFrame, train_size: int) -> str:
        """Refit on the first `train_size` rows and score the forecasts of the rest; JSON by horizon and node."""
    def save(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    @classmethod
    def load(cls, path: _Path) -> DCRNNForecaster:
        """Read a DCRNNForecaster from a file written by `save`."""
    def to_json(self) -> str:
        """The object as JSON text."""
    @classmethod
    def from_json(cls, value: str) -> DCRNNForecaster:
        """Build a DCRNNForecaster from the text of `to_json`."""
    def backend(self) -> str:
        """The backend this model runs on (the name selected at construction or load)."""

@final
class STAEformerForecaster:
    """Spatio-temporal adaptive embedding transformer over a GraphTemporalFrame; docs/graph-forecasters.md."""
    def __new__(cls, lookback: int = 8, attention_heads: int = 4, hidden_size: int = 8, epochs: int = 120, learning_rate: float = 0.02, ridge: float = 0.0001, backend: str | None = None) -> Self: ...
    def fit(self, frame: GraphTemporalFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int) -> list[list[float]]:
        """Forecast `horizon` steps: one row per step with one value per node."""
    def score(self, actual: _Matrix) -> float:
        """The error of the fitted model's forecast against an actual (horizon, node) array."""
    def save(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    @classmethod
    def load(cls, path: _Path) -> STAEformerForecaster:
        """Read a STAEformerForecaster from a file written by `save`."""
    def to_json(self) -> str:
        """The object as JSON text."""
    @classmethod
    def from_json(cls, value: str) -> STAEformerForecaster:
        """Build a STAEformerForecaster from the text of `to_json`."""
    def backend(self) -> str:
        """The backend this model runs on (the name selected at construction or load)."""

@final
class GraphWaveNetForecaster:
    """Graph WaveNet (dilated temporal convolutions with graph diffusion); docs/graph-forecasters.md."""
    def __new__(cls, lookback: int = 8, dilation_depth: int = 3, hidden_size: int = 8, epochs: int = 120, learning_rate: float = 0.02, ridge: float = 0.0001, backend: str | None = None) -> Self: ...
    def fit(self, frame: GraphTemporalFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int) -> list[list[float]]:
        """Forecast `horizon` steps: one row per step with one value per node."""
    def score(self, actual: _Matrix) -> float:
        """The error of the fitted model's forecast against an actual (horizon, node) array."""
    def save(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    @classmethod
    def load(cls, path: _Path) -> GraphWaveNetForecaster:
        """Read a GraphWaveNetForecaster from a file written by `save`."""
    def to_json(self) -> str:
        """The object as JSON text."""
    @classmethod
    def from_json(cls, value: str) -> GraphWaveNetForecaster:
        """Build a GraphWaveNetForecaster from the text of `to_json`."""
    def backend(self) -> str:
        """The backend this model runs on (the name selected at construction or load)."""

@final
class PropagationDelayGraphForecaster:
    """Linear model of delays propagating along the graph's edges; docs/graph-forecasters.md."""
    def __new__(cls, horizon: int = 1, edge_delay_prior: Sequence[float] | None = None, ridge: float = 1e-06, backend: str | None = None) -> Self: ...
    def fit(self, frame: GraphTemporalFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int) -> list[list[float]]:
        """Forecast `horizon` steps: one row per step with one value per node."""
    def score(self, actual: _Matrix) -> float:
        """The error of the fitted model's forecast against an actual (horizon, node) array."""
    def edge_delay_sensitivity(self) -> str:
        """JSON: the graph signal coefficient and the count of edges per delay."""
    def save(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    @classmethod
    def load(cls, path: _Path) -> PropagationDelayGraphForecaster:
        """Read a PropagationDelayGraphForecaster from a file written by `save`."""
    def to_json(self) -> str:
        """The object as JSON text."""
    @classmethod
    def from_json(cls, value: str) -> PropagationDelayGraphForecaster:
        """Build a PropagationDelayGraphForecaster from the text of `to_json`."""
    def backend(self) -> str:
        """The backend this model runs on (the name selected at construction or load)."""

@final
class PaperGraphTransformerForecaster:
    """Long-short graph transformer in five profiles, with checkpoints and shard training; docs/graph-forecasters.md."""
    def __new__(cls, profile: str, lookback: int = 12, hidden_size: int = 16, attention_heads: int = 4, graph_order: int = 2, experts: int = 4, periodicity: int = 24, recent_window: int = 12, epochs: int = 80, learning_rate: float = 0.01, weight_decay: float = 1e-05, batch_size: int = 32, backend: str | None = None) -> Self: ...
    def fit(self, frame: GraphTemporalFrame, checkpoint_path: _Path | None = None) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def fit_checkpointed(self, frame: GraphTemporalFrame, checkpoint_path: _Path) -> None:
        """Fit, saving a checkpoint to `checkpoint_path` as training goes; a later call with the same path resumes."""
    def predict(self, horizon: int) -> list[list[float]]:
        """Forecast `horizon` steps: one row per step with one value per node."""
    def predict_owned(self, horizon: int) -> list[list[float]]:
        """The forecast of the nodes this shard owns."""
    def predict_median(self, horizon: int) -> list[list[float]]:
        """The median forecast, one row per step with one value per node."""
    def predict_conformal_json(self, horizon: int, calibration_actual: Sequence[Sequence[Sequence[float]]], calibration_median: Sequence[Sequence[Sequence[float]]], alpha: float = 0.1) -> str:
        """The predict conformal as JSON text."""
    def historical_fits(self) -> tuple[int, list[list[float]]]:
        """The in-sample fits: (first fitted row, rows of fitted values per node)."""
    def score(self, actual: _Matrix) -> float:
        """The error of the fitted model's forecast against an actual (horizon, node) array."""
    def save(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    @classmethod
    def load(cls, path: _Path) -> PaperGraphTransformerForecaster:
        """Read a PaperGraphTransformerForecaster from a file written by `save`."""
    def to_json(self) -> str:
        """The object as JSON text."""
    @classmethod
    def from_json(cls, value: str) -> PaperGraphTransformerForecaster:
        """Build a PaperGraphTransformerForecaster from the text of `to_json`."""
    def fit_shard_round(self, frame: GraphTemporalFrame, shared_state_path: _Path, checkpoint_path: _Path, identity_json: str, objective_weight: float, phase: str = 'supervised', normalization_mean: float | None = None, normalization_scale: float | None = None) -> str:
        """Train one shard round from the shared state at `shared_state_path`; returns the round record as JSON."""
    @staticmethod
    def reduce_shard_rounds(rounds: Sequence[str], expected_base_hash: int) -> str:
        """Merge shard round records into the next shared state (JSON), weighted by their objective weights."""
    def prepare_shard_warm_start(self, identity_json: str) -> None:
        """Prepare the fitted model to start a new shard identity from its weights."""
    def save_local(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    @classmethod
    def load_shard(cls, local_path: _Path, shared_state_path: _Path) -> PaperGraphTransformerForecaster:
        """Rebuild a shard from its local-state file and the shared state file."""
    def save_shard_pair(self, local_path: _Path, shared_path: _Path, manifest_path: _Path) -> None:
        """Write the local and shared state files and the commit manifest that binds them."""
    @classmethod
    def load_shard_pair(cls, local_path: _Path, shared_path: _Path, manifest_path: _Path) -> PaperGraphTransformerForecaster:
        """Read a shard pair and check it against its commit manifest."""
    def backend(self) -> str:
        """The backend this model runs on (the name selected at construction or load)."""
    def architecture_json(self) -> str:
        """The architecture as JSON text."""
    def parameter_inventory_json(self) -> str:
        """The parameter inventory as JSON text."""
    def memory_telemetry_json(self) -> str:
        """The memory telemetry as JSON text."""
    def edge_diagnostics_json(self) -> str:
        """The edge diagnostics as JSON text."""

@final
class NBeatsForecaster:
    """N-BEATS block forecaster over standardised windows; docs/neural-forecasters.md."""
    def __new__(cls, input_size: int = 8, hidden_size: int = 16, epochs: int = 80, learning_rate: float = 0.01, backend: str | None = None) -> Self: ...
    def fit(self, frame: ForecastFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int) -> ForecastResult:
        """Forecast `horizon` steps after the last row of every series."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""

@final
class NHiTSForecaster:
    """N-HiTS block forecaster with pooled inputs; docs/neural-forecasters.md."""
    def __new__(cls, input_size: int = 12, hidden_size: int = 16, epochs: int = 80, learning_rate: float = 0.01, pooling_size: int = 2, backend: str | None = None) -> Self: ...
    def fit(self, frame: ForecastFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int) -> ForecastResult:
        """Forecast `horizon` steps after the last row of every series."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""

@final
class NeuralPanelForecaster:
    """Global neural forecaster (trend, seasonality, autoregression, regressors, quantiles) over a panel; docs/neural-forecasters.md."""
    def __new__(cls, n_lags: int = 8, n_forecasts: int = 1, quantiles: Sequence[float] | None = None, trend: str = 'piecewise_linear', n_changepoints: int = 10, changepoints_range: float = 0.8, daily_fourier_order: int = 0, weekly_fourier_order: int = 0, yearly_fourier_order: int = 0, custom_seasonalities: Sequence[tuple[str, float, int, str | None]] | None = None, seasonality_mode: str = 'additive', events: Mapping[str, Sequence[int]] | None = None, event_mode: str = 'additive', future_regressors: Mapping[str, Sequence[float]] | None = None, lagged_regressors: Mapping[str, int] | None = None, ar_layers: Sequence[int] | None = None, lagged_reg_layers: Sequence[int] | None = None, trend_mode: str = 'global', seasonality_global_local: str = 'global', event_global_local: str = 'global', regressor_global_local: str = 'global', local_l2: float = 0.0, seed: int = 0, loss: str = 'smooth_l1', epochs: int = 80, learning_rate: float = 0.01, weight_decay: float = 0.0, newer_sample_weight: bool = False, backend: str | None = None) -> Self: ...
    def fit(self, frame: ForecastFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int) -> ForecastResult:
        """Forecast `horizon` steps after the last row of every series."""
    def components_json(self, horizon: int, frame: ForecastFrame | None = None) -> str:
        """The components as JSON text."""
    def history_components_json(self) -> str:
        """The history components as JSON text."""
    def predict_with_known_future(self, horizon: int, frame: ForecastFrame) -> ForecastResult:
        """Forecast with the covariate values of `frame` for the forecast timestamps."""
    def quantiles_json(self, horizon: int) -> str:
        """The quantiles as JSON text."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""
    def to_json(self) -> str:
        """The object as JSON text."""
    @classmethod
    def from_json(cls, value: str) -> NeuralPanelForecaster:
        """Build a NeuralPanelForecaster from the text of `to_json`."""

@final
class LaneNeuralPanelForecaster:
    """The neural panel forecaster with hashed origin/destination/lane embeddings for lane ids; docs/neural-forecasters.md."""
    def __new__(cls, n_lags: int = 8, n_forecasts: int = 1, quantiles: Sequence[float] | None = None, trend: str = 'piecewise_linear', n_changepoints: int = 10, changepoints_range: float = 0.8, daily_fourier_order: int = 0, weekly_fourier_order: int = 0, yearly_fourier_order: int = 0, custom_seasonalities: Sequence[tuple[str, float, int, str | None]] | None = None, seasonality_mode: str = 'additive', events: Mapping[str, Sequence[int]] | None = None, event_mode: str = 'additive', future_regressors: Mapping[str, Sequence[float]] | None = None, lagged_regressors: Mapping[str, int] | None = None, ar_layers: Sequence[int] | None = None, lagged_reg_layers: Sequence[int] | None = None, trend_mode: str = 'global', seasonality_global_local: str = 'global', event_global_local: str = 'global', regressor_global_local: str = 'global', local_l2: float = 0.0, seed: int = 0, loss: str = 'smooth_l1', epochs: int = 80, learning_rate: float = 0.01, weight_decay: float = 0.0, newer_sample_weight: bool = False, backend: str | None = None, embedding_dim: int = 8) -> Self: ...
    def fit(self, frame: ForecastFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int) -> ForecastResult:
        """Forecast `horizon` steps after the last row of every series."""
    def components_json(self, horizon: int, frame: ForecastFrame | None = None) -> str:
        """The components as JSON text."""
    def history_components_json(self) -> str:
        """The history components as JSON text."""
    def predict_with_known_future(self, horizon: int, frame: ForecastFrame) -> ForecastResult:
        """Forecast with the covariate values of `frame` for the forecast timestamps."""
    def predict_for_lanes(self, horizon: int, series_ids: Sequence[str]) -> ForecastResult:
        """Forecast the given lane ids, lanes never fitted included."""
    def quantiles_json(self, horizon: int) -> str:
        """The quantiles as JSON text."""
    def quantiles_json_for_lanes(self, horizon: int, series_ids: Sequence[str]) -> str:
        """The quantile forecasts of the given lane ids as JSON."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""

@final
class AutoForecastModel:
    """Automatic forecaster: candidate models validated on rolling origins and blended; docs/lag-and-auto-forecasting.md."""
    def __new__(cls, lags: Sequence[int] | None = None, rolling_windows: Sequence[int] | None = None, partial_rolling_mean_windows: Sequence[int] | None = None, rolling_std_windows: Sequence[int] | None = None, rolling_min_windows: Sequence[int] | None = None, rolling_max_windows: Sequence[int] | None = None, ewm_alpha_percents: Sequence[int] | None = None, difference_lags: Sequence[int] | None = None, rolling_trend_windows: Sequence[int] | None = None, covariate_features: Sequence[str] | None = None, covariate_indicator_values: Mapping[str, Sequence[float]] | None = None, covariate_calendar_interactions: bool = False, calendar_features: bool = True, rich_calendar_features: bool = False, elapsed_calendar_features: bool = False, elapsed_calendar_periods: Sequence[int] | None = None, season_length: int = 7, validation_window: int | None = None, validation_origin_count: int = 2, objective: str = 'rmse_wape', baseline_displacement_gain: float = 0.03, hard_winner_relative_gain: float = 0.05, min_blend_weight: float = 0.15, max_blend_weight: float = 0.85, max_direct_horizon: int = 28, max_candidate_count: int | None = None, recursive: bool = True, n_estimators: int | None = None, learning_rate: float | None = None, max_depth: int | None = None, min_samples_leaf: int | None = None, min_gain: float | None = None, splitters: Sequence[str] | None = None, trend_features: bool = True, target_mode: str = 'level', backend: str = 'cpu') -> Self: ...
    def fit(self, frame: ForecastFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int) -> ForecastResult:
        """Forecast `horizon` steps after the last row of every series."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""

@final
class FerrolindeLagForecaster:
    """Global boosted-tree forecaster on lag, window, calendar and covariate features; docs/lag-and-auto-forecasting.md."""
    def __new__(cls, lags: Sequence[int] | None = None, rolling_windows: Sequence[int] | None = None, partial_rolling_mean_windows: Sequence[int] | None = None, rolling_std_windows: Sequence[int] | None = None, rolling_min_windows: Sequence[int] | None = None, rolling_max_windows: Sequence[int] | None = None, ewm_alpha_percents: Sequence[int] | None = None, difference_lags: Sequence[int] | None = None, rolling_trend_windows: Sequence[int] | None = None, covariate_features: Sequence[str] | None = None, covariate_indicator_values: Mapping[str, Sequence[float]] | None = None, covariate_calendar_interactions: bool = False, calendar_features: bool = True, rich_calendar_features: bool = False, elapsed_calendar_features: bool = False, elapsed_calendar_periods: Sequence[int] | None = None, recursive: bool = True, prediction_interval_levels: Sequence[float] | None = None, n_estimators: int | None = None, learning_rate: float | None = None, max_depth: int | None = None, min_samples_leaf: int | None = None, min_gain: float | None = None, splitters: Sequence[str] | None = None, trend_features: bool = True, target_mode: str = 'level', backend: str = 'cpu') -> Self: ...
    def fit(self, frame: ForecastFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int) -> ForecastResult:
        """Forecast `horizon` steps after the last row of every series."""
    def predict_with_known_future(self, horizon: int, frame: ForecastFrame) -> ForecastResult:
        """Forecast with the covariate values of `frame` for the forecast timestamps."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""

@final
class FerrolindeDirectForecaster:
    """Boosted lag model with one model per horizon step; docs/lag-and-auto-forecasting.md."""
    def __new__(cls, fit_horizon: int = 1, lags: Sequence[int] | None = None, rolling_windows: Sequence[int] | None = None, n_estimators: int | None = None, learning_rate: float | None = None, max_depth: int | None = None, min_samples_leaf: int | None = None, backend: str = 'cpu') -> Self: ...
    def fit(self, frame: ForecastFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def refit_horizon(self, frame: ForecastFrame, horizon: int) -> None:
        """Refit for another horizon on `frame`; returns None."""
    def predict(self, horizon: int) -> ForecastResult:
        """Forecast `horizon` steps after the last row of every series."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""

@final
class RectifiedRecursiveForecaster:
    """Recursive boosted lag forecasts corrected per horizon step; docs/lag-and-auto-forecasting.md."""
    def __new__(cls, fit_horizon: int = 1, lags: Sequence[int] | None = None, rolling_windows: Sequence[int] | None = None, n_estimators: int | None = None, learning_rate: float | None = None, max_depth: int | None = None, min_samples_leaf: int | None = None, backend: str = 'cpu') -> Self: ...
    def fit(self, frame: ForecastFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def refit_horizon(self, frame: ForecastFrame, horizon: int) -> None:
        """Refit for another horizon on `frame`; returns None."""
    def predict(self, horizon: int) -> ForecastResult:
        """Forecast `horizon` steps after the last row of every series."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""

@final
class WeightedEnsembleForecaster:
    """Fixed-weight ensemble over copies of (name, forecaster, weight) members; docs/lag-and-auto-forecasting.md."""
    def __new__(cls, members: Sequence[tuple[str, _EnsembleMember, float]], backend: str = 'cpu') -> Self: ...
    def fit(self, frame: ForecastFrame) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, horizon: int) -> ForecastResult:
        """Forecast `horizon` steps after the last row of every series."""
    def metadata_json(self) -> str:
        """The options and what the fit chose, as JSON text."""

@final
class NeuralEmbeddingFeatures:
    """Target-informed embedding vectors for categorical ids, with a checked artifact file; docs/graph-embeddings.md."""
    def __new__(cls, dim: int, fallback: str = 'global_mean_vector', random_state: int | None = None, parent_resolution: int | None = None, support_prior_strength: float = 1.0, backend: str = 'cpu') -> Self: ...
    def fit(self, ids: NDArray[np.uint64], target: NDArray[np.float64]) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def transform(self, ids: NDArray[np.uint64]) -> list[list[float]]:
        """The vectors of `ids` (the fallback vector for ids not seen in fit)."""
    def fit_transform(self, ids: NDArray[np.uint64], target: NDArray[np.float64]) -> list[list[float]]:
        """Fit on (ids, target) and return the vectors of `ids`."""
    def export(self, path: _Path) -> None:
        """Write the embedding-table artifact (with its SHA-256 checksum) to `path`."""
    @classmethod
    def from_artifact(cls, path: _Path) -> NeuralEmbeddingFeatures:
        """Read an embedding table written by `export` (its checksum is checked)."""
    def artifact_rows(self) -> list[tuple[int, list[float]]]:
        """The embedding table: (id, vector) rows."""
    @property
    def dim(self) -> int:
        """The `dim` option, as given to the constructor."""
    @property
    def fallback(self) -> str:
        """The `fallback` option, as given to the constructor."""
    @property
    def random_state(self) -> None:
        """The `random_state` option, as given to the constructor."""
    @property
    def parent_resolution(self) -> int | None:
        """The `parent_resolution` option, as given to the constructor."""
    @property
    def support_prior_strength(self) -> float:
        """The `support_prior_strength` option, as given to the constructor."""
    @property
    def is_fitted(self) -> bool:
        """True once a fit has succeeded."""

@final
class GraphSageEncoder:
    """GraphSAGE node encoder trained on link prediction; docs/graph-embeddings.md."""
    def __new__(cls, input_dim: int, hidden_dims: Sequence[int] | None = None, epochs: int = 20, learning_rate: float = 0.05, negative_samples: int = 4, seed: int = 6491827049810084062, add_self_loop: bool = True, l2_regularization: float = 1e-05, backend: str | None = None) -> Self: ...
    def fit(self, node_count: int, edges: Sequence[tuple[int, int]], node_features: _Matrix) -> list[list[float]]:
        """Fit the encoder and return the embeddings it learned, one row per node; the fitted state is replaced only when the fit succeeds."""
    def encode(self, node_features: _Matrix) -> list[list[float]]:
        """Embeddings of the nodes of the last fit's graph from the given node features (one row per node)."""
    def encode_graph(self, node_count: int, edges: Sequence[tuple[int, int]], node_features: _Matrix) -> list[list[float]]:
        """Embeddings of the nodes of any graph with the fitted weights (one row per node)."""
    def loss_curve(self) -> list[float]:
        """The training loss of every epoch."""
    def to_artifact_json(self) -> str:
        """The artifact as JSON text."""
    def save_artifact_json(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    @classmethod
    def load_artifact_json(cls, path: _Path) -> GraphSageEncoder:
        """Read a GraphSageEncoder from a file written by `save_artifact_json`."""
    @property
    def input_dim(self) -> int:
        """The `input_dim` option, as given to the constructor."""
    @property
    def output_dim(self) -> int:
        """The length of an embedding vector."""
    @property
    def is_fitted(self) -> bool:
        """True once a fit has succeeded."""
    @property
    def hidden_dims(self) -> list[int]:
        """The `hidden_dims` option, as given to the constructor."""
    @property
    def config_epochs(self) -> int:
        """The `epochs` setting of the fitted or loaded encoder."""
    @property
    def config_learning_rate(self) -> float:
        """The `learning_rate` setting of the fitted or loaded encoder."""
    @property
    def config_negative_samples(self) -> int:
        """The `negative_samples` setting of the fitted or loaded encoder."""
    @property
    def config_seed(self) -> int:
        """The seed of the walks and the initial weights."""
    @property
    def config_add_self_loop(self) -> bool:
        """The `add_self_loop` setting of the fitted or loaded encoder."""
    @property
    def config_l2_regularization(self) -> float:
        """The `l2_regularization` setting of the fitted or loaded encoder."""

@final
class Node2VecEncoder:
    """node2vec: biased random walks and skip-gram with negative sampling; docs/graph-embeddings.md."""
    def __new__(cls, dim: int = 16, walk_length: int = 16, walks_per_node: int = 8, window_size: int = 5, epochs: int = 3, learning_rate: float = 0.025, min_learning_rate: float = 0.0001, negative_samples: int = 5, p: float = 1.0, q: float = 1.0, seed: int = 11723646991005258292, l2_regularization: float = 0.0, normalize: bool = True, backend: str = 'cpu') -> Self: ...
    def fit(self, node_count: int, edges: Sequence[tuple[int, int]], edge_weights: _Vector | None = None) -> list[list[float]]:
        """Fit the encoder and return the embeddings it learned, one row per node; the fitted state is replaced only when the fit succeeds."""
    def encode(self) -> list[list[float]]:
        """The embeddings learned by the last fit (or read by `load_artifact_json`), one row per node."""
    def loss_curve(self) -> list[float]:
        """The training loss of every epoch."""
    def to_artifact_json(self) -> str:
        """The artifact as JSON text."""
    def save_artifact_json(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    @classmethod
    def load_artifact_json(cls, path: _Path) -> Node2VecEncoder:
        """Read a Node2VecEncoder from a file written by `save_artifact_json`."""
    @property
    def output_dim(self) -> int:
        """The length of an embedding vector."""
    @property
    def node_count(self) -> int:
        """The number of nodes of the fitted graph."""
    @property
    def is_fitted(self) -> bool:
        """True once a fit has succeeded."""
    @property
    def backend(self) -> str:
        """The `backend` option, as given to the constructor."""
    @property
    def config_seed(self) -> int:
        """The seed of the walks and the initial weights."""
    @property
    def config_epochs(self) -> int:
        """The `epochs` setting of the fitted or loaded encoder."""
    @property
    def config_learning_rate(self) -> float:
        """The `learning_rate` setting of the fitted or loaded encoder."""
    @property
    def config_negative_samples(self) -> int:
        """The `negative_samples` setting of the fitted or loaded encoder."""
    @property
    def config_p(self) -> float:
        """The return parameter p of the walks."""
    @property
    def config_q(self) -> float:
        """The in-out parameter q of the walks."""

@final
class StandaloneNeuralEmbeddingRegressor:
    """Boosted regressor on id embeddings (and dense features); docs/graph-embeddings.md."""
    def __new__(cls, dim: int, fallback: str = 'global_mean_vector', random_state: int | None = None, support_prior_strength: float = 1.0, n_estimators: int = 80, learning_rate: float = 0.07, max_depth: int = 4, min_samples_leaf: int = 2, min_gain: float = 0.0, backend: str | None = None) -> Self: ...
    def fit(self, ids: Sequence[int], y: _Vector, dense: _Matrix | None = None) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, ids: Sequence[int], dense: _Matrix | None = None) -> list[float]:
        """Predictions for ids (and dense features)."""
    def save_artifact_json(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    @classmethod
    def load_artifact_json(cls, path: _Path) -> StandaloneNeuralEmbeddingRegressor:
        """Read a StandaloneNeuralEmbeddingRegressor from a file written by `save_artifact_json`."""
    @property
    def backend(self) -> str:
        """The `backend` option, as given to the constructor."""

@final
class StandaloneNode2VecRegressor:
    """Boosted regressor on node2vec embeddings of row nodes; docs/graph-embeddings.md."""
    def __new__(cls, dim: int = 16, walk_length: int = 16, walks_per_node: int = 8, window_size: int = 5, epochs: int = 3, learning_rate: float = 0.025, min_learning_rate: float = 0.0001, negative_samples: int = 5, p: float = 1.0, q: float = 1.0, seed: int = 11723646991005258292, l2_regularization: float = 0.0, normalize: bool = True, n_estimators: int = 80, booster_learning_rate: float = 0.07, max_depth: int = 4, min_samples_leaf: int = 2, min_gain: float = 0.0, backend: str | None = None) -> Self: ...
    def fit(self, node_count: int, edges: Sequence[tuple[int, int]], row_nodes: Sequence[int], y: _Vector, row_targets: Sequence[int] | None = None, dense: _Matrix | None = None, edge_weights: _Vector | None = None) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, row_nodes: Sequence[int], row_targets: Sequence[int] | None = None, dense: _Matrix | None = None) -> list[float]:
        """Predictions for the rows' nodes (and target nodes and dense features)."""
    def save_artifact_json(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    @classmethod
    def load_artifact_json(cls, path: _Path) -> StandaloneNode2VecRegressor:
        """Read a StandaloneNode2VecRegressor from a file written by `save_artifact_json`."""
    @property
    def backend(self) -> str:
        """The `backend` option, as given to the constructor."""

@final
class StandaloneGraphSageRegressor:
    """Boosted regressor on GraphSAGE embeddings of row nodes; docs/graph-embeddings.md."""
    def __new__(cls, input_dim: int, hidden_dims: Sequence[int] | None = None, epochs: int = 20, learning_rate: float = 0.05, negative_samples: int = 4, seed: int = 6491827049810084062, add_self_loop: bool = True, l2_regularization: float = 1e-05, n_estimators: int = 80, booster_learning_rate: float = 0.07, max_depth: int = 4, min_samples_leaf: int = 2, min_gain: float = 0.0, backend: str | None = None) -> Self: ...
    def fit(self, node_features: _Matrix, edges: Sequence[tuple[int, int]], row_nodes: Sequence[int], y: _Vector, row_targets: Sequence[int] | None = None, dense: _Matrix | None = None) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, node_features: _Matrix, row_nodes: Sequence[int], row_targets: Sequence[int] | None = None, dense: _Matrix | None = None) -> list[float]:
        """Predictions for the rows' nodes (and target nodes and dense features)."""
    def save_artifact_json(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    @classmethod
    def load_artifact_json(cls, path: _Path) -> StandaloneGraphSageRegressor:
        """Read a StandaloneGraphSageRegressor from a file written by `save_artifact_json`."""
    @property
    def backend(self) -> str:
        """The `backend` option, as given to the constructor."""

@final
class StandaloneHeteroGraphSageRegressor:
    """Boosted regressor on relation-typed GraphSAGE embeddings; docs/graph-embeddings.md."""
    def __new__(cls, input_dim: int, relation_count: int, hidden_dims: Sequence[int] | None = None, epochs: int = 20, learning_rate: float = 0.05, negative_samples: int = 4, seed: int = 944113506060168831, l2_regularization: float = 1e-05, n_estimators: int = 80, booster_learning_rate: float = 0.07, max_depth: int = 4, min_samples_leaf: int = 2, min_gain: float = 0.0, backend: str | None = None) -> Self: ...
    def fit(self, node_features: _Matrix, edges: Sequence[tuple[int, int, int]], row_nodes: Sequence[int], y: _Vector, row_targets: Sequence[int] | None = None, dense: _Matrix | None = None) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, node_features: _Matrix, row_nodes: Sequence[int], row_targets: Sequence[int] | None = None, dense: _Matrix | None = None) -> list[float]:
        """Predictions for the rows' nodes (and target nodes and dense features)."""
    def save_artifact_json(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    @classmethod
    def load_artifact_json(cls, path: _Path) -> StandaloneHeteroGraphSageRegressor:
        """Read a StandaloneHeteroGraphSageRegressor from a file written by `save_artifact_json`."""
    @property
    def backend(self) -> str:
        """The `backend` option, as given to the constructor."""

@final
class StandaloneHinSageRegressor:
    """Boosted regressor on HinSAGE embeddings; docs/graph-embeddings.md."""
    def __new__(cls, input_dim: int, node_type_count: int, edge_type_triples: Sequence[tuple[int, int, int]], hidden_dims: Sequence[int] | None = None, epochs: int = 20, learning_rate: float = 0.05, negative_samples: int = 4, seed: int = 11609406442174222900, l2_regularization: float = 1e-05, neighbor_samples: Sequence[int] | None = None, n_estimators: int = 80, booster_learning_rate: float = 0.07, max_depth: int = 4, min_samples_leaf: int = 2, min_gain: float = 0.0, backend: str | None = None) -> Self: ...
    def fit(self, node_features: _Matrix, node_types: Sequence[int], edges: Sequence[tuple[int, int, int]], row_nodes: Sequence[int], y: _Vector, row_targets: Sequence[int] | None = None, dense: _Matrix | None = None) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict(self, node_features: _Matrix, row_nodes: Sequence[int], row_targets: Sequence[int] | None = None, dense: _Matrix | None = None) -> list[float]:
        """Predictions for the rows' nodes (and target nodes and dense features)."""
    def save_artifact_json(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    @classmethod
    def load_artifact_json(cls, path: _Path) -> StandaloneHinSageRegressor:
        """Read a StandaloneHinSageRegressor from a file written by `save_artifact_json`."""
    @property
    def backend(self) -> str:
        """The `backend` option, as given to the constructor."""

@final
class StandaloneNode2VecLinkPredictor:
    """Link scores from node2vec embeddings; docs/graph-embeddings.md."""
    def __new__(cls, dim: int = 16, walk_length: int = 16, walks_per_node: int = 8, window_size: int = 5, epochs: int = 3, learning_rate: float = 0.025, min_learning_rate: float = 0.0001, negative_samples: int = 5, p: float = 1.0, q: float = 1.0, seed: int = 11723646991005258292, l2_regularization: float = 0.0, normalize: bool = True, backend: str | None = None) -> Self: ...
    def fit(self, node_count: int, edges: Sequence[tuple[int, int]], edge_weights: _Vector | None = None) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict_scores(self, pairs: Sequence[tuple[int, int]]) -> list[float]:
        """Link scores in (0, 1) for (source, target) pairs."""
    def save_artifact_json(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    @classmethod
    def load_artifact_json(cls, path: _Path) -> StandaloneNode2VecLinkPredictor:
        """Read a StandaloneNode2VecLinkPredictor from a file written by `save_artifact_json`."""
    @property
    def backend(self) -> str:
        """The `backend` option, as given to the constructor."""

@final
class StandaloneGraphSageLinkPredictor:
    """Link scores from GraphSAGE embeddings; docs/graph-embeddings.md."""
    def __new__(cls, input_dim: int, hidden_dims: Sequence[int] | None = None, epochs: int = 20, learning_rate: float = 0.05, negative_samples: int = 4, seed: int = 6491827049810084062, add_self_loop: bool = True, l2_regularization: float = 1e-05, backend: str | None = None) -> Self: ...
    def fit(self, node_features: _Matrix, edges: Sequence[tuple[int, int]]) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict_scores(self, node_features: _Matrix, pairs: Sequence[tuple[int, int]]) -> list[float]:
        """Link scores in (0, 1) for (source, target) pairs."""
    def save_artifact_json(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    @classmethod
    def load_artifact_json(cls, path: _Path) -> StandaloneGraphSageLinkPredictor:
        """Read a StandaloneGraphSageLinkPredictor from a file written by `save_artifact_json`."""
    @property
    def backend(self) -> str:
        """The `backend` option, as given to the constructor."""

@final
class StandaloneHeteroGraphSageLinkPredictor:
    """Link scores from relation-typed GraphSAGE embeddings; docs/graph-embeddings.md."""
    def __new__(cls, input_dim: int, relation_count: int, hidden_dims: Sequence[int] | None = None, epochs: int = 20, learning_rate: float = 0.05, negative_samples: int = 4, seed: int = 944113506060168831, l2_regularization: float = 1e-05, backend: str | None = None) -> Self: ...
    def fit(self, node_features: _Matrix, edges: Sequence[tuple[int, int, int]]) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict_scores(self, node_features: _Matrix, pairs: Sequence[tuple[int, int]]) -> list[float]:
        """Link scores in (0, 1) for (source, target) pairs."""
    def save_artifact_json(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    @classmethod
    def load_artifact_json(cls, path: _Path) -> StandaloneHeteroGraphSageLinkPredictor:
        """Read a StandaloneHeteroGraphSageLinkPredictor from a file written by `save_artifact_json`."""
    @property
    def backend(self) -> str:
        """The `backend` option, as given to the constructor."""

@final
class StandaloneHinSageLinkPredictor:
    """Link scores from HinSAGE embeddings; docs/graph-embeddings.md."""
    def __new__(cls, input_dim: int, node_type_count: int, edge_type_triples: Sequence[tuple[int, int, int]], hidden_dims: Sequence[int] | None = None, epochs: int = 20, learning_rate: float = 0.05, negative_samples: int = 4, seed: int = 11609406442174222900, l2_regularization: float = 1e-05, neighbor_samples: Sequence[int] | None = None, backend: str | None = None) -> Self: ...
    def fit(self, node_features: _Matrix, node_types: Sequence[int], edges: Sequence[tuple[int, int, int]]) -> None:
        """Fit the model (returns None); the fitted state is replaced only when the fit succeeds."""
    def predict_scores(self, node_features: _Matrix, pairs: Sequence[tuple[int, int]]) -> list[float]:
        """Link scores in (0, 1) for (source, target) pairs."""
    def save_artifact_json(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    @classmethod
    def load_artifact_json(cls, path: _Path) -> StandaloneHinSageLinkPredictor:
        """Read a StandaloneHinSageLinkPredictor from a file written by `save_artifact_json`."""
    @property
    def backend(self) -> str:
        """The `backend` option, as given to the constructor."""

@final
class HeteroGraphSageEncoder:
    """GraphSAGE encoder with one aggregation per relation type; docs/graph-embeddings.md."""
    def __new__(cls, input_dim: int, relation_count: int, hidden_dims: Sequence[int] | None = None, epochs: int = 20, learning_rate: float = 0.05, negative_samples: int = 4, seed: int = 944113506060168831, l2_regularization: float = 1e-05, backend: str | None = None) -> Self: ...
    def fit(self, node_count: int, edges: Sequence[tuple[int, int, int]], node_features: _Matrix) -> list[list[float]]:
        """Fit the encoder and return the embeddings it learned, one row per node; the fitted state is replaced only when the fit succeeds."""
    def encode(self, node_features: _Matrix) -> list[list[float]]:
        """Embeddings of the nodes of the last fit's graph from the given node features (one row per node)."""
    def encode_graph(self, node_count: int, edges: Sequence[tuple[int, int, int]], node_features: _Matrix) -> list[list[float]]:
        """Embeddings of the nodes of any graph with the fitted weights (one row per node)."""
    def loss_curve(self) -> list[float]:
        """The training loss of every epoch."""
    def to_artifact_json(self) -> str:
        """The artifact as JSON text."""
    def save_artifact_json(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    @classmethod
    def load_artifact_json(cls, path: _Path) -> HeteroGraphSageEncoder:
        """Read a HeteroGraphSageEncoder from a file written by `save_artifact_json`."""
    @property
    def input_dim(self) -> int:
        """The `input_dim` option, as given to the constructor."""
    @property
    def output_dim(self) -> int:
        """The length of an embedding vector."""
    @property
    def is_fitted(self) -> bool:
        """True once a fit has succeeded."""
    @property
    def relation_count(self) -> int:
        """The `relation_count` option, as given to the constructor."""

@final
class HinSageEncoder:
    """HinSAGE encoder over typed nodes and (source type, relation, target type) edges; docs/graph-embeddings.md."""
    def __new__(cls, input_dim: int, node_type_count: int, edge_type_triples: Sequence[tuple[int, int, int]], hidden_dims: Sequence[int] | None = None, epochs: int = 20, learning_rate: float = 0.05, negative_samples: int = 4, seed: int = 11609406442174222900, l2_regularization: float = 1e-05, neighbor_samples: Sequence[int] | None = None, backend: str | None = None) -> Self: ...
    def fit(self, node_types: Sequence[int], edges: Sequence[tuple[int, int, int]], node_features: _Matrix) -> list[list[float]]:
        """Fit the encoder and return the embeddings it learned, one row per node; the fitted state is replaced only when the fit succeeds."""
    def encode(self, node_features: _Matrix) -> list[list[float]]:
        """Embeddings of the nodes of the last fit's graph from the given node features (one row per node)."""
    def encode_graph(self, node_types: Sequence[int], edges: Sequence[tuple[int, int, int]], node_features: _Matrix) -> list[list[float]]:
        """Embeddings of the nodes of any graph with the fitted weights (one row per node)."""
    def link_embeddings(self, embeddings: _Matrix, pairs: Sequence[tuple[int, int]]) -> list[list[float]]:
        """Pair features for (source, target) pairs from node embeddings."""
    def loss_curve(self) -> list[float]:
        """The training loss of every epoch."""
    def to_artifact_json(self) -> str:
        """The artifact as JSON text."""
    def save_artifact_json(self, path: _Path) -> None:
        """Write the fitted model to `path` as a JSON file (written beside it and renamed into place)."""
    @classmethod
    def load_artifact_json(cls, path: _Path) -> HinSageEncoder:
        """Read a HinSageEncoder from a file written by `save_artifact_json`."""
    @property
    def input_dim(self) -> int:
        """The `input_dim` option, as given to the constructor."""
    @property
    def output_dim(self) -> int:
        """The length of an embedding vector."""
    @property
    def is_fitted(self) -> bool:
        """True once a fit has succeeded."""
    @property
    def relation_count(self) -> int:
        """The number of relation types."""
    @property
    def node_type_count(self) -> int:
        """The `node_type_count` option, as given to the constructor."""
    @property
    def edge_type_triples(self) -> list[tuple[int, int, int]]:
        """The `edge_type_triples` option, as given to the constructor."""
    @property
    def neighbor_samples(self) -> list[int]:
        """The `neighbor_samples` option, as given to the constructor."""

def utility_kalman_filter(values: _Vector, level_process_variance: float = 0.05, trend_process_variance: float = 0.005, observation_variance: float = 1.0, horizon: int = 0, interval_z: float = 1.959963984540054) -> str:
    """Local linear trend Kalman filter, smoother and forecast distribution of one series, as JSON."""

def utility_local_level_kalman_filter(values: _Vector, level_process_variance: float = 0.05, observation_variance: float = 1.0, horizon: int = 0, interval_z: float = 1.959963984540054) -> str:
    """Local level Kalman filter, smoother and forecast distribution of one series, as JSON."""

def utility_intermittent_demand_forecast(values: _Vector, horizon: int, method: str = 'croston', alpha: float = 0.1, beta: float = 0.1) -> list[float]:
    """Croston, SBA or TSB forecast of one intermittent series."""

def utility_ordinary_kriging_predict(observations: Sequence[tuple[float, float, float]], targets: Sequence[tuple[float, float]], range: float = 1.0, nugget: float = 1e-06, backend: str = 'cpu') -> list[tuple[float, float, float, list[float]]]:
    """Ordinary kriging of (x, y) targets from (x, y, value) observations: (x, y, value, weights) per target."""

def utility_ordinary_kriging_predict_detailed(observations: Sequence[tuple[float, float, float]], targets: Sequence[tuple[float, float]], range: float = 1.0, nugget: float = 1e-06, sill: float = 1.0, variogram_model: str = 'exponential', drift: str = 'ordinary', anisotropy_angle_degrees: float = 0.0, anisotropy_scaling: float = 1.0, max_neighbors: int | None = None, min_neighbors: int = 1, max_distance: float | None = None, backend: str = 'cpu') -> list[tuple[float, float, float, float, list[float], list[int]]]:
    """Ordinary kriging with the variogram, drift, anisotropy and neighbourhood options: (x, y, value, variance, weights, neighbours) per target."""

def utility_ordinary_kriging_leave_one_out(observations: Sequence[tuple[float, float, float]], range: float = 1.0, nugget: float = 1e-06, sill: float = 1.0, variogram_model: str = 'exponential', drift: str = 'ordinary', anisotropy_angle_degrees: float = 0.0, anisotropy_scaling: float = 1.0, max_neighbors: int | None = None, min_neighbors: int = 1, max_distance: float | None = None, backend: str = 'cpu') -> list[tuple[float, float, float, float, list[float], list[int]]]:
    """Each observation kriged from the others."""

def utility_empirical_variogram(observations: Sequence[tuple[float, float, float]], bin_count: int = 10, max_distance: float | None = None, anisotropy_angle_degrees: float = 0.0, anisotropy_scaling: float = 1.0, backend: str = 'cpu') -> str:
    """The empirical semivariogram of (x, y, value) observations, as JSON bins."""

def utility_fit_ordinary_kriging_variogram(observations: Sequence[tuple[float, float, float]], variogram_models: Sequence[str] | None = None, range_candidates: Sequence[float] | None = None, nugget_candidates: Sequence[float] | None = None, sill_candidates: Sequence[float] | None = None, bin_count: int = 10, anisotropy_angle_degrees: float = 0.0, anisotropy_scaling: float = 1.0, backend: str = 'cpu') -> str:
    """Fit a variogram model by weighted least squares; JSON with the bins, the chosen config and the error."""

def utility_ordinary_kriging_leave_one_out_diagnostics(observations: Sequence[tuple[float, float, float]], range: float = 1.0, nugget: float = 1e-06, sill: float = 1.0, variogram_model: str = 'exponential', drift: str = 'ordinary', anisotropy_angle_degrees: float = 0.0, anisotropy_scaling: float = 1.0, max_neighbors: int | None = None, min_neighbors: int = 1, max_distance: float | None = None, backend: str = 'cpu') -> str:
    """Leave-one-out kriging diagnostics (RMSE, MAE, coverage, standardised errors) as JSON."""

def utility_series_forecast(model: str, values: _Vector, horizon: int, params_json: str | None = None) -> list[float]:
    """Fit a classical model by name on one series and forecast `horizon` steps."""

def graph_compute_directional_features(node_count: int, edges: Sequence[tuple[int, int]], embeddings: _Matrix, edge_weights: _Vector | None = None, edge_timestamps: _Vector | None = None, feature_prefix: str = 'graph', requested_features: Sequence[str] | None = None, backend: str | None = None) -> tuple[list[list[float]], list[str]]:
    """Directional edge features from node embeddings: (feature rows, feature names)."""

def graph_validate_directed_metapath(steps: Sequence[str], edge_types: Sequence[tuple[str, str, str]]) -> None:
    """Check that a metapath follows the given (source type, relation, target type) edge types."""

def graph_materialize_source_target_pair_nodes(edges: Sequence[tuple[str, str, str]], source_to_pair_relation: str = 'source_to_pair', pair_to_target_relation: str = 'pair_to_target', pair_node_prefix: str = 'od_pair', include_original_edges: bool = True) -> tuple[list[tuple[str, str, str]], list[str]]:
    """Add one node per (source, target) pair between them: (edges, pair node ids)."""

def rmsse_scale_value(train: _Vector, seasonal_period: int = 1) -> float:
    """The RMSSE scale of a training series: the mean squared seasonal difference."""

def wrmsse_value(series: Sequence[tuple[str, Sequence[float], Sequence[float], Sequence[float], float]], seasonal_period: int = 1) -> str:
    """Weighted RMSSE over (id, train, actual, forecast, weight) series, as JSON rows and total."""

def aggregate_equal_level_wrmsse_value(level_scores: Sequence[tuple[str, float]]) -> str:
    """The equal-weight mean of per-level WRMSSE values, as JSON."""

def ordered_nonnegative_weights_value(ids: Sequence[str], raw_weights: Sequence[tuple[str, float]]) -> dict[str, float]:
    """Ordered nonnegative weights (docs/forecast-frames.md)."""

def competition_forecast_metrics_value(training_series: _Matrix, actuals: _Vector, forecasts: _Vector, seasonality: int, baseline_smape: float | None = None, baseline_mase: float | None = None) -> str:
    """sMAPE, MASE and, given baselines, their ratios and OWA, as JSON."""

def forecast_candidate_choice_value(source: str, candidate_scores: Mapping[str, float], inner_origin_count: int | None = None) -> str:
    """Forecast candidate choice (docs/lag-and-auto-forecasting.md)."""

def forecast_validation_unavailable_candidate_choice_value(model: str, validation_profile: str, available_candidates: Sequence[str]) -> str:
    """Forecast validation unavailable candidate choice (docs/lag-and-auto-forecasting.md)."""

def forecast_candidate_validation_cutoff_indices_value(timestamp_count: int, horizon: int, validation_profile: str | None = None) -> list[int]:
    """Forecast candidate validation cutoff indices (docs/lag-and-auto-forecasting.md)."""

def forecast_magnitude_guard_allows_value(forecast_max_abs: float, training_max_abs: float) -> bool:
    """Forecast magnitude guard allows (docs/lag-and-auto-forecasting.md)."""

def forecast_requires_lag_spine_value(source: str, season_length: int, horizon: int) -> bool:
    """Forecast requires lag spine (docs/lag-and-auto-forecasting.md)."""

def forecast_seasonal_naive_candidate_value(values: _Vector, season_length: int) -> float:
    """Forecast seasonal naive candidate (docs/lag-and-auto-forecasting.md)."""

def forecast_trend_candidate_value(values: _Vector, step: int, season_length: int, mode: str) -> float:
    """Forecast trend candidate (docs/lag-and-auto-forecasting.md)."""

def forecast_calendar_profile_candidate_value(values: _Vector, day_of_months: Sequence[int], target_day_of_month: int, mode: str, elapsed_phase_period: int | None = None) -> float:
    """Forecast calendar profile candidate (docs/lag-and-auto-forecasting.md)."""

def forecast_validation_ensemble_weights_value(candidate_scores: Mapping[str, float]) -> dict[str, float]:
    """Forecast validation ensemble weights (docs/lag-and-auto-forecasting.md)."""

def forecast_shared_candidate_names_value() -> list[str]:
    """Forecast shared candidate names (docs/lag-and-auto-forecasting.md)."""

def forecast_selectable_candidate_names_value(model: str, source: str) -> list[str]:
    """Forecast selectable candidate names (docs/lag-and-auto-forecasting.md)."""

def forecast_include_autostats_candidate_value(source: str, season_length: int, horizon: int) -> bool:
    """Forecast include autostats candidate (docs/lag-and-auto-forecasting.md)."""

def forecast_candidate_complexity_rank_value(candidate: str) -> int:
    """Forecast candidate complexity rank (docs/lag-and-auto-forecasting.md)."""

def forecast_native_auto_raw_candidate_is_confident_value(selected_candidate: str | None = None, inner_raw_relative_rmse_gain: float | None = None) -> bool:
    """Forecast native auto raw candidate is confident (docs/lag-and-auto-forecasting.md)."""

def forecast_lag_origin_consistency_guard_value(candidate: str, source: str, lag_scores: _Vector, candidate_scores: _Vector) -> str | None:
    """Forecast lag origin consistency guard (docs/lag-and-auto-forecasting.md)."""

def forecast_relative_loss_displacement_allowed_value(baseline_loss: float, candidate_loss: float, min_relative_gain: float) -> bool:
    """Forecast relative loss displacement allowed (docs/lag-and-auto-forecasting.md)."""

def forecast_stable_magnitude_candidate_choice_value(selected_candidate: str, candidate_scores: Mapping[str, float], candidate_forecast_max_abs: Mapping[str, float], training_max_abs: float, inner_origin_count: int | None = None) -> str:
    """Forecast stable magnitude candidate choice (docs/lag-and-auto-forecasting.md)."""

def forecast_proportional_total_reconciliation_value(base_values: _Vector, target_total: float, gamma: float) -> list[float]:
    """Spread a target total over parts in proportion to their values (`gamma` of the way)."""

def forecast_hierarchy_reconcile_value(hierarchy: Sequence[tuple[str, str | None]], base_forecasts: _Matrix, method: str = 'bottom_up', variances: _Vector | None = None, residuals: _Matrix | None = None, shrinkage: float = 0.5, level: int | None = None, backend: str | None = None) -> str:
    """Reconcile base forecasts over a (node, parent) hierarchy; JSON with the coherent values."""

def forecast_weighted_blend_candidate_value(primary_forecast: _Vector, secondary_forecast: _Vector, primary_weight: float) -> list[float]:
    """Forecast weighted blend candidate (docs/lag-and-auto-forecasting.md)."""

def prob_pinball_loss_value(actual: _Vector, prediction: _Vector, quantile: float, backend: str | None = None, sample_weight: _Vector | None = None) -> float:
    """The mean pinball (quantile) loss of predictions at `quantile`."""

def prob_interval_coverage_value(actual: _Vector, lower: _Vector, upper: _Vector, backend: str | None = None, sample_weight: _Vector | None = None) -> float:
    """The share of actual values inside [lower, upper]."""

def prob_mean_interval_width_value(lower: _Vector, upper: _Vector, backend: str | None = None, sample_weight: _Vector | None = None) -> float:
    """The mean width upper - lower."""

def prob_brier_score_value(targets: _Vector, probabilities: _Vector, backend: str | None = None, sample_weight: _Vector | None = None) -> float:
    """The Brier score of probabilities for 0/1 targets."""

def prob_crps_approximation_value(actual: _Vector, quantiles: Sequence[float], predictions: _Matrix, backend: str | None = None) -> float:
    """CRPS approximated from quantile forecasts (one row of values per actual)."""

def prob_weighted_interval_score_value(actual: _Vector, median: _Vector, intervals: Sequence[tuple[float, _Vector, _Vector]], backend: str | None = None) -> float:
    """The weighted interval score of a median and (alpha, lower, upper) central intervals."""

def prob_pit_bins_value(actual: _Vector, quantiles: Sequence[float], predictions: _Matrix, bins: int, backend: str | None = None) -> str:
    """PIT histogram of quantile forecasts as JSON {"edges", "counts"}."""

def prob_conditional_flow_fit_value(hidden: _Matrix, residuals: _Vector, quantiles: Sequence[float], sample_count: int, backend: str | None = None) -> str:
    """Fit a residual distribution conditioned on hidden features; the artifact as JSON."""

def prob_conditional_flow_predict_value(artifact_json: str, hidden: _Matrix, actual: _Vector | None = None) -> str:
    """Samples, quantiles and scenario paths from a conditional flow artifact, as JSON."""

def prob_diffusion_scenario_generate_value(point_forecast: _Matrix, edges: Sequence[tuple[int, int, float]], scenario_count: int, diffusion_steps: int, shock_scale: float, backend: str | None = None) -> str:
    """Scenarios of a point forecast diffused over a graph, as JSON."""

def prob_split_conformal_residual_quantile_value(actual: _Vector, prediction: _Vector, alpha: float, train_end_exclusive: int, calibration_start: int, calibration_end_exclusive: int, test_start: int) -> float:
    """The split-conformal half-width: the (1 - alpha) quantile of |actual - prediction| over the rows given."""

def prob_weighted_conformal_residual_quantile_value(actual: _Vector, prediction: _Vector, weights: _Vector, alpha: float, train_end_exclusive: int, calibration_start: int, calibration_end_exclusive: int, test_start: int) -> float:
    """The conformal half-width with weighted residuals."""

def prob_group_conformal_residual_quantiles_value(actual: _Vector, prediction: _Vector, groups: Sequence[str], alpha: float, train_end_exclusive: int, calibration_start: int, calibration_end_exclusive: int, test_start: int) -> str:
    """Conformal half-widths per group label, as JSON."""

def prob_rolling_origin_conformal_residual_quantiles_value(actual: _Vector, prediction: _Vector, cutoffs: Sequence[int], alpha: float) -> list[float]:
    """Conformal half-widths from the residuals before each cutoff."""

def prob_nearest_conformal_residual_quantiles_value(actual: _Vector, prediction: _Vector, calibration_x: _Vector, calibration_y: _Vector, query_x: _Vector, query_y: _Vector, neighbor_count: int, alpha: float, train_end_exclusive: int, calibration_start: int, calibration_end_exclusive: int, test_start: int, backend: str | None = None) -> list[float]:
    """Conformal half-widths per query location from its nearest calibration locations."""

def prob_benchmark_calibration_report_fields_value(actual: _Vector, lower: _Vector, upper: _Vector, horizons: Sequence[int], spatial_blocks: Sequence[str], residual_morans_i_after_calibration: float | None = None) -> str:
    """Coverage and width by horizon and spatial block, as JSON."""

def portfolio_summary_value(decisions: Sequence[tuple[str, float, float, float]]) -> dict[str, float]:
    """Portfolio summary (docs/boosting.md)."""

def extreme_portfolio_decisions_value(asset_rows: Sequence[tuple[str, float, float]]) -> list[tuple[str, str, float, float, float]]:
    """Extreme portfolio decisions (docs/boosting.md)."""

def rank_hit_rates_value(asset_rows: Sequence[tuple[int, int]], bucket_count: int = 5) -> dict[str, float]:
    """Rank hit rates (docs/boosting.md)."""

def rank_buckets_value(values: _Vector, bucket_count: int = 5) -> list[int]:
    """Rank buckets (docs/boosting.md)."""

def rank_scored_assets_value(asset_rows: Sequence[tuple[str, float, float]], bucket_count: int, calibration_probabilities: _Matrix, shrinkage: float) -> str:
    """Rank scored assets (docs/boosting.md)."""

def rank_portfolio_summary_value(asset_rows: Sequence[tuple[str, float, float]], bucket_count: int, calibration_probabilities: _Matrix, shrinkage: float) -> str:
    """Rank portfolio summary (docs/boosting.md)."""

def rank_portfolio_decision_loss_value(asset_rows: Sequence[tuple[str, float, float]], bucket_count: int, calibration_probabilities: _Matrix, shrinkage: float, rps_tiebreak_weight: float) -> float:
    """Rank portfolio decision loss (docs/boosting.md)."""

def rank_probability_calibration_value(actual_buckets: Sequence[int], predicted_buckets: Sequence[int], bucket_count: int, validation_support: int) -> str:
    """Rank probability calibration (docs/boosting.md)."""

def calibrated_rank_bucket_probabilities_value(predicted_bucket: int, bucket_count: int, calibration_probabilities: _Matrix, shrinkage: float) -> list[float]:
    """Calibrated rank bucket probabilities (docs/forecast-frames.md)."""

def sequence_validate_value(frame_json: str) -> str:
    """Sequence validate (docs/forecast-frames.md)."""

def sequence_state_space_value(series_json: str, reference_json: str, config_json: str | None = None, method: str = 'ekf') -> str:
    """Sequence state space (docs/forecast-frames.md)."""

def sequence_reference_path_viterbi_value(series_json: str, reference_json: str, config_json: str | None = None) -> str:
    """Sequence reference path viterbi (docs/forecast-frames.md)."""

def sequence_reference_path_posterior_mean_value(series_json: str, reference_json: str, config_json: str | None = None) -> str:
    """Sequence reference path posterior mean (docs/forecast-frames.md)."""

def sequence_blend_value(candidates_json: str, weights_json: str | None = None, actuals_json: str | None = None, mode: str = 'fixed') -> str:
    """Sequence blend (docs/forecast-frames.md)."""

def sequence_validate_oof_meta_training_value(rows_json: str) -> None:
    """Sequence validate oof meta training (docs/forecast-frames.md)."""

def sequence_generate_group_oof_candidate_rows_value(fold_json: str) -> str:
    """Sequence generate group oof candidate rows (docs/forecast-frames.md)."""

def sequence_group_error_summary_value(rows_json: str) -> str:
    """Sequence group error summary (docs/forecast-frames.md)."""

def h3_normalize_id_text(value: str) -> int:
    """H3 normalize id text (docs/geo-contracts.md)."""

def s2_normalize_id_text(value: str) -> int:
    """S2 normalize id text (docs/geo-contracts.md)."""

def h3_normalize_resolution_value(value: str, field_name: str) -> int:
    """H3 normalize resolution (docs/geo-contracts.md)."""

def s2_normalize_level_value(value: str, field_name: str) -> int:
    """S2 normalize level (docs/geo-contracts.md)."""

def geo_normalize_coordinate_value(value: str, field_name: str) -> float:
    """Geo normalize coordinate (docs/geo-contracts.md)."""

def geo_clockwise_bearing_unit_vector_value(origin_x: float, origin_y: float, destination_x: float, destination_y: float) -> tuple[float, float] | None:
    """Geo clockwise bearing unit vector (docs/geo-contracts.md)."""

def geo_initial_bearing_unit_vector_latlng_value(origin_latitude: float, origin_longitude: float, destination_latitude: float, destination_longitude: float) -> tuple[float, float] | None:
    """Geo initial bearing unit vector latlng (docs/geo-contracts.md)."""

def geo_route_feature_vector_value(origin_x: float, origin_y: float, destination_x: float, destination_y: float) -> tuple[float, float, float, float, float] | None:
    """Geo route feature vector (docs/geo-contracts.md)."""

def geo_radial_anchor_distances_value(point_x: float, point_y: float, anchors: Sequence[tuple[float, float]], backend: str = 'cpu') -> list[float]:
    """Geo radial anchor distances (docs/geo-contracts.md)."""

def geo_route_feature_rows_value(origins: Sequence[tuple[float, float]], destinations: Sequence[tuple[float, float]], backend: str = 'cpu') -> list[tuple[float, float, float, float, float] | None]:
    """Geo route feature rows (docs/geo-contracts.md)."""

def geo_clockwise_bearing_unit_vector_rows_value(origins: Sequence[tuple[float, float]], destinations: Sequence[tuple[float, float]], backend: str = 'cpu') -> list[tuple[float, float] | None]:
    """Geo clockwise bearing unit vector rows (docs/geo-contracts.md)."""

def geo_initial_bearing_unit_vector_rows_latlng_value(origins: Sequence[tuple[float, float]], destinations: Sequence[tuple[float, float]], backend: str = 'cpu') -> list[tuple[float, float]]:
    """Geo initial bearing unit vector rows latlng (docs/geo-contracts.md)."""

def geo_rbf_anchor_features_value(point_x: float, point_y: float, anchors: Sequence[tuple[float, float]], length_scale: float, backend: str = 'cpu') -> list[float]:
    """Geo rbf anchor features (docs/geo-contracts.md)."""

def geo_radial_anchor_distance_rows_value(points: Sequence[tuple[float, float]], anchors: Sequence[tuple[float, float]], backend: str = 'cpu') -> list[list[float]]:
    """Geo radial anchor distance rows (docs/geo-contracts.md)."""

def geo_rbf_anchor_feature_rows_value(points: Sequence[tuple[float, float]], anchors: Sequence[tuple[float, float]], length_scale: float, backend: str = 'cpu') -> list[list[float]]:
    """Geo rbf anchor feature rows (docs/geo-contracts.md)."""

def geo_local_frame_features_value(point_x: float, point_y: float, origin_x: float, origin_y: float, axis_east: float, axis_north: float) -> tuple[float, float] | None:
    """Geo local frame features (docs/geo-contracts.md)."""

def geo_local_frame_feature_rows_value(points: Sequence[tuple[float, float]], origin: tuple[float, float], axis: tuple[float, float], backend: str = 'cpu') -> list[tuple[float, float]]:
    """Geo local frame feature rows (docs/geo-contracts.md)."""

def h3_validate_parent_resolutions_value(resolution: int, parent_resolutions: Sequence[int]) -> None:
    """H3 validate parent resolutions (docs/geo-contracts.md)."""

def s2_validate_parent_levels_value(level: int, parent_levels: Sequence[int]) -> None:
    """S2 validate parent levels (docs/geo-contracts.md)."""

def h3_scaffold_parent_id_value(cell: int, resolution: int, parent_resolution: int) -> int:
    """H3 scaffold parent id (docs/geo-contracts.md)."""

def h3_expand_sparse_set_value(values: Sequence[int], resolution: int, parent_resolutions: Sequence[int]) -> list[int]:
    """H3 expand sparse set (docs/geo-contracts.md)."""

def geo_assemble_sparse_row_value(child: int, parents: Sequence[int]) -> list[int]:
    """Geo assemble sparse row (docs/geo-contracts.md)."""

def geo_assemble_sparse_column_value(children: Sequence[int], parent_columns: Sequence[Sequence[int]]) -> list[list[int]]:
    """Geo assemble sparse column (docs/geo-contracts.md)."""

def geo_assemble_route_sparse_rows_value(route_cells: Sequence[Sequence[int]]) -> list[list[int]]:
    """Geo assemble route sparse rows (docs/geo-contracts.md)."""

def geo_validate_equal_row_count_value(name: str, actual: int, expected: int) -> None:
    """Geo validate equal row count (docs/geo-contracts.md)."""

def geo_causal_synthetic_did_summary(rows: Sequence[tuple[Any, ...]], spatial_weights: Sequence[tuple[str, str, float]], intervention_time: str, seed: int, placebo_n: int, backend: str | None = None) -> str:
    """Synthetic difference-in-differences of a geographic experiment, with placebos, as JSON."""

def geo_causal_design_summary(rows: Sequence[tuple[Any, ...]], spatial_weights: Sequence[tuple[str, str, float]], intervention_time: str, seed: int, candidate_count: int, placebo_n: int, backend: str | None = None) -> str:
    """Candidate test regions and the detectable lift of a planned experiment, as JSON."""

def geo_causal_spatial_placebos(rows: Sequence[tuple[Any, ...]], spatial_weights: Sequence[tuple[str, str, float]], intervention_time: str, seed: int, n: int, backend: str | None = None) -> list[float]:
    """Placebo effects from randomly chosen control units."""

def geo_causal_spillover_diagnostics(rows: Sequence[tuple[Any, ...]], spatial_weights: Sequence[tuple[str, str, float]], backend: str | None = None) -> str:
    """Treated/control neighbours, distances and weight exposure, as JSON."""

def geo_causal_representation_report_value(features: _Matrix, outcomes: _Vector, regions: Sequence[str], heldout_region: str, backend: str | None = None) -> str:
    """Held-out-region check of an invariant feature representation, as JSON."""

def weighted_overlay(points: Mapping[str, Any], zones: Mapping[str, Any], weights: Mapping[str, float], origin: tuple[float, float] | None = None, zone_priority_multiplier: bool = True, kernel: str = 'none', bandwidth_meters: float | None = None, distance_alpha: float = 0.0, precision: int = 6, include_debug: bool = False) -> dict[str, Any]:
    """Score point features by weighted properties inside prioritised zones; a dict (docs/geo-contracts.md)."""

def forecast_parse_frequency(value: str) -> str:
    """The canonical frequency name ("hourly", "daily", "weekly") of a text such as "D"."""

def forecast_evaluate_metrics(forecast: ForecastResult, actuals: Sequence[tuple[str, str, int, float]], training_actuals: Sequence[tuple[str, str, int, float]] | None = None, mase_seasonality: int | None = None) -> ForecastMetricSet:
    """Score a forecast against actuals (as ForecastMetricSet.evaluate)."""

def graph_st_available_backends_value() -> list[str]:
    """The backends the graph forecasters can use in this process."""

def geostats_empirical_semivariogram_value(coords: NDArray[np.float64], values: NDArray[np.float64], bin_count: int = 12, max_distance: float | None = None, anisotropy_angle_degrees: float = 0.0, anisotropy_scaling: float = 1.0, backend: str | None = None) -> str:
    """The empirical semivariogram of values at coordinates, as JSON bins."""

def geostats_directional_lane_distance_matrix_value(lanes: NDArray[np.float64], mode: str = 'forward', origin_weight: float = 1.0, destination_weight: float = 1.0) -> list[list[float]]:
    """Distances between origin-destination lanes (origin x, y, destination x, y rows)."""

def geostats_deterministic_neighbors_value(coords: NDArray[np.float64], targets: NDArray[np.float64], k: int, backend: str | None = None) -> list[list[int]]:
    """The k nearest fitted points of every target, ties broken by index."""

def geostats_fit_variogram_wls_value(bins: Sequence[Mapping[str, float]], kernels: Sequence[str], range_candidates: _Vector, sill_candidates: _Vector, nugget_candidates: _Vector, backend: str | None = None) -> str:
    """Weighted least-squares fit of variogram kernels to semivariogram bins, as JSON."""

def deep_response_curve_fit_value(rows_json: str, response_type: str, monotone: str | None = None, backend: str | None = None) -> str:
    """Deep response curve fit (docs/neural-forecasters.md)."""

def deep_response_curve_predict_value(artifact_json: str, rows_json: str) -> str:
    """Deep response curve predict (docs/neural-forecasters.md)."""

def deep_event_outcome_fit_value(features_json: str, labels: _Vector, backend: str | None = None) -> str:
    """Deep event outcome fit (docs/neural-forecasters.md)."""

def deep_event_outcome_predict_value(artifact_json: str, features_json: str) -> str:
    """Deep event outcome predict (docs/neural-forecasters.md)."""

def deep_directional_pair_predict_value(rows_json: str) -> list[float]:
    """Deep directional pair predict (docs/neural-forecasters.md)."""

def deep_directional_pair_fit_value(rows_json: str, options_json: str | None = None, backend: str | None = None) -> str:
    """Deep directional pair fit (docs/neural-forecasters.md)."""

def deep_directional_pair_predict_artifact_value(artifact_json: str, rows_json: str) -> list[float]:
    """Deep directional pair predict artifact (docs/neural-forecasters.md)."""

def deep_service_residual_fit_value(rows_json: str, backend: str | None = None) -> str:
    """Deep service residual fit (docs/neural-forecasters.md)."""

def deep_service_residual_predict_value(artifact_json: str, rows_json: str) -> str:
    """Deep service residual predict (docs/neural-forecasters.md)."""

def deep_available_backends_value() -> list[str]:
    """The backends the accelerated kernels can use in this process."""

def accelerator_capabilities_value() -> str:
    """Every backend with its availability and operations, as JSON."""

def accelerator_dispatch_report_value(backend: str | None = None, len: int = 4096) -> str:
    """Run a small test kernel on a backend and report the dispatch, as JSON."""

def accelerator_dense_layer_value(features: _Matrix, weights: _Vector, biases: _Vector, backend: str | None = None) -> list[list[float]]:
    """A dense layer: features times row-major weights plus biases."""

def accelerator_affine_scores_value(features: _Matrix, means: _Vector, weights: _Vector, intercepts: _Vector, backend: str | None = None) -> list[float]:
    """Affine scores of standardised features."""

def accelerator_csr_diffusion_value(indptr: Sequence[int], indices: Sequence[int], weights: _Vector, values: _Vector, channels: int, backend: str | None = None) -> list[float]:
    """One diffusion step of node values over a CSR graph."""

def accelerator_graph_smooth_value(indptr: Sequence[int], indices: Sequence[int], weights: _Vector, values: _Vector, smoothing: float, iterations: int, backend: str | None = None) -> list[float]:
    """Smooth node values towards their neighbours' weighted mean over a CSR graph."""

def accelerator_csr_diffusion_backward_value(indptr: Sequence[int], indices: Sequence[int], weights: _Vector, values: _Vector, output_grad: _Vector, channels: int, backend: str | None = None) -> tuple[list[float], list[float]]:
    """Gradients of the CSR diffusion: (values gradient, weights gradient)."""

def accelerator_csr_row_softmax_value(indptr: Sequence[int], logits: _Vector, backend: str | None = None) -> list[float]:
    """Softmax within every CSR row."""

def accelerator_csr_row_softmax_backward_value(indptr: Sequence[int], weights: _Vector, output_grad: _Vector, backend: str | None = None) -> list[float]:
    """Gradient of the CSR row softmax."""

def accelerator_layer_norm_value(values: _Vector, gamma: _Vector, beta: _Vector, rows: int, width: int, backend: str | None = None) -> list[float]:
    """Layer normalisation of `rows` rows of `width` values."""

def accelerator_pair_sigmoid_scores_value(embeddings: _Matrix, pairs: Sequence[tuple[int, int]], backend: str | None = None) -> list[float]:
    """sigmoid(a . b) for (a, b) pairs of embedding rows."""

def accelerator_adamw_step_value(parameters: _Vector, first_moment: _Vector, second_moment: _Vector, gradients: _Vector, step: int, learning_rate: float, weight_decay: float, backend: str | None = None) -> tuple[list[float], list[float], list[float]]:
    """One AdamW step: (parameters, first moment, second moment)."""

def accelerator_scalar_graph_value(initial_values: _Vector, opcodes: Sequence[int], left: Sequence[int], right: Sequence[int], backend: str | None = None) -> list[float]:
    """Evaluate a scalar computation graph."""

def accelerator_scalar_graph_train_step_value(initial_values: _Vector, opcodes: Sequence[int], left: Sequence[int], right: Sequence[int], parameter_ids: Sequence[int], loss: int, parameters: _Vector, first_moment: _Vector, second_moment: _Vector, step: int, learning_rate: float, weight_decay: float, backend: str | None = None) -> tuple[float, list[float], list[float], list[float]]:
    """One training step of a scalar computation graph: (loss, parameters, moments)."""

def accelerator_train_tanh_mlp_value(inputs: _Matrix, targets: _Vector, hidden_size: int, epochs: int, learning_rate: float, parameters: _Vector, backend: str | None = None) -> list[float]:
    """Train a one-hidden-layer tanh network; its parameters."""

def accelerator_pairwise_squared_distances_value(left: _Matrix, right: _Matrix, backend: str | None = None) -> list[list[float]]:
    """Squared distances between every left and right row."""

def accelerator_workload_decision_value(backend: str, operation: str, workload_size: int, minimum_accelerated_size: int) -> str:
    """Whether a workload of that size would run accelerated, as JSON."""

def deep_backend_dispatch_report_value(backend: str | None = None, len: int = 4096) -> str:
    """Run a small test kernel for the deep models and report the dispatch, as JSON."""

def deep_constrained_decision_select_value(candidates_json: str, objective: str, constraints_json: str, fallback: str, risk_aversion: float | None = None) -> str:
    """Deep constrained decision select (docs/neural-forecasters.md)."""

def deep_choice_set_transformer_report_value(candidates_json: str, temperature: float = 1.0, monotone_candidate_value: str | None = None, backend: str | None = None) -> str:
    """Deep choice set transformer report (docs/neural-forecasters.md)."""

def deep_temporal_entity_fit_value(y_json: str, lookback: int, horizon: int, backend: str | None = None) -> str:
    """Deep temporal entity fit (docs/neural-forecasters.md)."""

def deep_temporal_entity_predict_value(artifact_json: str, horizon: int) -> str:
    """Deep temporal entity predict (docs/neural-forecasters.md)."""

def deep_graph_neural_operator_predict_value(field_values_json: str, coordinates_json: str, edges: Sequence[tuple[int, int, float]], exogenous_fields_json: str, smoothing: float, coordinate_scale: float, backend: str | None = None) -> str:
    """Deep graph neural operator predict (docs/neural-forecasters.md)."""

def deep_neural_operator_synthetic_benchmark_value() -> str:
    """Deep neural operator synthetic benchmark (docs/neural-forecasters.md)."""

