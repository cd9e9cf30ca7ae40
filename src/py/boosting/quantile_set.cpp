// QuantileRegressorSet: one boosted quantile regressor per level, predicted together without
// crossing. The options are parsed once, at construction, into the configuration every level
// copies.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/booster/quantile_set.hpp"
#include "core/core_error.hpp"
#include "json/error.hpp"
#include "py/boosting/estimator_support.hpp"
#include "py/boosting/family.hpp"
#include "codec/quantile_set_json.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/numpy.hpp"

namespace ferrolinde::py::boosting {

namespace {

// Names the class in the not-fitted error raised by `fitted_set` and in the registration below.
constexpr std::string_view kClassName = "QuantileRegressorSet";

// State behind one Python object: the options parsed at construction and the fitted set, which
// stays absent until `fit` or `loads` fills it.
struct QuantileSet {
    // Absent or positive (checked at construction); handed to `run_in_thread_pool` at every fit.
    std::optional<std::uint64_t> n_threads;
    core::BoosterConfig config;
    // Passed to `fit_quantile_set` exactly as given; one model is fitted per entry.
    std::vector<double> quantiles;
    // The requested backend; `loads` sets it to the selected backend stored in the payload, or to
    // "cpu" when the payload has none.
    std::string backend = "cpu";
    std::optional<core::QuantileRegressorSet> fitted;

    // Shared by `predict_quantiles` and `dumps`, so both refuse an unfitted set with the same
    // error.
    const core::QuantileRegressorSet& fitted_set() const {
        if (!fitted) throw_not_fitted(kClassName);
        return *fitted;
    }
};

// Walks the declared parameters in signature order: the common options are consumed first, then
// `quantiles` and `monotonic_constraints`; any other name is skipped.
QuantileSet make_quantile_set(kit::Call& call) {
    CommonOptions common;
    std::vector<double> quantiles;
    std::vector<std::int8_t> monotonic_constraints;
    for (const kit::Param& param : call.signature().params()) {
        const std::string_view name = param.name;
        if (read_common_option(call, name, common)) continue;
        if (name == "quantiles") {
            quantiles = call.get(name, kit::to_f64_list);
        } else if (name == "monotonic_constraints") {
            // `None` becomes an empty constraint list.
            monotonic_constraints = call.get(name, kit::optional(to_i8_list)).value_or(std::vector<std::int8_t>{});
        }
    }
    // Both checks run before the configuration is built, so bad options fail at construction, not
    // at fit.
    check_thread_count(common.n_threads);
    validate_booster_hyperparameters(common.hyperparameters());
    core::BoosterConfig config;
    apply_common_options(common, config);
    // Each level replaces the alpha when it is fitted.
    config.loss = core::QuantileLossConfig{0.5};
    config.monotonic_constraints = std::move(monotonic_constraints);
    // These three are cleared after `apply_common_options`, so the set's configuration never
    // carries interaction constraints or graph regularization.
    config.interaction_constraints.clear();
    config.graph_split_regularization.reset();
    config.graph_leaf_smoothing.reset();
    return QuantileSet{common.n_threads, std::move(config), std::move(quantiles), common.backend, std::nullopt};
}

// Reads `x`, `y` and optional `sample_weight`, fits every level, and only then replaces `fitted`;
// a fit that throws leaves the previous fitted set in place.
kit::Owned fit(QuantileSet& self, kit::Call& call) {
    auto x = call.get("x", f64_matrix);
    auto y = call.get("y", f64_vector);
    auto sample_weight = call.get("sample_weight", kit::optional(f64_vector));
    // `x` outlives the fit, so a C-ordered x is read in place.
    const core::FeatureMatrix matrix =
        array_dataset_from_parts(x, std::nullopt, std::nullopt, std::nullopt, ArrayStorage::InPlace);
    const std::vector<double> targets = contiguous_values(y);
    std::optional<std::vector<double>> weights;
    if (sample_weight) weights = contiguous_values(*sample_weight);
    // Local copies, so the work done without the GIL reads only locals and never the members of
    // `self`.
    const core::BoosterConfig config = self.config;
    const std::vector<double> levels = self.quantiles;
    const std::string backend = self.backend;
    core::QuantileRegressorSet set = kit::without_gil([&] {
        return run_in_thread_pool(self.n_threads, [&] {
            // The span is made inside the pool task and points into `weights`, which lives until
            // the call returns.
            std::optional<std::span<const double>> weight_span;
            if (weights) weight_span = std::span<const double>(*weights);
            return core::fit_quantile_set(matrix, targets, weight_span, levels, config, backend);
        });
    });
    self.fitted = std::move(set);
    return kit::Owned::none();
}

// Flattens the per-row predictions row-major into a rows × levels array: with 3 rows and 2 levels,
// row 1's values sit at offsets 2 and 3 of the 6 values.
kit::Owned predict_quantiles(const QuantileSet& self, kit::Call& call) {
    auto x = call.get("x", f64_matrix);
    const core::QuantileRegressorSet& set = self.fitted_set();
    const core::FeatureMatrix matrix = array_dataset_from_parts(x, std::nullopt, std::nullopt, std::nullopt);
    // Prediction runs on the default pool; only fits use the cached pools.
    std::vector<core::QuantilePrediction> rows = kit::without_gil([&] { return core::predict_quantile_set(set, matrix); });
    const std::size_t levels = set.quantiles.size();
    std::vector<double> values;
    values.reserve(rows.size() * levels);
    for (const auto& row : rows) values.insert(values.end(), row.values.begin(), row.values.end());
    return kit::new_f64_array_2d(rows.size(), levels, values);
}

kit::Owned dumps(const QuantileSet& self) {
    const core::QuantileRegressorSet& set = self.fitted_set();
    // Only the quantiles, the models and the backend record are written; the options are not.
    const codec::QuantileRegressorSetRecord record{set.quantiles, set.models, set.backend};
    return kit::to_py(codec::quantile_set_to_json_text(record));
}

// Builds a new object from a payload: the quantiles, backend and fitted set are restored, while
// `n_threads` stays absent and the configuration is default-constructed.
kit::Owned loads(kit::Call& call) {
    const std::string payload = call.get("payload", kit::to_str);
    codec::QuantileRegressorSetRecord record = codec::read_quantile_set_text(payload);
    QuantileSet loaded;
    // Copied before `record.quantiles` is moved into the fitted set two lines below.
    loaded.quantiles = record.quantiles;
    loaded.backend = record.backend ? record.backend->selected : "cpu";
    loaded.fitted = core::QuantileRegressorSet{std::move(record.quantiles), std::move(record.models),
                                               std::move(record.backend)};
    return kit::wrap(std::move(loaded));
}

kit::Owned get_backend(const QuantileSet& self) { return kit::to_py(self.backend); }
// After a fit or load that records a backend, reports the backend actually selected; otherwise the
// requested one.
kit::Owned get_selected_backend(const QuantileSet& self) {
    if (self.fitted && self.fitted->backend) return kit::to_py(self.fitted->backend->selected);
    return kit::to_py(self.backend);
}
kit::Owned get_is_fitted(const QuantileSet& self) { return kit::to_py(self.fitted.has_value()); }

}  // namespace

// Exposes construction, fit, prediction, JSON round trip and three read-only properties to Python.
void register_quantile_set(kit::ModuleBuilder& module) {
    module.add_class(kit::ClassBuilder<QuantileSet>(std::string(kClassName))
                         .constructor<make_quantile_set>()
                         .method<fit>("fit", "x, y, sample_weight=None")
                         .method<predict_quantiles>("predict_quantiles", "x")
                         .method<dumps>("dumps")
                         .static_method<loads>("loads", "payload")
                         .getter<get_backend>("backend")
                         .getter<get_selected_backend>("selected_backend")
                         .getter<get_is_fitted>("is_fitted"));
}

}  // namespace ferrolinde::py::boosting
