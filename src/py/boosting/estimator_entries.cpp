/*
 * Turns the arguments of a fit call into a FitData, either from Python row lists or from float64
 * arrays. Each function walks the entry's own parameter list by index and picks the converter by
 * parameter name, so arguments convert in the order the entry declares them, and any name an entry
 * does not declare is never read. The feature matrix is built only after every argument has
 * converted. The array form keeps the x and y views inside FitData, so the matrix and targets that
 * read them in place stay valid.
 */
#include "py/boosting/estimator_entries.hpp"

#include "base/error.hpp"

namespace ferrolinde::py::boosting {

FitData fit_data_from_rows(const kit::Call& call) {
    Rows x;
    std::vector<double> y;
    std::vector<std::uint64_t> groups;
    std::optional<std::vector<double>> sample_weight;
    std::optional<SparseSetLists> sparse_sets;
    std::optional<std::string> schema;
    const auto& params = call.signature().params();
    // A name that matches none of the branches is skipped. For example, an entry without `groups`
    // leaves `groups` empty.
    for (std::size_t index = 0; index < params.size(); ++index) {
        const std::string_view name = params[index].name;
        if (name == "x") {
            x = call.get(index, kit::to_f64_rows);
        } else if (name == "y") {
            y = call.get(index, kit::to_f64_list);
        } else if (name == "groups") {
            groups = call.get(index, to_u64_list);
        } else if (name == "sample_weight") {
            sample_weight = call.get(index, kit::optional(kit::to_f64_list));
        } else if (name == "sparse_sets") {
            // This goes through sparse_set_lists rather than a plain converter, so None is
            // accepted only where the entry gives `sparse_sets` a default.
            sparse_sets = sparse_set_lists(call, index);
        } else if (name == "feature_schema_json") {
            schema = call.get(index, kit::to_optional_str);
        }
    }
    // Building the matrix last means a type error in any argument is reported before any complaint
    // about the rows' contents.
    return FitData{dense_dataset_from_rows(x, sparse_sets, schema), std::move(y), std::move(groups),
                   std::move(sample_weight)};
}

FitData fit_data_from_arrays(const kit::Call& call) {
    std::optional<kit::ArrayView> x;
    std::optional<kit::ArrayView> y;
    std::vector<std::uint64_t> groups;
    std::optional<kit::ArrayView> sample_weight;
    std::optional<SparseColumns> sparse_offsets;
    std::optional<SparseColumns> sparse_ids;
    std::optional<std::string> schema;
    const auto& params = call.signature().params();
    for (std::size_t index = 0; index < params.size(); ++index) {
        const std::string_view name = params[index].name;
        if (name == "x") {
            x = call.get(index, f64_matrix);
        } else if (name == "y") {
            y = call.get(index, f64_vector);
        } else if (name == "groups") {
            groups = call.get(index, to_u64_list);
        } else if (name == "sample_weight") {
            sample_weight = call.get(index, kit::optional(f64_vector));
        } else if (name == "sparse_offsets") {
            sparse_offsets = call.get(index, to_sparse_columns);
        } else if (name == "sparse_ids") {
            sparse_ids = call.get(index, to_sparse_columns);
        } else if (name == "feature_schema_json") {
            schema = call.get(index, kit::to_optional_str);
        }
    }
    // This is reached without x or y only when the entry's signature lacks them; such an entry
    // stops here, before any matrix is built.
    FL_ENSURE(x && y, "an array fit entry takes x and y");
    // The fit only reads x, so a C-ordered x is not copied; the view travels with the matrix.
    core::FeatureMatrix matrix = array_dataset_from_parts(*x, sparse_offsets, sparse_ids, schema, ArrayStorage::InPlace);
    // The fit only reads y as well: it is read in place (checked contiguous here, before the fit).
    (void)contiguous_span(*y);
    std::optional<std::vector<double>> weights;
    // Weights are copied rather than viewed, so FitData holds no view of them. A non-contiguous
    // weight array raises TypeError here.
    if (sample_weight) weights = contiguous_values(*sample_weight);
    // `y` stays empty because targets() reads `y_array` instead. Both views are moved in so they
    // live exactly as long as the matrix that uses them.
    return FitData{std::move(matrix), {}, std::move(groups), std::move(weights), std::move(x), std::move(y)};
}

}  // namespace ferrolinde::py::boosting
