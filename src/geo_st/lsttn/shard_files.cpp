// The model files of the long-short graph transformer: the artifact, the local-state file and the
// shard pair bound by its commit manifest.

#include "geo_st/lsttn/shard_files.hpp"

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "geo_st/geo_st_error.hpp"
#include "geo_st/lsttn/forecaster.hpp"
#include "geo_st/lsttn/messages.hpp"
#include "geo_st/lsttn/records_json.hpp"
#include "geo_st/lsttn/siphash.hpp"
#include "geo_st/state_file.hpp"
#include "json/file.hpp"

namespace ferrolinde::geo_st::lsttn {

namespace {

// The text of a file whose bytes were read and hashed before: invalid UTF-8 is refused as a text
// read of the file would refuse it.
std::string_view as_text(const std::string& bytes) {
    if (!json::is_valid_utf8(bytes)) throw GeoStError::io("stream did not contain valid UTF-8");
    return bytes;
}

// Completes a loaded local model with a shared-state text: the second half of `load_shard_file`.
PaperGraphTransformerForecaster with_shared_state(PaperGraphTransformerForecaster model, std::string_view shared_text) {
    const LsttnSharedState shared = read_shared_state_json(shared_text);
    check_shared_state_values(shared);
    if (!model.trainable_state) throw GeoStError::not_fit();
    TrainableGraphTransformerState& state = *model.trainable_state;
    state.apply_shared_state(shared);
    // The trainable state takes the shared normalisation, which the next shard round trains with;
    // it must be usable as a divisor and a scale.
    if (!(std::isfinite(shared.target_mean) && std::isfinite(shared.target_scale) && shared.target_scale > 0.0)) {
        throw_invalid_frame(std::string(messages::kSharedNormalization));
    }
    state.target_scale = shared.target_scale;
    state.normalized_zero = -shared.target_mean / shared.target_scale;
    return model;
}

// A copy of the model whose state keeps only its local ranges.
PaperGraphTransformerForecaster local_copy(const PaperGraphTransformerForecaster& model) {
    PaperGraphTransformerForecaster copy = model;
    copy.trainable_state->retain_local_parameters();
    return copy;
}

}  // namespace

std::uint64_t lsttn_artifact_hash(std::string_view bytes) { return length_prefixed_hash(bytes); }

void check_atomic_target(const std::string& path) {
    // The nearest existing folder above the target is where the missing ones would be made.
    std::filesystem::path ancestor = std::filesystem::path(path).parent_path();
    std::error_code error;
    while (!ancestor.empty() && !std::filesystem::exists(ancestor, error)) {
        if (error) throw GeoStError::io(fmt::format("{}: {}", ancestor.string(), error.message()));
        ancestor = ancestor.parent_path();
    }
    if (!ancestor.empty() && !std::filesystem::is_directory(ancestor, error)) {
        throw GeoStError::io(fmt::format("{}: {}", ancestor.string(), std::generic_category().message(ENOTDIR)));
    }
    detail::check_replaceable_target(path);
}

void write_file_atomically(const std::string& path, std::string_view bytes) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error) throw GeoStError::io(fmt::format("{}: {}", parent.string(), error.message()));
    }
    detail::replace_file(path, bytes);
}

std::string read_file_bytes(const std::string& path) {
    try {
        json::InputFile file(path);
        std::string bytes;
        bytes.reserve(file.size_hint());
        unsigned char chunk[8192];
        while (const std::size_t got = file.read(chunk, sizeof(chunk))) {
            bytes.append(reinterpret_cast<const char*>(chunk), got);
        }
        return bytes;
    } catch (const json::JsonError& error) {
        detail::rethrow_json_error(error);
    }
}

void PaperGraphTransformerForecaster::save_artifact_file(const std::string& path) const {
    check_artifact_compatibility();
    detail::replace_file(path, forecaster_json_indented(*this));
}

PaperGraphTransformerForecaster PaperGraphTransformerForecaster::load_artifact_file(const std::string& path) {
    return from_json(detail::read_text_file(path));
}

void PaperGraphTransformerForecaster::save_local_file(const std::string& path) const {
    check_artifact_compatibility();
    if (!trainable_state) throw GeoStError::not_fit();
    detail::replace_file(path, forecaster_json_indented(local_copy(*this)));
}

PaperGraphTransformerForecaster PaperGraphTransformerForecaster::load_shard_file(const std::string& local_path,
                                                                                 const std::string& shared_state_path) {
    PaperGraphTransformerForecaster model = from_local_json(detail::read_text_file(local_path));
    return with_shared_state(std::move(model), detail::read_text_file(shared_state_path));
}

void PaperGraphTransformerForecaster::save_shard_pair_files(const std::string& local_path,
                                                            const std::string& shared_path,
                                                            const std::string& manifest_path) const {
    check_artifact_compatibility();
    if (!trainable_state) throw GeoStError::not_fit();
    // All three targets are checked before the first is written: a pair refused at its manifest
    // would otherwise leave new local and shared files behind an older manifest.
    for (const std::string* path : {&local_path, &shared_path, &manifest_path}) check_atomic_target(*path);
    const TrainableGraphTransformerState& state = *trainable_state;
    const std::string shared_bytes =
        shared_state_json(LsttnSharedState::from_trainable_state(state, target_mean, target_scale));
    const std::string local_bytes = forecaster_json(local_copy(*this));
    LsttnShardPairManifest manifest;
    manifest.local_hash = lsttn_artifact_hash(local_bytes);
    manifest.shared_hash = lsttn_artifact_hash(shared_bytes);
    manifest.architecture_fingerprint = state.architecture_fingerprint;
    manifest.backbone_fingerprint = state.backbone_fingerprint;
    manifest.shared_steps = state.shared_steps;
    manifest.local_steps = state.local_steps;
    write_file_atomically(local_path, local_bytes);
    write_file_atomically(shared_path, shared_bytes);
    // The commit: an older manifest on disk does not match the new files until this one lands.
    write_file_atomically(manifest_path, shard_pair_manifest_json(manifest));
}

PaperGraphTransformerForecaster PaperGraphTransformerForecaster::load_shard_pair_files(
    const std::string& local_path, const std::string& shared_path, const std::string& manifest_path) {
    const LsttnShardPairManifest manifest = read_shard_pair_manifest_json(read_file_bytes(manifest_path));
    // Each file is read once: the bytes that are hashed are the bytes that are loaded.
    const std::string local_bytes = read_file_bytes(local_path);
    const std::string shared_bytes = read_file_bytes(shared_path);
    if (manifest.version != kShardPairManifestVersion || lsttn_artifact_hash(local_bytes) != manifest.local_hash ||
        lsttn_artifact_hash(shared_bytes) != manifest.shared_hash) {
        throw_invalid_frame(std::string(messages::kPairIncomplete));
    }
    PaperGraphTransformerForecaster model = from_local_json(as_text(local_bytes));
    model = with_shared_state(std::move(model), as_text(shared_bytes));
    const TrainableGraphTransformerState& state = *model.trainable_state;
    if (state.architecture_fingerprint != manifest.architecture_fingerprint ||
        state.backbone_fingerprint != manifest.backbone_fingerprint || state.shared_steps != manifest.shared_steps ||
        state.local_steps != manifest.local_steps) {
        throw_invalid_frame(std::string(messages::kPairState));
    }
    return model;
}

}  // namespace ferrolinde::geo_st::lsttn
