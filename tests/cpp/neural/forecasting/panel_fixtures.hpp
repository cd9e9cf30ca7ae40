#pragma once

// Shared fixtures of the neural panel tests: small frames, a CPU configuration and readers that
// return an error's text instead of throwing.

#include <cmath>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "core/forecasting/frame.hpp"
#include "json/json.hpp"
#include "neural/forecasting/neural_panel.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural::testing {

// The text of the error the call throws, or "ok".
inline std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const base::Error& error) {
        return error.what();
    }
    return "ok";
}

template <class T>
std::string read_error(std::string_view text) {
    return error_of([&] { json::from_text<T>(text); });
}

inline core::ForecastTimestamp day(int index) {
    return core::ForecastTimestamp::at(2024, 1, 1).checked_add(core::TimeDelta::from_seconds(86400LL * index)).value();
}

// Daily rows of one series from a value function of the row index, with optional covariates.
inline std::vector<core::ForecastRow> series_rows(
    const std::string& id, int count, const std::function<double(int)>& value,
    const std::function<core::Covariates(int)>& covariates = [](int) { return core::Covariates{}; }) {
    std::vector<core::ForecastRow> rows;
    for (int index = 0; index < count; ++index) {
        rows.push_back(core::ForecastRow::create(id, day(index), value(index), covariates(index)));
    }
    return rows;
}

inline core::ForecastFrame daily_frame(std::vector<std::vector<core::ForecastRow>> series) {
    std::vector<core::ForecastRow> rows;
    for (auto& part : series) rows.insert(rows.end(), part.begin(), part.end());
    return core::ForecastFrame::from_rows(std::move(rows), core::ForecastFrequency::Daily);
}

// The defaults of the Python constructor, on the CPU.
inline NeuralPanelConfig cpu_config() {
    NeuralPanelConfig config;
    config.backend = accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::Dense);
    return config;
}

// Two series with a trend, a weekly cycle and a covariate.
inline core::ForecastFrame two_series_frame(int count = 42) {
    const auto price = [](int index) { return core::Covariates{{"price", static_cast<double>(index % 5)}}; };
    return daily_frame(
        {series_rows("a", count, [](int t) { return 0.1 * t + std::sin(2.0 * M_PI * t / 7.0); }, price),
         series_rows("b", count, [](int t) { return 5.0 - 0.05 * t + 2.0 * std::cos(2.0 * M_PI * t / 7.0); }, price)});
}

}  // namespace ferrolinde::neural::testing
