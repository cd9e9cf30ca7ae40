#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolinde::geo_core {

// Component name to version, ordered by the bytes of the name.
using DependencyVersions = std::map<std::string, std::string>;

// One cross-validation fold: row numbers in the order the producer gave them. A fold is only
// checked as part of a manifest.
struct SplitFold {
    std::string fold_id;
    std::vector<std::uint64_t> train_indices;
    std::vector<std::uint64_t> test_indices;

    bool operator==(const SplitFold&) const = default;
};

// The provenance a caller hands to a splitter; never written out.
class SplitMetadata {
public:
    // Accepted when the fingerprint begins with the exact bytes "sha256:" (nothing after the prefix
    // is examined) and neither the CRS note nor the model version is blank (Unicode white space
    // only); otherwise "metadata requires sha256 dataset_fingerprint, CRS note, and model version".
    // The other values are taken unexamined.
    static SplitMetadata create(std::string dataset_fingerprint, std::string coordinate_crs_note,
                                std::string model_version, DependencyVersions dependency_versions,
                                std::optional<std::uint64_t> random_seed, std::uint64_t row_count,
                                std::optional<std::string> split_id = std::nullopt);

    const std::string& dataset_fingerprint() const noexcept { return dataset_fingerprint_; }
    const std::string& coordinate_crs_note() const noexcept { return coordinate_crs_note_; }
    const std::string& model_version() const noexcept { return model_version_; }
    const DependencyVersions& dependency_versions() const noexcept { return dependency_versions_; }
    const std::optional<std::uint64_t>& random_seed() const noexcept { return random_seed_; }
    std::uint64_t row_count() const noexcept { return row_count_; }
    const std::optional<std::string>& split_id() const noexcept { return split_id_; }

private:
    SplitMetadata() = default;

    std::string dataset_fingerprint_;
    std::string coordinate_crs_note_;
    std::string model_version_;
    DependencyVersions dependency_versions_;
    std::optional<std::uint64_t> random_seed_;
    std::uint64_t row_count_ = 0;
    std::optional<std::string> split_id_;
};

// One cross-validation split, as stored, exchanged and compared: the folds, the data set they index
// and the provenance. Every manifest that exists has passed `validate`.
class SplitManifest {
public:
    struct Fields {
        std::string split_id;
        std::string split_kind;
        std::uint64_t row_count = 0;
        std::vector<SplitFold> folds;
        std::string dataset_fingerprint;
        std::string coordinate_crs_note;
        std::string model_version;
        DependencyVersions dependency_versions;
        std::optional<std::uint64_t> random_seed;

        bool operator==(const Fields&) const = default;
    };

    // Rules in order, the first failure deciding the message:
    //   1. "split manifests require ids and at least one fold": a blank split id or split kind, or
    //      no fold;
    //   2. the metadata rules of `SplitMetadata::create` on the three provenance texts;
    //   3. fold by fold, all rules of one fold before the next: "invalid split fold" (an empty
    //      fold id, an empty train or test list, a row number twice in one list or in both lists),
    //      then "fold index outside row_count";
    //   4. "row_count is too large": more rows than any data set held in memory can have
    //      (PTRDIFF_MAX).
    // Distinct fold names, covering every row and sorted lists are not required; lists keep their order.
    static SplitManifest validate(std::string split_id, std::string split_kind, std::uint64_t row_count,
                                  std::vector<SplitFold> folds, std::string dataset_fingerprint,
                                  std::string coordinate_crs_note, std::string model_version,
                                  DependencyVersions dependency_versions, std::optional<std::uint64_t> random_seed);

    // `validate` with the metadata's provenance; its own split id and row count are not consulted.
    static SplitManifest from_folds(std::string split_id, std::string split_kind, std::uint64_t row_count,
                                    std::vector<SplitFold> folds, const SplitMetadata& metadata);

    // Reader failures are Serialization errors, then `validate`. Writing is canonical: whatever the
    // spacing, key order, unknown keys or repeated map keys of the text, writing the manifest read
    // gives the text of the manifest built directly from the same values.
    static SplitManifest from_json(std::string_view text);

    // Compact; keys in field order, dependency versions by ascending name, the seed or null.
    std::string to_json() const;

    // "sha256:" and the lower-case hexadecimal SHA-256 digest of the bytes of `to_json()`
    // (71 characters), so equal manifests share it and it passes the fingerprint rule.
    std::string hash() const;

    const std::string& split_id() const noexcept { return fields_.split_id; }
    const std::string& split_kind() const noexcept { return fields_.split_kind; }
    std::uint64_t row_count() const noexcept { return fields_.row_count; }
    const std::vector<SplitFold>& folds() const noexcept { return fields_.folds; }
    const std::string& dataset_fingerprint() const noexcept { return fields_.dataset_fingerprint; }
    const std::string& coordinate_crs_note() const noexcept { return fields_.coordinate_crs_note; }
    const std::string& model_version() const noexcept { return fields_.model_version; }
    const DependencyVersions& dependency_versions() const noexcept { return fields_.dependency_versions; }
    const std::optional<std::uint64_t>& random_seed() const noexcept { return fields_.random_seed; }
    const Fields& fields() const noexcept { return fields_; }

    bool operator==(const SplitManifest&) const = default;

private:
    explicit SplitManifest(Fields fields) : fields_(std::move(fields)) {}
    static SplitManifest validated(Fields fields);

    Fields fields_;
};

// "sha256:" and the lower-case hexadecimal SHA-256 digest of the bytes.
std::string sha256_identifier(std::string_view bytes);

}  // namespace ferrolinde::geo_core
