/*
 * Tests saving and loading spatial regression models through a JSON file. Each kind is fitted on a
 * fixed twelve-node ring, saved, reloaded and saved again, and the two texts must match byte for
 * byte. A parameterised table edits the saved text of a lag model to check the reader's rules and
 * its error kinds. Further tests cover a missing or foreign backend member, and show that an
 * injected write failure or a model with invalid numbers leaves the earlier file untouched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "json/file.hpp"
#include "codec/atomic_file.hpp"
#include "codec/spatial_regression_file.hpp"
#include "spatial_econ/spatial_econ_error.hpp"
#include "spatial_econ/spatial_regression_model.hpp"

namespace ferrolinde::codec {
namespace {

using spatial_econ::SpatialEconError;
using spatial_econ::SpatialRegressionKind;
using spatial_econ::SpatialRegressionModel;

// Builds a ring in which each node links both ways to the next, so node 11 links back to 0. Every
// node has exactly two neighbours of weight 1 before row_normalize.
SpatialRegressionModel fitted(SpatialRegressionKind kind) {
    const std::uint64_t n = 12;
    std::vector<geo_core::WeightedEdge> edges;
    for (std::uint64_t node = 0; node < n; ++node) {
        edges.push_back({node, (node + 1) % n, 1.0});
        edges.push_back({(node + 1) % n, node, 1.0});
    }
    const auto weights = geo_core::SpatialWeights::from_edges(n, edges, false).row_normalize();
    std::vector<std::vector<double>> x(n);
    std::vector<double> mean(n), y(n);
    for (std::uint64_t row = 0; row < n; ++row) {
        // The features come from deterministic trig functions with no random source, so every run
        // fits the same model and writes the same text.
        x[row] = {std::sin(0.7 * row * row + 1.0), std::cos(1.9 * row * row)};
        mean[row] = 1.0 + 0.5 * x[row][0] - 0.25 * x[row][1] + 0.1 * std::sin(7.0 * row);
    }
    // A little spatial dependence, so that every kind fits an admissible parameter.
    for (std::uint64_t row = 0; row < n; ++row) y[row] = mean[row] + 0.2 * (mean[(row + 1) % n] + mean[(row + n - 1) % n]);
    // Requests the "cpu" backend, which the backend tests below compare against.
    return SpatialRegressionModel::fit(kind, x, y, weights, std::string("cpu"));
}

std::string temporary_path(const std::string& name) {
    // The process id keeps concurrent test processes from sharing a file.
    return (std::filesystem::temp_directory_path() / ("ferrolinde_spatial_" + std::to_string(::getpid()) + "_" + name)).string();
}

template <class Body>
void expect_error(Body&& body, const std::string& message, SpatialEconError::Kind kind) {
    try {
        body();
        ADD_FAILURE() << "expected \"" << message << "\"";
    } catch (const SpatialEconError& error) {
        EXPECT_EQ(error.what(), message);
        EXPECT_EQ(error.kind(), kind);
    }
}

TEST(SpatialRegressionFile, SaveLoadSaveIsByteIdentical) {
    for (auto kind : {SpatialRegressionKind::SpatialLag, SpatialRegressionKind::SpatialError,
                      SpatialRegressionKind::SpatialDurbin, SpatialRegressionKind::SpatialTwoStageLeastSquares,
                      SpatialRegressionKind::Ols}) {
        const auto model = fitted(kind);
        const std::string path = temporary_path("roundtrip.json");
        // Each kind writes to the same path, which is removed at the end of each pass.
        save_spatial_regression_model(model, path);
        const std::string first = json::read_file_text(path);
        const auto loaded = load_spatial_regression_model(path);
        EXPECT_EQ(loaded, model);
        save_spatial_regression_model(loaded, path);
        // The second save must reproduce the first text exactly, so number formatting and member
        // order are stable through a round trip.
        EXPECT_EQ(json::read_file_text(path), first);
        EXPECT_EQ(first.front(), '{');
        EXPECT_EQ(first.back(), '}');
        // Top-level members sit on their own lines with two-space indentation. The nested
        // diagnostics object is indented four spaces.
        EXPECT_NE(first.find("\n  \"kind\": \""), std::string::npos);
        EXPECT_NE(first.find("\n  \"diagnostics\": {\n    \"residual_morans_i\": "), std::string::npos);
        std::filesystem::remove(path);
    }
    const std::string lag = spatial_regression_model_to_json(fitted(SpatialRegressionKind::SpatialLag));
    // Members that belong to other kinds still appear for a lag model, as an empty array and as
    // null, rather than being left out.
    EXPECT_NE(lag.find("\"durbin_coefficients\": [],"), std::string::npos);
    EXPECT_NE(lag.find("\"lambda\": null,"), std::string::npos);
}

// Reading rules, each on the text of a saved lag model with one change.
struct ReadCase {
    const char* name;
    // Takes the whole saved text and returns the edited text that the case feeds to the reader.
    std::string (*change)(std::string);
    const char* message;  // empty: loads
    // Most refusals are serialization errors. Cases that fail later, on a consistency check of the
    // model, override this kind.
    SpatialEconError::Kind kind = SpatialEconError::Kind::Serialization;
};

std::string replace(std::string text, const std::string& from, const std::string& to) {
    // Only the first occurrence is replaced. If the pattern is missing, the failure is recorded
    // and the text comes back unchanged.
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The member "key": value of the top level, up to and including the line's comma.
std::string without_member(std::string text, const std::string& key) {
    // Matches only top-level members, because nested ones are indented further. The erase starts
    // at the newline before the key and stops before the next top-level line. For example, "0.2,\n
    // \"rho\": 0.3,\n  \"lambda\"" becomes "0.2,\n  \"lambda\"".
    const auto at = text.find("\n  \"" + key + "\": ");
    const auto end = text.find("\n  \"", at + 1);
    return text.erase(at, end - at);
}

class SpatialRegressionRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SpatialRegressionRead, Rule) {
    // Every case starts from the same freshly fitted lag model text.
    const std::string text = GetParam().change(spatial_regression_model_to_json(fitted(SpatialRegressionKind::SpatialLag)));
    if (std::string(GetParam().message).empty()) {
        EXPECT_NO_THROW(spatial_regression_model_from_json(text));
    } else {
        // Reader messages end with their position; the cases give the text before it.
        try {
            spatial_regression_model_from_json(text);
            ADD_FAILURE() << "expected \"" << GetParam().message << "\"";
        } catch (const SpatialEconError& error) {
            // rfind with start 0 checks only whether the message begins with the expected text.
            EXPECT_EQ(std::string(error.what()).rfind(GetParam().message, 0), 0u) << error.what();
            EXPECT_EQ(error.kind(), GetParam().kind);
        }
    }
}

// The cases show the reader's rules. Unknown keys are skipped even when repeated, and a kind may
// be written as a single-key object. Variant names are case-sensitive. Known fields may not
// repeat. Text that parses but breaks the model's consistency fails with InvalidArgument rather
// than Serialization. The final lambda turns each case name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpatialRegressionRead,
    ::testing::Values(
        ReadCase{"unknown_key_skipped", [](std::string t) { return replace(t, "{\n", "{\n  \"notes\": [1, {\"a\": 2}],\n  \"notes\": 3,\n"); }, ""},
        ReadCase{"kind_as_object", [](std::string t) { return replace(t, "\"SpatialLag\"", "{\"SpatialLag\": null}"); }, ""},
        ReadCase{"kind_lower_case", [](std::string t) { return replace(t, "\"SpatialLag\"", "\"spatiallag\""); },
                 "serialization error: unknown variant `spatiallag`, expected one of `Ols`, `SpatialLag`, `SpatialError`, "
                 "`SpatialDurbin`, `SpatialTwoStageLeastSquares` at line 2 column 22"},
        ReadCase{"missing_coefficients", [](std::string t) { return without_member(t, "coefficients"); },
                 "serialization error: missing field `coefficients`"},
        ReadCase{"duplicate_residuals",
                 [](std::string t) { return replace(t, "{\n", "{\n  \"residuals\": [],\n"); },
                 "serialization error: duplicate field `residuals`"},
        ReadCase{"rho_removed", [](std::string t) { return without_member(t, "rho"); },
                 "serialized spatial regression model kind does not match its parameters",
                 SpatialEconError::Kind::InvalidArgument},
        ReadCase{"null_intercept_reads_as_nan",
                 [](std::string t) {
                     const auto at = t.find("\"intercept\": ");
                     // Replaces the intercept's value up to the comma that ends its line.
                     const auto end = t.find(',', at);
                     return t.replace(at, end - at, "\"intercept\": null");
                 },
                 "serialized spatial regression model contains invalid numeric state",
                 SpatialEconError::Kind::InvalidArgument},
        ReadCase{"empty_coefficients",
                 [](std::string t) {
                     const auto at = t.find("\"coefficients\": [");
                     // Replaces the whole coefficient array, through its closing bracket, with an
                     // empty one.
                     const auto end = t.find(']', at);
                     return t.replace(at, end + 1 - at, "\"coefficients\": []");
                 },
                 "serialized spatial regression model contains invalid numeric state",
                 SpatialEconError::Kind::InvalidArgument},
        ReadCase{"trailing_content", [](std::string t) { return t + " x"; },
                 "serialization error: trailing characters at line "},
        ReadCase{"not_an_object", [](std::string) { return std::string("3"); },
                 "serialization error: invalid type: integer `3`, expected struct SpatialRegressionModel at line 1 column 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpatialRegressionFile, MissingBackendIsTheCpuAndArrayFormLoads) {
    const auto model = fitted(SpatialRegressionKind::SpatialLag);
    const std::string text = spatial_regression_model_to_json(model);
    // Cuts the text just before the backend member and closes the object. This only gives valid
    // JSON while backend is the last top-level member.
    const auto at = text.find(",\n  \"backend\": ");
    const auto without = text.substr(0, at) + "\n}";
    const auto loaded = spatial_regression_model_from_json(without);
    EXPECT_EQ(loaded.backend.requested, "cpu");
    EXPECT_EQ(loaded.backend.selected, "cpu");
    // A selection naming a backend this process lacks runs on the CPU.
    auto foreign = model;
    // A "metal" backend is recorded as both requested and selected before saving.
    foreign.backend = accelerator::BackendSelection{"metal", "metal", {"cpu", "metal"}};
    // After the reload, only the selected backend is checked, and it falls back to the CPU.
    EXPECT_EQ(spatial_regression_model_from_json(spatial_regression_model_to_json(foreign)).backend.selected, "cpu");
}

TEST(SpatialRegressionFile, FailuresLeaveTheOldFileAndWriteNothingInvalid) {
    const auto model = fitted(SpatialRegressionKind::SpatialDurbin);
    const std::string path = temporary_path("atomic.json");
    // The first save creates the file whose bytes the later checks compare against.
    save_spatial_regression_model(model, path);
    const std::string before = json::read_file_text(path);
    // Arms the atomic-file failure hook so that the next save fails. The hook is shared state set
    // through a free function, so it is reset below before anything else writes.
    set_atomic_file_failure_after_for_testing(100);
    try {
        save_spatial_regression_model(fitted(SpatialRegressionKind::SpatialLag), path);
        ADD_FAILURE() << "the injected failure did not surface";
    } catch (const SpatialEconError& error) {
        // The injected failure surfaces as a SpatialEconError of kind Io.
        EXPECT_EQ(error.kind(), SpatialEconError::Kind::Io);
    }
    set_atomic_file_failure_after_for_testing(0);
    // The failed save left the previous file in place, byte for byte.
    EXPECT_EQ(json::read_file_text(path), before);
    auto invalid = model;
    // A single NaN residual makes the save refuse the model with InvalidArgument, and the file
    // still holds the old text afterwards.
    invalid.residuals[0] = NAN;
    expect_error([&] { save_spatial_regression_model(invalid, path); },
                 "serialized spatial regression model contains invalid numeric state",
                 SpatialEconError::Kind::InvalidArgument);
    EXPECT_EQ(json::read_file_text(path), before);
    std::filesystem::remove(path);
    try {
        // The file was just removed, so loading fails with an Io error whose message starts with
        // the system's text for a missing file.
        load_spatial_regression_model(path);
        ADD_FAILURE();
    } catch (const SpatialEconError& error) {
        EXPECT_EQ(error.kind(), SpatialEconError::Kind::Io);
        EXPECT_EQ(std::string(error.what()).rfind("io error: No such file or directory", 0), 0u) << error.what();
    }
}

}  // namespace
}  // namespace ferrolinde::codec
