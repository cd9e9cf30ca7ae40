/*
 * Validates cross-validation split manifests and derives their identifiers. Every way to a
 * manifest (`validate`, `from_folds` with a metadata record, and `from_json`) ends in `validated`.
 * That function checks the ids, the provenance texts, each fold and finally the row count before
 * the private constructor runs, so a manifest object cannot hold unchecked fields. The hash is the
 * SHA-256 identifier of the canonical JSON text, built by the same helper that writes the
 * "sha256:" prefix required of fingerprints.
 */
#include "geo_core/split_manifest.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

#include <openssl/evp.h>

#include "base/error.hpp"
#include "geo_core/contract_json.hpp"

namespace ferrolinde::geo_core {

namespace {

// Shared by the provenance rule, which only tests that a fingerprint starts with it, and by
// `sha256_identifier`, which writes it, so every hash passes that rule.
constexpr std::string_view kFingerprintPrefix = "sha256:";

// A manifest's rows are the rows of a data set the process holds: a sequence, which has at most
// PTRDIFF_MAX items (the largest Python sequence, the largest NumPy index). A row_count beyond it
// describes no data set the split could ever be applied to. The listed row numbers give no upper
// bound of their own: folds need not cover every row, and the panel and time splits leave the rows
// after their last window out.
constexpr std::uint64_t kMostRows = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());

// Throws on the first broken rule; all three texts share one message, so the caller cannot tell
// from it which text failed.
void check_provenance(std::string_view dataset_fingerprint, std::string_view coordinate_crs_note,
                      std::string_view model_version) {
    if (!dataset_fingerprint.starts_with(kFingerprintPrefix) || is_blank(coordinate_crs_note) ||
        is_blank(model_version)) {
        throw_invalid_input("metadata requires sha256 dataset_fingerprint, CRS note, and model version");
    }
}

// Zero for an empty list, which cannot be told apart from a list whose largest row is 0; callers
// rule out empty lists first.
std::uint64_t largest(const std::vector<std::uint64_t>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// Whether some row number appears twice in one list or in both. Dense row numbers are marked in a
// table as long as the row numbers are; sparse ones are sorted and compared.
bool repeats_or_overlaps(const SplitFold& fold) {
    const std::size_t count = fold.train_indices.size() + fold.test_indices.size();
    const std::uint64_t top = std::max(largest(fold.train_indices), largest(fold.test_indices));
    // The table costs top + 1 bytes, kept below 4 bytes per listed row plus 1024. For example, 100
    // listed rows reaching row 1000 use a 1001-byte table (1000 < 1424), while the same rows
    // spread up to row 10^9 take the sorting path.
    if (top < 4 * static_cast<std::uint64_t>(count) + 1024) {
        std::vector<std::uint8_t> seen(top + 1, 0);
        for (const std::uint64_t row : fold.train_indices) {
            if (seen[row] != 0) return true;
            seen[row] = 1;
        }
        for (const std::uint64_t row : fold.test_indices) {
            if (seen[row] != 0) return true;
            seen[row] = 1;
        }
        return false;
    }
    // Sorted copies leave the caller's lists in their order; after sorting, repeats inside a list
    // are neighbours.
    auto train = fold.train_indices;
    auto test = fold.test_indices;
    std::sort(train.begin(), train.end());
    std::sort(test.begin(), test.end());
    if (std::adjacent_find(train.begin(), train.end()) != train.end()) return true;
    if (std::adjacent_find(test.begin(), test.end()) != test.end()) return true;
    auto a = train.begin();
    auto b = test.begin();
    // A merge walk over the two sorted lists: advancing the side with the smaller value finds any
    // shared row in one pass.
    while (a != train.end() && b != test.end()) {
        if (*a == *b) return true;
        if (*a < *b) {
            ++a;
        } else {
            ++b;
        }
    }
    return false;
}

void check_fold(const SplitFold& fold, std::uint64_t row_count) {
    // The short-circuit tests emptiness before `repeats_or_overlaps` and `largest` run, so neither
    // sees an empty list here.
    if (fold.fold_id.empty() || fold.train_indices.empty() || fold.test_indices.empty() || repeats_or_overlaps(fold)) {
        throw_invalid_input("invalid split fold");
    }
    // Bounds come after the fold's own rules, so a fold with both a repeated and an out-of-range
    // row reports "invalid split fold". With row_count 0 every fold fails here.
    if (largest(fold.train_indices) >= row_count || largest(fold.test_indices) >= row_count) {
        throw_invalid_input("fold index outside row_count");
    }
}

}  // namespace

SplitMetadata SplitMetadata::create(std::string dataset_fingerprint, std::string coordinate_crs_note,
                                    std::string model_version, DependencyVersions dependency_versions,
                                    std::optional<std::uint64_t> random_seed, std::uint64_t row_count,
                                    std::optional<std::string> split_id) {
    // Only the provenance is checked; row_count, seed, dependency versions and split id are stored
    // as given.
    check_provenance(dataset_fingerprint, coordinate_crs_note, model_version);
    SplitMetadata metadata;
    metadata.dataset_fingerprint_ = std::move(dataset_fingerprint);
    metadata.coordinate_crs_note_ = std::move(coordinate_crs_note);
    metadata.model_version_ = std::move(model_version);
    metadata.dependency_versions_ = std::move(dependency_versions);
    metadata.random_seed_ = random_seed;
    metadata.row_count_ = row_count;
    metadata.split_id_ = std::move(split_id);
    return metadata;
}

SplitManifest SplitManifest::validate(std::string split_id, std::string split_kind, std::uint64_t row_count,
                                      std::vector<SplitFold> folds, std::string dataset_fingerprint,
                                      std::string coordinate_crs_note, std::string model_version,
                                      DependencyVersions dependency_versions, std::optional<std::uint64_t> random_seed) {
    return validated(Fields{std::move(split_id), std::move(split_kind), row_count, std::move(folds),
                            std::move(dataset_fingerprint), std::move(coordinate_crs_note), std::move(model_version),
                            std::move(dependency_versions), random_seed});
}

SplitManifest SplitManifest::validated(Fields fields) {
    if (is_blank(fields.split_id) || is_blank(fields.split_kind) || fields.folds.empty()) {
        throw_invalid_input("split manifests require ids and at least one fold");
    }
    check_provenance(fields.dataset_fingerprint, fields.coordinate_crs_note, fields.model_version);
    // Folds are checked in list order and the first failure throws, so a later fold's error is
    // never reported while an earlier one fails.
    for (const SplitFold& fold : fields.folds) check_fold(fold, fields.row_count);
    // Checked last: an oversized row_count reaches this line only when every fold's rows lie below
    // it.
    if (fields.row_count > kMostRows) throw_invalid_input("row_count is too large");
    return SplitManifest(std::move(fields));
}

SplitManifest SplitManifest::from_folds(std::string split_id, std::string split_kind, std::uint64_t row_count,
                                        std::vector<SplitFold> folds, const SplitMetadata& metadata) {
    return validate(std::move(split_id), std::move(split_kind), row_count, std::move(folds),
                    metadata.dataset_fingerprint(), metadata.coordinate_crs_note(), metadata.model_version(),
                    metadata.dependency_versions(), metadata.random_seed());
}

// JSON input meets exactly the rules of direct construction, since the parsed Fields pass through
// the same `validated`.
SplitManifest SplitManifest::from_json(std::string_view text) { return validated(read_json<Fields>(text)); }

std::string SplitManifest::to_json() const { return write_json(fields_); }

// Hashing the canonical text, not the in-memory layout, makes the hash depend on the field values
// alone.
std::string SplitManifest::hash() const { return sha256_identifier(to_json()); }

std::string sha256_identifier(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // One-shot digest with the default engine; status 1 means success, and SHA-256 yields 32
    // bytes.
    const int status = EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    FL_ENSURE(status == 1 && length == 32, "SHA-256 digest failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(kFingerprintPrefix);
    out.reserve(kFingerprintPrefix.size() + 2 * length);
    for (unsigned int index = 0; index < length; ++index) {
        // High nibble first: a digest byte 0xa5 becomes "a5", so 32 bytes give 64 characters after
        // the 7-character prefix.
        out.push_back(kHex[digest[index] >> 4]);
        out.push_back(kHex[digest[index] & 0x0f]);
    }
    return out;
}

}  // namespace ferrolinde::geo_core
