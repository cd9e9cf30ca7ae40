/*
 * Picks one classical expert by holdout validation and refits it on the whole frame. fit cuts an
 * equal-length tail from every series as the holdout. Each eligible expert gets a fresh model
 * fitted on the remaining rows and is scored on its forecast of that tail. The scores are ranked,
 * and experts are refitted on the full frame in rank order until one succeeds. The selection,
 * every score and the refitted model are stored together in one Fitted record, replaced only on
 * success, so a failed fit leaves the previous state intact.
 */
#include "core/forecasting/expert_bank/classical_expert_bank.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "base/interrupt.hpp"
#include "core/core_error.hpp"
#include "core/forecasting/local/fitted_state.hpp"
#include "core/forecasting/local/metadata_object.hpp"
#include "core/forecasting/predict_dispatch.hpp"
#include "core/metrics/competition.hpp"

namespace ferrolinde::core {

struct ClassicalExpertBank::Fitted {
    ClassicalExpert selected;
    std::vector<ExpertValidationScore> scores;
    std::unique_ptr<Forecaster> model;
};

namespace {

// The training part and the holdout of every series, series in byte order of their ids.
struct HoldoutSplit {
    ForecastFrame training;
    std::vector<std::vector<double>> training_targets;  // per series, in the training frame's order
    std::vector<SeriesRows> holdout;
    // Training rows of the shortest series; experts whose minimum exceeds this are not scored.
    std::uint64_t shortest_training = 0;
    // The holdout length, which is also the horizon every expert forecasts.
    std::uint64_t horizon = 0;
};

HoldoutSplit split_holdout(const ForecastFrame& frame, std::optional<std::uint64_t> validation_window) {
    const std::vector<SeriesRows> series = frame.series();
    if (series.empty()) throw_invalid_input("classical expert bank requires at least one series");
    std::uint64_t shortest = std::numeric_limits<std::uint64_t>::max();
    for (const SeriesRows& one : series) shortest = std::min<std::uint64_t>(shortest, one.rows.size());
    const std::uint64_t holdout_rows = classical_holdout_length(shortest, validation_window);

    std::vector<ForecastRow> training_rows;
    std::vector<SeriesRows> holdout;
    std::vector<std::vector<double>> training_targets;
    training_rows.reserve(frame.rows().size());
    for (const SeriesRows& one : series) {
        // This relies on holdout_rows being no larger than any series length. For example a 30-row
        // series with a holdout of 2 gives rows 0 to 27 to training and rows 28 and 29 to the
        // holdout.
        const std::size_t cut = one.rows.size() - static_cast<std::size_t>(holdout_rows);
        std::vector<double> targets;
        targets.reserve(cut);
        for (const ForecastRow& row : one.rows.first(cut)) {
            training_rows.push_back(row);
            targets.push_back(row.target);
        }
        training_targets.push_back(std::move(targets));
        // The holdout rows are subspan views, not copies.
        holdout.push_back(SeriesRows{one.series_id, one.rows.subspan(cut)});
    }
    ForecastFrame training = ForecastFrame::create(std::move(training_rows), frame.frequency(), frame.metadata());
    return HoldoutSplit{std::move(training), std::move(training_targets), std::move(holdout), shortest - holdout_rows,
                        holdout_rows};
}

// The MASE scale is the same for every expert, so it is computed once; a scale that cannot be
// computed drops every expert from the ranking, as each expert's scoring would fail on it.
std::optional<double> holdout_mase_scale(const HoldoutSplit& split, const ValidationObjective& objective) {
    try {
        return mase_scale(split.training_targets, objective.seasonality);
    } catch (const CoreError&) {
        return std::nullopt;
    }
}

std::optional<ExpertValidationScore> score_expert(const ClassicalExpert& expert, const HoldoutSplit& split,
                                                  const ValidationObjective& objective,
                                                  const std::optional<double>& scale) {
    const std::optional<std::uint64_t> minimum = classical_expert_min_training_rows(expert);
    // An expert with no known minimum, or one longer than the shortest training part, is skipped
    // rather than scored.
    if (!minimum || split.shortest_training < *minimum) return std::nullopt;
    try {
        std::unique_ptr<Forecaster> model = build_classical_forecaster(expert);
        model->fit(split.training);
        const ForecastResult result = model->predict(split.horizon);
        // The keys' string views point into result's predictions, which live until the end of this
        // scope. A duplicate (series, horizon) keeps the last mean.
        std::map<std::pair<std::string_view, std::uint64_t>, double> means;
        for (const ForecastPrediction& prediction : result.predictions()) {
            means.insert_or_assign({prediction.series_id, prediction.horizon}, prediction.mean);
        }
        double squared = 0.0;
        double absolute = 0.0;
        double smape = 0.0;
        std::uint64_t smape_rows = 0;
        std::uint64_t rows = 0;
        for (const SeriesRows& series : split.holdout) {
            for (std::size_t position = 0; position < series.rows.size(); ++position) {
                // Holdout position p is matched to horizon p + 1. A single missing forecast drops
                // the expert entirely.
                const auto found = means.find({series.series_id, position + 1});
                if (found == means.end()) return std::nullopt;
                const double predicted = found->second;
                const double actual = series.rows[position].target;
                const double error = predicted - actual;
                squared += error * error;
                absolute += std::abs(error);
                // A row where both values are zero is left out of the sMAPE average, so no
                // division by zero occurs. For example predicted 3 against actual 5 adds 2·2/8 =
                // 0.5.
                const double denominator = std::abs(predicted) + std::abs(actual);
                if (denominator > 0.0) {
                    smape += 2.0 * std::abs(error) / denominator;
                    ++smape_rows;
                }
                ++rows;
            }
        }
        const double count = static_cast<double>(rows);
        const double mse = squared / count;
        double loss = mse;
        if (objective.kind == ValidationObjective::Kind::SmapeMaseAverage) {
            if (!scale) return std::nullopt;
            const double mean_smape = smape_rows == 0 ? 0.0 : smape / static_cast<double>(smape_rows);
            // The score is the average of mean sMAPE and MAE over the scale, with the scale
            // floored at 1e-12. For example sMAPE 0.2, MAE 4 and scale 2 give 0.5·(0.2 + 2) = 1.1.
            loss = 0.5 * (mean_smape + (absolute / count) / std::max(*scale, 1e-12));
        }
        return ExpertValidationScore{expert, mse, loss, rows};
    } catch (const CoreError&) {
        return std::nullopt;
    }
}

}  // namespace

ClassicalExpertBank::ClassicalExpertBank(std::vector<ClassicalExpert> experts,
                                         std::optional<std::uint64_t> validation_window,
                                         ValidationObjective validation_objective)
    : experts_(std::move(experts)),
      validation_window_(validation_window),
      validation_objective_(validation_objective) {}

ClassicalExpertBank ClassicalExpertBank::create(std::vector<ClassicalExpert> experts,
                                                std::optional<std::uint64_t> validation_window,
                                                ValidationObjective validation_objective) {
    // Validation runs before construction, so no bank is built from a refused list.
    validate_classical_experts(experts, validation_window, validation_objective);
    return ClassicalExpertBank(std::move(experts), validation_window, validation_objective);
}

ClassicalExpertBank::ClassicalExpertBank(const ClassicalExpertBank& other)
    : Forecaster(other),
      experts_(other.experts_),
      validation_window_(other.validation_window_),
      validation_objective_(other.validation_objective_) {
    // The fitted model is cloned, so the copy and the original can be refitted independently.
    if (other.fitted_) {
        fitted_ = std::make_unique<Fitted>(
            Fitted{other.fitted_->selected, other.fitted_->scores, other.fitted_->model->clone()});
    }
}

ClassicalExpertBank& ClassicalExpertBank::operator=(const ClassicalExpertBank& other) {
    // Copy-then-move: if copying throws, *this is left unchanged.
    if (this != &other) *this = ClassicalExpertBank(other);
    return *this;
}

ClassicalExpertBank::ClassicalExpertBank(ClassicalExpertBank&&) noexcept = default;
ClassicalExpertBank& ClassicalExpertBank::operator=(ClassicalExpertBank&&) noexcept = default;
ClassicalExpertBank::~ClassicalExpertBank() = default;

void ClassicalExpertBank::fit(const ForecastFrame& frame) {
    check_regular_observed_frame(frame, kClassicalExpertBankModel);
    const HoldoutSplit split = split_holdout(frame, validation_window_);
    std::optional<double> scale;
    // The MASE scale is computed only for the sMAPE/MASE objective. Under mean squared error it
    // stays empty and is never read.
    if (validation_objective_.kind == ValidationObjective::Kind::SmapeMaseAverage) {
        scale = holdout_mase_scale(split, validation_objective_);
    }

    std::vector<ExpertValidationScore> scores;
    for (const ClassicalExpert& expert : experts_) {
        base::check_interrupt();
        if (auto score = score_expert(expert, split, validation_objective_, scale)) scores.push_back(std::move(*score));
    }
    // Throwing here or below leaves fitted_ untouched.
    if (scores.empty()) {
        throw_invalid_input("no classical expert has enough training history for an honest validation score");
    }
    sort_expert_validation_scores(scores);

    for (const ExpertValidationScore& score : scores) {
        base::check_interrupt();
        std::unique_ptr<Forecaster> model;
        try {
            model = build_classical_forecaster(score.expert);
            model->fit(frame);
        } catch (const CoreError&) {
            continue;
        }
        // The expert is copied out first because score refers into scores, which is moved into the
        // new record in the next line.
        ClassicalExpert selected = score.expert;
        // The only place fitted_ changes; the loop ends immediately after, since scores has just
        // been moved from.
        fitted_ = std::make_unique<Fitted>(Fitted{std::move(selected), std::move(scores), std::move(model)});
        return;
    }
    throw_invalid_input("no classical expert could be refit on the complete frame");
}

ForecastResult ClassicalExpertBank::predict(std::uint64_t horizon) const {
    // This check must come before fitted_ is dereferenced on the next line.
    check_predict_request(horizon, fitted_ != nullptr);
    ForecastResult inner = fitted_->model->predict(horizon);
    std::vector<ForecastPrediction> predictions = std::move(inner).into_parts().predictions;
    for (ForecastPrediction& prediction : predictions) prediction.model = std::string(kClassicalExpertBankModel);
    return ForecastResult::from_predictions(std::move(predictions));
}

json::Value ClassicalExpertBank::metadata() const {
    MetadataObject out;
    out.set("model", kClassicalExpertBankModel);
    out.set("validation_window", validation_window_ ? json::Value(*validation_window_) : json::Value(nullptr));
    out.set("validation_objective", validation_objective_.name());
    json::Value::Array experts;
    for (const ClassicalExpert& expert : experts_) experts.push_back(classical_expert_json(expert));
    out.set("experts", std::move(experts));
    // Before a fit, selected_expert is null and validation_scores is an empty array.
    out.set("selected_expert", fitted_ ? classical_expert_json(fitted_->selected) : json::Value(nullptr));
    json::Value::Array scores;
    for (const ExpertValidationScore& score : validation_scores()) scores.push_back(expert_validation_score_json(score));
    out.set("validation_scores", std::move(scores));
    return out.build();
}

// Goes through the copy constructor, so the fitted model is cloned as well.
std::unique_ptr<Forecaster> ClassicalExpertBank::clone() const { return std::make_unique<ClassicalExpertBank>(*this); }

std::optional<ClassicalExpert> ClassicalExpertBank::selected_expert() const {
    if (!fitted_) return std::nullopt;
    return fitted_->selected;
}

// The span views the current Fitted record's vector and stops being valid once a later fit or
// assignment replaces that record.
std::span<const ExpertValidationScore> ClassicalExpertBank::validation_scores() const noexcept {
    if (!fitted_) return {};
    return fitted_->scores;
}

}  // namespace ferrolinde::core
