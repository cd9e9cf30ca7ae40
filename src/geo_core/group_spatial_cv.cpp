#include <algorithm>

#include <fmt/format.h>

#include "geo_core/geo_core_error.hpp"
#include "geo_core/splitters.hpp"

namespace ferrolinde::geo_core {

SplitManifest group_spatial_cv(std::span<const std::string> groups, std::uint64_t n_folds, SplitMetadata metadata,
                               std::string split_id) {
    if (groups.size() != metadata.row_count()) throw_invalid_input("groups length must match row_count");
    // std::string compares as unsigned bytes, a proper prefix first.
    std::vector<std::string_view> labels(groups.begin(), groups.end());
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    if (n_folds < 2 || n_folds > labels.size()) throw_invalid_input("n_folds must fit the number of groups");

    std::vector<std::uint64_t> fold_of_row(groups.size());
    for (std::size_t row = 0; row < groups.size(); ++row) {
        const auto position = std::lower_bound(labels.begin(), labels.end(), std::string_view(groups[row]));
        fold_of_row[row] = static_cast<std::uint64_t>(position - labels.begin()) % n_folds;
    }
    std::vector<SplitFold> folds(n_folds);
    for (std::uint64_t fold = 0; fold < n_folds; ++fold) {
        SplitFold& out = folds[fold];
        out.fold_id = fmt::format("group_{}", fold);
        for (std::size_t row = 0; row < groups.size(); ++row) {
            (fold_of_row[row] == fold ? out.test_indices : out.train_indices).push_back(row);
        }
    }
    return SplitManifest::from_folds(std::move(split_id), std::string(kGroupSpatialCv), groups.size(),
                                     std::move(folds), metadata);
}

}  // namespace ferrolinde::geo_core
