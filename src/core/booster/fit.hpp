#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/booster/config.hpp"
#include "core/data/matrix.hpp"
#include "core/tree/model.hpp"

namespace ferrolinde::core {

// Fits a boosted regressor: validation in a fixed order, Auto splitter resolution, the loss's
// starting value, then n_estimators rounds of negative gradients, one tree, optional graph leaf
// smoothing and the raw-prediction update. Trees are stored unscaled. Throws
// CoreError::InvalidInput, also when a leaf, the raw predictions or the training metric
// overflow; nothing of a partial model survives. The fit can be stopped
// before any round (base/interrupt.hpp).
Model fit_regressor(const TrainingConfigMetadata& config, const FeatureMatrix& x, std::span<const double> y,
                    std::optional<std::span<const double>> sample_weight);

// The splitter list with every Auto entry replaced: AxisHistogram(512) for large L2/LogL2 fits
// with constant leaves, hard routing and no monotone constraints, Axis otherwise. An empty list
// resolves to the replacement alone.
std::vector<SplitterKind> resolve_auto_splitters(const BoosterConfig& config, std::size_t rows);

// One member of a quantile regressor set: the base configuration with the quantile loss at
// `alpha`, resolved for `backend`, fitted, and named "quantile_" + alpha with three decimals.
Model fit_quantile_member(const BoosterConfig& base, double alpha, std::optional<std::string_view> backend,
                          const FeatureMatrix& x, std::span<const double> y,
                          std::optional<std::span<const double>> sample_weight);

// The training rows of one horizon of the direct forecaster.
struct DirectTrainingRows {
    FeatureMatrix x;
    std::vector<double> y;
};

struct DirectHorizonModel {
    Model model;
    std::size_t training_rows = 0;
};

// One horizon of the direct multi-horizon forecaster: `build_rows` builds that horizon's rows
// (the forecaster passes its lag-feature row builder; its error passes through), then the shared
// configuration is resolved for `backend` and fitted without sample weights.
DirectHorizonModel fit_direct_horizon_model(const std::function<DirectTrainingRows()>& build_rows,
                                            const BoosterConfig& config,
                                            std::optional<std::string_view> backend);

}  // namespace ferrolinde::core
