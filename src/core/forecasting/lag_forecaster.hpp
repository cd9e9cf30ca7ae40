#pragma once

// The global boosted lag model ("ferrolinde_lag"): one boosted regressor trained on the lag feature
// rows of every series of a panel, forecasting recursively, one step at a time, each step's
// forecast appended to a private copy of the series' history for the next. The regressor learns
// the level or a difference against an earlier observation (the target mode), with uniform or
// recency-decayed row weights.
//
// Prediction has two schedules with the same arithmetic: series by series in parallel, walking the
// trees of each row directly, when the selected backend is exactly "cpu"; otherwise step by step
// over all series at once, one batched model evaluation per step that the accelerator can take.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "accelerator/backend.hpp"
#include "core/booster/config.hpp"
#include "core/forecasting/forecaster.hpp"
#include "core/forecasting/lag_features/config.hpp"
#include "core/forecasting/lag_features/rows.hpp"
#include "core/tree/model.hpp"

namespace ferrolinde::core {

// What the regressor learns for a row at time t: y(t), y(t) minus the last earlier observation, or
// y(t) minus the m-th most recent earlier observation.
struct LagTargetMode {
    enum class Kind : std::uint8_t { Level, DeltaFromLast, SeasonalDelta };
    Kind kind = Kind::Level;
    std::uint64_t season_length = 0;  // SeasonalDelta only

    static LagTargetMode level() { return {}; }
    static LagTargetMode delta_from_last() { return {Kind::DeltaFromLast, 0}; }
    static LagTargetMode seasonal_delta(std::uint64_t season_length) { return {Kind::SeasonalDelta, season_length}; }

    // "level", "delta_from_last", "seasonal_delta_{m}".
    std::string name() const;

    friend bool operator==(const LagTargetMode&, const LagTargetMode&) = default;
};

// Training-row weights: none, or 2^(−age / half_life) normalised to mean 1, the age being the
// number of later observations of the row's series.
struct SampleWeightMode {
    enum class Kind : std::uint8_t { Uniform, ExponentialRecency };
    Kind kind = Kind::Uniform;
    std::uint64_t half_life = 0;  // ExponentialRecency only

    static SampleWeightMode uniform() { return {}; }
    static SampleWeightMode exponential_recency(std::uint64_t half_life) {
        return {Kind::ExponentialRecency, half_life};
    }

    // "uniform", "exponential_recency_half_life_{h}".
    std::string name() const;

    friend bool operator==(const SampleWeightMode&, const SampleWeightMode&) = default;
};

// Covariates of future rows, by (series id, timestamp).
using KnownFutureCovariates = std::map<std::pair<std::string, ForecastTimestamp>, Covariates>;

class FerrolindeLagForecaster final : public Forecaster {
public:
    static constexpr std::string_view kModel = "ferrolinde_lag";

    struct Fitted {
        Model model;
        ForecastFrame frame;      // its frequency steps the forecast timestamps
        SeriesHistories history;  // views into `frame`; prediction extends copies, never these
        std::uint64_t training_rows = 0;
    };

    // Checks, in order (CoreError::InvalidInput): a seasonal delta of season 0, a half-life of 0,
    // the backend selection for the dense operation (the accelerator's text), the layout.
    static FerrolindeLagForecaster create(LagFeatureConfig config, BoosterConfig booster, LagTargetMode target_mode,
                                          SampleWeightMode sample_weight_mode, std::string_view backend);

    // Refuses missing targets and frames that allow irregular spacing, checks that the shortest
    // series can supply the required history, builds and target-transforms the training rows,
    // weights them and fits the regressor on the selected backend. The fitted state is replaced
    // only when everything succeeded.
    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    // As predict; a step whose (series, timestamp) has an entry uses those covariates for its
    // features and for the row it appends.
    ForecastResult predict_with_known_future(std::uint64_t horizon, const KnownFutureCovariates& known) const;
    std::string_view name() const override { return kModel; }
    json::Value metadata() const override;
    std::unique_ptr<Forecaster> clone() const override { return std::make_unique<FerrolindeLagForecaster>(*this); }

    const LagFeatureLayout& layout() const noexcept { return layout_; }
    const BoosterConfig& booster() const noexcept { return booster_; }
    const LagTargetMode& target_mode() const noexcept { return target_mode_; }
    const SampleWeightMode& sample_weight_mode() const noexcept { return sample_weight_mode_; }
    const accelerator::BackendSelection& backend() const noexcept { return backend_; }
    const std::optional<Fitted>& fitted() const noexcept { return fitted_; }

private:
    FerrolindeLagForecaster(SampleWeightMode sample_weight_mode, LagTargetMode target_mode, BoosterConfig booster,
                            LagFeatureLayout layout, accelerator::BackendSelection backend)
        : sample_weight_mode_(sample_weight_mode),
          target_mode_(target_mode),
          booster_(std::move(booster)),
          layout_(std::move(layout)),
          backend_(std::move(backend)) {}

    ForecastResult predict_steps(std::uint64_t horizon, const KnownFutureCovariates* known) const;

    SampleWeightMode sample_weight_mode_;
    LagTargetMode target_mode_;
    BoosterConfig booster_;
    std::optional<Fitted> fitted_;
    LagFeatureLayout layout_;
    accelerator::BackendSelection backend_;
};

// The ExponentialRecency weights of the kept training rows, in order: 2^(−age / half_life), the age
// being the number of later observations of the row's series in `histories`, divided by their
// mean. Refuses a series or timestamp missing from the histories and a mean that is not positive
// and finite ("sample weights must have positive finite mean").
std::vector<double> lag_recency_weights(std::uint64_t half_life, std::span<const LagTrainingRow* const> rows,
                                        const SeriesHistories& histories);

// The dense-operation selection for a requested backend name; a refusal becomes
// CoreError::InvalidInput with the accelerator's text.
accelerator::BackendSelection select_dense_backend(std::string_view backend);

// The history of one series; "missing history for series {}" when the histories lack it.
std::span<const ForecastRow> series_history(const SeriesHistories& histories, std::string_view series_id);

// The metadata members every boosted lag model writes: "backend", "booster_config",
// "feature_names", "lag_config" and "model".
json::Value::Object boosted_lag_metadata(const accelerator::BackendSelection& backend, const BoosterConfig& booster,
                                         const LagFeatureLayout& layout, std::string_view model);

}  // namespace ferrolinde::core
