#pragma once

// The candidates of the automatic forecaster: the fixed default list of candidate keys, the
// builder that turns a key into a ready-to-fit `Forecaster`, and the trimming of the lag
// configuration every candidate receives (so that each validation origin still leaves history for
// the largest lag). Candidates are identified by key, never by `name()`: several are plain lag
// forecasters named "ferrolinde_lag".

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/forecasting/auto/auto_config.hpp"
#include "core/forecasting/auto/auto_frame_facts.hpp"
#include "core/forecasting/direct_forecaster.hpp"
#include "core/forecasting/forecaster.hpp"
#include "core/forecasting/local/configuration.hpp"
#include "core/forecasting/rectified_forecaster.hpp"

namespace ferrolinde::core {

// The thirteen default keys in order; "classical_expert_bank" is accepted by the parser only.
std::span<const std::string_view> default_auto_candidates();

// The first min(max_candidate_count, 13) default keys (all 13 when absent).
std::span<const std::string_view> configured_auto_candidates(const AutoForecastConfig& config);

// Refuses a horizon that the candidate `key`, once a member fitted for max_direct_horizon steps,
// could not forecast, with its predict message: the direct and rectified-recursive candidates
// ("direct forecaster was fitted for {} horizons but {} were requested", "rectified recursive
// forecaster ..."); every other key serves any horizon.
void check_auto_candidate_horizon(std::string_view key, const AutoForecastConfig& config, std::uint64_t horizon);

// A new, unfitted candidate for `key` (matched exactly); "unknown auto forecast candidate '{}'"
// for any other text. Inner constructor errors pass unchanged; the two multi-horizon candidates
// refuse a fit horizon of 0 after their inner constructor ("auto direct fit horizon must be
// positive"); the other candidates ignore it.
std::unique_ptr<Forecaster> parse_auto_candidate(std::string_view key, const AutoForecastConfig& config,
                                                 std::uint64_t fit_horizon);

// A copy limited to lags and windows that `max_lag` rows of history can feed: lags and the mean,
// minimum and maximum windows in [1, L], deviation and trend windows in [2, L], difference lags in
// [1, L), partial means kept (nonzero) only for L >= 1; everything sorted and deduplicated. When L
// >= 1 and no feature at all is left, lags become [1].
LagFeatureConfig limit_lag_config_to_history(const LagFeatureConfig& config, std::uint64_t max_lag);

// The configuration every candidate of one fit receives: validation_window set to `window`, the
// lag configuration limited to the earliest origin's shortest training series (`earliest_shortest`
// rows; one more row reserved for lag_plus's own holdout) and extended by up to four seasonal
// multiples.
AutoForecastConfig shared_candidate_config(const AutoForecastConfig& config, std::uint64_t earliest_shortest,
                                           std::uint64_t window);
// The same, with the shortest series counted from the earliest origin's training rows.
AutoForecastConfig shared_candidate_config(const AutoForecastConfig& config, std::span<const ForecastRow> earliest_rows,
                                           std::uint64_t window);

// The per-candidate copy: the lag configuration of "ferrolinde_direct" and
// "ferrolinde_rectified_recursive" limited further so that their own inner holdouts keep history
// for the largest lag (`shortest`: the rows of the shortest series they will be fitted on); any
// other key gets the configuration unchanged.
AutoForecastConfig prepare_candidate_config(std::string_view key, const AutoForecastConfig& config,
                                            std::uint64_t shortest);
// The same, with the shortest series counted from `rows`.
AutoForecastConfig prepare_candidate_config(std::string_view key, const AutoForecastConfig& config,
                                            std::span<const ForecastRow> rows);

// The expert list of the "classical_expert_bank" candidate: 13 experts, 20 when season_length > 1.
std::vector<ClassicalExpert> auto_classical_experts(std::uint64_t season_length);

// The direct or rectified-recursive forecaster with a fixed fit horizon and a candidate name.
class HorizonCandidateForecaster final : public Forecaster {
public:
    using Inner = std::variant<FerrolindeDirectForecaster, RectifiedRecursiveForecaster>;

    // "auto direct fit horizon must be positive" for 0.
    static HorizonCandidateForecaster create(Inner inner, std::uint64_t fit_horizon, std::string name);

    // Missing targets, irregular frames (with the candidate name), then the inner fit for
    // fit_horizon steps.
    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view name() const override { return name_; }
    // {"fit_horizon", "inner", "model"}.
    json::Value metadata() const override;
    std::unique_ptr<Forecaster> clone() const override { return std::make_unique<HorizonCandidateForecaster>(*this); }
    // A horizon beyond fit_horizon, with the inner model's message.
    void check_forecast_horizon(std::uint64_t horizon) const override;

private:
    HorizonCandidateForecaster(Inner inner, std::uint64_t fit_horizon, std::string name)
        : inner_(std::move(inner)), name_(std::move(name)), fit_horizon_(fit_horizon) {}

    Inner inner_;
    std::string name_;
    std::uint64_t fit_horizon_ = 1;
};

}  // namespace ferrolinde::core
