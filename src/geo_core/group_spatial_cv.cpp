/*
 * Assigns whole groups of rows to cross-validation folds, so that all rows sharing a group label
 * land in the same test fold. Labels are first numbered by first appearance, then ranked by sorted
 * text, and each rank is dealt to a fold round-robin (rank % n_folds). Each fold's test rows are
 * those whose label fell to it, and its train rows are all the others, both in ascending row
 * order. The folds then go to `SplitManifest::from_folds` with the metadata.
 */
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "geo_core/geo_core_error.hpp"
#include "geo_core/splitters.hpp"

namespace ferrolinde::geo_core {

SplitManifest group_spatial_cv(std::span<const std::string> groups, std::uint64_t n_folds, SplitMetadata metadata,
                               std::string split_id) {
    // The row count comes from the metadata, so a groups span of another length is refused before
    // anything is numbered.
    if (groups.size() != metadata.row_count()) throw_invalid_input("groups length must match row_count");
    // Each row's label number in order of first appearance, then the distinct labels sorted (a
    // string compares as unsigned bytes, a proper prefix first) and the numbers mapped to ranks.
    std::unordered_map<std::string_view, std::uint64_t> number_of_label;
    std::vector<std::string_view> labels;
    std::vector<std::uint64_t> label_of_row(groups.size());
    for (std::size_t row = 0; row < groups.size(); ++row) {
        // A label seen before keeps its first number, and a new label gets the next one
        // (labels.size() before the push). For example, "b", "a", "c", "a" are numbered 0, 1, 2,
        // 1.
        const auto [found, inserted] = number_of_label.try_emplace(groups[row], labels.size());
        if (inserted) labels.push_back(groups[row]);
        label_of_row[row] = found->second;
    }
    // This runs after counting, so an empty groups span (0 labels) fails here. Each fold must get
    // at least one label, so no test set is empty.
    if (n_folds < 2 || n_folds > labels.size()) throw_invalid_input("n_folds must fit the number of groups");
    std::vector<std::uint64_t> by_text(labels.size());
    for (std::size_t label = 0; label < labels.size(); ++label) by_text[label] = label;
    // Sorting by text makes the fold of a label independent of row order. For example, "b", "a",
    // "c" sort to a, b, c with ranks 0, 1, 2.
    std::sort(by_text.begin(), by_text.end(), [&](std::uint64_t a, std::uint64_t b) { return labels[a] < labels[b]; });
    std::vector<std::uint64_t> fold_of_label(labels.size());
    // With 2 folds, a → 0, b → 1, c → 2 % 2 = 0. Rows "b", "a", "c", "a" then test in folds 1, 0,
    // 0, 0.
    for (std::size_t rank = 0; rank < by_text.size(); ++rank) fold_of_label[by_text[rank]] = rank % n_folds;
    std::vector<std::uint64_t> fold_of_row(groups.size());
    for (std::size_t row = 0; row < groups.size(); ++row) fold_of_row[row] = fold_of_label[label_of_row[row]];

    std::vector<SplitFold> folds(n_folds);
    // Every row goes to exactly one side of every fold, so each fold's test and train sets
    // together cover all rows.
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
