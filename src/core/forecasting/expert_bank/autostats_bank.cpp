/*
 * Wraps a classical expert bank built from the default expert list for a season length and
 * presents its results under the "autostats_bank" key. fit checks the frame under that key before
 * delegating to the bank. predict relabels the bank's point rows. metadata nests the bank's own
 * metadata beside the selected expert.
 */
#include "core/forecasting/expert_bank/autostats_bank.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/forecasting/local/fitted_state.hpp"
#include "core/forecasting/local/metadata_object.hpp"

namespace ferrolinde::core {

AutoStatsBank default_classical_experts(std::uint64_t season_length, std::optional<std::uint64_t> validation_window,
                                        ValidationObjective validation_objective) {
    return AutoStatsBank(ClassicalExpertBank::create(default_classical_expert_list(season_length), validation_window,
                                                     validation_objective),
                         season_length);
}

void AutoStatsBank::fit(const ForecastFrame& frame) {
    check_regular_observed_frame(frame, kAutoStatsBankModel);
    bank_.fit(frame);
}

ForecastResult AutoStatsBank::predict(std::uint64_t horizon) const {
    // Only the bank's point predictions are kept; the model name on each row is then rewritten.
    std::vector<ForecastPrediction> predictions = bank_.predict(horizon).into_parts().predictions;
    for (ForecastPrediction& prediction : predictions) prediction.model = std::string(kAutoStatsBankModel);
    return ForecastResult::from_predictions(std::move(predictions));
}

json::Value AutoStatsBank::metadata() const {
    MetadataObject out;
    out.set("model", kAutoStatsBankModel);
    out.set("season_length", season_length_);
    const std::optional<ClassicalExpert> selected = bank_.selected_expert();
    // The selected expert is empty until the bank has been fitted and is written as null.
    out.set("selected_expert", selected ? classical_expert_json(*selected) : json::Value(nullptr));
    out.set("classical_bank", bank_.metadata());
    return out.build();
}

}  // namespace ferrolinde::core
