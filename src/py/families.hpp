#pragma once

// The registration hooks of the binding families. Each adds its functions and classes to the
// builder; the module body then registers them in the module's fixed order (registration_order.cpp),
// whatever order they were added in. A family that is built declares its hook here and adds one
// line to `register_families` in module.cpp.
//
// A family file, top to bottom:
//
//   namespace {
//   Owned rank_buckets_value(kit::Call& call) {                  // module function
//       auto values = call.get("values", kit::to_f64_list);      // TypeErrors name the argument
//       auto count = call.get("bucket_count", kit::to_u64);      // left out: the declared default 5
//       auto buckets = kit::without_gil([&] { return core::rank_buckets(values, count); });
//       return kit::to_py(buckets);                               // library errors map in the guard
//   }
//   Model make_model(kit::Call& call) { ... }                     // constructor of Model's class
//   Owned fit(Model& model, kit::Call& call) { ... }              // exclusive borrow of the receiver
//   Owned predict(const Model& model, kit::Call& call) { ... }    // shared borrow
//   Owned is_fitted(const Model& model) { ... }                   // getter (or no-argument method)
//   }  // namespace
//
//   void register_boosting(kit::ModuleBuilder& module) {
//       module.function<rank_buckets_value>("rank_buckets_value", "values, bucket_count=5");
//       module.add_class(kit::ClassBuilder<Model>("FerrolindeRegressor")
//                            .constructor<make_model>()          // parameters from the constructor table
//                            .method<fit>("fit", "x, y, sample_weight=None")
//                            .method<predict>("predict", "x")
//                            .getter<is_fitted>("is_fitted"));
//   }

#include "py/kit/module_builder.hpp"

namespace ferrolinde::py {

// The accelerator's kernel and report functions and the deep family's backend listing and probe
// (src/py/accelerator/).
void register_accelerator(kit::ModuleBuilder& module);

// The model manifest, categorical encoding, feature-schema validation and rank-portfolio metrics
// (src/py/utility/).
void register_utility(kit::ModuleBuilder& module);

// The probabilistic scores, conformal quantiles, conditional flow head and diffusion scenarios
// (src/py/prob/).
void register_prob(kit::ModuleBuilder& module);

// FerrolindeRegressor, QuantileRegressorSet, FerrolindeClassifier and FerrolindeRanker.
void register_boosting(kit::ModuleBuilder& module);

// The geographic data-contract classes (TimeIndex, PanelIndex, CoordinateMatrix,
// GeoSpatialWeights, SplitManifest) and the cross-validation split functions (src/py/geo/).
void register_geo_core(kit::ModuleBuilder& module);

// ForecastFrame and ForecastResult (src/py/forecasting/).
void register_forecasting(kit::ModuleBuilder& module);

// The geometric feature rows, the H3 / S2 cell helpers and the weighted zone overlay
// (src/py/geo/features.hpp).
void register_geo_features(kit::ModuleBuilder& module);

// The graph utility functions: directional features, metapath check, pair nodes, graph backends
// (src/py/graph/).
void register_graph_utilities(kit::ModuleBuilder& module);
// The analysis of geographic experiments: synthetic difference-in-differences, placebos, design
// summaries, spillover diagnostics and representation reports (src/py/geo/causal_*.cpp).
void register_geo_causal(kit::ModuleBuilder& module);

// AutoForecastModel, the automatic forecaster (src/py/forecasting/auto_forecast_class.cpp).
void register_auto_forecasting(kit::ModuleBuilder& module);

// ForecastMetricSet, the fold and backtest result classes, RollingOriginSplitter and the forecast
// metric and reconciliation functions (src/py/forecasting/).
void register_forecast_evaluation(kit::ModuleBuilder& module);

// GraphTemporalFrame (src/py/graph_st/).
void register_graph_st(kit::ModuleBuilder& module);

// MarketPanelFrame and MarketStructureForecaster (src/py/graph_st/market_classes.cpp).
void register_market(kit::ModuleBuilder& module);

// GraphSageEncoder, HeteroGraphSageEncoder and HinSageEncoder (src/py/neural/).
void register_graph_encoders(kit::ModuleBuilder& module);

// PaperGraphTransformerForecaster, the long-short graph transformer (src/py/graph_st/).
void register_graph_transformer(kit::ModuleBuilder& module);

// The graph transformer's test-only hooks (its layout, initial state and hash), added to `_testing`.
void register_graph_transformer_testing(kit::ModuleBuilder& module);

// NeuralEmbeddingFeatures and Node2VecEncoder (src/py/neural/).
void register_embeddings(kit::ModuleBuilder& module);

// The standalone link predictors and embedding regressors (src/py/neural/standalone_*.cpp).
void register_standalone_models(kit::ModuleBuilder& module);

// The graph family's test-only hooks into the graph numerics, added to `_testing`.
void register_graph_st_testing(kit::ModuleBuilder& module);

// SpatialWeights and the spatial regression classes SpatialLagRegressor, SpatialErrorRegressor,
// SpatialDurbinRegressor and SpatialTwoStageLeastSquares (src/py/spatial/).
void register_spatial(kit::ModuleBuilder& module);

// The statistical forecaster classes of the classical bank (src/py/forecasting/local_family.hpp).
void register_local_forecasting(kit::ModuleBuilder& module);

// Candidate choice and guards, candidate generators, validation cutoffs, ensemble weights and the
// sequence tools (src/py/forecasting/selection_family.hpp).
void register_forecast_selection(kit::ModuleBuilder& module);

// The deep model fit and predict functions `deep_*_fit_value` / `deep_*_predict_value`
// (src/py/neural/deep_model_functions.cpp).
void register_deep_models(kit::ModuleBuilder& module);

// NeuralPanelForecaster, LaneNeuralPanelForecaster, NBeatsForecaster and NHiTSForecaster
// (src/py/neural/).
void register_neural_forecasters(kit::ModuleBuilder& module);

// The deep family's decision selection, choice-set report, graph neural operator and operator
// benchmark (src/py/neural/deep_decision_functions.cpp).
void register_deep_decisions(kit::ModuleBuilder& module);

// The neural panel family's test-only hooks into its numerics, added to `_testing`.
void register_neural_panel_testing(kit::ModuleBuilder& module);

// CrostonForecaster, SbaForecaster, TsbForecaster and the four Kalman forecaster classes
// (src/py/forecasting/intermittent_kalman_classes.cpp).
void register_intermittent_kalman_forecasting(kit::ModuleBuilder& module);

// The one-shot series forecast, the intermittent-demand forecast and the two Kalman filter
// functions (src/py/utility/forecast_functions.cpp).
void register_utility_forecasting(kit::ModuleBuilder& module);

// FerrolindeLagForecaster, FerrolindeDirectForecaster and RectifiedRecursiveForecaster
// (src/py/forecasting/lag_classes.cpp).
void register_lag_forecasting(kit::ModuleBuilder& module);

// PiecewiseLinearSeasonalForecaster (src/py/forecasting/piecewise_family.hpp).
void register_piecewise_forecasting(kit::ModuleBuilder& module);

// The geostatistics functions, the variogram and kriging utilities and NearestNeighborGPRegressor
// (src/py/geo/geostats.hpp).
void register_geostats(kit::ModuleBuilder& module);

// KrigingForecaster and SpatialPiecewiseKrigingForecaster (src/py/forecasting/kriging_family.hpp).
void register_kriging_forecasting(kit::ModuleBuilder& module);
// AutoStatsBank and WeightedEnsembleForecaster (src/py/forecasting/ensemble_family.hpp).
void register_ensemble_forecasting(kit::ModuleBuilder& module);

// The test-only submodule `_testing`, created only when FERROLINDE_TESTING=1 at import.
void register_testing(kit::ModuleBuilder& module);

}  // namespace ferrolinde::py
