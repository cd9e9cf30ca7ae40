// ETSForecaster, with read access to the fitted decomposition of every series.

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/forecasting/local/ets_forecasters.hpp"
#include "py/forecasting/local_family.hpp"
#include "py/forecasting/statistical_classes.hpp"
#include "py/kit/classes.hpp"

namespace ferrolinde::py::forecasting {

namespace {

using Ets = core::ETSForecaster;

// Reads alpha and beta as required floats, and gamma and season_length as values that may be None,
// then passes all four unchanged to Ets::create to build the model.
core::ETSForecaster make_ets(kit::Call& call) {
    const double alpha = call.get("alpha", kit::to_f64);
    const double beta = call.get("beta", kit::to_f64);
    const auto gamma = call.get("gamma", kit::optional(kit::to_f64));
    const auto season_length = call.get("season_length", kit::optional(kit::to_u64));
    return Ets::create(alpha, beta, gamma, season_length);
}

using Component = const std::vector<double>* (Ets::*)(std::string_view) const;

// One component of one series as a new list; "ETS {} are unavailable for series {}; fit the model
// and check the series id" before a fit or for an id the model does not hold.
template <Component Read>
kit::Owned component(const Ets& model, kit::Call& call, std::string_view words) {
    // The id is converted before any lookup, so a series_id that is not a string raises the
    // conversion error instead of the "unavailable" message.
    const std::string series_id = call.get("series_id", kit::to_str);
    // Calls the accessor chosen by the template argument through a pointer to member; a null
    // pointer means the model holds no vector for this id.
    const std::vector<double>* values = (model.*Read)(series_id);
    if (values == nullptr) {
        kit::throw_value_error(fmt::format(
            "ETS {} are unavailable for series {}; fit the model and check the series id", words, series_id));
    }
    // Copies the vector into a new Python list, so a later fit never changes a list already handed
    // out.
    return kit::to_py(*values);
}

// Each reader below fixes one accessor and the words for the error, e.g. residuals with id s1
// gives "ETS residuals are unavailable for series s1; fit the model and check the series id".
kit::Owned fitted_values(const Ets& model, kit::Call& call) {
    return component<&Ets::fitted_values>(model, call, "fitted values");
}
kit::Owned residuals(const Ets& model, kit::Call& call) { return component<&Ets::residuals>(model, call, "residuals"); }
kit::Owned level_values(const Ets& model, kit::Call& call) {
    return component<&Ets::level_values>(model, call, "level values");
}
kit::Owned trend_values(const Ets& model, kit::Call& call) {
    return component<&Ets::trend_values>(model, call, "trend values");
}
kit::Owned seasonal_values(const Ets& model, kit::Call& call) {
    return component<&Ets::seasonal_values>(model, call, "seasonal values");
}

}  // namespace

// fit, predict and metadata_json come from the shared statistical-class templates; the five
// decomposition readers each take one series_id and raise ValueError when that component is
// missing.
void register_ets_class(kit::ModuleBuilder& module) {
    module.add_class(kit::ClassBuilder<Ets>("ETSForecaster")
                         .constructor<make_ets>()
                         .method<fit_model<Ets>>("fit", "frame")
                         .method<predict_model<Ets>>("predict", "horizon")
                         .method<model_metadata_json<Ets>>("metadata_json")
                         .method<fitted_values>("fitted_values", "series_id")
                         .method<residuals>("residuals", "series_id")
                         .method<level_values>("level_values", "series_id")
                         .method<trend_values>("trend_values", "series_id")
                         .method<seasonal_values>("seasonal_values", "series_id"));
}

}  // namespace ferrolinde::py::forecasting
