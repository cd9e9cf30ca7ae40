// RollingOriginSplitter: a validated rolling-origin plan. `split` and `n_splits_for_frame` cut a
// ForecastFrame with the interpreter lock released, reading the frame under its shared borrow.

#include <optional>
#include <string>
#include <vector>

#include "core/forecasting/splitter.hpp"
#include "py/forecasting/evaluation_family.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/gil.hpp"

namespace ferrolinde::py::forecasting {

namespace {

// The window text is matched exactly, before any setting is checked.
core::ForecastSplitWindow parse_forecast_window(const std::string& text) {
    // An unrecognised text gives an empty optional, e.g. "Sliding" or " sliding", which is refused
    // here.
    const auto window = core::parse_forecast_split_window(text);
    if (!window) kit::throw_value_error("forecast window must be 'expanding' or 'sliding'");
    return *window;
}

// max_train_size and n_splits may be None; horizon, step, min_train_size and window are required,
// and every setting is handed to create unchanged.
core::RollingOriginSplitter make_splitter(kit::Call& call) {
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    const std::uint64_t step = call.get("step", kit::to_u64);
    const std::uint64_t min_train_size = call.get("min_train_size", kit::to_u64);
    const auto max_train_size = call.get("max_train_size", kit::optional(kit::to_u64));
    const auto n_splits = call.get("n_splits", kit::optional(kit::to_u64));
    const std::string window = call.get("window", kit::to_str);
    return core::RollingOriginSplitter::create(horizon, step, min_train_size, max_train_size, n_splits,
                                               parse_forecast_window(window));
}

// The sliding factory takes no step argument and needs all three sizes, including max_train_size.
kit::Owned sliding(kit::Call& call) {
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    const std::uint64_t min_train_size = call.get("min_train_size", kit::to_u64);
    const std::uint64_t max_train_size = call.get("max_train_size", kit::to_u64);
    return kit::wrap(core::RollingOriginSplitter::sliding(horizon, min_train_size, max_train_size));
}

// The expanding factory has neither a step nor a maximum train size.
kit::Owned expanding(kit::Call& call) {
    const std::uint64_t horizon = call.get("horizon", kit::to_u64);
    const std::uint64_t min_train_size = call.get("min_train_size", kit::to_u64);
    return kit::wrap(core::RollingOriginSplitter::expanding(horizon, min_train_size));
}

std::vector<core::ForecastFold> split_frame(const core::RollingOriginSplitter& splitter, kit::Call& call) {
    // The Shared handle keeps the frame borrowed for the whole lock-free split, so the folds are
    // cut from a frame the caller cannot swap out meanwhile.
    const kit::Shared<core::ForecastFrame> frame = call.get("frame", kit::shared<core::ForecastFrame>);
    return kit::without_gil([&] { return splitter.split(*frame); });
}

kit::Owned split(const core::RollingOriginSplitter& splitter, kit::Call& call) {
    std::vector<core::ForecastFold> folds = split_frame(splitter, call);
    // PyList_New leaves every slot NULL; each slot is filled once by PyList_SET_ITEM, which takes
    // over the reference released from item, so each fold ends up owned by the list alone.
    kit::Owned list = kit::check(PyList_New(static_cast<Py_ssize_t>(folds.size())));
    for (std::size_t index = 0; index < folds.size(); ++index) {
        kit::Owned item = kit::wrap(std::move(folds[index]));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(index), item.release());
    }
    return list;
}

kit::Owned n_splits_for_frame(const core::RollingOriginSplitter& splitter, kit::Call& call) {
    // Runs the full split and keeps only the fold count, so it costs as much as split itself.
    return kit::to_py(static_cast<std::uint64_t>(split_frame(splitter, call).size()));
}

// Each getter converts the splitter's stored setting without holding it beyond the call.
kit::Owned horizon(const core::RollingOriginSplitter& splitter) { return kit::to_py(splitter.horizon()); }
kit::Owned step(const core::RollingOriginSplitter& splitter) { return kit::to_py(splitter.step()); }
kit::Owned min_train_size(const core::RollingOriginSplitter& splitter) { return kit::to_py(splitter.min_train_size()); }
kit::Owned max_train_size(const core::RollingOriginSplitter& splitter) { return kit::to_py(splitter.max_train_size()); }
kit::Owned n_splits(const core::RollingOriginSplitter& splitter) { return kit::to_py(splitter.n_splits()); }
kit::Owned window(const core::RollingOriginSplitter& splitter) {
    // The window is reported by its name rather than its enum value.
    return kit::to_py(core::forecast_split_window_name(splitter.window()));
}

}  // namespace

void register_splitter_class(kit::ModuleBuilder& module) {
    // The constructor reads all options, while sliding and expanding are static factories that
    // wrap a ready splitter.
    module.add_class(kit::ClassBuilder<core::RollingOriginSplitter>("RollingOriginSplitter")
                         .constructor<make_splitter>()
                         .static_method<sliding>("sliding", "horizon, min_train_size, max_train_size")
                         .static_method<expanding>("expanding", "horizon, min_train_size")
                         .method<split>("split", "frame")
                         .method<n_splits_for_frame>("n_splits_for_frame", "frame")
                         .getter<horizon>("horizon")
                         .getter<step>("step")
                         .getter<min_train_size>("min_train_size")
                         .getter<max_train_size>("max_train_size")
                         .getter<n_splits>("n_splits")
                         .getter<window>("window"));
}

}  // namespace ferrolinde::py::forecasting
