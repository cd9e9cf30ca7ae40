// The checks a stored model passes before it can be used: the artifact compatibility of the
// model's sizes and time features, then the state's own rules (positive sizes, a well-formed graph
// over its nodes, enough history for one window, a finite normalisation with a positive scale, a
// short seasonal lag within the period).

#include <cmath>
#include <string>

#include "geo_st/geo_st_error.hpp"
#include "geo_st/lsttn/forecaster.hpp"
#include "geo_st/lsttn/messages.hpp"
#include "geo_st/lsttn/records_json.hpp"
#include "geo_st/model_state_checks.hpp"

namespace ferrolinde::geo_st::lsttn {

namespace {

bool rows_have_width(const Rows& rows, std::uint64_t width) {
    for (const auto& row : rows) {
        if (row.size() != width) return false;
    }
    return true;
}

bool sizes_compatible(const PaperGraphTransformerForecaster& model, const TrainableGraphTransformerState& state) {
    // Counted without wrapping: sizes from a file whose layout overflows 64 bits match no vector.
    const std::uint64_t count = saturating_parameter_count(state.layout_dimensions());
    if (state.parameters.size() != count || state.first_moment.size() != count || state.second_moment.size() != count) {
        return false;
    }
    const PaperGraphTransformerConfig& config = model.config;
    if (state.nodes != model.node_ids.size() || state.hidden != config.hidden_size ||
        state.attention_heads != config.attention_heads || state.periodicity != config.periodicity ||
        state.recent_window != config.recent_window || state.context_window != config.lookback ||
        state.horizons != model.horizon) {
        return false;
    }
    if (!rows_have_width(model.history, state.nodes) || model.owner_mask.size() != state.nodes) return false;
    if (model.history_time_features) {
        const Rows& features = *model.history_time_features;
        if (features.size() != model.history.size() || !rows_have_width(features, state.nodes)) return false;
    }
    return true;
}

// The rules a fitted model always meets and a hand-edited file may break.
void check_fitted_state(const PaperGraphTransformerForecaster& model) {
    const TrainableGraphTransformerState& state = *model.trainable_state;
    const StateCheck check("LSTTN");
    if (state.nodes == 0 || state.hidden == 0 || state.horizons == 0 || state.experts == 0 || state.periodicity == 0) {
        check.fail("state sizes must be positive");
    }
    if (!model.adjacency) check.fail("a fitted model must hold its adjacency");
    check.adjacency(*model.adjacency, state.nodes, "adjacency");
    // One window of history at least.
    check.history(model.history, model.config.lookback - 1, state.nodes);
    check.scaling(model.target_mean, model.target_scale);
    if (!(std::isfinite(state.target_scale) && state.target_scale > 0.0)) {
        check.fail("trainable_state target_scale must be finite and positive");
    }
    // The short seasonal lag is 0 (the period serves) or a lag within the period: a fit stores 1 for
    // weekly data. A larger one is no shorter lag of this model, only a different forecast.
    if (state.periodic_short_lag > state.periodicity) {
        check.fail("trainable_state periodic_short_lag must not exceed periodicity");
    }
    // Prediction reads the parameters; a training continued from the state (a warm start, a shard
    // round) reads both moments.
    check_trainable_values(state);
    if (model.history_time_features) {
        for (const auto& row : *model.history_time_features) check.finite(row, "history_time_features");
    }
}

// The gate and the state's own rules, for a model whose state is in the full form.
PaperGraphTransformerForecaster checked(PaperGraphTransformerForecaster model) {
    model.check_artifact_compatibility();
    validate_config(model.config);
    if (model.trainable_state) check_fitted_state(model);
    return model;
}

}  // namespace

void PaperGraphTransformerForecaster::check_artifact_compatibility() const {
    if (!trainable_state) return;
    if (history_time_features) {
        bool declared = false;
        if (covariate_roles) {
            for (const std::string& role : *covariate_roles) declared = declared || role == "time_of_day";
        }
        if (!declared) throw_invalid_frame(std::string(messages::kArtifactTimeOfDay));
    }
    if (!sizes_compatible(*this, *trainable_state)) throw_invalid_frame(std::string(messages::kArtifactIncompatible));
}

std::string PaperGraphTransformerForecaster::to_json() const {
    check_artifact_compatibility();
    return forecaster_json(*this);
}

PaperGraphTransformerForecaster PaperGraphTransformerForecaster::from_json(std::string_view text) {
    PaperGraphTransformerForecaster model = read_forecaster_json(text);
    if (model.trainable_state && model.trainable_state->local_parameter_ranges) {
        throw_invalid_frame(std::string(messages::kCompactAlone));
    }
    return checked(std::move(model));
}

PaperGraphTransformerForecaster PaperGraphTransformerForecaster::from_local_json(std::string_view text) {
    PaperGraphTransformerForecaster model = read_forecaster_json(text);
    if (model.trainable_state) model.trainable_state->expand_local_parameters();
    return checked(std::move(model));
}

}  // namespace ferrolinde::geo_st::lsttn
