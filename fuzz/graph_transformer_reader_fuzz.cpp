// Feeds arbitrary bytes to the readers of the long-short graph transformer's files: the model
// record (full and shard-local), the shared state, the shard round, the shard-pair manifest, the
// training checkpoint and the shard identity. Only GeoStError (and, from the two readers that
// hand the JSON reader's error on, JsonError) may come out. A record that reads writes back to a
// text that reads to the same record; a model that reads forecasts, scores and reports without
// touching memory it does not own.
//
// An input with NUL bytes is cut into parts for the readers that take several files: a local
// state and a shared state (`load_shard_file`), the same with a manifest whose hashes the harness
// fills in (`load_shard_pair_files`), a model and a shard identity (the warm start), and a list
// of shard rounds to reduce.
//
// Two of the records feed a fit rather than a forecast, and are run through one on the frame and
// configuration the seeds were fitted with: a checkpoint that carries the fingerprints of that fit
// resumes it, and a shared state after an empty first part is the base of a shard round's fit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "geo_st/geo_st_error.hpp"
#include "geo_st/lsttn/checkpoint.hpp"
#include "geo_st/lsttn/forecaster.hpp"
#include "geo_st/lsttn/records_json.hpp"
#include "geo_st/lsttn/shard_files.hpp"
#include "geo_st/lsttn/shard_round.hpp"
#include "json/error.hpp"
#include "fuzz_support.hpp"

namespace geo_st = ferrolinde::geo_st;
namespace lsttn = ferrolinde::geo_st::lsttn;
namespace json = ferrolinde::json;

namespace {

using ferrolinde::harness::MemoryFile;
using ferrolinde::harness::require;

constexpr ferrolinde::harness::Tolerating<geo_st::GeoStError> tolerate_geo_st_errors{};
constexpr ferrolinde::harness::Tolerating<geo_st::GeoStError, json::JsonError> tolerate_reader_errors{};

[[maybe_unused]] const bool cpu_only = ferrolinde::harness::without_device();

constexpr std::uint64_t kSteps = 2;

// The fit the seeds' checkpoint and shared state came from: two nodes that feed each other, twelve
// hourly steps of whole-number targets (equal to the bit wherever they are built), the smallest
// gated graph temporal configuration on the CPU.
struct FitFixture {
    geo_st::GraphTemporalFrame frame;
    lsttn::PaperGraphTransformerConfig config;
    lsttn::CheckpointIdentity identity;
    std::filesystem::path folder;
};

geo_st::GraphTemporalFrame fixture_frame() {
    geo_st::GraphTemporalFrameParts parts;
    parts.node_ids = {"a", "b"};
    for (std::int64_t time = 0; time < 12; ++time) {
        parts.timestamps.push_back(time);
        parts.target.push_back({static_cast<double>(10 + (3 * time) % 7), static_cast<double>(12 + (5 * time) % 4)});
    }
    parts.adjacency = geo_st::CsrAdjacency::create({0, 1, 2}, {1, 0}, {0.5, 0.75}, 2);
    parts.horizon = 2;
    parts.frequency = "hourly";
    return geo_st::GraphTemporalFrame::create(std::move(parts));
}

lsttn::PaperGraphTransformerConfig fixture_config() {
    lsttn::PaperGraphTransformerConfig config;
    config.profile = lsttn::GraphTransformerProfile::GatedGraphTemporal;
    config.lookback = 2;
    config.hidden_size = 1;
    config.attention_heads = 1;
    config.graph_order = 1;
    config.experts = 1;
    config.periodicity = 2;
    config.recent_window = 1;
    config.epochs = 1;
    config.backend = lsttn::resolve_transformer_backend("cpu");
    return config;
}

// Fits once with a checkpoint to learn the fingerprints a resumable checkpoint must carry.
FitFixture make_fixture() {
    FitFixture fixture{fixture_frame(), fixture_config(), {}, {}};
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern = std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") +
                          "/graph_transformer_fuzz_XXXXXX";
    require(mkdtemp(pattern.data()) != nullptr);
    fixture.folder = pattern;
    lsttn::FitOptions options;
    options.checkpoint_path = (fixture.folder / "fixture.ck").string();
    auto model = lsttn::PaperGraphTransformerForecaster::create(fixture.config);
    model.fit_with_options(fixture.frame, options);
    std::ifstream stream(*options.checkpoint_path);
    const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    const auto checkpoint = lsttn::deserialize_lsttn_training_checkpoint(text);
    fixture.identity = {checkpoint.architecture_fingerprint, checkpoint.backbone_fingerprint,
                        checkpoint.shard_data_fingerprint, checkpoint.epoch_fingerprint};
    return fixture;
}

// Removes the fixture's folder when the process ends.
struct FolderRemoval {
    std::filesystem::path folder;
    ~FolderRemoval() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

const FitFixture& fixture() {
    static const FitFixture made = make_fixture();
    static const FolderRemoval removal{made.folder};
    return made;
}

// A file in the fixture's folder holding `text` (the fits write their checkpoints beside it).
std::string fixture_file(std::string_view name, std::string_view text) {
    const std::filesystem::path path = fixture().folder / name;
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    return path.string();
}

// Everything a loaded model offers that reads its state.
void exercise(const lsttn::PaperGraphTransformerForecaster& model) {
    geo_st::Rows forecast;
    tolerate_geo_st_errors([&] { forecast = model.predict(kSteps); });
    tolerate_geo_st_errors([&] { static_cast<void>(model.predict_owned(kSteps)); });
    tolerate_geo_st_errors([&] { static_cast<void>(model.score(forecast)); });
    for (auto& row : forecast) {
        if (!row.empty()) row.pop_back();
    }
    tolerate_geo_st_errors([&] { static_cast<void>(model.score(forecast)); });
    tolerate_geo_st_errors([&] { static_cast<void>(model.historical_fits()); });
    tolerate_geo_st_errors([&] { static_cast<void>(model.architecture()); });
    tolerate_geo_st_errors([&] { static_cast<void>(model.memory_telemetry()); });
    tolerate_geo_st_errors([&] { static_cast<void>(model.parameter_inventory()); });
    tolerate_geo_st_errors([&] { static_cast<void>(model.edge_diagnostics()); });
}

void check_model_round_trip(const lsttn::PaperGraphTransformerForecaster& model) {
    tolerate_geo_st_errors([&] {
        const std::string text = model.to_json();
        require(lsttn::PaperGraphTransformerForecaster::from_json(text).to_json() == text);
    });
}

void read_one(std::string_view text) {
    tolerate_geo_st_errors([&] {
        const auto model = lsttn::PaperGraphTransformerForecaster::from_json(text);
        check_model_round_trip(model);
        exercise(model);
    });
    tolerate_geo_st_errors([&] {
        const auto model = lsttn::PaperGraphTransformerForecaster::from_local_json(text);
        exercise(model);
    });
    tolerate_geo_st_errors([&] {
        const auto shared = lsttn::read_shared_state_json(text);
        const std::string written = lsttn::shared_state_json(shared);
        require(lsttn::shared_state_json(lsttn::read_shared_state_json(written)) == written);
    });
    tolerate_geo_st_errors([&] {
        const auto round = lsttn::read_shared_round_json(text);
        const std::string written = lsttn::shared_round_json(round);
        require(lsttn::shared_round_json(lsttn::read_shared_round_json(written)) == written);
        tolerate_geo_st_errors([&] {
            static_cast<void>(lsttn::reduce_lsttn_shard_rounds({std::string(text)}, round.base_shared_hash));
        });
    });
    tolerate_geo_st_errors([&] {
        const auto manifest = lsttn::read_shard_pair_manifest_json(text);
        const std::string written = lsttn::shard_pair_manifest_json(manifest);
        require(lsttn::shard_pair_manifest_json(lsttn::read_shard_pair_manifest_json(written)) == written);
    });
    tolerate_reader_errors([&] {
        const auto checkpoint = lsttn::deserialize_lsttn_training_checkpoint(text);
        const std::string written = lsttn::serialize_lsttn_training_checkpoint(checkpoint);
        require(lsttn::deserialize_lsttn_training_checkpoint(written) == checkpoint ||
                written.find("null") != std::string::npos);
        // The file reader with the identity the checkpoint claims: what a resumed fit starts from.
        const MemoryFile file(text);
        const lsttn::CheckpointIdentity identity{checkpoint.architecture_fingerprint, checkpoint.backbone_fingerprint,
                                                 checkpoint.shard_data_fingerprint, checkpoint.epoch_fingerprint};
        static_cast<void>(lsttn::load_lsttn_checkpoint(file.path(), identity));
        const lsttn::CheckpointIdentity& expected = fixture().identity;
        if (identity.architecture != expected.architecture || identity.backbone != expected.backbone ||
            identity.shard_data != expected.shard_data || identity.epoch != expected.epoch) {
            return;
        }
        // The fit this checkpoint belongs to, resumed from it.
        tolerate_geo_st_errors([&] {
            lsttn::FitOptions options;
            options.checkpoint_path = fixture_file("resumed.ck", text);
            auto model = lsttn::PaperGraphTransformerForecaster::create(fixture().config);
            model.fit_with_options(fixture().frame, options);
            exercise(model);
        });
    });
    tolerate_geo_st_errors([&] { static_cast<void>(lsttn::parse_lsttn_shard_identity(text)); });
}

// A shard round's fit from a base shared state (its first supervised round, or a local adaptation).
void fit_from_base(std::string_view shared_text) {
    tolerate_geo_st_errors([&] {
        const auto base = lsttn::read_shared_state_json(shared_text);
        for (const auto phase : {lsttn::LsttnShardPhase::Supervised, lsttn::LsttnShardPhase::LocalAdaptation}) {
            tolerate_geo_st_errors([&] {
                lsttn::FitOptions options;
                options.base_shared_state = base;
                options.phase = phase;
                options.normalization = {{10.0, 2.0}};
                options.identity = lsttn::LsttnShardIdentity{"backbone-1", "pump", "kW", "a", "2024-01-01", "policy-1", 1};
                const std::filesystem::path checkpoint = fixture().folder / "round.ck";
                std::filesystem::remove(checkpoint);
                options.checkpoint_path = checkpoint.string();
                auto model = lsttn::PaperGraphTransformerForecaster::create(fixture().config);
                model.fit_with_options(fixture().frame, options);
                exercise(model);
            });
        }
    });
}

void read_several(const std::vector<std::string_view>& parts) {
    if (parts[0].empty()) {
        fit_from_base(parts[1]);
        return;
    }
    const MemoryFile local(parts[0]);
    const MemoryFile shared(parts[1]);
    tolerate_geo_st_errors([&] {
        exercise(lsttn::PaperGraphTransformerForecaster::load_shard_file(local.path(), shared.path()));
    });
    if (parts.size() >= 3) {
        // A manifest that binds exactly these bytes, so the pair reader gets past its hash check.
        tolerate_geo_st_errors([&] {
            auto manifest = lsttn::read_shard_pair_manifest_json(parts[2]);
            manifest.local_hash = lsttn::lsttn_artifact_hash(parts[0]);
            manifest.shared_hash = lsttn::lsttn_artifact_hash(parts[1]);
            const MemoryFile bound(lsttn::shard_pair_manifest_json(manifest));
            exercise(lsttn::PaperGraphTransformerForecaster::load_shard_pair_files(local.path(), shared.path(),
                                                                                   bound.path()));
        });
    }
    tolerate_geo_st_errors([&] {
        auto model = lsttn::PaperGraphTransformerForecaster::from_json(parts[0]);
        model.prepare_shard_warm_start(parts[1]);
        check_model_round_trip(model);
    });
    tolerate_geo_st_errors([&] {
        const auto first = lsttn::read_shared_round_json(parts[0]);
        std::vector<std::string> rounds(parts.begin(), parts.end());
        static_cast<void>(lsttn::reduce_lsttn_shard_rounds(rounds, first.base_shared_hash));
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string_view> parts = ferrolinde::harness::parts_of(text);
    if (parts.size() == 1) {
        read_one(text);
    } else {
        read_several(parts);
    }
    return 0;
}
