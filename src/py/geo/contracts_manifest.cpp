// SplitManifest: made only by the split functions and `from_json`; the class cannot be called.

#include "geo_core/split_manifest.hpp"
#include "py/geo/contracts.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/entries.hpp"

namespace ferrolinde::py::geo_contracts {

namespace {

using kit::Call;
using kit::Owned;

// hash and to_json read the stored manifest and convert the results directly.
Owned manifest_hash(const geo_core::SplitManifest& manifest) { return kit::to_py(manifest.hash()); }

Owned manifest_to_json(const geo_core::SplitManifest& manifest) { return kit::to_py(manifest.to_json()); }

// (fold_id, train_indices, test_indices) per fold, in fold order, indices as stored.
Owned manifest_folds(const geo_core::SplitManifest& manifest) {
    const auto& folds = manifest.folds();
    // PyList_New leaves every slot empty and check raises if it returns null; PyList_SET_ITEM
    // steals the reference, so each item is released into its slot.
    Owned list = kit::check(PyList_New(static_cast<Py_ssize_t>(folds.size())));
    for (std::size_t index = 0; index < folds.size(); ++index) {
        const geo_core::SplitFold& fold = folds[index];
        // Each fold becomes a three-item tuple of its id and its train and test index lists.
        Owned item = kit::to_py_tuple(fold.fold_id, fold.train_indices, fold.test_indices);
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(index), item.release());
    }
    return list;
}

Owned manifest_from_json(Call& call) {
    const auto text = call.get("value", kit::to_str);
    // The parsed manifest is wrapped in a new SplitManifest object.
    return kit::wrap(geo_core::SplitManifest::from_json(text));
}

}  // namespace

void register_manifest_class(kit::ModuleBuilder& module) {
    module.add_class(kit::ClassBuilder<geo_core::SplitManifest>("SplitManifest")
                         .method<manifest_hash>("hash")
                         .method<manifest_to_json>("to_json")
                         .method<manifest_folds>("folds")
                         .static_method<manifest_from_json>("from_json", "value"));
}

}  // namespace ferrolinde::py::geo_contracts
