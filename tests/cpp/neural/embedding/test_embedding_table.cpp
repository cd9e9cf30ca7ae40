/*
 * Tests the embedding table artifact: how to_artifact fills metadata and a checksum, how
 * from_artifact validates, sorts and serves rows, and how the JSON file round trip treats
 * non-finite values. The checksum is tested for what it covers (value bits and the fallback), what
 * it ignores (row order), and for staying stable across load and re-export. Load refusals are a
 * table in which each case damages a valid artifact in two ways, and the expected message pins
 * down which check fires first. Files go to a temporary folder named by process id, which each
 * test removes at its end.
 */
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "neural/embedding/embedding_table.hpp"
#include "neural/neural_error.hpp"
#include "neural/neural_test_helpers.hpp"

namespace ferrolinde::neural {
namespace {

using testing::neural_error_of;

// Three rows of width 2 whose ids are out of order (9, 3, 7), so sorting on load can be seen.
std::vector<EmbeddingRow> sample_rows() { return {{9, {1.0f, 2.0f}}, {3, {-1.0f, 0.5f}}, {7, {0.25f, -4.0f}}}; }

// The worked example of the layout: dim 2, one row (id 1: 1.0, -2.0), the global-mean fallback.
TEST(EmbeddingTable, ChecksumOfTheDocumentedLayout) {
    const auto artifact = EmbeddingTable::to_artifact(2, {{1, {1.0f, -2.0f}}}, ArtifactFallbackKind::global_mean_vector());
    // hashlib.sha256 over "ferrolinde.neural.embedding_table" 01000000 00 0200000000000000
    // 0100000000000000 01 0100000000000000 0000803f 000000c0.
    EXPECT_EQ(artifact.metadata.checksum, "4eb5bfa649a701e1b0dfdd42b2853128d1d5d66a0bb3a62e8f1d402b8a9af524");
    // row_count is the number of rows handed in.
    EXPECT_EQ(artifact.metadata.row_count, 1u);
    EXPECT_EQ(artifact.metadata.artifact_type, "ferrolinde.neural.embedding_table");
}

TEST(EmbeddingTable, ChecksumCoversOrderFreeRowsSignedZerosAndTheFallback) {
    const auto base = EmbeddingTable::to_artifact(2, sample_rows(), ArtifactFallbackKind::zero_vector());
    std::vector<EmbeddingRow> ascending = sample_rows();
    // Sorting the rows by id leaves the checksum unchanged, so row order does not enter the hash.
    std::sort(ascending.begin(), ascending.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    EXPECT_EQ(EmbeddingTable::to_artifact(2, ascending, ArtifactFallbackKind::zero_vector()).metadata.checksum,
              base.metadata.checksum);
    // to_artifact itself keeps the rows in the order they were given.
    EXPECT_EQ(base.rows, sample_rows()) << "rows keep the given order";
    std::vector<EmbeddingRow> signed_zero = {{1, {0.0f, 1.0f}}};
    const std::string positive = EmbeddingTable::to_artifact(2, signed_zero, ArtifactFallbackKind::zero_vector()).metadata.checksum;
    // 0.0f and -0.0f compare equal as floats but differ in their bits; the differing checksums
    // show the hash reads the bits.
    signed_zero[0].values[0] = -0.0f;
    EXPECT_NE(EmbeddingTable::to_artifact(2, signed_zero, ArtifactFallbackKind::zero_vector()).metadata.checksum, positive);
    // The fallback kind and its parent level both enter the hash: parent_cell(6), parent_cell(7)
    // and zero_vector give three different checksums.
    const std::string six = EmbeddingTable::to_artifact(2, sample_rows(), ArtifactFallbackKind::parent_cell(6)).metadata.checksum;
    const std::string seven = EmbeddingTable::to_artifact(2, sample_rows(), ArtifactFallbackKind::parent_cell(7)).metadata.checksum;
    EXPECT_NE(six, seven);
    EXPECT_NE(six, base.metadata.checksum);
}

TEST(EmbeddingTable, LoadsSortsAndAnswersLookups) {
    for (const auto& fallback : {ArtifactFallbackKind::zero_vector(), ArtifactFallbackKind::global_mean_vector(),
                                 ArtifactFallbackKind::parent_cell(7)}) {
        auto artifact = EmbeddingTable::to_artifact(2, sample_rows(), fallback);
        // The stored rows are reversed, so the ids 3, 7, 9 found after loading show from_artifact
        // sorts them.
        std::reverse(artifact.rows.begin(), artifact.rows.end());
        const EmbeddingTable table = EmbeddingTable::from_artifact(artifact);
        ASSERT_EQ(table.rows().size(), 3u);
        EXPECT_EQ(table.rows()[0].id, 3u);
        EXPECT_EQ(table.rows()[2].id, 9u);
        // get returns a view of a stored row or nothing for an unknown id, while lookup always
        // answers through the fallback.
        const auto row = table.get(7);
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(std::vector<float>(row->begin(), row->end()), (std::vector<float>{0.25f, -4.0f}));
        EXPECT_FALSE(table.get(8).has_value());
        const auto missing = table.lookup(8);
        // Both mean-based fallbacks answer id 8 with the column means of the three rows: (1 - 1 +
        // 0.25) / 3 and (2 + 0.5 - 4) / 3. parent_cell(7) yields that same mean here.
        const std::vector<float> expected = fallback.strategy == FallbackStrategy::ZeroVector
                                                ? std::vector<float>{0.0f, 0.0f}
                                                : std::vector<float>{0.25f / 3.0f, -1.5f / 3.0f};
        EXPECT_EQ(std::vector<float>(missing.begin(), missing.end()), expected);
        EXPECT_EQ(table.fallback(), fallback);
        // A loaded table exported again keeps its checksum.
        EXPECT_EQ(EmbeddingTable::to_artifact(2, table.rows(), table.fallback()).metadata.checksum,
                  artifact.metadata.checksum);
    }
}

TEST(EmbeddingTable, EmptyTableAnswersEveryIdWithZeros) {
    // With no rows, the global mean is three zeros, and any lookup returns it.
    const EmbeddingTable table = EmbeddingTable::from_artifact(EmbeddingTable::to_artifact(3, {}, ArtifactFallbackKind::global_mean_vector()));
    EXPECT_EQ(table.global_mean(), (std::vector<float>{0.0f, 0.0f, 0.0f}));
    const auto row = table.lookup(42);
    EXPECT_EQ(std::vector<float>(row.begin(), row.end()), (std::vector<float>{0.0f, 0.0f, 0.0f}));
}

// edit damages a valid artifact built from sample_rows with the global-mean fallback. message is
// either the full text or a prefix ending in "got ".
struct LoadCase {
    std::string name;
    std::function<void(EmbeddingTableArtifact&)> edit;
    std::string message;
};

// The mismatch prefix for that artifact names its stored checksum; the recomputed one is appended
// after "got ".
const std::string kEditedTable =
    "checksum mismatch: expected f8951a7fdc7e0a55ad4082ecfc3251bd9e23d553cea24dcec2e3b75c9e5dc25b, got ";

class LoadChecks : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadChecks, RefusedInOrder) {
    auto artifact = EmbeddingTable::to_artifact(2, sample_rows(), ArtifactFallbackKind::global_mean_vector());
    GetParam().edit(artifact);
    const std::string message = neural_error_of([&] { EmbeddingTable::from_artifact(artifact); });
    // A message ending in "got " names only the stored checksum; the recomputed one follows.
    if (GetParam().message.ends_with("got ")) {
        EXPECT_EQ(message.substr(0, GetParam().message.size()), GetParam().message);
        // The appended recomputed checksum is 64 hex characters, the length of a SHA-256 digest.
        EXPECT_EQ(message.size(), GetParam().message.size() + 64);
    } else {
        EXPECT_EQ(message, GetParam().message);
    }
}

// Each case breaks two things, so the message shows the check order: artifact type, then version,
// then dimension, then row count, then per-row width and duplicates, and last the checksum.
INSTANTIATE_TEST_SUITE_P(
    EmbeddingTable, LoadChecks,
    ::testing::Values(
        LoadCase{"type", [](auto& a) { a.metadata.artifact_type = "t"; a.metadata.artifact_version = 2; },
                 "invalid argument: unsupported artifact type t"},
        LoadCase{"version", [](auto& a) { a.metadata.artifact_version = 2; a.metadata.dim = 0; },
                 "invalid argument: unsupported artifact version 2"},
        LoadCase{"dim", [](auto& a) { a.metadata.dim = 0; a.metadata.row_count = 5; },
                 "invalid argument: embedding dimension must be greater than zero"},
        LoadCase{"row_count", [](auto& a) { a.metadata.row_count = 3; a.rows.pop_back(); },
                 "row count mismatch: expected 3, got 2"},
        LoadCase{"width_before_duplicate",
                 [](auto& a) { a.rows[1] = {9, {1.0f}}; },
                 "invalid argument: row 9 has 1 values but embedding dimension is 2"},
        LoadCase{"duplicate", [](auto& a) { a.rows[1].id = 9; }, "duplicate embedding id: 9"},
        LoadCase{"duplicate_before_width", [](auto& a) { a.rows[1].id = 9; a.rows[2].values.pop_back(); },
                 "duplicate embedding id: 9"},
        LoadCase{"upper_case", [](auto& a) {
                     // Upper-casing the stored checksum is enough to fail: the comparison is
                     // case-sensitive and the recomputed digest is lower case.
                     for (char& digit : a.metadata.checksum) digit = static_cast<char>(std::toupper(digit));
                 },
                 "checksum mismatch: expected F8951A7FDC7E0A55AD4082ECFC3251BD9E23D553CEA24DCEC2E3B75C9E5DC25B, got "
                 "f8951a7fdc7e0a55ad4082ecfc3251bd9e23d553cea24dcec2e3b75c9e5dc25b"},
        LoadCase{"edited_value", [](auto& a) { a.rows[0].values[0] = 1.5f; }, kEditedTable},
        LoadCase{"edited_fallback", [](auto& a) { a.metadata.fallback = ArtifactFallbackKind::zero_vector(); },
                 kEditedTable}),
    [](const auto& info) { return info.param.name; });

TEST(EmbeddingTable, NonFiniteValuesAreWrittenAsNullAndRefusedOnLoad) {
    // A folder named by process id keeps separate test processes from sharing files.
    const auto folder = std::filesystem::temp_directory_path() / ("embedding_table_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "table.json").string();
    // The id 2^64 - 1 must appear in the file with all its digits. The first row in stored order
    // holds the infinity, so its id is the one the load error names.
    std::vector<EmbeddingRow> rows = {{18446744073709551615ULL, {std::numeric_limits<float>::infinity(), 1.0f}},
                                      {2, {-std::numeric_limits<float>::quiet_NaN(), 0.5f}}};
    EmbeddingTable::save_artifact_file(path, EmbeddingTable::to_artifact(2, rows, ArtifactFallbackKind::zero_vector()));
    std::ifstream file(path);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The file starts with a metadata object whose first key is artifact_type, in two-space
    // indentation.
    EXPECT_EQ(text.rfind("{\n  \"metadata\": {\n    \"artifact_type\": \"ferrolinde.neural.embedding_table\",", 0), 0u);
    EXPECT_NE(text.find("\"id\": 18446744073709551615"), std::string::npos);
    EXPECT_NE(text.find("null"), std::string::npos);
    // The reader takes null as NaN: a lookup would hand the value out as a feature.
    EXPECT_EQ(neural_error_of([&] { EmbeddingTable::load_artifact_file(path); }),
              "invalid argument: row 18446744073709551615 has a non-finite value");
    // A missing file is reported as an io error; only the prefix is compared.
    EXPECT_EQ(neural_error_of([&] { EmbeddingTable::load_artifact_file((folder / "none.json").string()); }).rfind("io error: ", 0), 0u);
    std::filesystem::remove_all(folder);
}

TEST(EmbeddingTable, RefusesADimensionBeyondMemory) {
    // to_artifact accepts a dimension of 2^62 with no rows. from_artifact refuses it on a size
    // estimate whose figure follows the compared prefix.
    auto artifact = EmbeddingTable::to_artifact(std::uint64_t{1} << 62, {}, ArtifactFallbackKind::zero_vector());
    EXPECT_EQ(neural_error_of([&] { EmbeddingTable::from_artifact(artifact); }).rfind("invalid argument: embedding table needs an estimated", 0), 0u);
}

}  // namespace
}  // namespace ferrolinde::neural
