import importlib
import inspect
import os
import subprocess
import sys
import textwrap
import types

import pytest

import ferrolinde
from ferrolinde import _native

# The module's public names in their fixed registration order: 72 classes and 152 functions.
CLASSES = {
    "FerrolindeRegressor", "QuantileRegressorSet", "NearestNeighborGPRegressor", "FerrolindeClassifier",
    "FerrolindeRanker", "CoordinateMatrix", "TimeIndex", "PanelIndex", "GeoSpatialWeights", "SplitManifest",
    "SpatialWeights", "SpatialLagRegressor", "SpatialErrorRegressor", "SpatialDurbinRegressor",
    "SpatialTwoStageLeastSquares", "ForecastFrame", "ForecastResult", "ForecastFold", "RollingOriginSplitter",
    "ForecastMetricSet", "BacktestFoldResult", "BacktestResult", "RollingOriginBacktester", "NaiveForecaster",
    "SeasonalNaiveForecaster", "ThetaForecaster", "OptimizedThetaForecaster", "PiecewiseLinearSeasonalForecaster",
    "ETSForecaster", "ArimaForecaster", "AutoARIMAForecaster", "AutoStatsBank", "CrostonForecaster",
    "SbaForecaster", "TsbForecaster", "KalmanForecaster", "LocalLevelKalmanForecaster", "AutoKalmanForecaster",
    "AutoLocalLevelKalmanForecaster", "KrigingForecaster", "SpatialPiecewiseKrigingForecaster",
    "GraphTemporalFrame", "MarketPanelFrame", "MarketStructureForecaster", "DCRNNForecaster",
    "STAEformerForecaster", "GraphWaveNetForecaster", "PropagationDelayGraphForecaster",
    "PaperGraphTransformerForecaster", "NBeatsForecaster", "NHiTSForecaster", "NeuralPanelForecaster",
    "LaneNeuralPanelForecaster", "AutoForecastModel", "FerrolindeLagForecaster", "FerrolindeDirectForecaster",
    "RectifiedRecursiveForecaster", "WeightedEnsembleForecaster", "NeuralEmbeddingFeatures", "GraphSageEncoder",
    "Node2VecEncoder", "StandaloneNeuralEmbeddingRegressor", "StandaloneNode2VecRegressor",
    "StandaloneGraphSageRegressor", "StandaloneHeteroGraphSageRegressor", "StandaloneHinSageRegressor",
    "StandaloneNode2VecLinkPredictor", "StandaloneGraphSageLinkPredictor", "StandaloneHeteroGraphSageLinkPredictor",
    "StandaloneHinSageLinkPredictor", "HeteroGraphSageEncoder", "HinSageEncoder",
}

FIXED_ORDER = """
model_manifest_json FerrolindeRegressor QuantileRegressorSet NearestNeighborGPRegressor FerrolindeClassifier
FerrolindeRanker CoordinateMatrix TimeIndex PanelIndex GeoSpatialWeights SplitManifest SpatialWeights
SpatialLagRegressor SpatialErrorRegressor SpatialDurbinRegressor SpatialTwoStageLeastSquares
categorical_fit_transform categorical_transform validate_feature_schema_json geo_spatial_block_cv
geo_buffered_spatial_cv geo_group_spatial_cv geo_rolling_origin_panel_split geo_spatial_temporal_blocked_split
ForecastFrame ForecastResult ForecastFold RollingOriginSplitter ForecastMetricSet BacktestFoldResult BacktestResult
RollingOriginBacktester NaiveForecaster SeasonalNaiveForecaster ThetaForecaster OptimizedThetaForecaster
PiecewiseLinearSeasonalForecaster ETSForecaster ArimaForecaster AutoARIMAForecaster AutoStatsBank
CrostonForecaster SbaForecaster TsbForecaster KalmanForecaster LocalLevelKalmanForecaster AutoKalmanForecaster
AutoLocalLevelKalmanForecaster KrigingForecaster SpatialPiecewiseKrigingForecaster GraphTemporalFrame
MarketPanelFrame MarketStructureForecaster DCRNNForecaster STAEformerForecaster GraphWaveNetForecaster
PropagationDelayGraphForecaster PaperGraphTransformerForecaster NBeatsForecaster NHiTSForecaster
NeuralPanelForecaster LaneNeuralPanelForecaster AutoForecastModel FerrolindeLagForecaster
FerrolindeDirectForecaster RectifiedRecursiveForecaster WeightedEnsembleForecaster NeuralEmbeddingFeatures
GraphSageEncoder Node2VecEncoder StandaloneNeuralEmbeddingRegressor StandaloneNode2VecRegressor
StandaloneGraphSageRegressor StandaloneHeteroGraphSageRegressor StandaloneHinSageRegressor
StandaloneNode2VecLinkPredictor StandaloneGraphSageLinkPredictor StandaloneHeteroGraphSageLinkPredictor
StandaloneHinSageLinkPredictor HeteroGraphSageEncoder HinSageEncoder utility_kalman_filter
utility_local_level_kalman_filter utility_intermittent_demand_forecast utility_ordinary_kriging_predict
utility_ordinary_kriging_predict_detailed utility_ordinary_kriging_leave_one_out utility_empirical_variogram
utility_fit_ordinary_kriging_variogram utility_ordinary_kriging_leave_one_out_diagnostics utility_series_forecast
graph_compute_directional_features graph_validate_directed_metapath graph_materialize_source_target_pair_nodes
rmsse_scale_value wrmsse_value aggregate_equal_level_wrmsse_value ordered_nonnegative_weights_value
competition_forecast_metrics_value forecast_candidate_choice_value
forecast_validation_unavailable_candidate_choice_value forecast_candidate_validation_cutoff_indices_value
forecast_magnitude_guard_allows_value forecast_requires_lag_spine_value forecast_seasonal_naive_candidate_value
forecast_trend_candidate_value forecast_calendar_profile_candidate_value forecast_validation_ensemble_weights_value
forecast_shared_candidate_names_value forecast_selectable_candidate_names_value
forecast_include_autostats_candidate_value forecast_candidate_complexity_rank_value
forecast_native_auto_raw_candidate_is_confident_value forecast_lag_origin_consistency_guard_value
forecast_relative_loss_displacement_allowed_value forecast_stable_magnitude_candidate_choice_value
forecast_proportional_total_reconciliation_value forecast_hierarchy_reconcile_value
forecast_weighted_blend_candidate_value prob_pinball_loss_value prob_interval_coverage_value
prob_mean_interval_width_value prob_brier_score_value prob_crps_approximation_value
prob_weighted_interval_score_value prob_pit_bins_value prob_conditional_flow_fit_value
prob_conditional_flow_predict_value prob_diffusion_scenario_generate_value
prob_split_conformal_residual_quantile_value prob_weighted_conformal_residual_quantile_value
prob_group_conformal_residual_quantiles_value prob_rolling_origin_conformal_residual_quantiles_value
prob_nearest_conformal_residual_quantiles_value prob_benchmark_calibration_report_fields_value
portfolio_summary_value extreme_portfolio_decisions_value rank_hit_rates_value rank_buckets_value
rank_scored_assets_value rank_portfolio_summary_value rank_portfolio_decision_loss_value
rank_probability_calibration_value calibrated_rank_bucket_probabilities_value sequence_validate_value
sequence_state_space_value sequence_reference_path_viterbi_value sequence_reference_path_posterior_mean_value
sequence_blend_value sequence_validate_oof_meta_training_value sequence_generate_group_oof_candidate_rows_value
sequence_group_error_summary_value h3_normalize_id_text s2_normalize_id_text h3_normalize_resolution_value
s2_normalize_level_value geo_normalize_coordinate_value geo_clockwise_bearing_unit_vector_value
geo_initial_bearing_unit_vector_latlng_value geo_route_feature_vector_value geo_radial_anchor_distances_value
geo_route_feature_rows_value geo_clockwise_bearing_unit_vector_rows_value
geo_initial_bearing_unit_vector_rows_latlng_value geo_rbf_anchor_features_value
geo_radial_anchor_distance_rows_value geo_rbf_anchor_feature_rows_value geo_local_frame_features_value
geo_local_frame_feature_rows_value h3_validate_parent_resolutions_value s2_validate_parent_levels_value
h3_scaffold_parent_id_value h3_expand_sparse_set_value geo_assemble_sparse_row_value
geo_assemble_sparse_column_value geo_assemble_route_sparse_rows_value geo_validate_equal_row_count_value
geo_causal_synthetic_did_summary geo_causal_design_summary geo_causal_spatial_placebos
geo_causal_spillover_diagnostics geo_causal_representation_report_value weighted_overlay
forecast_parse_frequency forecast_evaluate_metrics graph_st_available_backends_value
geostats_empirical_semivariogram_value geostats_directional_lane_distance_matrix_value
geostats_deterministic_neighbors_value geostats_fit_variogram_wls_value deep_response_curve_fit_value
deep_response_curve_predict_value deep_event_outcome_fit_value deep_event_outcome_predict_value
deep_directional_pair_predict_value deep_directional_pair_fit_value deep_directional_pair_predict_artifact_value
deep_service_residual_fit_value deep_service_residual_predict_value deep_available_backends_value
accelerator_capabilities_value accelerator_dispatch_report_value accelerator_dense_layer_value
accelerator_affine_scores_value accelerator_csr_diffusion_value accelerator_graph_smooth_value
accelerator_csr_diffusion_backward_value accelerator_csr_row_softmax_value
accelerator_csr_row_softmax_backward_value accelerator_layer_norm_value accelerator_pair_sigmoid_scores_value
accelerator_adamw_step_value accelerator_scalar_graph_value accelerator_scalar_graph_train_step_value
accelerator_train_tanh_mlp_value accelerator_pairwise_squared_distances_value accelerator_workload_decision_value
deep_backend_dispatch_report_value deep_constrained_decision_select_value deep_choice_set_transformer_report_value
deep_temporal_entity_fit_value deep_temporal_entity_predict_value deep_graph_neural_operator_predict_value
deep_neural_operator_synthetic_benchmark_value
""".split()


def test_reference_order_is_complete():
    assert len(FIXED_ORDER) == 224 and len(set(FIXED_ORDER)) == 224
    assert sum(name in CLASSES for name in FIXED_ORDER) == 72
    assert [FIXED_ORDER[index] for index in (0, 1, 16, 24, 81, 223)] == [
        "model_manifest_json", "FerrolindeRegressor", "categorical_fit_transform", "ForecastFrame",
        "utility_kalman_filter", "deep_neural_operator_synthetic_benchmark_value",
    ]


def test_all_is_the_fixed_order_restricted_to_registered_names():
    registered = list(_native.__all__)
    assert isinstance(_native.__all__, list)
    assert len(registered) == len(set(registered))
    assert registered == [name for name in FIXED_ORDER if name in set(registered)]
    # Every public name that exists on the module is listed, and nothing else.
    present = [name for name in FIXED_ORDER if hasattr(_native, name)]
    assert present == registered


def test_registered_attributes_are_classes_or_functions_bound_to_the_module():
    for name in _native.__all__:
        value = getattr(_native, name)
        if name in CLASSES:
            assert isinstance(value, type)
            assert value.__module__ == "builtins"
            assert value.__name__ == name
        else:
            assert isinstance(value, types.BuiltinFunctionType)
            assert value.__self__ is _native
            assert value.__module__ == _native.__name__
            assert value.__name__ == name


def test_module_identity_and_documentation():
    assert _native.__name__ == "ferrolinde._native"
    assert _native.__doc__ == ""
    assert "_testing" not in _native.__all__
    assert ferrolinde.__all__ == list(_native.__all__)


def test_reimport_returns_the_same_module():
    before = list(_native.__all__)
    del sys.modules["ferrolinde._native"]
    try:
        again = importlib.import_module("ferrolinde._native")
    finally:
        sys.modules["ferrolinde._native"] = _native
    assert again is _native
    assert list(again.__all__) == before


def test_test_only_entries_are_not_public(testing):
    assert testing.__name__ == "ferrolinde._native._testing"
    for name in ("Cell", "required_three"):
        assert not hasattr(ferrolinde, name)
        assert name not in _native.__all__


def test_classes_live_in_builtins_and_functions_in_their_module(testing):
    for cls in (testing.Cell, testing.Sealed, testing.Bound):
        assert cls.__module__ == "builtins"
        assert cls.__bases__ == (object,)
    assert testing.required_three.__self__ is testing
    assert testing.required_three.__module__ == "ferrolinde._native._testing"


def _run_python(code, **env):
    environment = dict(os.environ, **env)
    environment["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=environment, timeout=120)


def test_second_interpreter_is_refused():
    result = _run_python(
        """
        import _interpreters
        import ferrolinde._native
        interpreter = _interpreters.create("legacy")
        try:
            _interpreters.run_string(interpreter, '''
        try:
            import ferrolinde._native
            print("imported")
        except ImportError as error:
            print("ImportError", "sub-interpreters" in str(error))
        ''')
        finally:
            _interpreters.destroy(interpreter)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ImportError", "True"]


def test_testing_submodule_needs_the_environment_flag():
    result = _run_python("import ferrolinde._native as n; print(hasattr(n, '_testing'))", FERROLINDE_TESTING="0")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "False"


def test_text_signatures_of_test_classes_and_functions(testing):
    assert str(inspect.signature(testing.Cell)) == "(value=0.0)"
    assert testing.Cell.__text_signature__ == "(value=0.0)"
    assert testing.Cell.__doc__ == ""
    assert str(inspect.signature(testing.optional_tail)) == "(values, bucket_count=5)"
    assert testing.optional_tail.__text_signature__ == "(values, bucket_count=5)"
    assert str(inspect.signature(testing.no_arguments)) == "()"
    assert testing.Cell.set.__text_signature__ == "($self, value)"
    assert testing.Cell.get.__text_signature__ == "($self)"
    assert str(inspect.signature(testing.Cell.make)) == "(value)"
    assert testing.Cell.__dict__["make"].__text_signature__ == "($cls, value)"
    assert str(inspect.signature(testing.Cell.from_value)) == "(value)"


def test_class_without_constructor_has_no_doc_and_cannot_be_called(testing):
    assert testing.Sealed.__doc__ is None
    with pytest.raises(TypeError):
        testing.Sealed()
    sealed = testing.Cell(1.5).seal()
    assert type(sealed) is testing.Sealed and sealed.value == 1.5


# Calling-convention bits of a method record: no arguments, fast call with keywords, and the
# latter as class or static method.
METH_NOARGS, METH_FASTCALL_KEYWORDS, METH_CLASS, METH_STATIC = 0x4, 0x82, 0x10, 0x20


def _method_record(callable_object):
    """(flags, documentation) of the native method record behind a built-in function or method
    descriptor, read from the CPython 3.13 object layout."""
    import ctypes

    if isinstance(callable_object, types.BuiltinFunctionType):
        offset = ctypes.sizeof(ctypes.c_ssize_t) + ctypes.sizeof(ctypes.c_void_p)  # PyObject_HEAD
    else:
        offset = ctypes.sizeof(ctypes.c_ssize_t) + 4 * ctypes.sizeof(ctypes.c_void_p)  # + type, name, qualname
    record = ctypes.c_void_p.from_address(id(callable_object) + offset).value
    pointer = ctypes.sizeof(ctypes.c_void_p)
    flags = ctypes.c_int.from_address(record + 2 * pointer).value
    documentation = ctypes.c_char_p.from_address(record + 3 * pointer).value.decode()
    return flags, documentation


def _registered_callables():
    for name in _native.__all__:
        value = getattr(_native, name)
        if not isinstance(value, type):
            yield name, name, value, "function"
            continue
        for attribute, item in value.__dict__.items():
            if isinstance(item, types.MethodDescriptorType):
                yield name, attribute, item, "instance"
            elif isinstance(item, types.ClassMethodDescriptorType):
                yield name, attribute, item, "class"
            elif isinstance(item, staticmethod):
                yield name, attribute, item.__func__, "static"


def test_method_records_use_the_four_calling_conventions():
    seen = 0
    for owner, name, item, kind in _registered_callables():
        flags, documentation = _method_record(item)
        signature, marker, _ = documentation.partition("\n--\n\n")
        assert marker and signature.startswith(name + "("), (owner, name, documentation)
        parameters = [p for p in signature[len(name) + 1:-1].split(", ") if p]
        receiver = {"instance": "$self", "class": "$cls"}.get(kind)
        if receiver is not None:
            assert parameters[:1] == [receiver], (owner, name, signature)
            parameters = parameters[1:]
        if not parameters:
            assert kind in ("function", "instance"), (owner, name)
            expected = METH_NOARGS
        else:
            expected = METH_FASTCALL_KEYWORDS | {"class": METH_CLASS, "static": METH_STATIC}.get(kind, 0)
        assert flags == expected, (owner, name, hex(flags))
        seen += 1
    assert seen > 0
