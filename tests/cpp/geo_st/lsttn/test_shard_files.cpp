/*
 * Exercises the file forms of the LSTTN forecaster: the single artifact file, the shard-local file
 * completed by a shared-state file, and the three-file shard pair. In the pair, the manifest
 * commits content hashes of the local and shared files and the local step count. Every test starts
 * from one model trained by a shard round, built lazily once and read-only; tests that mutate it
 * copy it first. The tests check that refused or failed saves leave existing files unchanged with
 * no extra entries, and that a pair load refuses any file that disagrees with its manifest.
 */
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geo_st/graph_forecaster_fixtures.hpp"
#include "geo_st/lsttn/records_json.hpp"
#include "geo_st/lsttn/shard_files.hpp"
#include "geo_st/lsttn/shard_round.hpp"
#include "geo_st/lsttn/lsttn_test_helpers.hpp"
#include "codec/atomic_file.hpp"

namespace {

using namespace ferrolinde::geo_st::lsttn;
namespace geo_st = ferrolinde::geo_st;
using Model = PaperGraphTransformerForecaster;
using geo_st_test::error_text;
using geo_st_test::invalid_frame;
using geo_st_test::read_file;
using geo_st_test::TempFolder;
using geo_st_test::write_file;

const std::string kNotFit = "model must be fit before prediction";
// Load failure for a hash or version mismatch in a pair; a step-count mismatch has its own
// message.
const std::string kIncomplete = invalid_frame("LSTTN shard pair is incomplete or does not match its commit manifest");

Model unfitted() { return Model::create(lsttn_test::small_config(GraphTransformerProfile::GatedGraphTemporal)); }

// A model trained by one shard round (so its fingerprints and step counters are all set).
const Model& shard_model() {
    // Built on first use and kept for the whole test binary. The scratch folder name carries the
    // process id so separate test processes do not collide, and it is removed once training ends.
    static const Model model = [] {
        const std::filesystem::path folder =
            std::filesystem::temp_directory_path() / ("ferrolinde_lsttn_shard_model_" + std::to_string(::getpid()));
        Model out = unfitted();
        auto parts = lsttn_test::frame_parts(9, 3, 2);
        // The covariate tensor holds 9 × 3 × 2 = 54 values, all 0.25.
        parts.covariate_roles = std::vector<std::string>{"load", "time_of_day"};
        parts.covariates = geo_st::CovariateTensor{9, 3, 2, std::vector<double>(54, 0.25)};
        run_lsttn_shard_round(out, geo_st::GraphTemporalFrame::create(parts),
                              lsttn_test::shard_request((folder / "none").string(), (folder / "ck").string(), "a"));
        std::filesystem::remove_all(folder);
        return out;
    }();
    return model;
}

// The names in a folder: a save must leave no temporary or "part" file behind.
std::set<std::string> entries(const std::string& folder) {
    std::set<std::string> names;
    // Only file names are collected. Comparing sets before and after a call catches leftover
    // temporary or partial files.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

TEST(LsttnShardFiles, ContentHashVectors) {
    // Fixed outputs of the content hash. Manifests store this hash of each file's bytes, so
    // changing the function would make pairs committed earlier fail to match.
    EXPECT_EQ(lsttn_artifact_hash(""), 13646096770106105413ULL);
    EXPECT_EQ(lsttn_artifact_hash("abc"), 5378393838603134665ULL);
}

TEST(LsttnShardFiles, ArtifactRoundTrip) {
    TempFolder folder;
    const Model& model = shard_model();
    // A stale file is placed first, so the save must replace an existing file, not only create
    // one.
    write_file(folder.file("model.json"), "old");
    model.save_artifact_file(folder.file("model.json"));
    const std::string text = read_file(folder.file("model.json"));
    // Artifacts are pretty-printed JSON opening with the config object.
    EXPECT_EQ(text.rfind("{\n  \"config\": {\n", 0), 0u);
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(Model::load_artifact_file(folder.file("model.json")), model);
    // A model never fitted saves and loads as such.
    unfitted().save_artifact_file(folder.file("unfitted.json"));
    EXPECT_EQ(Model::load_artifact_file(folder.file("unfitted.json")), unfitted());
    // Exactly the two saved files remain, so the writes left no temporary behind.
    EXPECT_EQ(entries(folder.file("")), (std::set<std::string>{"model.json", "unfitted.json"}));
    // The folder is not created for a model file; a folder or a missing file is an io error.
    EXPECT_EQ(error_text([&] { model.save_artifact_file(folder.file("missing/model.json")); }).rfind("io error: ", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(folder.file("missing")));
    std::filesystem::create_directories(folder.file("folder"));
    EXPECT_EQ(error_text([&] { model.save_artifact_file(folder.file("folder")); }).rfind("io error: ", 0), 0u);
    EXPECT_EQ(error_text([&] { Model::load_artifact_file(folder.file("absent.json")); }).rfind("io error: ", 0), 0u);
    write_file(folder.file("latin1.json"), "{\"a\":\"\xe9\"}");
    EXPECT_EQ(error_text([&] { Model::load_artifact_file(folder.file("latin1.json")); }),
              "io error: stream did not contain valid UTF-8");
    // A refused save touches nothing.
    Model broken = model;
    // One extra parameter makes the state disagree with the architecture, so the save is refused
    // and model.json keeps its old text.
    broken.trainable_state->parameters.push_back(0.0);
    EXPECT_EQ(error_text([&] { broken.save_artifact_file(folder.file("model.json")); }),
              invalid_frame("paper graph-transformer artifact is incompatible with the current native architecture; "
                            "refit and save the model with this Ferrolinde version"));
    EXPECT_EQ(read_file(folder.file("model.json")), text);
}

TEST(LsttnShardFiles, FailedSavesKeepTheOldFiles) {
    TempFolder folder;
    const Model& model = shard_model();
    model.save_artifact_file(folder.file("model.json"));
    model.save_shard_pair_files(folder.file("local.json"), folder.file("shared.json"), folder.file("manifest.json"));
    const std::set<std::string> before = entries(folder.file(""));
    const std::string manifest = read_file(folder.file("manifest.json"));
    Model changed = model;
    // Bumping local_steps and one parameter makes every new file's bytes differ from the saved
    // ones.
    changed.trainable_state->local_steps += 1;
    changed.trainable_state->parameters[0] += 1.0;
    Model compact = changed;
    // The compact copy's JSON gives the length of the local file, which is used to place the
    // failure point just past it.
    compact.trainable_state->retain_local_parameters();
    const std::string local = forecaster_json(compact);
    // A failure point of 100 bytes stops the artifact write part-way.
    ferrolinde::codec::set_atomic_file_failure_after_for_testing(100);
    EXPECT_EQ(error_text([&] { changed.save_artifact_file(folder.file("model.json")); }).rfind("io error: ", 0), 0u);
    // The local file is written whole; the shared file fails half-way.
    ferrolinde::codec::set_atomic_file_failure_after_for_testing(local.size() + 10);
    EXPECT_EQ(error_text([&] {
                  changed.save_shard_pair_files(folder.file("local.json"), folder.file("shared.json"),
                                                folder.file("manifest.json"));
              }).rfind("io error: ", 0),
              0u);
    ferrolinde::codec::set_atomic_file_failure_after_for_testing(0);
    // Neither failure left a temporary entry, and the artifact and manifest keep their committed
    // bytes.
    EXPECT_EQ(entries(folder.file("")), before);
    EXPECT_EQ(Model::load_artifact_file(folder.file("model.json")), model);
    EXPECT_EQ(read_file(folder.file("manifest.json")), manifest);
    // The new local file no longer matches the committed manifest.
    EXPECT_EQ(error_text([&] {
                  Model::load_shard_pair_files(folder.file("local.json"), folder.file("shared.json"),
                                               folder.file("manifest.json"));
              }),
              kIncomplete);
}

TEST(LsttnShardFiles, LocalFileAndSharedState) {
    TempFolder folder;
    const Model& model = shard_model();
    model.save_local_file(folder.file("local.json"));
    const std::string text = read_file(folder.file("local.json"));
    EXPECT_EQ(text.rfind("{\n  \"config\": {\n", 0), 0u);
    // This standalone local file is pretty-printed and records local_parameter_ranges.
    EXPECT_NE(text.find("\"local_parameter_ranges\": ["), std::string::npos);
    // Alone, a compact state has no shared segments: it is refused, not filled with zeros.
    const std::string alone = invalid_frame("compact shard-local LSTTN state holds no shared segments; use load_shard");
    EXPECT_EQ(error_text([&] { Model::load_artifact_file(folder.file("local.json")); }), alone);
    EXPECT_EQ(error_text([&] { Model::from_json(text); }), alone);
    // With the shared state cut from the same model it is the model again.
    const TrainableGraphTransformerState& state = *model.trainable_state;
    write_file(folder.file("shared.json"),
               shared_state_json(LsttnSharedState::from_trainable_state(state, model.target_mean, model.target_scale)));
    EXPECT_EQ(Model::load_shard_file(folder.file("local.json"), folder.file("shared.json")), model);
    // A full model file completes the same way.
    model.save_artifact_file(folder.file("model.json"));
    EXPECT_EQ(Model::load_shard_file(folder.file("model.json"), folder.file("shared.json")), model);

    // Another shared state: its segments, steps and normalisation enter the trainable state; the
    // forecaster keeps the normalisation its history was made with.
    LsttnSharedState other = LsttnSharedState::from_trainable_state(state, 4.0, 8.0);
    for (LsttnSharedSegment& segment : other.segments) {
        for (double& value : segment.parameters) value += 1.0;
    }
    other.steps = state.steps + 5;
    write_file(folder.file("other.json"), shared_state_json(other));
    const Model loaded = Model::load_shard_file(folder.file("local.json"), folder.file("other.json"));
    const TrainableGraphTransformerState& merged = *loaded.trainable_state;
    const auto layout = lsttn_shared_segment_layout(state);
    // Shared values take the other state's numbers: the first value of segment 1 is the old value
    // plus 1.
    EXPECT_EQ(merged.parameters[layout[1].range.start], state.parameters[layout[1].range.start] + 1.0);
    EXPECT_EQ(merged.parameters[layout[0].range.end], state.parameters[layout[0].range.end]);  // a local value
    EXPECT_EQ(merged.shared_steps, state.steps + 5);
    EXPECT_EQ(merged.steps, state.steps + 5);
    EXPECT_EQ(merged.target_scale, 8.0);
    // normalized_zero follows the new normalisation: (0 - 4) / 8 = -0.5.
    EXPECT_EQ(merged.normalized_zero, -0.5);
    EXPECT_EQ(loaded.target_mean, model.target_mean);
    EXPECT_EQ(loaded.target_scale, model.target_scale);

    struct Case {
        const char* label;
        std::string shared;
        std::string message;
    };
    // Each variant changes one field of a valid shared state, so each case trips a single check.
    LsttnSharedState architecture = other;
    architecture.hidden += 1;
    LsttnSharedState zero_scale = other;
    zero_scale.target_scale = 0.0;
    LsttnSharedState nan_mean = other;
    nan_mean.target_mean = std::nan("");
    const std::string normalisation = invalid_frame("shared LSTTN state normalization must be finite with positive scale");
    // A null in a segment (the writer's form of a NaN) would become a NaN parameter of the model.
    LsttnSharedState null_parameter = other;
    null_parameter.segments[2].parameters[0] = std::nan("");
    LsttnSharedState negative_moment = other;
    negative_moment.segments[0].second_moment[1] = -1.0;
    const std::vector<Case> cases = {
        {"null parameter", shared_state_json(null_parameter),
         invalid_frame("invalid LSTTN shared state: segment " + other.segments[2].name + " parameters must be finite")},
        {"negative moment", shared_state_json(negative_moment),
         invalid_frame("invalid LSTTN shared state: segment " + other.segments[0].name +
                       " second_moment must not be negative")},
        {"architecture", shared_state_json(architecture),
         invalid_frame("shared LSTTN state is incompatible with the shard architecture")},
        {"zero scale", shared_state_json(zero_scale), normalisation},
        {"nan mean", shared_state_json(nan_mean), normalisation},
        {"not a record", "[]", "serialization error: invalid length 0, expected struct LsttnSharedState with 15 elements"},
    };
    // Only the start of each message is compared, and the label names the case that failed.
    for (const Case& item : cases) {
        write_file(folder.file("case.json"), item.shared);
        EXPECT_EQ(error_text([&] { Model::load_shard_file(folder.file("local.json"), folder.file("case.json")); })
                      .rfind(item.message, 0),
                  0u)
            << item.label;
    }
    EXPECT_EQ(error_text([&] { Model::load_shard_file(folder.file("local.json"), folder.file("absent.json")); })
                  .rfind("io error: ", 0),
              0u);
    // An unfitted model has no local state to write, and a file without one completes nothing.
    EXPECT_EQ(error_text([&] { unfitted().save_local_file(folder.file("unfitted-local.json")); }), kNotFit);
    // The refused save creates no file.
    EXPECT_FALSE(std::filesystem::exists(folder.file("unfitted-local.json")));
    unfitted().save_artifact_file(folder.file("unfitted.json"));
    // An unfitted model's artifact has no local state, so completing it fails as unfitted.
    EXPECT_EQ(error_text([&] { Model::load_shard_file(folder.file("unfitted.json"), folder.file("shared.json")); }),
              kNotFit);
}

TEST(LsttnShardFiles, ShardPairRoundTripBetweenTwoObjects) {
    TempFolder folder;
    const Model& model = shard_model();
    // The out/p folders do not exist yet; the pair save creates them, whereas save_artifact_file
    // refused a missing folder.
    const std::string local = folder.file("out/p/local.json");
    const std::string shared = folder.file("out/p/shared.json");
    const std::string manifest = folder.file("out/p/manifest.json");
    model.save_shard_pair_files(local, shared, manifest);
    EXPECT_EQ(entries(folder.file("out/p")), (std::set<std::string>{"local.json", "manifest.json", "shared.json"}));
    const std::string local_text = read_file(local);
    // The pair's local file is compact JSON on a single line.
    EXPECT_EQ(local_text.find('\n'), std::string::npos);
    EXPECT_NE(local_text.find("\"local_parameter_ranges\":[["), std::string::npos);
    const LsttnShardPairManifest committed = read_shard_pair_manifest_json(read_file(manifest));
    // The manifest commits hashes of the exact bytes on disk together with the local step count.
    EXPECT_EQ(committed.local_hash, lsttn_artifact_hash(local_text));
    EXPECT_EQ(committed.shared_hash, lsttn_artifact_hash(read_file(shared)));
    EXPECT_EQ(committed.local_steps, model.trainable_state->local_steps);

    const Model restored = Model::load_shard_pair_files(local, shared, manifest);
    EXPECT_EQ(restored, model);
    EXPECT_EQ(restored.predict(4), model.predict(4));
    // The local file of a pair also completes through load_shard.
    EXPECT_EQ(Model::load_shard_file(local, shared), model);
    // The unfitted save is refused before writing, and the earlier local file keeps its bytes.
    EXPECT_EQ(error_text([&] { unfitted().save_shard_pair_files(local, shared, manifest); }), kNotFit);
    EXPECT_EQ(read_file(local), local_text);
}

// A pair whose last file could not be written would leave new files beside an older manifest: each
// target is checked before the first is written.
TEST(LsttnShardFiles, PairTargetsAreCheckedBeforeWriting) {
    const Model& model = shard_model();
    // Each of the three targets is blocked in turn, either by a directory at its path or by a path
    // that runs through a regular file.
    for (std::size_t blocked = 0; blocked < 3; ++blocked) {
        for (const bool folder_at_target : {true, false}) {
            TempFolder folder;
            write_file(folder.file("plain"), "not a folder");
            std::vector<std::string> paths = {folder.file("out/local.json"), folder.file("out/shared.json"),
                                              folder.file("out/manifest.json")};
            std::string message;
            if (folder_at_target) {
                std::filesystem::create_directories(paths[blocked]);
                message = "io error: " + paths[blocked] + " is not a regular file";
            } else {
                paths[blocked] = folder.file("plain/deeper/pair.json");
                message = "io error: " + folder.file("plain") + ": Not a directory";
            }
            const std::set<std::string> before = entries(folder.file(""));
            EXPECT_EQ(error_text([&] { model.save_shard_pair_files(paths[0], paths[1], paths[2]); }), message)
                << blocked << folder_at_target;
            // The top level is unchanged, so in the second form not even the out folder is
            // created.
            EXPECT_EQ(entries(folder.file("")), before);
            if (folder_at_target) {
                // In the first form, out holds only the blocking directory, still empty, so no
                // file of the pair was written.
                EXPECT_EQ(entries(folder.file("out")).size(), 1u);
                EXPECT_TRUE(std::filesystem::is_empty(paths[blocked]));
            }
        }
    }
}

TEST(LsttnShardFiles, PairRefusals) {
    TempFolder folder;
    const Model& model = shard_model();
    const std::string local = folder.file("local.json");
    const std::string shared = folder.file("shared.json");
    const std::string manifest = folder.file("manifest.json");
    model.save_shard_pair_files(local, shared, manifest);
    const std::string local_text = read_file(local);
    const std::string shared_text = read_file(shared);
    const std::string manifest_text = read_file(manifest);
    const auto load = [&] { return error_text([&] { Model::load_shard_pair_files(local, shared, manifest); }); };
    // Rewrites all three committed files, so each case starts from an intact pair.
    const auto restore = [&] {
        write_file(local, local_text);
        write_file(shared, shared_text);
        write_file(manifest, manifest_text);
    };
    LsttnShardPairManifest other_steps = read_shard_pair_manifest_json(manifest_text);
    other_steps.local_steps += 1;
    LsttnShardPairManifest version = read_shard_pair_manifest_json(manifest_text);
    version.version = 2;
    std::string flipped = local_text;
    // One bit flipped in the middle of the local file changes its hash.
    flipped[flipped.size() / 2] ^= 0x01;
    // A space after the first character leaves the JSON meaning intact but changes the bytes, so
    // the committed hash no longer matches.
    const std::string spaced = shared_text.substr(0, 1) + " " + shared_text.substr(1);
    std::string without_shared_hash = manifest_text;
    // Cuts the shared_hash member out of the compact manifest. This relies on it standing directly
    // before the architecture field.
    without_shared_hash.erase(without_shared_hash.find(",\"shared_hash\""),
                              without_shared_hash.find(",\"architecture") - without_shared_hash.find(",\"shared_hash\""));
    struct Case {
        const char* label;
        std::string path;
        std::string contents;  // empty: remove the file
        std::string message;
    };
    const std::vector<Case> cases = {
        {"byte flip", local, flipped, kIncomplete},
        {"space in the shared file", shared, spaced, kIncomplete},
        {"manifest version", manifest, shard_pair_manifest_json(version), kIncomplete},
        {"manifest steps", manifest, shard_pair_manifest_json(other_steps),
         invalid_frame("LSTTN shard pair state does not match its commit manifest")},
        {"manifest field", manifest, without_shared_hash, "serialization error: missing field `shared_hash`"},
        {"no manifest", manifest, "", "io error: "},
        {"no shared file", shared, "", "io error: "},
    };
    for (const Case& item : cases) {
        restore();
        if (item.contents.empty()) {
            std::filesystem::remove(item.path);
        } else {
            write_file(item.path, item.contents);
        }
        // On failure the label and the full error text are printed.
        EXPECT_EQ(load().rfind(item.message, 0), 0u) << item.label << ": " << load();
    }
    // The same spaced shared file still completes the local file through load_shard.
    restore();
    write_file(shared, spaced);
    // load_shard_file takes no manifest, so no hash is checked and the re-spaced JSON parses to
    // the same state.
    EXPECT_EQ(Model::load_shard_file(local, shared), model);
}

}  // namespace
