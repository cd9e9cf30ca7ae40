// SpatialLagRegressor, SpatialErrorRegressor, SpatialDurbinRegressor and
// SpatialTwoStageLeastSquares: one class body, told apart by the model kind they fit and load.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "codec/spatial_regression_file.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/entries.hpp"
#include "py/kit/gil.hpp"
#include "py/kit/native.hpp"
#include "py/spatial/spatial.hpp"
#include "spatial_econ/spatial_regression_model.hpp"

namespace ferrolinde::py::spatial {

namespace {

using kit::Call;
using kit::Owned;
using spatial_econ::SpatialRegressionKind;
using spatial_econ::SpatialRegressionModel;

// Any kind other than the first three maps to SpatialTwoStageLeastSquares through the default
// branch.
constexpr std::string_view class_name(SpatialRegressionKind kind) {
    switch (kind) {
        case SpatialRegressionKind::SpatialLag:
            return "SpatialLagRegressor";
        case SpatialRegressionKind::SpatialError:
            return "SpatialErrorRegressor";
        case SpatialRegressionKind::SpatialDurbin:
            return "SpatialDurbinRegressor";
        default:
            return "SpatialTwoStageLeastSquares";
    }
}

// The value of one regressor object: the requested backend text (as given, "cpu" for None) and
// the model once fitted or loaded.
template <SpatialRegressionKind Kind>
struct Regressor {
    // The constructor's backend text, or "cpu" when none was given; backend() reports it until a
    // model exists.
    std::string requested_backend;
    // Empty until fit or load succeeds; fitted() then raises, e.g. "SpatialLagRegressor is not
    // fitted".
    std::optional<SpatialRegressionModel> model;

    const SpatialRegressionModel& fitted() const {
        if (!model) kit::throw_runtime_error(fmt::format("{} is not fitted", class_name(Kind)));
        return *model;
    }
};

// The weights argument, copied so that the compute section works on a record of its own.
geo_core::SpatialWeights copied_weights(const Call& call) {
    // The weights are read by name from a RegressionWeights object and returned by value, so the
    // unlocked fit or predict works on a copy.
    return call.get("spatial_weights", [](kit::Borrowed object) { return kit::shared<RegressionWeights>(object)->weights; });
}

template <SpatialRegressionKind Kind>
Regressor<Kind> make_regressor(Call& call) {
    auto backend = call.get("backend", kit::to_optional_str);
    // A missing backend becomes "cpu", and the model starts empty.
    return Regressor<Kind>{backend ? std::move(*backend) : std::string("cpu"), std::nullopt};
}

template <SpatialRegressionKind Kind>
Owned fit(Regressor<Kind>& self, Call& call) {
    // x and y are converted with the lock held, then moved into fit inside the lambda.
    auto x = call.get("x", kit::to_f64_rows);
    auto y = call.get("y", kit::to_f64_list);
    const geo_core::SpatialWeights weights = copied_weights(call);
    // fit always gets a present optional holding the requested text.
    const std::optional<std::string> backend = self.requested_backend;
    auto model = kit::without_gil(
        [&] { return SpatialRegressionModel::fit(Kind, std::move(x), std::move(y), weights, backend); });
    // The model is assigned only after fit returns, so if fit throws, any earlier model stays in
    // place.
    self.model = std::move(model);
    return Owned::none();
}

template <SpatialRegressionKind Kind>
Owned predict(const Regressor<Kind>& self, Call& call) {
    auto x = call.get("x", kit::to_f64_rows);
    const geo_core::SpatialWeights weights = copied_weights(call);
    // fitted() is checked after the arguments convert, so an argument error is reported before an
    // unfitted one.
    const SpatialRegressionModel& model = self.fitted();
    const auto predictions = kit::without_gil([&] { return model.predict(std::move(x), weights); });
    return kit::to_py(predictions);
}

template <SpatialRegressionKind Kind>
Owned diagnostics_json(const Regressor<Kind>& self) {
    return kit::to_py(codec::spatial_diagnostics_to_json(self.fitted().diagnostics));
}

template <SpatialRegressionKind Kind>
Owned coefficients(const Regressor<Kind>& self) {
    return kit::to_py(self.fitted().coefficients);
}

template <SpatialRegressionKind Kind>
Owned durbin_coefficients(const Regressor<Kind>& self) {
    // Returned for every class, whatever its kind.
    return kit::to_py(self.fitted().durbin_coefficients);
}

template <SpatialRegressionKind Kind>
Owned intercept(const Regressor<Kind>& self) {
    return kit::to_py(self.fitted().intercept);
}

template <SpatialRegressionKind Kind>
Owned backend(const Regressor<Kind>& self) {
    // Before fitting this is the requested text; after fit or load it is the backend the model
    // selected.
    return kit::to_py(self.model ? self.model->backend.selected : self.requested_backend);
}

template <SpatialRegressionKind Kind>
Owned save(const Regressor<Kind>& self, Call& call) {
    const std::string path = call.get("path", kit::to_path);
    const SpatialRegressionModel& model = self.fitted();
    kit::without_gil([&] { codec::save_spatial_regression_model(model, path); });
    return Owned::none();
}

template <SpatialRegressionKind Kind>
Owned load(Call& call) {
    const std::string path = call.get("path", kit::to_path);
    // The file is read without the lock; the kind check then raises a value error naming both
    // kinds, e.g. a SpatialError artifact loaded through SpatialLagRegressor.
    SpatialRegressionModel model = kit::without_gil([&] { return codec::load_spatial_regression_model(path); });
    if (model.kind != Kind) {
        kit::throw_value_error(fmt::format("artifact contains {}, but {} requires {}",
                                           spatial_econ::spatial_regression_kind_display_name(model.kind),
                                           class_name(Kind), spatial_econ::spatial_regression_kind_display_name(Kind)));
    }
    // selected is copied out before model is moved into the new object, so the move cannot affect
    // it.
    std::string selected = model.backend.selected;
    return kit::wrap(Regressor<Kind>{std::move(selected), std::move(model)});
}

template <SpatialRegressionKind Kind>
void register_regressor(kit::ModuleBuilder& module) {
    // Each kind gets its own class with identical methods; load is a class method that returns a
    // new, already fitted instance.
    module.add_class(kit::ClassBuilder<Regressor<Kind>>(std::string(class_name(Kind)))
                         .template constructor<make_regressor<Kind>>()
                         .template method<fit<Kind>>("fit", "x, y, spatial_weights")
                         .template method<predict<Kind>>("predict", "x, spatial_weights")
                         .template method<diagnostics_json<Kind>>("diagnostics_json")
                         .template method<coefficients<Kind>>("coefficients")
                         .template method<durbin_coefficients<Kind>>("durbin_coefficients")
                         .template method<intercept<Kind>>("intercept")
                         .template method<backend<Kind>>("backend")
                         .template method<save<Kind>>("save", "path")
                         .template class_method<load<Kind>>("load", "path"));
}

}  // namespace

// Registers four classes, one per kind, in this order.
void register_regressor_classes(kit::ModuleBuilder& module) {
    register_regressor<SpatialRegressionKind::SpatialLag>(module);
    register_regressor<SpatialRegressionKind::SpatialError>(module);
    register_regressor<SpatialRegressionKind::SpatialDurbin>(module);
    register_regressor<SpatialRegressionKind::SpatialTwoStageLeastSquares>(module);
}

}  // namespace ferrolinde::py::spatial

namespace ferrolinde::py {

void register_spatial(kit::ModuleBuilder& module) {
    // The weights class is registered before the regressor classes.
    spatial::register_weights_class(module);
    spatial::register_regressor_classes(module);
}

}  // namespace ferrolinde::py
