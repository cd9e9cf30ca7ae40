/*
 * Writes LSTTN training checkpoints as compact JSON and reads them back, accepting a checkpoint
 * only when its version and all four fingerprints match the current run.
 */
#include "geo_st/lsttn/checkpoint.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "geo_st/geo_st_error.hpp"
#include "geo_st/lsttn/records_json.hpp"
#include "geo_st/lsttn/shard_files.hpp"
#include "geo_st/state_file.hpp"
#include "json/json.hpp"

namespace ferrolinde::geo_st::lsttn {

std::string serialize_lsttn_training_checkpoint(const LsttnTrainingCheckpoint& checkpoint) {
    try {
        return json::to_text(checkpoint, json::Style::Compact);
    } catch (const json::JsonError& error) {
        // JSON writer failures surface as a GeoStError serialization error; the two readers below
        // let JSON errors propagate unchanged.
        throw GeoStError::serialization(error.message());
    }
}

LsttnTrainingCheckpoint deserialize_lsttn_training_checkpoint(std::string_view text) {
    return json::from_text<LsttnTrainingCheckpoint>(text);
}

LsttnShardIdentity deserialize_lsttn_shard_identity(std::string_view text) {
    return json::from_text<LsttnShardIdentity>(text);
}

bool is_regular_file(const std::string& path) {
    struct stat info {};
    // Rejects an embedded NUL before calling stat, because c_str() would cut the path short there
    // and test a different file.
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void save_lsttn_checkpoint(const std::string& path, const LsttnTrainingCheckpoint& checkpoint) {
    write_file_atomically(path, serialize_lsttn_training_checkpoint(checkpoint));
}

LsttnTrainingCheckpoint load_lsttn_checkpoint(const std::string& path, const CheckpointIdentity& expected) {
    const std::string text = detail::read_text_file(path);
    LsttnTrainingCheckpoint checkpoint = from_state_text<LsttnTrainingCheckpoint>(text);
    // config_json and complete are not compared, so a finished checkpoint from the same run is
    // still accepted.
    if (checkpoint.version != kCheckpointVersion || checkpoint.architecture_fingerprint != expected.architecture ||
        checkpoint.backbone_fingerprint != expected.backbone ||
        checkpoint.shard_data_fingerprint != expected.shard_data || checkpoint.epoch_fingerprint != expected.epoch) {
        throw_invalid_frame(fmt::format(
            "LSTTN checkpoint {} has an incompatible architecture, backbone, shard data, or epoch identity", path));
    }
    return checkpoint;
}

}  // namespace ferrolinde::geo_st::lsttn
