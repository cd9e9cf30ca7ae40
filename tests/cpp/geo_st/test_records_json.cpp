/*
 * Checks the JSON record codec shared by the geo_st state files, using a small sample record.
 * Records are written as compact objects in field order. They read back from objects with keys in
 * any order or from arrays in field order, with unknown keys skipped, a missing backend defaulted
 * and null floats read as NaN. A table of malformed texts pins each reader message with its line
 * and column. A fixture folder per test exercises saving and loading state files: the indented
 * layout, a save failure that leaves the old file and no temporary behind, and the file-system and
 * encoding errors.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "geo_st/records_json.hpp"
#include "geo_st/state_file.hpp"
#include "geo_st_test_helpers.hpp"
#include "codec/atomic_file.hpp"

namespace ferrolinde::geo_st {
namespace {

using geo_st_test::error_text;

// A small state of the kind the forecaster files hold: an optional adjacency, a defaulted backend
// and floats that may have been written as null.
struct SampleState {
    // An adjacency that may be null, read through the OptionalAdjacencyKind field codec.
    std::optional<CsrAdjacency> adjacency;
    ComputeBackendSelection backend;
    std::vector<double> history;
    // Defaulted equality lets the tests compare a loaded record with the one written.
    bool operator==(const SampleState&) const = default;
};

}  // namespace
}  // namespace ferrolinde::geo_st

namespace ferrolinde::json {
// Fields are written in this order, and the array form must list values in the same order. Only
// backend falls back to default_compute_backend_selection when its key is absent; other missing
// keys are refused.
template <>
struct Codec<geo_st::SampleState> {
    using S = geo_st::SampleState;
    static constexpr auto record = json::record<S>(
        "SampleState", field<geo_st::OptionalAdjacencyKind>("adjacency", &S::adjacency),
        field("backend", &S::backend).defaulted(&geo_st::default_compute_backend_selection),
        field("history", &S::history));
};
}  // namespace ferrolinde::json

namespace ferrolinde::geo_st {
namespace {

// Runs a parse and returns the error text, for the refusal table.
std::string read_error(std::string_view text) {
    return error_text([&] { from_state_text<SampleState>(text); });
}

TEST(SharedRecordsJson, AdjacencyAndSelectionInBothForms) {
    // Aggregate order follows the record: adjacency (indptr, indices, data), backend (requested,
    // selected, available), history.
    const SampleState state{CsrAdjacency{{0, 1}, {0}, {0.5}}, {"auto", "webgpu", {"cpu", "webgpu"}}, {1.0}};
    const std::string text = to_state_text(state);
    // Compact text has no spaces, and the float 1.0 keeps its decimal point while integer lists
    // stay bare.
    EXPECT_EQ(text,
              R"({"adjacency":{"indptr":[0,1],"indices":[0],"data":[0.5]},)"
              R"("backend":{"requested":"auto","selected":"webgpu","available":["cpu","webgpu"]},"history":[1.0]})");
    EXPECT_EQ(from_state_text<SampleState>(text), state);
    // Arrays of values in field order, keys in another order, unknown keys skipped.
    EXPECT_EQ(from_state_text<SampleState>(
                  R"({"history":[1],"note":{"x":[1,{}]},"backend":["auto","webgpu",["cpu","webgpu"]],)"
                  R"("adjacency":[[0,1],[0],[0.5]]})"),
              state);
    // The reader checks no structure: lengths that disagree load as they are.
    const auto loose = from_state_text<SampleState>(R"({"adjacency":{"indptr":[0,5],"indices":[9],"data":[]},"history":[]})");
    EXPECT_EQ(loose.adjacency->indptr, (std::vector<std::uint64_t>{0, 5}));
    EXPECT_EQ(loose.adjacency->indices, std::vector<std::uint64_t>{9});
}

// 1e15 stays in plain digits with ".0" but 1.5e16 takes an exponent; 0.000001 becomes 1e-6 while
// 100.0 stays plain.
TEST(SharedRecordsJson, NumberTexts) {
    // The booster files' float text: a sign on positive exponents, negative zero kept.
    const SampleState state{std::nullopt, {"cpu", "cpu", {"cpu"}}, {1.5e16, -0.0, 1e15, 0.000001, 100.0}};
    const std::string text = to_state_text(state);
    EXPECT_NE(text.find(R"("history":[1.5e+16,-0.0,1000000000000000.0,1e-6,100.0])"), std::string::npos) << text;
    const SampleState back = from_state_text<SampleState>(text);
    EXPECT_EQ(back.history, state.history);
    // EXPECT_EQ counts -0.0 equal to 0.0, so the sign needs its own check.
    EXPECT_TRUE(std::signbit(back.history[1]));
}

TEST(SharedRecordsJson, NullAndMissingKeys) {
    const SampleState state = from_state_text<SampleState>(R"({"adjacency":null,"history":[null,2.5]})");
    EXPECT_FALSE(state.adjacency.has_value());
    // A missing backend is the reading machine's automatic choice.
    EXPECT_EQ(state.backend, default_compute_backend_selection());
    // A float written as null (not finite) reads back as NaN.
    EXPECT_TRUE(std::isnan(state.history[0]));
    EXPECT_EQ(state.history[1], 2.5);
    // Writing turns NaN into null, the inverse of the read above.
    EXPECT_EQ(to_state_text(SampleState{std::nullopt, {"cpu", "cpu", {"cpu"}}, {NAN}}),
              R"({"adjacency":null,"backend":{"requested":"cpu","selected":"cpu","available":["cpu"]},"history":[null]})");
}

// A malformed text and the expected message without its "serialization error: " prefix, which the
// test adds.
struct RefusalCase {
    const char* text;
    const char* message;
};

class SharedRecordRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SharedRecordRefusals, ReaderMessages) {
    EXPECT_EQ(read_error(GetParam().text), std::string("serialization error: ") + GetParam().message);
}

// Columns count characters consumed up to the failing token, so in {"adjacency":5 the 5 is
// character 14. Empty text reports column 0. A fourth array element is reported as trailing
// characters. Test names are "case" plus the table index.
INSTANTIATE_TEST_SUITE_P(
    Table, SharedRecordRefusals,
    ::testing::Values(
        RefusalCase{R"({"adjacency":{"indptr":[0],"data":[]},"history":[]})",
                    "missing field `indices` at line 1 column 37"},
        RefusalCase{R"({"adjacency":{"indptr":[0],"indices":[],"data":["x"]},"history":[]})",
                    "invalid type: string \"x\", expected f64 at line 1 column 51"},
        RefusalCase{R"({"adjacency":[[0],[]],"history":[]})",
                    "invalid length 2, expected struct CsrAdjacency with 3 elements at line 1 column 21"},
        RefusalCase{R"({"adjacency":[[0],[],[],[]],"history":[]})", "trailing characters at line 1 column 25"},
        RefusalCase{R"({"adjacency":5,"history":[]})", "invalid type: integer `5`, expected struct CsrAdjacency at line 1 column 14"},
        RefusalCase{R"({"adjacency":{"indptr":[-1],"indices":[],"data":[]},"history":[]})",
                    "invalid value: integer `-1`, expected usize at line 1 column 26"},
        RefusalCase{R"({"adjacency":{"indptr":[1.0],"indices":[],"data":[]},"history":[]})",
                    "invalid type: floating point `1.0`, expected usize at line 1 column 27"},
        RefusalCase{R"({"adjacency":null,"adjacency":null,"history":[]})",
                    "duplicate field `adjacency` at line 1 column 29"},
        RefusalCase{R"({"adjacency":null,"backend":["cpu","cpu"],"history":[]})",
                    "invalid length 2, expected struct ComputeBackendSelection with 3 elements at line 1 column 41"},
        RefusalCase{R"({"adjacency":null,"backend":{"requested":"cpu","selected":"cpu"},"history":[]})",
                    "missing field `available` at line 1 column 64"},
        RefusalCase{R"({"adjacency":null,"backend":"cpu","history":[]})",
                    "invalid type: string \"cpu\", expected struct ComputeBackendSelection at line 1 column 33"},
        RefusalCase{R"({"adjacency":null})", "missing field `history` at line 1 column 18"},
        RefusalCase{"", "EOF while parsing a value at line 1 column 0"},
        RefusalCase{R"({"adjacency":null,"history":[]} x)", "trailing characters at line 1 column 33"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Each test gets its own temporary folder named by process id and test name, so concurrent runs
// and tests do not share files.
class StateFile : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("ferrolinde_geo_st_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        // Disarming the injected write failure here keeps a test that stops early from failing the
        // saves of later tests.
        codec::set_atomic_file_failure_after_for_testing(0);
        std::filesystem::remove_all(folder_);
    }
    std::string path(const char* name) const { return (folder_ / name).string(); }
    // Sorted file names, used to prove that no temporary file outlives a save.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Reads the whole file in binary so the exact bytes, newlines included, can be compared.
    static std::string contents(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path folder_;
};

TEST_F(StateFile, SavesIndentedAndLoadsBack) {
    const SampleState state{CsrAdjacency{{0, 0}, {}, {}}, {"cpu", "cpu", {"cpu"}}, {}};
    // The saved file is indented by two spaces per level, with no newline after the closing brace.
    save_state_file(path("model.json"), state);
    EXPECT_EQ(contents(path("model.json")),
              "{\n  \"adjacency\": {\n    \"indptr\": [\n      0,\n      0\n    ],\n    \"indices\": [],\n"
              "    \"data\": []\n  },\n  \"backend\": {\n    \"requested\": \"cpu\",\n    \"selected\": \"cpu\",\n"
              "    \"available\": [\n      \"cpu\"\n    ]\n  },\n  \"history\": []\n}");
    EXPECT_EQ(load_state_file<SampleState>(path("model.json")), state);
    // Only the target remains, so no temporary file is left next to it.
    EXPECT_EQ(entries(), std::vector<std::string>{"model.json"});
}

TEST_F(StateFile, FailedSaveKeepsTheOldFileAndLeavesNoTemporary) {
    const SampleState old_state{std::nullopt, {"cpu", "cpu", {"cpu"}}, {1.0}};
    save_state_file(path("model.json"), old_state);
    const std::string before = contents(path("model.json"));
    // Arms the injected write failure before a save whose 100-value history is long enough to hit
    // it.
    codec::set_atomic_file_failure_after_for_testing(10);
    const SampleState big{std::nullopt, {"cpu", "cpu", {"cpu"}}, std::vector<double>(100, 2.0)};
    // rfind at position 0 tests only the message prefix, leaving the rest of the text free.
    EXPECT_EQ(error_text([&] { save_state_file(path("model.json"), big); }).rfind("io error: No space left on device", 0),
              0u);
    // Disarmed before reading back, so the check of the old contents is not affected.
    codec::set_atomic_file_failure_after_for_testing(0);
    EXPECT_EQ(contents(path("model.json")), before);
    EXPECT_EQ(entries(), std::vector<std::string>{"model.json"});
}

TEST_F(StateFile, FileErrors) {
    // OS failures carry the error text and number as "(os error N)", the same on load and on save
    // into a missing folder.
    EXPECT_EQ(error_text([&] { load_state_file<SampleState>(path("missing.json")); }),
              "io error: No such file or directory (os error 2)");
    EXPECT_EQ(error_text([&] { save_state_file(path("no/such/folder/model.json"), SampleState{}); }),
              "io error: No such file or directory (os error 2)");
    // Built with an explicit length of 3 so the NUL stays inside the path; a plain literal would
    // stop at "a".
    EXPECT_EQ(error_text([&] { load_state_file<SampleState>(std::string("a\0b", 3)); }),
              "io error: file name contained an unexpected NUL byte");
    {
        // A lone 0xE9 byte is not valid UTF-8, so loading fails as an io error before any JSON
        // parse.
        std::ofstream(path("latin1.json"), std::ios::binary) << "{\"x\":\"\xe9\"}";
    }
    EXPECT_EQ(error_text([&] { load_state_file<SampleState>(path("latin1.json")); }),
              "io error: stream did not contain valid UTF-8");
    {
        std::ofstream(path("empty.json"), std::ios::binary) << "";
    }
    EXPECT_EQ(error_text([&] { load_state_file<SampleState>(path("empty.json")); }),
              "serialization error: EOF while parsing a value at line 1 column 0");
    {
        // Trailing whitespace and newlines after the value are accepted, unlike the trailing "x"
        // in the refusal table.
        std::ofstream(path("trailing.json"), std::ios::binary) << "{\"history\":[]}\n\n  ";
    }
    EXPECT_TRUE(load_state_file<SampleState>(path("trailing.json")).history.empty());
    // A folder or a pipe at the target is refused, not replaced.
    std::filesystem::create_directory(path("folder"));
    EXPECT_EQ(error_text([&] { save_state_file(path("folder"), SampleState{}); }),
              "io error: " + path("folder") + " is not a regular file");
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    EXPECT_EQ(error_text([&] { save_state_file(path("pipe"), SampleState{}); }),
              "io error: " + path("pipe") + " is not a regular file");
    // The refused save leaves the pipe in place rather than replacing it with a file.
    EXPECT_TRUE(std::filesystem::is_fifo(path("pipe")));
}

}  // namespace
}  // namespace ferrolinde::geo_st
