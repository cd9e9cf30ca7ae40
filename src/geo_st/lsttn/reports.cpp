/*
 * Builds two read-only reports about a PaperGraphTransformerForecaster: an architecture
 * description listing the component keys of its configured profile, and a memory estimate that
 * counts every stored value at 8 bytes. The architecture report needs no fit, while the memory
 * report throws not_fit until a trainable state exists. Every byte figure goes through Saturating
 * arithmetic, so a count that overflows 64 bits sticks at the largest value, and the grand total
 * then stays there too.
 */
#include <array>
#include <string_view>

#include "geo_st/geo_st_error.hpp"
#include "geo_st/lsttn/forecaster.hpp"
#include "geo_st/lsttn/saturating.hpp"

namespace ferrolinde::geo_st::lsttn {

namespace {

// Maps each profile to a fixed, ordered list of component keys. A profile value outside the five
// cases falls past the switch to the empty list below.
std::vector<std::string> profile_components(GraphTransformerProfile profile) {
    switch (profile) {
        case GraphTransformerProfile::HeterogeneousMoE:
            return {"time2vec_temporal_encoding",
                    "learned_in_out_degree_embeddings",
                    "three_stage_causal_temporal_spatial_attention",
                    "shortest_path_distance_attention_bias_embeddings",
                    "independent_spatial_temporal_routed_moe",
                    "moe_load_balancing_loss"};
        case GraphTransformerProfile::EfficientHighOrder:
            return {"daily_weekly_position_encoding", "retained_graph_propagation_orders",
                    "orderwise_shared_qkv_scaling_normalized_linear_attention",
                    "recursive_pointwise_high_order_interaction"};
        case GraphTransformerProfile::LongShortFusion:
            return {"seventy_five_percent_masked_patch_pretraining",
                    "learned_patch_convolution_and_temporal_positions",
                    "four_layer_multihead_transformer_encoder",
                    "one_layer_mask_token_transformer_decoder",
                    "frozen_masked_subseries_transformer",
                    "four_stage_dilated_long_trend_convolution",
                    "previous_day_and_week_transformer_states",
                    "independent_forward_backward_adaptive_periodic_graph_convolutions",
                    "eight_layer_causal_graph_wavenet_short_branch",
                    "signal_and_time_of_day_short_term_channels",
                    "long_periodic_short_feature_fusion",
                    "zero_masked_direct_multi_horizon_mae",
                    "all_origin_thirty_two_window_supervision"};
        case GraphTransformerProfile::GatedGraphTemporal:
            return {"normalized_graph_convolution", "causal_temporal_attention", "gru_reset_update_gates"};
        case GraphTransformerProfile::SpatialShiftGraphonMoE:
            return {"maximum_spatiotemporal_graph_division",
                    "input_conditioned_expert_graphons",
                    "binary_gumbel_softmax_graphon_sampling",
                    "softmax_graphon_mixup",
                    "episodic_held_out_environment_router_training",
                    "stop_gradient_expert_graphons",
                    "graphon_mixture_forecast_head"};
    }
    return {};
}

// Byte size of a count of 8-byte values; for example, 1,000 values give 8,000 bytes. A count too
// large for the product saturates instead of wrapping.
Saturating bytes_of(std::size_t values) { return Saturating{8} * Saturating{values}; }

}  // namespace

// Only the long-short fusion profile adds a backend key, and only for a backend other than cpu.
// graphon_expert_count is nonzero only for the spatial-shift profile, and trainable_forecast_head
// reports whether a fit left a trainable state.
GraphTransformerArchitectureReport PaperGraphTransformerForecaster::architecture() const {
    GraphTransformerArchitectureReport report;
    report.profile = std::string(profile_name(config.profile));
    report.components = profile_components(config.profile);
    if (config.profile == GraphTransformerProfile::LongShortFusion) {
        const std::string& selected = config.backend.selected;
        if (selected == "metal") {
            report.components.emplace_back("metal_full_graph_training_and_inference");
        } else if (selected != "cpu") {
            report.components.push_back(selected + "_accelerated_graph_training_and_inference");
        }
    }
    report.graphon_expert_count =
        config.profile == GraphTransformerProfile::SpatialShiftGraphonMoE ? config.experts : 0;
    report.direct_multi_horizon = true;
    report.trainable_forecast_head = trainable_state.has_value();
    return report;
}

// Throws not_fit on an unfitted model. The stored sizes come from the live containers: the history
// rows, the optional time features, the optional sparse adjacency, the parameters and both
// optimizer moments. The tape and patch-cache figures are copied from values recorded during the
// fit.
GraphTransformerMemoryTelemetry PaperGraphTransformerForecaster::memory_telemetry() const {
    if (!trainable_state) throw GeoStError::not_fit();
    const TrainableGraphTransformerState& state = *trainable_state;
    GraphTransformerMemoryTelemetry telemetry;
    std::size_t frame_values = 0;
    for (const auto& row : history) frame_values += row.size();
    if (history_time_features) {
        for (const auto& row : *history_time_features) frame_values += row.size();
    }
    // Every entry of the adjacency's offset, index and value arrays counts as one 8-byte value.
    if (adjacency) frame_values += adjacency->indptr.size() + adjacency->indices.size() + adjacency->data.size();
    telemetry.frame_storage_bytes = bytes_of(frame_values).value;
    telemetry.parameter_bytes = bytes_of(state.parameters.size()).value;
    telemetry.optimizer_moment_bytes = bytes_of(state.first_moment.size() + state.second_moment.size()).value;
    telemetry.activation_tape_bytes = fit_activation_tape_bytes;
    telemetry.frozen_patch_cache_bytes = fit_frozen_patch_cache_bytes;
    // One 8-byte value per stored edge index; without an adjacency the workspace is zero.
    telemetry.graph_diffusion_workspace_bytes = adjacency ? bytes_of(adjacency->indices.size()).value : 0;
    // Above 2^61 - 1 values the byte count no longer fits and takes the largest value.
    const Saturating values = Saturating{horizon} * Saturating{state.nodes};
    // For example, a horizon of 12 and 207 nodes give 2,484 values, far below the limit, so the
    // buffer is 19,872 bytes.
    telemetry.prediction_buffer_bytes =
        values.value > 2305843009213693951ULL ? Saturating::kMax : (Saturating{8} * values).value;
    // Saturating, so a saturated term keeps the total at the largest value instead of wrapping.
    Saturating total{telemetry.frame_storage_bytes};
    // Each field except the total enters the sum exactly once, with the frame storage as the
    // starting value.
    for (const std::uint64_t part : {telemetry.parameter_bytes, telemetry.optimizer_moment_bytes,
                                     telemetry.activation_tape_bytes, telemetry.frozen_patch_cache_bytes,
                                     telemetry.graph_diffusion_workspace_bytes, telemetry.prediction_buffer_bytes}) {
        total += Saturating{part};
    }
    telemetry.total_accounted_bytes = total.value;
    return telemetry;
}

}  // namespace ferrolinde::geo_st::lsttn
