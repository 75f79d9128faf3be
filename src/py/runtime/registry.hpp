// The registration table of ostrel._native: every function and class of the
// module in registration order (which is also the order of __all__).
//
// A row is enabled by the binding file that implements it, with one line:
//   OSTREL_PY_EXPORT_FUNCTION(name, record_expression)   // a ModuleFunctionRecord
//   OSTREL_PY_EXPORT_CLASS(Name, ClassType)               // a PyClass type
// Each row's hook is a weak, hidden symbol: a row whose hook no binding
// defines stays disabled and is skipped at import. A misspelt name in an
// export line does not compile. Binding files are linked
// into the module directly (not through an archive), so every hook they
// define is seen.
#pragma once

#include <span>

#include "py/runtime/module.hpp"

// FN(name) for a module function, CLS(name) for a class, in order.
#define OSTREL_PY_REGISTRY(FN, CLS) \
  FN(model_manifest_json) \
  CLS(OstrelRegressor) \
  CLS(QuantileRegressorSet) \
  CLS(NearestNeighborGPRegressor) \
  CLS(OstrelClassifier) \
  CLS(OstrelRanker) \
  CLS(CoordinateMatrix) \
  CLS(TimeIndex) \
  CLS(PanelIndex) \
  CLS(GeoSpatialWeights) \
  CLS(SplitManifest) \
  CLS(SpatialWeights) \
  CLS(SpatialLagRegressor) \
  CLS(SpatialErrorRegressor) \
  CLS(SpatialDurbinRegressor) \
  CLS(SpatialTwoStageLeastSquares) \
  FN(categorical_fit_transform) \
  FN(categorical_transform) \
  FN(validate_feature_schema_json) \
  FN(geo_spatial_block_cv) \
  FN(geo_buffered_spatial_cv) \
  FN(geo_group_spatial_cv) \
  FN(geo_rolling_origin_panel_split) \
  FN(geo_spatial_temporal_blocked_split) \
  CLS(ForecastFrame) \
  CLS(ForecastResult) \
  CLS(ForecastFold) \
  CLS(RollingOriginSplitter) \
  CLS(ForecastMetricSet) \
  CLS(BacktestFoldResult) \
  CLS(BacktestResult) \
  CLS(RollingOriginBacktester) \
  CLS(NaiveForecaster) \
  CLS(SeasonalNaiveForecaster) \
  CLS(ThetaForecaster) \
  CLS(OptimizedThetaForecaster) \
  CLS(PiecewiseLinearSeasonalForecaster) \
  CLS(ETSForecaster) \
  CLS(ArimaForecaster) \
  CLS(AutoARIMAForecaster) \
  CLS(AutoStatsBank) \
  CLS(CrostonForecaster) \
  CLS(SbaForecaster) \
  CLS(TsbForecaster) \
  CLS(KalmanForecaster) \
  CLS(LocalLevelKalmanForecaster) \
  CLS(AutoKalmanForecaster) \
  CLS(AutoLocalLevelKalmanForecaster) \
  CLS(KrigingForecaster) \
  CLS(SpatialPiecewiseKrigingForecaster) \
  CLS(GraphTemporalFrame) \
  CLS(MarketPanelFrame) \
  CLS(MarketStructureForecaster) \
  CLS(DCRNNForecaster) \
  CLS(STAEformerForecaster) \
  CLS(GraphWaveNetForecaster) \
  CLS(PropagationDelayGraphForecaster) \
  CLS(PaperGraphTransformerForecaster) \
  CLS(NBeatsForecaster) \
  CLS(NHiTSForecaster) \
  CLS(NeuralPanelForecaster) \
  CLS(LaneNeuralPanelForecaster) \
  CLS(AutoForecastModel) \
  CLS(OstrelLagForecaster) \
  CLS(OstrelDirectForecaster) \
  CLS(RectifiedRecursiveForecaster) \
  CLS(WeightedEnsembleForecaster) \
  CLS(NeuralEmbeddingFeatures) \
  CLS(GraphSageEncoder) \
  CLS(Node2VecEncoder) \
  CLS(StandaloneNeuralEmbeddingRegressor) \
  CLS(StandaloneNode2VecRegressor) \
  CLS(StandaloneGraphSageRegressor) \
  CLS(StandaloneHeteroGraphSageRegressor) \
  CLS(StandaloneHinSageRegressor) \
  CLS(StandaloneNode2VecLinkPredictor) \
  CLS(StandaloneGraphSageLinkPredictor) \
  CLS(StandaloneHeteroGraphSageLinkPredictor) \
  CLS(StandaloneHinSageLinkPredictor) \
  CLS(HeteroGraphSageEncoder) \
  CLS(HinSageEncoder) \
  FN(utility_kalman_filter) \
  FN(utility_local_level_kalman_filter) \
  FN(utility_intermittent_demand_forecast) \
  FN(utility_ordinary_kriging_predict) \
  FN(utility_ordinary_kriging_predict_detailed) \
  FN(utility_ordinary_kriging_leave_one_out) \
  FN(utility_empirical_variogram) \
  FN(utility_fit_ordinary_kriging_variogram) \
  FN(utility_ordinary_kriging_leave_one_out_diagnostics) \
  FN(utility_series_forecast) \
  FN(graph_compute_directional_features) \
  FN(graph_validate_directed_metapath) \
  FN(graph_materialize_source_target_pair_nodes) \
  FN(rmsse_scale_value) \
  FN(wrmsse_value) \
  FN(aggregate_equal_level_wrmsse_value) \
  FN(ordered_nonnegative_weights_value) \
  FN(competition_forecast_metrics_value) \
  FN(forecast_candidate_choice_value) \
  FN(forecast_validation_unavailable_candidate_choice_value) \
  FN(forecast_candidate_validation_cutoff_indices_value) \
  FN(forecast_magnitude_guard_allows_value) \
  FN(forecast_requires_lag_spine_value) \
  FN(forecast_seasonal_naive_candidate_value) \
  FN(forecast_trend_candidate_value) \
  FN(forecast_calendar_profile_candidate_value) \
  FN(forecast_validation_ensemble_weights_value) \
  FN(forecast_shared_candidate_names_value) \
  FN(forecast_selectable_candidate_names_value) \
  FN(forecast_include_autostats_candidate_value) \
  FN(forecast_candidate_complexity_rank_value) \
  FN(forecast_native_auto_raw_candidate_is_confident_value) \
  FN(forecast_lag_origin_consistency_guard_value) \
  FN(forecast_relative_loss_displacement_allowed_value) \
  FN(forecast_stable_magnitude_candidate_choice_value) \
  FN(forecast_proportional_total_reconciliation_value) \
  FN(forecast_hierarchy_reconcile_value) \
  FN(forecast_weighted_blend_candidate_value) \
  FN(prob_pinball_loss_value) \
  FN(prob_interval_coverage_value) \
  FN(prob_mean_interval_width_value) \
  FN(prob_brier_score_value) \
  FN(prob_crps_approximation_value) \
  FN(prob_weighted_interval_score_value) \
  FN(prob_pit_bins_value) \
  FN(prob_conditional_flow_fit_value) \
  FN(prob_conditional_flow_predict_value) \
  FN(prob_diffusion_scenario_generate_value) \
  FN(prob_split_conformal_residual_quantile_value) \
  FN(prob_weighted_conformal_residual_quantile_value) \
  FN(prob_group_conformal_residual_quantiles_value) \
  FN(prob_rolling_origin_conformal_residual_quantiles_value) \
  FN(prob_nearest_conformal_residual_quantiles_value) \
  FN(prob_benchmark_calibration_report_fields_value) \
  FN(portfolio_summary_value) \
  FN(extreme_portfolio_decisions_value) \
  FN(rank_hit_rates_value) \
  FN(rank_buckets_value) \
  FN(rank_scored_assets_value) \
  FN(rank_portfolio_summary_value) \
  FN(rank_portfolio_decision_loss_value) \
  FN(rank_probability_calibration_value) \
  FN(calibrated_rank_bucket_probabilities_value) \
  FN(sequence_validate_value) \
  FN(sequence_state_space_value) \
  FN(sequence_reference_path_viterbi_value) \
  FN(sequence_reference_path_posterior_mean_value) \
  FN(sequence_blend_value) \
  FN(sequence_validate_oof_meta_training_value) \
  FN(sequence_generate_group_oof_candidate_rows_value) \
  FN(sequence_group_error_summary_value) \
  FN(h3_normalize_id_text) \
  FN(s2_normalize_id_text) \
  FN(h3_normalize_resolution_value) \
  FN(s2_normalize_level_value) \
  FN(geo_normalize_coordinate_value) \
  FN(geo_clockwise_bearing_unit_vector_value) \
  FN(geo_initial_bearing_unit_vector_latlng_value) \
  FN(geo_route_feature_vector_value) \
  FN(geo_radial_anchor_distances_value) \
  FN(geo_route_feature_rows_value) \
  FN(geo_clockwise_bearing_unit_vector_rows_value) \
  FN(geo_initial_bearing_unit_vector_rows_latlng_value) \
  FN(geo_rbf_anchor_features_value) \
  FN(geo_radial_anchor_distance_rows_value) \
  FN(geo_rbf_anchor_feature_rows_value) \
  FN(geo_local_frame_features_value) \
  FN(geo_local_frame_feature_rows_value) \
  FN(h3_validate_parent_resolutions_value) \
  FN(s2_validate_parent_levels_value) \
  FN(h3_scaffold_parent_id_value) \
  FN(h3_expand_sparse_set_value) \
  FN(geo_assemble_sparse_row_value) \
  FN(geo_assemble_sparse_column_value) \
  FN(geo_assemble_route_sparse_rows_value) \
  FN(geo_validate_equal_row_count_value) \
  FN(geo_causal_synthetic_did_summary) \
  FN(geo_causal_design_summary) \
  FN(geo_causal_spatial_placebos) \
  FN(geo_causal_spillover_diagnostics) \
  FN(geo_causal_representation_report_value) \
  FN(weighted_overlay) \
  FN(forecast_parse_frequency) \
  FN(forecast_evaluate_metrics) \
  FN(graph_st_available_backends_value) \
  FN(geostats_empirical_semivariogram_value) \
  FN(geostats_directional_lane_distance_matrix_value) \
  FN(geostats_deterministic_neighbors_value) \
  FN(geostats_fit_variogram_wls_value) \
  FN(deep_response_curve_fit_value) \
  FN(deep_response_curve_predict_value) \
  FN(deep_event_outcome_fit_value) \
  FN(deep_event_outcome_predict_value) \
  FN(deep_directional_pair_predict_value) \
  FN(deep_directional_pair_fit_value) \
  FN(deep_directional_pair_predict_artifact_value) \
  FN(deep_service_residual_fit_value) \
  FN(deep_service_residual_predict_value) \
  FN(deep_available_backends_value) \
  FN(accelerator_capabilities_value) \
  FN(accelerator_dispatch_report_value) \
  FN(accelerator_dense_layer_value) \
  FN(accelerator_affine_scores_value) \
  FN(accelerator_csr_diffusion_value) \
  FN(accelerator_graph_smooth_value) \
  FN(accelerator_csr_diffusion_backward_value) \
  FN(accelerator_csr_row_softmax_value) \
  FN(accelerator_csr_row_softmax_backward_value) \
  FN(accelerator_layer_norm_value) \
  FN(accelerator_pair_sigmoid_scores_value) \
  FN(accelerator_adamw_step_value) \
  FN(accelerator_scalar_graph_value) \
  FN(accelerator_scalar_graph_train_step_value) \
  FN(accelerator_train_tanh_mlp_value) \
  FN(accelerator_pairwise_squared_distances_value) \
  FN(accelerator_workload_decision_value) \
  FN(deep_backend_dispatch_report_value) \
  FN(deep_constrained_decision_select_value) \
  FN(deep_choice_set_transformer_report_value) \
  FN(deep_temporal_entity_fit_value) \
  FN(deep_temporal_entity_predict_value) \
  FN(deep_graph_neural_operator_predict_value) \
  FN(deep_neural_operator_synthetic_benchmark_value)

namespace ostrel::py {

namespace hooks {
// Declares, for each function entry, a hook that returns the entry's ModuleFunctionRecord. Because
// of gnu::weak, the module still links when no binding file defines the hook. The undefined weak
// symbol then has a null address, and that null address is what leaves the row's function pointer
// null and the row disabled. gnu::visibility("hidden") keeps the hook out of the module's exported
// symbols, so it is resolved within the module itself.
#define OSTREL_PY_DECLARE_FN_(n) [[gnu::weak, gnu::visibility("hidden")]] const ModuleFunctionRecord& function_##n();
// The class counterpart of the function hook, with the same weak and hidden treatment.
// OSTREL_PY_EXPORT_CLASS defines it by forwarding to Type::spec(). A class entry that no binding
// exports keeps a null class_spec.
#define OSTREL_PY_DECLARE_CLS_(n) [[gnu::weak, gnu::visibility("hidden")]] const ClassSpec& class_##n();
// One expansion over the whole list declares every hook. registry.cpp expands the same list into
// rows in the same order. Adding an entry therefore both declares its hook and appends a row,
// which also changes the row count asserted there.
OSTREL_PY_REGISTRY(OSTREL_PY_DECLARE_FN_, OSTREL_PY_DECLARE_CLS_)
#undef OSTREL_PY_DECLARE_FN_
#undef OSTREL_PY_DECLARE_CLS_
}  // namespace hooks

// One row per list entry, in list order. Whether a row is enabled is read from the pointer that
// is_class selects: null means no binding file defined that hook. A caller must test that pointer
// before calling it, since calling a null function pointer is undefined behaviour.
struct RegistryRow {
  // The stringized list token, for example "OstrelRegressor", which is also the suffix of the
  // hook's name. It is a string literal with static lifetime, so the row can keep the pointer.
  const char* name;
  // Each call returns the same record. The export macro builds it once as a function-local static
  // on the first call, and C++ makes that initialization thread-safe.
  const ModuleFunctionRecord& (*function)();  // null unless an enabled function row
  // Whatever Type::spec() returns is passed through unchanged.
  const ClassSpec& (*class_spec)();           // null unless an enabled class row
  // Set by the macro that listed the entry (CLS gives true, FN gives false), not by whether a hook
  // exists. A disabled class row therefore still reads true with both pointers null.
  bool is_class;
};

// All 224 rows in registration order, disabled ones included.
std::span<const RegistryRow> registry_rows();

}  // namespace ostrel::py

// The hooks are defined with qualified names, so a name that is not a row
// of the registry is a compile error rather than a new function nobody calls.
#define OSTREL_PY_EXPORT_FUNCTION(n, ...)                                          \
  const ::ostrel::py::ModuleFunctionRecord& ::ostrel::py::hooks::function_##n() { \
    static const ::ostrel::py::ModuleFunctionRecord record = __VA_ARGS__;          \
    return record;                                                                 \
  }
// Must be written outside any namespace, as the example in runtime.hpp does after its anonymous
// namespace closes. A qualified definition has to appear in a namespace that encloses the hook's
// declaration, and an anonymous namespace does not enclose ostrel::py::hooks. Type::spec() must be
// static, and its result must bind to const ClassSpec&. Because the hook returns that reference,
// it must refer to an object that outlives the call.
#define OSTREL_PY_EXPORT_CLASS(n, Type) \
  const ::ostrel::py::ClassSpec& ::ostrel::py::hooks::class_##n() { return Type::spec(); }
