// NeuralEmbeddingFeatures: learned feature rows for integer ids. Ids come as one-dimensional
// uint64 arrays and targets as float64 arrays (narrowed to single precision); both are copied
// before the lock is released. Training, lookups and the artifact files run without the lock;
// a failed or interrupted fit leaves the previous table in place.

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "neural/embedding/neural_embedding_features.hpp"
#include "py/families.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/exceptions.hpp"
#include "py/kit/gil.hpp"
#include "py/kit/numpy.hpp"
#include "py/neural/embedding_classes.hpp"
#include "py/neural/graph_encoder_arguments.hpp"

namespace ferrolinde::py {

namespace {

using kit::ArrayView;
using kit::Borrowed;
using kit::Call;
using kit::Owned;
using neural::ArtifactFallbackKind;
using neural::FallbackStrategy;
using neural::NeuralEmbeddingFeatures;

// Converter for the optional parent_resolution argument, going through the kit's integer
// conversion to an unsigned 8-bit value.
std::uint8_t to_u8(Borrowed object) { return kit::to_integer<std::uint8_t>(object); }

// Checked before copy_ids or narrowed_targets read the buffer, since both read size() elements
// straight from data() as one packed block.
void require_contiguous(const ArrayView& array) {
    if (!array.contiguous()) throw kit::PyException(PyExc_TypeError, "The given array is not contiguous");
}

// Copies the ids out of the NumPy buffer so the section run without the lock never reads
// Python-owned memory; an empty array skips memcpy, so its data pointer is never handed over.
std::vector<std::uint64_t> copy_ids(const ArrayView& array) {
    std::vector<std::uint64_t> ids(array.size());
    if (!ids.empty()) std::memcpy(ids.data(), array.data(), ids.size() * sizeof(std::uint64_t));
    return ids;
}

// Rounds each float64 target to the nearest float, one element at a time; for example 0.1 is
// stored as 0.100000001490116.
std::vector<float> narrowed_targets(const ArrayView& array) {
    const auto* values = static_cast<const double*>(array.data());
    std::vector<float> target(array.size());
    for (std::size_t index = 0; index < target.size(); ++index) target[index] = static_cast<float>(values[index]);
    return target;
}

// The inverse of parse_embedding_fallback, used by the fallback getter; the trailing return is
// reached only for a value outside the three enumerators.
std::string_view fallback_name(FallbackStrategy strategy) {
    switch (strategy) {
        case FallbackStrategy::ZeroVector: return "zero_vector";
        case FallbackStrategy::GlobalMeanVector: return "global_mean_vector";
        case FallbackStrategy::ParentCell: return "parent_cell";
    }
    return "global_mean_vector";
}

// Splits the flat row-major block into dim-long lists: with dim 3 and six values, rows is 2 and
// row 1 holds values 3 to 5. PyList_SET_ITEM takes over the reference, hence release().
Owned block_rows_to_py(const neural::EmbeddingBlock& block) {
    const auto dim = static_cast<std::size_t>(block.dim);
    const std::size_t rows = block.values.size() / dim;
    Owned list = kit::check(PyList_New(static_cast<Py_ssize_t>(rows)));
    for (std::size_t row = 0; row < rows; ++row) {
        Owned values = kit::check(PyList_New(static_cast<Py_ssize_t>(dim)));
        for (std::size_t column = 0; column < dim; ++column) {
            Owned value = kit::to_py(static_cast<double>(block.values[row * dim + column]));
            PyList_SET_ITEM(values.get(), static_cast<Py_ssize_t>(column), value.release());
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(row), values.release());
    }
    return list;
}

// Every argument is read first, then checked: a zero dim is reported before a bad
// support_prior_strength, and both before the fallback, whose check also needs parent_resolution.
NeuralEmbeddingFeatures make_features(Call& call) {
    neural::NeuralEmbeddingSettings settings;
    settings.dim = call.get("dim", kit::to_u64);
    const std::string fallback = call.get("fallback", kit::to_str);
    settings.random_state = call.get("random_state", kit::optional(kit::to_i64));
    settings.parent_resolution = call.get("parent_resolution", kit::optional(to_u8));
    settings.support_prior_strength = call.get("support_prior_strength", kit::to_f64);
    settings.backend = call.get("backend", kit::to_str);
    if (settings.dim == 0) throw kit::PyException(PyExc_ValueError, "dim must be positive");
    // The negated comparison refuses zero and negative values; isfinite already refuses NaN and
    // infinities.
    if (!std::isfinite(settings.support_prior_strength) || !(settings.support_prior_strength > 0.0)) {
        throw kit::PyException(PyExc_ValueError, "support_prior_strength must be positive and finite");
    }
    // "parent_cell" with parent_resolution None raises ValueError here; "global_mean_vector" with
    // a resolution keeps it in settings, where the parent_resolution getter still reports it.
    settings.fallback = parse_embedding_fallback(fallback, settings.parent_resolution);
    return NeuralEmbeddingFeatures(std::move(settings));
}

// Guards the calls that need a trained or loaded table, naming the method in the error, e.g.
// "transform called before fit or load".
void require_table(const NeuralEmbeddingFeatures& self, std::string_view method) {
    if (!self.is_fitted()) {
        throw kit::PyException(PyExc_RuntimeError, std::string(method) + " called before fit or load");
    }
}

// The ids and the targets of a fit, checked and copied (the targets narrowed) with the GIL held.
struct FitArguments {
    std::vector<std::uint64_t> ids;
    std::vector<float> targets;
};

// Both arrays are converted, rank and element type checked, before either contiguity check, and
// are copied while the GIL is still held.
FitArguments fit_arguments(Call& call) {
    const ArrayView ids = call.get("ids", kit::u64_array_of_rank<1>);
    const ArrayView target = call.get("target", kit::f64_array_of_rank<1>);
    require_contiguous(ids);
    require_contiguous(target);
    FitArguments arguments;
    arguments.ids = copy_ids(ids);
    arguments.targets = narrowed_targets(target);
    return arguments;
}

// Because the copy is fitted and installed only afterwards, an exception or KeyboardInterrupt from
// the fit leaves the current table and is_fitted unchanged.
Owned fit(NeuralEmbeddingFeatures& self, Call& call) {
    const FitArguments arguments = fit_arguments(call);
    kit::fit_then_install(self, [&](NeuralEmbeddingFeatures& next) { next.fit(arguments.ids, arguments.targets); });
    return Owned::none();
}

// The ids argument is converted before the fitted check, so a bad array is reported even on an
// unfitted object; the lookup then runs without the lock on the copied ids.
Owned transform(const NeuralEmbeddingFeatures& self, Call& call) {
    const ArrayView ids = call.get("ids", kit::u64_array_of_rank<1>);
    require_table(self, "transform");
    require_contiguous(ids);
    const std::vector<std::uint64_t> id_values = copy_ids(ids);
    return block_rows_to_py(kit::without_gil([&] { return self.transform(id_values); }));
}

// The returned rows come from the same fit that gets installed, and they become Python lists only
// after the install.
Owned fit_transform(NeuralEmbeddingFeatures& self, Call& call) {
    const FitArguments arguments = fit_arguments(call);
    return block_rows_to_py(kit::fit_then_install_returning(
        self, [&](NeuralEmbeddingFeatures& next) { return next.fit_transform(arguments.ids, arguments.targets); }));
}

// An unfitted object is refused before any file is touched; the write itself runs without the
// lock.
Owned export_artifact(const NeuralEmbeddingFeatures& self, Call& call) {
    const std::string path = call.get("path", kit::to_str);
    require_table(self, "export");
    kit::without_gil([&] { self.export_artifact(path); });
    return Owned::none();
}

// Registered as a class method: the file is read without the lock and the loaded model is wrapped
// in a new Python object, so no existing instance changes.
Owned from_artifact(Call& call) {
    const std::string path = call.get("path", kit::to_str);
    return kit::wrap(kit::without_gil([&] { return NeuralEmbeddingFeatures::from_artifact_file(path); }));
}

// Each entry is an (id, values) tuple, the values widened to Python floats that hold the
// single-precision values exactly.
Owned artifact_rows(const NeuralEmbeddingFeatures& self) {
    require_table(self, "artifact_rows");
    const auto& rows = self.table()->rows();
    Owned list = kit::check(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    for (std::size_t index = 0; index < rows.size(); ++index) {
        Owned row = kit::to_py_tuple(kit::to_py(rows[index].id), graph_encoders::floats_to_py(rows[index].values));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(index), row.release());
    }
    return list;
}

Owned dim(const NeuralEmbeddingFeatures& self) { return kit::to_py(self.settings().dim); }
// Gives only the option's name, so a parent_cell object reports "parent_cell" and its resolution
// comes from the separate getter.
Owned fallback(const NeuralEmbeddingFeatures& self) { return kit::to_py(fallback_name(self.settings().fallback.strategy)); }
Owned random_state(const NeuralEmbeddingFeatures& self) { return kit::to_py(self.settings().random_state); }
// None when no resolution was given; otherwise the byte is widened to 64 bits before conversion.
Owned parent_resolution(const NeuralEmbeddingFeatures& self) {
    const auto& resolution = self.settings().parent_resolution;
    return resolution ? kit::to_py(static_cast<std::uint64_t>(*resolution)) : Owned::none();
}
Owned support_prior_strength(const NeuralEmbeddingFeatures& self) {
    return kit::to_py(self.settings().support_prior_strength);
}
Owned is_fitted(const NeuralEmbeddingFeatures& self) { return kit::to_py(self.is_fitted()); }

}  // namespace

// The resolution is consulted only for parent_cell; the two other options return before it is
// looked at.
ArtifactFallbackKind parse_embedding_fallback(const std::string& fallback, std::optional<std::uint8_t> parent_resolution) {
    if (fallback == "zero_vector") return ArtifactFallbackKind::zero_vector();
    if (fallback == "global_mean_vector") return ArtifactFallbackKind::global_mean_vector();
    if (fallback == "parent_cell") {
        if (!parent_resolution) throw kit::PyException(PyExc_ValueError, "parent_resolution is required for parent_cell");
        return ArtifactFallbackKind::parent_cell(*parent_resolution);
    }
    throw kit::PyException(PyExc_ValueError, "fallback must be one of zero_vector, global_mean_vector, parent_cell");
}

// The Python name of export_artifact is "export"; the getters report the settings the object was
// constructed or loaded with.
void register_neural_embedding_features(kit::ModuleBuilder& module) {
    module.add_class(kit::ClassBuilder<NeuralEmbeddingFeatures>("NeuralEmbeddingFeatures")
                         .constructor<make_features>()
                         .method<fit>("fit", "ids, target")
                         .method<transform>("transform", "ids")
                         .method<fit_transform>("fit_transform", "ids, target")
                         .method<export_artifact>("export", "path")
                         .class_method<from_artifact>("from_artifact", "path")
                         .method<artifact_rows>("artifact_rows")
                         .getter<dim>("dim")
                         .getter<fallback>("fallback")
                         .getter<random_state>("random_state")
                         .getter<parent_resolution>("parent_resolution")
                         .getter<support_prior_strength>("support_prior_strength")
                         .getter<is_fitted>("is_fitted"));
}

}  // namespace ferrolinde::py
