/*
 * Turns a ClassicalExpert into an unfitted Forecaster, writes an expert out as JSON, and reports
 * each expert's minimum training rows and tie rank. Key and tie-rank lookups index fixed arrays by
 * the variant's alternative index, so those arrays must list the alternatives in the variant's
 * order. Building goes through kRows: the expert's key selects a row, and the row's builder takes
 * the matching alternative out of the variant and calls that family's factory. JSON output visits
 * the held alternative with an overloaded add_parameters.
 */
#include "core/forecasting/local/configuration.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/local/arima_forecasters.hpp"
#include "core/forecasting/local/auto_kalman_forecasters.hpp"
#include "core/forecasting/local/ets_forecasters.hpp"
#include "core/forecasting/local/kalman_forecasters.hpp"
#include "core/forecasting/local/metadata_object.hpp"
#include "core/forecasting/local/naive_forecasters.hpp"
#include "core/forecasting/local/theta_forecasters.hpp"

namespace ferrolinde::core {

namespace {

// Indexed by expert.index(), so entry i must be the key of the variant's i-th alternative; the
// array is sized by the alternative count, so a surplus key will not compile.
constexpr std::array<std::string_view, std::variant_size_v<ClassicalExpert>> kExpertKeys = {
    "naive",         "seasonal_naive", "window_average", "seasonal_window_average", "theta",
    "optimized_theta", "ets",          "seasonal_ets",   "auto_ets",                "auto_arima",
    "local_level_kalman", "kalman",    "auto_local_level_kalman", "auto_kalman"};

template <class Model>
std::unique_ptr<Forecaster> owned(Model model) {
    // Moves the concrete model into a heap object owned through the Forecaster base.
    return std::make_unique<Model>(std::move(model));
}

// A row's builder: the expert's parameters of type E handed to `make`.
template <class E, auto Make>
std::unique_ptr<Forecaster> build_from(const ClassicalExpert& expert) {
    // std::get throws if the variant holds a different alternative; each row pairs E with that
    // alternative's key, so a key-matched call always finds E.
    return Make(std::get<E>(expert));
}

std::unique_ptr<Forecaster> naive(const expert::Naive&) { return owned(NaiveForecaster()); }

std::unique_ptr<Forecaster> seasonal_naive(const expert::SeasonalNaive& e) {
    return owned(SeasonalNaiveForecaster::create(e.season_length));
}

std::unique_ptr<Forecaster> window_average(const expert::WindowAverage& e) {
    return owned(WindowAverageForecaster::create(e.window_size));
}

std::unique_ptr<Forecaster> seasonal_window_average(const expert::SeasonalWindowAverage& e) {
    return owned(SeasonalWindowAverageForecaster::create(e.season_length, e.window_count));
}

std::unique_ptr<Forecaster> theta(const expert::Theta& e) {
    return owned(ThetaForecaster::non_seasonal(e.theta, e.alpha));
}

std::unique_ptr<Forecaster> optimized_theta(const expert::OptimizedTheta& e) {
    std::optional<ThetaSeasonality> seasonality;
    if (e.season_length) seasonality = additive_theta_seasonality(*e.season_length);
    return owned(OptimizedThetaForecaster::create(OptimizedThetaForecaster::default_theta_grid(),
                                                  OptimizedThetaForecaster::default_alpha_grid(), seasonality));
}

std::unique_ptr<Forecaster> ets(const expert::Ets& e) {
    return owned(ETSForecaster::create(e.alpha, e.beta, std::nullopt, std::nullopt));
}

std::unique_ptr<Forecaster> seasonal_ets(const expert::SeasonalEts& e) {
    return owned(ETSForecaster::create(e.alpha, e.beta, e.gamma, e.season_length));
}

std::unique_ptr<Forecaster> auto_ets(const expert::AutoEts& e) {
    return owned(AutoEtsForecaster::default_grids(e.season_length));
}

std::unique_ptr<Forecaster> auto_arima(const expert::AutoArima& e) {
    // The third argument is fixed here; the expert supplies only max_p and max_d.
    return owned(AutoARIMAForecaster::create(e.max_p, e.max_d, 2));
}

// The registry's fixed Kalman variances are known to be valid.
std::unique_ptr<Forecaster> local_level_kalman(const expert::LocalLevelKalman&) {
    // These experts carry no parameters, so every instance builds the same fixed variances.
    return owned(LocalLevelKalmanForecaster::create(0.05, 1.0));
}

std::unique_ptr<Forecaster> kalman(const expert::Kalman&) { return owned(KalmanForecaster::create(0.05, 0.005, 1.0)); }

// The default grids are fixed and valid: their refusal would be a fault of this library.
std::unique_ptr<Forecaster> auto_local_level_kalman(const expert::AutoLocalLevelKalman&) {
    try {
        return owned(AutoLocalLevelKalmanForecaster::default_auto_local_level_kalman());
    } catch (const CoreError&) {
        // A refusal of the built-in grids is reported through FL_ENSURE; the rethrow that follows
        // keeps a CoreError in flight if that check returns.
        FL_ENSURE(false, "default auto_local_level_kalman grid is valid");
        throw;
    }
}

std::unique_ptr<Forecaster> auto_kalman(const expert::AutoKalman&) {
    try {
        return owned(AutoKalmanForecaster::default_auto_kalman());
    } catch (const CoreError&) {
        FL_ENSURE(false, "default auto_kalman grid is valid");
        throw;
    }
}

// JSON has no NaN or infinity, so a non-finite parameter such as NaN is written as null rather
// than as a number.
json::Value float_json(double value) { return std::isfinite(value) ? json::Value(value) : json::Value(); }

// The parameters of each variant under their JSON names.
void add_parameters(MetadataObject&, const expert::Naive&) {}
void add_parameters(MetadataObject& out, const expert::SeasonalNaive& e) { out.set("season_length", e.season_length); }
void add_parameters(MetadataObject& out, const expert::WindowAverage& e) { out.set("window_size", e.window_size); }
void add_parameters(MetadataObject& out, const expert::SeasonalWindowAverage& e) {
    out.set("season_length", e.season_length).set("window_count", e.window_count);
}
void add_parameters(MetadataObject& out, const expert::Theta& e) {
    out.set("theta", float_json(e.theta)).set("alpha", float_json(e.alpha));
}
void add_parameters(MetadataObject& out, const expert::OptimizedTheta& e) {
    out.set("season_length", e.season_length ? json::Value(*e.season_length) : json::Value());
}
void add_parameters(MetadataObject& out, const expert::Ets& e) {
    out.set("alpha", float_json(e.alpha)).set("beta", float_json(e.beta));
}
void add_parameters(MetadataObject& out, const expert::SeasonalEts& e) {
    out.set("alpha", float_json(e.alpha))
        .set("beta", float_json(e.beta))
        .set("gamma", float_json(e.gamma))
        .set("season_length", e.season_length);
}
void add_parameters(MetadataObject& out, const expert::AutoEts& e) { out.set("season_length", e.season_length); }
void add_parameters(MetadataObject& out, const expert::AutoArima& e) {
    out.set("max_p", e.max_p).set("max_d", e.max_d);
}
void add_parameters(MetadataObject&, const expert::LocalLevelKalman&) {}
void add_parameters(MetadataObject&, const expert::Kalman&) {}
void add_parameters(MetadataObject&, const expert::AutoLocalLevelKalman&) {}
void add_parameters(MetadataObject&, const expert::AutoKalman&) {}

// Doubling a count with this bit set would wrap past 64 bits.
constexpr std::uint64_t kCountTopBit = std::uint64_t{1} << 63;

// Any count below 2^63 doubles without wrapping: 2^63 − 1 becomes 2^64 − 2. Callers that then add
// 1 reach at most 2^64 − 1, which still fits, and 2^63 itself gives nullopt.
std::optional<std::uint64_t> doubled(std::uint64_t count) {
    if ((count & kCountTopBit) != 0) return std::nullopt;
    return 2 * count;
}

// Indexed by variant index like kExpertKeys. Ranks follow the variant order except that auto_ets
// (index 8) takes rank 5, so optimized_theta, ets and seasonal_ets move to 6, 7 and 8.
constexpr std::array<std::uint32_t, std::variant_size_v<ClassicalExpert>> kTieRanks = {0, 1, 2,  3,  4,  6,  7,
                                                                                       8, 5, 9, 10, 11, 12, 13};

// The rows of the registry, in the experts' order.
constexpr ClassicalModelRow kRows[] = {
    {"naive", &build_from<expert::Naive, naive>},
    {"seasonal_naive", &build_from<expert::SeasonalNaive, seasonal_naive>},
    {"window_average", &build_from<expert::WindowAverage, window_average>},
    {"seasonal_window_average", &build_from<expert::SeasonalWindowAverage, seasonal_window_average>},
    {"theta", &build_from<expert::Theta, theta>},
    {"optimized_theta", &build_from<expert::OptimizedTheta, optimized_theta>},
    {"ets", &build_from<expert::Ets, ets>},
    {"seasonal_ets", &build_from<expert::SeasonalEts, seasonal_ets>},
    {"auto_ets", &build_from<expert::AutoEts, auto_ets>},
    {"auto_arima", &build_from<expert::AutoArima, auto_arima>},
    {"local_level_kalman", &build_from<expert::LocalLevelKalman, local_level_kalman>},
    {"kalman", &build_from<expert::Kalman, kalman>},
    {"auto_local_level_kalman", &build_from<expert::AutoLocalLevelKalman, auto_local_level_kalman>},
    {"auto_kalman", &build_from<expert::AutoKalman, auto_kalman>},
};

}  // namespace

std::string_view classical_expert_key(const ClassicalExpert& expert) noexcept { return kExpertKeys[expert.index()]; }

json::Value classical_expert_json(const ClassicalExpert& expert) {
    MetadataObject out;
    out.set("model", classical_expert_key(expert));
    // Overload resolution on the held alternative picks add_parameters; the parameterless experts
    // add nothing, leaving only "model".
    std::visit([&](const auto& parameters) { add_parameters(out, parameters); }, expert);
    return out.build();
}

std::optional<std::uint64_t> classical_expert_min_training_rows(const ClassicalExpert& expert) noexcept {
    using Rows = std::optional<std::uint64_t>;
    struct Visitor {
        Rows operator()(const expert::Naive&) const { return 1; }
        Rows operator()(const expert::SeasonalNaive& e) const { return e.season_length; }
        Rows operator()(const expert::WindowAverage& e) const { return e.window_size; }
        Rows operator()(const expert::SeasonalWindowAverage& e) const {
            // Checks for overflow before multiplying: season_length 2^62 with window_count 4
            // exceeds max / 4 = 2^62 − 1 and yields nullopt. A window_count of 0 skips the
            // division and gives 0 rows.
            if (e.window_count != 0 && e.season_length > std::numeric_limits<std::uint64_t>::max() / e.window_count) {
                return std::nullopt;
            }
            return e.season_length * e.window_count;
        }
        Rows operator()(const expert::Theta&) const { return 2; }
        Rows operator()(const expert::OptimizedTheta& e) const {
            // Without a season the minimum is 3; with season_length 12 the next line gives 2 × 12
            // + 1 = 25.
            if (!e.season_length) return 3;
            const Rows twice = doubled(*e.season_length);
            return twice ? Rows(*twice + 1) : std::nullopt;
        }
        Rows operator()(const expert::Ets&) const { return 2; }
        // Two full seasons with no extra row: season_length 12 needs 24 rows, and a season_length
        // of 2^63 or more gives nullopt.
        Rows operator()(const expert::SeasonalEts& e) const { return doubled(e.season_length); }
        Rows operator()(const expert::AutoEts& e) const {
            // Two seasons plus one row, e.g. season_length 7 needs 15; on overflow the expert gets
            // nullopt.
            const Rows twice = doubled(e.season_length);
            return twice ? Rows(*twice + 1) : std::nullopt;
        }
        Rows operator()(const expert::AutoArima&) const { return 1; }
        Rows operator()(const expert::LocalLevelKalman&) const { return 1; }
        Rows operator()(const expert::Kalman&) const { return 2; }
        Rows operator()(const expert::AutoLocalLevelKalman&) const { return 2; }
        Rows operator()(const expert::AutoKalman&) const { return 3; }
    };
    // The visitor lists every alternative, so adding one to the variant without an overload here
    // fails to compile.
    return std::visit(Visitor{}, expert);
}

std::uint32_t classical_expert_tie_rank(const ClassicalExpert& expert) noexcept { return kTieRanks[expert.index()]; }

std::span<const ClassicalModelRow> classical_model_rows() noexcept { return kRows; }

std::unique_ptr<Forecaster> build_classical_forecaster(const ClassicalExpert& expert) {
    // Rows are matched by key string, not by index, so a row whose key differs from kExpertKeys is
    // never reached.
    const std::string_view key = classical_expert_key(expert);
    for (const ClassicalModelRow& row : kRows) {
        // The whole variant goes to the row's builder, which extracts its own alternative.
        if (row.key == key) return row.build(expert);
    }
    // Reached only when no row carries the expert's key. The message lists every registered key,
    // each quoted and comma-separated, e.g. 'naive', 'seasonal_naive', ….
    std::string registered;
    for (const ClassicalModelRow& row : kRows) {
        if (!registered.empty()) registered += ", ";
        registered += fmt::format("'{}'", row.key);
    }
    throw_invalid_input(fmt::format("no classical model is registered for expert {}; registered: {}", key, registered));
}

}  // namespace ferrolinde::core
