/*
 * Evaluates the per-series parts of a panel model that need no network: the trend and the weighted
 * future features. SeriesTrend resolves one series' trend once from the model's global and local
 * coefficients and then evaluates positions; trend_value is its one-shot form.
 * effective_feature_weights combines global and local weights per feature mode, and feature_sums
 * applies them to feature values, splitting additive and multiplicative terms.
 */
#include "neural/forecasting/panel_terms.hpp"

#include <algorithm>

namespace ferrolinde::neural {

namespace {

template <class Map>
const typename Map::mapped_type* find_in(const Map& map, std::string_view key) {
    const auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
}

}  // namespace

SeriesTrend::SeriesTrend(const NeuralPanelModel& model, std::string_view series_id) {
    const std::vector<double>* local = find_in(model.local_trend_coefficients, series_id);
    // With the trend off, the value is one constant: the first global coefficient, or the global
    // level when there are none, plus the first local coefficient in Local or Glocal mode.
    if (model.config.trend == NeuralPanelTrend::Off) {
        piecewise_ = false;
        constant_ = model.global_trend_coefficients.empty() ? model.global_level : model.global_trend_coefficients[0];
        const bool local_mode = model.config.trend_mode != NeuralPanelGlobalLocalMode::Global;
        if (local_mode && local != nullptr && !local->empty()) constant_ = constant_ + (*local)[0];
        return;
    }
    // The piecewise trend adds local coefficients regardless of trend_mode; a longer local list
    // pads the global one with zeros, e.g. {1, 2} plus {0.5, 0.1, 0.3} gives {1.5, 2.1, 0.3}.
    coefficients_ = model.global_trend_coefficients;
    if (local != nullptr && !local->empty()) {
        if (coefficients_.size() < local->size()) coefficients_.resize(local->size(), 0.0);
        for (std::size_t index = 0; index < local->size(); ++index) {
            coefficients_[index] = coefficients_[index] + (*local)[index];
        }
    }
    // Only a pointer to the model's changepoints is kept, so a SeriesTrend must not outlive its
    // model.
    changepoints_ = &model.trend_changepoints;
    const std::uint64_t* length = find_in(model.series_lengths, series_id);
    // An unknown series has length 0, which makes every position evaluate at s = 0.
    length_ = length == nullptr ? 0 : *length;
}

double SeriesTrend::at(std::uint64_t position) const {
    if (!piecewise_) return constant_;
    // Position 0 maps to 0 and position length - 1 to 1; later positions extrapolate beyond 1.
    const double s = length_ > 1 ? static_cast<double>(position) / static_cast<double>(length_ - 1) : 0.0;
    // Terms are intercept, slope, then one hinge per changepoint; e.g. changepoints {0.5},
    // coefficients {1, 2, 4}, length 11, position 8: s = 0.8, value 1 + 1.6 + 4 * 0.3 = 3.8.
    const std::size_t terms = std::min(coefficients_.size(), changepoints_->size() + 2);
    double value = 0.0;
    for (std::size_t index = 0; index < terms; ++index) {
        double basis = 1.0;
        if (index == 1) {
            basis = s;
        } else if (index > 1) {
            const double hinge = s - (*changepoints_)[index - 2];
            basis = hinge > 0.0 ? hinge : 0.0;
        }
        value += coefficients_[index] * basis;
    }
    return value;
}

double trend_value(const NeuralPanelModel& model, std::string_view series_id, std::uint64_t position) {
    // Resolves the series anew on each call; reuse a SeriesTrend when evaluating many positions.
    return SeriesTrend(model, series_id).at(position);
}

std::vector<double> effective_feature_weights(const NeuralPanelModel& model, std::string_view series_id) {
    const std::vector<FutureFeatureSpec>& specs = model.future_feature_specs;
    const std::vector<double>* local_values = find_in(model.local_feature_weight_values, series_id);
    const NameMap<double>* local_names = find_in(model.local_feature_weights, series_id);
    std::vector<double> weights(specs.size(), 0.0);
    for (std::size_t index = 0; index < specs.size(); ++index) {
        const std::string& name = specs[index].name();
        double global = 0.0;
        // Index-aligned weights take precedence; the name map is consulted only for indices past
        // the end of the vector, and a name found in neither gives 0.
        if (index < model.feature_weight_values.size()) {
            global = model.feature_weight_values[index];
        } else if (const double* by_name = find_in(model.feature_weights, name)) {
            global = *by_name;
        }
        double local = 0.0;
        if (local_values != nullptr && index < local_values->size()) {
            local = (*local_values)[index];
        } else if (local_names != nullptr) {
            if (const double* by_name = find_in(*local_names, name)) local = *by_name;
        }
        switch (specs[index].global_local_mode()) {
            case NeuralPanelGlobalLocalMode::Global:
                weights[index] = global;
                break;
            case NeuralPanelGlobalLocalMode::Local:
                weights[index] = local;
                break;
            case NeuralPanelGlobalLocalMode::Glocal:
                weights[index] = global + local;
                break;
        }
    }
    return weights;
}

FeatureSums feature_sums(std::span<const FutureFeatureSpec> specs, std::span<const double> values,
                         std::span<const double> weights) {
    FeatureSums sums;
    // Only the shortest of the three lists is used; extra entries are ignored.
    const std::size_t count = std::min({specs.size(), values.size(), weights.size()});
    for (std::size_t index = 0; index < count; ++index) {
        const double term = weights[index] * values[index];
        if (specs[index].component_mode() == NeuralPanelComponentMode::Multiplicative) {
            sums.multiplicative += term;
        } else {
            sums.additive += term;
        }
    }
    return sums;
}

}  // namespace ferrolinde::neural
