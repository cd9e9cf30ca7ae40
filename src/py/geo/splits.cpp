// The cross-validation split functions: each converts its arguments in parameter order, builds and
// validates the split metadata, runs one splitter and returns a new SplitManifest. Only the
// buffered split, which computes distances, runs with the interpreter lock released.

#include "geo_core/splitters.hpp"
#include "py/geo/contracts.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/entries.hpp"
#include "py/kit/gil.hpp"

namespace ferrolinde::py::geo_contracts {

namespace {

using kit::Borrowed;
using kit::Call;
using kit::Owned;

// The provenance parameters every split function shares, converted in parameter order.
struct Provenance {
    // The constructor's initializer list runs in the order these fields are declared, not the
    // order it is written, so this field order is the order the five provenance parameters convert
    // in; reordering the fields changes which bad argument is reported first.
    std::string dataset_fingerprint;
    std::string coordinate_crs_note;
    std::string model_version;
    geo_core::DependencyVersions dependency_versions;
    // None becomes an empty optional; unlike the other fields it is passed to the metadata without
    // a move.
    std::optional<std::uint64_t> random_seed;

    // Each split function builds this after its own leading arguments and before split_id,
    // matching the parameter strings in register_split_functions.
    explicit Provenance(Call& call)
        : dataset_fingerprint(call.get("dataset_fingerprint", kit::to_str)),
          coordinate_crs_note(call.get("coordinate_crs_note", kit::to_str)),
          model_version(call.get("model_version", kit::to_str)),
          dependency_versions(call.get("dependency_versions", kit::dict_of(kit::to_str, kit::to_str))),
          random_seed(call.get("random_seed", kit::optional(kit::to_u64))) {}

    // Moves the four strings and the version map out of the object, so it is meant to be called
    // once; a second call would receive moved-from values.
    geo_core::SplitMetadata metadata(std::uint64_t row_count, const std::string& split_id) {
        return geo_core::SplitMetadata::create(std::move(dataset_fingerprint), std::move(coordinate_crs_note),
                                               std::move(model_version), std::move(dependency_versions), random_seed,
                                               row_count, split_id);
    }
};

// The converter every coords argument uses: it yields a shared handle to the CoordinateMatrix held
// by the Python object, which the splitters dereference.
kit::Shared<geo_core::CoordinateMatrix> coordinates_argument(Borrowed object) {
    return kit::shared<geo_core::CoordinateMatrix>(object);
}

// The row count is the number of group labels, one per row.
Owned geo_group_spatial_cv(Call& call) {
    const auto groups = call.get("groups", kit::to_str_list);
    const auto n_folds = call.get("n_folds", kit::to_u64);
    Provenance provenance(call);
    auto split_id = call.get("split_id", kit::to_str);
    // The metadata reads split_id by reference here, before it is moved into the splitter on the
    // next line; swapping the two steps would give the metadata a moved-from string.
    auto metadata = provenance.metadata(groups.size(), split_id);
    return kit::wrap(geo_core::group_spatial_cv(groups, n_folds, std::move(metadata), std::move(split_id)));
}

// The row count comes from the coordinate matrix; metadata is built before split_id is moved, as
// in the group split.
Owned geo_spatial_block_cv(Call& call) {
    const auto coords = call.get("coords", coordinates_argument);
    const auto n_folds = call.get("n_folds", kit::to_u64);
    Provenance provenance(call);
    auto split_id = call.get("split_id", kit::to_str);
    auto metadata = provenance.metadata(coords->size(), split_id);
    return kit::wrap(geo_core::spatial_block_cv(*coords, n_folds, std::move(metadata), std::move(split_id)));
}

// Converts backend last, after split_id, matching its place in the registered parameter string.
Owned geo_buffered_spatial_cv(Call& call) {
    const auto coords = call.get("coords", coordinates_argument);
    const auto n_folds = call.get("n_folds", kit::to_u64);
    const auto buffer_distance = call.get("buffer_distance", kit::to_f64);
    Provenance provenance(call);
    auto split_id = call.get("split_id", kit::to_str);
    const auto backend = call.get("backend", kit::to_str);
    // The metadata is built, and can fail, with the lock still held, before the section starts.
    auto metadata = provenance.metadata(coords->size(), split_id);
    // The record is held by a shared borrow and never changes, so the section reads it in place.
    const geo_core::CoordinateMatrix& points = *coords;
    // The lambda captures by reference and moves metadata and split_id inside it, so they are used
    // only within the section.
    auto manifest = kit::without_gil([&] {
        return geo_core::buffered_spatial_cv(points, n_folds, buffer_distance, std::move(metadata), std::move(split_id),
                                             backend);
    });
    // Wrapping into the Python manifest happens after the section, with the lock held again.
    return kit::wrap(std::move(manifest));
}

// The row count is the panel's size.
Owned geo_rolling_origin_panel_split(Call& call) {
    const auto panel = call.get("panel", kit::shared<geo_core::PanelIndex>);
    const auto min_train_size = call.get("min_train_size", kit::to_u64);
    const auto horizon = call.get("horizon", kit::to_u64);
    const auto step = call.get("step", kit::to_u64);
    Provenance provenance(call);
    auto split_id = call.get("split_id", kit::to_str);
    auto metadata = provenance.metadata(panel->size(), split_id);
    return kit::wrap(geo_core::rolling_origin_panel_split(*panel, min_train_size, horizon, step, std::move(metadata),
                                                          std::move(split_id)));
}

// The row count comes from the coordinates, not from the time index.
Owned geo_spatial_temporal_blocked_split(Call& call) {
    const auto coords = call.get("coords", coordinates_argument);
    const auto time = call.get("time", kit::shared<geo_core::TimeIndex>);
    const auto n_spatial_folds = call.get("n_spatial_folds", kit::to_u64);
    const auto min_train_time = call.get("min_train_time", kit::to_u64);
    const auto horizon = call.get("horizon", kit::to_u64);
    Provenance provenance(call);
    auto split_id = call.get("split_id", kit::to_str);
    auto metadata = provenance.metadata(coords->size(), split_id);
    return kit::wrap(geo_core::spatial_temporal_blocked_split(*coords, *time, n_spatial_folds, min_train_time, horizon,
                                                              std::move(metadata), std::move(split_id)));
}

}  // namespace

// Each parameter string lists the names in the order the function converts them; each default
// split_id is the function name without its "geo_" prefix.
void register_split_functions(kit::ModuleBuilder& module) {
    module.function<geo_group_spatial_cv>(
        "geo_group_spatial_cv",
        R"(groups, n_folds, dataset_fingerprint, coordinate_crs_note, model_version, dependency_versions, )"
        R"(random_seed=None, split_id="group_spatial_cv")");
    module.function<geo_spatial_block_cv>(
        "geo_spatial_block_cv",
        R"(coords, n_folds, dataset_fingerprint, coordinate_crs_note, model_version, dependency_versions, )"
        R"(random_seed=None, split_id="spatial_block_cv")");
    module.function<geo_buffered_spatial_cv>(
        "geo_buffered_spatial_cv",
        R"(coords, n_folds, buffer_distance, dataset_fingerprint, coordinate_crs_note, model_version, )"
        R"(dependency_versions, random_seed=None, split_id="buffered_spatial_cv", backend="cpu")");
    module.function<geo_rolling_origin_panel_split>(
        "geo_rolling_origin_panel_split",
        R"(panel, min_train_size, horizon, step, dataset_fingerprint, coordinate_crs_note, model_version, )"
        R"(dependency_versions, random_seed=None, split_id="rolling_origin_panel_split")");
    module.function<geo_spatial_temporal_blocked_split>(
        "geo_spatial_temporal_blocked_split",
        R"(coords, time, n_spatial_folds, min_train_time, horizon, dataset_fingerprint, coordinate_crs_note, )"
        R"(model_version, dependency_versions, random_seed=None, split_id="spatial_temporal_blocked_split")");
}

}  // namespace ferrolinde::py::geo_contracts
