/*
 * Checks split provenance: SplitMetadata rules, the ordered validation of SplitManifest, its
 * canonical JSON and its sha256 hash. The local helpers fold and manifest build a valid manifest
 * by default, so each case changes exactly one thing to trigger one rule. The
 * ValidationRulesInOrder cases also fix which error wins when several rules fail at once.
 */
#include <gtest/gtest.h>

#include "geo_core/split_manifest.hpp"
#include "geo_core_test_helpers.hpp"

namespace ferrolinde::geo_core {
namespace {

using testing::expect_geo_error;
using testing::expect_serialization_error;

// The message shared by every metadata refusal, both from SplitMetadata::create and from manifest
// validation.
constexpr const char* kMetadataMessage = "metadata requires sha256 dataset_fingerprint, CRS note, and model version";

struct MetadataCase {
    const char* fingerprint;
    const char* crs_note;
    const char* model_version;
    bool accepted;
};

class SplitMetadataRules : public ::testing::TestWithParam<MetadataCase> {};

TEST_P(SplitMetadataRules, FingerprintNoteAndVersion) {
    const MetadataCase& c = GetParam();
    // The last four arguments are empty dependency versions, seed 7, row count 3 and split id "s".
    // The accepted branch checks that the two numbers are kept.
    const auto build = [&] { return SplitMetadata::create(c.fingerprint, c.crs_note, c.model_version, {}, 7, 3, "s"); };
    if (c.accepted) {
        const SplitMetadata metadata = build();
        EXPECT_EQ(metadata.random_seed(), 7u);
        EXPECT_EQ(metadata.row_count(), 3u);
    } else {
        expect_geo_error(build, kMetadataMessage);
    }
}

// The fingerprint needs the exact lowercase prefix "sha256:", and anything may follow, including
// nothing. The CRS note and model version must be non-blank by Unicode rules, so an ideographic
// space counts as blank, while " x " passes.
INSTANTIATE_TEST_SUITE_P(Cases, SplitMetadataRules,
                         ::testing::Values(MetadataCase{"sha256:", "EPSG:4326", "v1", true},
                                           MetadataCase{"sha256:anything at all", " x ", "1", true},
                                           MetadataCase{"SHA256:abc", "EPSG:4326", "v1", false},
                                           MetadataCase{"sha256abc", "EPSG:4326", "v1", false},
                                           MetadataCase{"sha256", "EPSG:4326", "v1", false},
                                           MetadataCase{"sha256:abc", " \t ", "v1", false},
                                           MetadataCase{"sha256:abc", "EPSG:4326", "\u3000", false},
                                           MetadataCase{"sha256:abc", "", "v1", false}));

// Wraps the three SplitFold members so the cases below stay on one line.
SplitFold fold(std::string id, std::vector<std::uint64_t> train, std::vector<std::uint64_t> test) {
    return SplitFold{std::move(id), std::move(train), std::move(test)};
}

// Builds a manifest through validate with a fixed CRS note, model version and no seed. The
// dependency map is given out of key order so the JSON test can show the keys being sorted.
SplitManifest manifest(std::vector<SplitFold> folds, std::uint64_t row_count = 3, std::string split_id = "s",
                       std::string kind = "spatial_block_cv", std::string fingerprint = "sha256:abc") {
    return SplitManifest::validate(std::move(split_id), std::move(kind), row_count, std::move(folds),
                                   std::move(fingerprint), "EPSG:4326", "v1", {{"b", "2"}, {"a", "1"}}, std::nullopt);
}

struct ManifestCase {
    const char* name;
    std::function<void()> build;
    const char* message;
};

// Each case breaks one rule, sometimes with later rules also broken, so the expected message shows
// the checking order. First come ids and folds, then metadata, then each fold's shape and repeats,
// then its range, and last the row_count limit. The sparse cases use indices near 2^40 under a row
// count of 2^41, so repeats and overlaps must be caught at those magnitudes. "first fold first"
// puts an out-of-range fold before a malformed one, and the range error wins.
TEST(SplitManifest, ValidationRulesInOrder) {
    const std::vector<ManifestCase> cases = {
        {"blank id", [] { manifest({fold("f", {0}, {1})}, 3, " "); }, "split manifests require ids and at least one fold"},
        {"blank kind", [] { manifest({fold("f", {0}, {1})}, 3, "s", "\t"); },
         "split manifests require ids and at least one fold"},
        {"no fold", [] { manifest({}, 3, "s", "k", "bad"); }, "split manifests require ids and at least one fold"},
        {"metadata", [] { manifest({fold("", {0}, {1})}, 3, "s", "k", "bad"); }, kMetadataMessage},
        {"empty fold id", [] { manifest({fold("", {0}, {1})}); }, "invalid split fold"},
        {"empty train", [] { manifest({fold("f", {}, {1})}); }, "invalid split fold"},
        {"empty test", [] { manifest({fold("f", {0}, {})}); }, "invalid split fold"},
        {"repeat in train", [] { manifest({fold("f", {0, 1, 1}, {2})}); }, "invalid split fold"},
        {"repeat in test", [] { manifest({fold("f", {0}, {2, 2})}); }, "invalid split fold"},
        {"overlap", [] { manifest({fold("f", {0, 1}, {1, 2})}); }, "invalid split fold"},
        {"sparse overlap", [] { manifest({fold("f", {1ull << 40, 5}, {7, 1ull << 40})}, 1ull << 41); }, "invalid split fold"},
        {"sparse repeat", [] { manifest({fold("f", {1ull << 40, 1ull << 40}, {7})}, 1ull << 41); }, "invalid split fold"},
        {"test outside", [] { manifest({fold("f", {0}, {3})}); }, "fold index outside row_count"},
        {"train outside", [] { manifest({fold("f", {5}, {0})}); }, "fold index outside row_count"},
        {"row count 0", [] { manifest({fold("f", {0}, {1})}, 0); }, "fold index outside row_count"},
        // The first fold is checked whole before the second.
        {"first fold first", [] { manifest({fold("a", {0}, {9}), fold("b", {0}, {})}); }, "fold index outside row_count"},
        // More rows than any sequence in memory can have; the fold rules still come first.
        {"row count beyond any data set", [] { manifest({fold("f", {0}, {1})}, 1ull << 63); }, "row_count is too large"},
        {"largest row count", [] { manifest({fold("f", {0}, {1})}, ~0ull); }, "row_count is too large"},
        {"fold before row count", [] { manifest({fold("f", {0}, {0})}, ~0ull); }, "invalid split fold"},
    };
    // SCOPED_TRACE attaches the case name to any failure inside expect_geo_error.
    for (const ManifestCase& c : cases) {
        SCOPED_TRACE(c.name);
        expect_geo_error(c.build, c.message);
    }
    // Blank and repeated fold ids pass, and the train indices keep their given order {2, 0} rather
    // than being sorted.
    const auto accepted = manifest({fold(" ", {2, 0}, {1}), fold(" ", {1 << 20}, {0})}, 1 << 21);
    EXPECT_EQ(accepted.folds()[0].train_indices, (std::vector<std::uint64_t>{2, 0}));
    // Folds need not cover the rows: a count far beyond the listed rows stands, up to the largest.
    EXPECT_EQ(manifest({fold("f", {0}, {1})}, (1ull << 63) - 1).row_count(), (1ull << 63) - 1);
}

TEST(SplitManifest, FromFoldsTakesProvenanceButNotRowCountOrId) {
    // The metadata carries row count 99 and split id "ignored"; the result shows that from_folds
    // takes both from its own arguments instead.
    const auto metadata = SplitMetadata::create("sha256:f", "EPSG:3857", "v2", {{"x", "1"}}, 42, 99, "ignored");
    const auto built = SplitManifest::from_folds("mine", "kind", 3, {fold("f", {0}, {2})}, metadata);
    EXPECT_EQ(built.split_id(), "mine");
    EXPECT_EQ(built.row_count(), 3u);
    EXPECT_EQ(built.random_seed(), 42u);
    EXPECT_EQ(built.dependency_versions(), (DependencyVersions{{"x", "1"}}));
    EXPECT_EQ(built.coordinate_crs_note(), "EPSG:3857");
}

TEST(SplitManifest, CanonicalJsonAndHash) {
    const auto built = manifest({fold("block_0", {2, 0}, {1})});
    const std::string text = built.to_json();
    // The keys come out in a fixed order, dependency_versions is sorted by key (a before b), and a
    // missing seed is written as null.
    EXPECT_EQ(text, R"({"split_id":"s","split_kind":"spatial_block_cv","row_count":3,"folds":[{"fold_id":"block_0",)"
                    R"("train_indices":[2,0],"test_indices":[1]}],"dataset_fingerprint":"sha256:abc",)"
                    R"("coordinate_crs_note":"EPSG:4326","model_version":"v1","dependency_versions":{"a":"1","b":"2"},)"
                    R"("random_seed":null})");
    // Shuffled keys, spacing, unknown keys, a repeated map key and the array form of a fold all
    // read back to the canonical text and the same hash.
    const auto read = SplitManifest::from_json(R"(
        { "random_seed" : null, "dependency_versions": {"b":"0","a":"1","b":"2"}, "model_version":"v1",
          "unknown": {"k": [1, 2]}, "coordinate_crs_note":"EPSG:4326", "dataset_fingerprint":"sha256:abc",
          "folds":[["block_0",[2,0],[1]]], "row_count":3, "split_kind":"spatial_block_cv", "split_id":"s" } )");
    // The repeated map key "b" resolves to its last value "2"; otherwise read would not equal
    // built.
    EXPECT_EQ(read, built);
    EXPECT_EQ(read.to_json(), text);
    EXPECT_EQ(read.hash(), built.hash());
    // The hash is sha256_identifier over the canonical JSON, so any reordering or spacing in the
    // source text cannot change it.
    EXPECT_EQ(built.hash(), sha256_identifier(text));
    // 71 characters is the 7-character "sha256:" prefix plus 64 hex digits.
    EXPECT_EQ(built.hash().size(), 71u);
    // These pin the identifier format: lowercase hex of the SHA-256 digest of the input bytes.
    EXPECT_EQ(sha256_identifier("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_identifier(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The largest 64-bit seed must read back exactly, and a different manifest must hash
    // differently.
    const auto seeded = SplitManifest::from_json(
        R"({"split_id":"s","split_kind":"k","row_count":2,"folds":[{"fold_id":"f","train_indices":[0],"test_indices":[1]}],)"
        R"("dataset_fingerprint":"sha256:","coordinate_crs_note":"n","model_version":"v","dependency_versions":{},)"
        R"("random_seed":18446744073709551615})");
    EXPECT_EQ(seeded.random_seed(), 18446744073709551615u);
    EXPECT_NE(seeded.hash(), built.hash());
}

TEST(SplitManifest, ReaderFailures) {
    const std::string fold_text = R"({"fold_id":"f","train_indices":[0],"test_indices":[1]})";
    // Builds a full manifest text and appends the given members after model_version, so each call
    // below varies only the dependency and seed members.
    const auto with = [&](const std::string& members) {
        return R"({"split_id":"s","split_kind":"k","row_count":2,"folds":[)" + fold_text +
               R"(],"dataset_fingerprint":"sha256:","coordinate_crs_note":"n","model_version":"v")" + members + "}";
    };
    // random_seed may be left out, and it then reads as no seed.
    EXPECT_FALSE(SplitManifest::from_json(with(R"(,"dependency_versions":{})")).random_seed().has_value());
    expect_serialization_error([&] { SplitManifest::from_json(with("")); }, "missing field `dependency_versions`");
    expect_serialization_error([&] { SplitManifest::from_json(with(R"(,"dependency_versions":{"a":1})")); },
                               "invalid type: integer `1`");
    // The seed must be an unsigned integer, so -1 is refused.
    expect_serialization_error(
        [&] { SplitManifest::from_json(with(R"(,"dependency_versions":{},"random_seed":-1)")); }, "invalid value");
    // A repeated struct field is an error, unlike the repeated map key that is accepted above.
    expect_serialization_error(
        [&] { SplitManifest::from_json(with(R"(,"dependency_versions":{},"split_id":"t")")); },
        "duplicate field `split_id`");
    // The array form of a manifest needs all nine members, and a fold in array form needs three.
    expect_serialization_error([] { SplitManifest::from_json(R"(["s","k",2])"); },
                               "invalid length 3, expected struct SplitManifest with 9 elements");
    expect_serialization_error(
        [] {
            SplitManifest::from_json(R"({"split_id":"s","split_kind":"k","row_count":2,"folds":[["f",[0]]]})");
        },
        "invalid length 2, expected struct SplitFold with 3 elements");
    expect_serialization_error(
        [] { SplitManifest::from_json(R"({"split_id":"s","split_kind":"k","row_count":2,"folds":[{"fold_id":"f"}]})"); },
        "missing field `train_indices`");
    // After reading, the manifest rules apply.
    expect_geo_error(
        [] {
            // The text decodes, but test index 1 is outside row_count 1, so the validation rules
            // run after decoding.
            SplitManifest::from_json(
                R"({"split_id":"s","split_kind":"k","row_count":1,"folds":[{"fold_id":"f","train_indices":[0],)"
                R"("test_indices":[1]}],"dataset_fingerprint":"sha256:","coordinate_crs_note":"n","model_version":"v",)"
                R"("dependency_versions":{}})");
        },
        "fold index outside row_count");
}

}  // namespace
}  // namespace ferrolinde::geo_core
