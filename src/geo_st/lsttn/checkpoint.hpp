#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "geo_st/lsttn/fit_options.hpp"
#include "geo_st/lsttn/state.hpp"

// Training checkpoints: a fit given a checkpoint path writes the whole trainable state with its
// progress counters after every finished pretraining step, every finished long_short_fusion
// mini-batch and every finished supervised epoch of the other profiles, and once more at the end;
// a later fit with the same path resumes from it when it belongs to the same architecture,
// backbone, shard data and training run.
//
// The fingerprints cover the frame's values, graph and covariates but not its masks or target
// weights (nor the owner mask): a run resumed on a frame that differs only there continues from the
// checkpoint as if nothing had changed. Change the checkpoint path when changing masks or weights.
namespace ferrolinde::geo_st::lsttn {

inline constexpr std::uint32_t kCheckpointVersion = 3;

struct LsttnTrainingCheckpoint {
    std::uint32_t version = kCheckpointVersion;
    std::uint64_t architecture_fingerprint = 0;
    std::uint64_t backbone_fingerprint = 0;
    std::uint64_t shard_data_fingerprint = 0;
    std::uint64_t epoch_fingerprint = 0;
    std::string config_json;  // a record of the run; never read back
    TrainableGraphTransformerState state;
    std::uint64_t pretraining_completed = 0;         // pretraining steps over the whole schedule
    std::uint64_t supervised_batches_completed = 0;  // mini-batches (long_short_fusion) or windows
    bool complete = false;                           // written after the fit stored its results

    bool operator==(const LsttnTrainingCheckpoint&) const = default;
};

// The four fingerprints a checkpoint must carry to be resumed.
struct CheckpointIdentity {
    std::uint64_t architecture = 0;
    std::uint64_t backbone = 0;
    std::uint64_t shard_data = 0;
    std::uint64_t epoch = 0;
};

// The record as compact JSON, and read back from a whole text (the JSON reader's error is thrown).
std::string serialize_lsttn_training_checkpoint(const LsttnTrainingCheckpoint& checkpoint);
LsttnTrainingCheckpoint deserialize_lsttn_training_checkpoint(std::string_view text);
LsttnShardIdentity deserialize_lsttn_shard_identity(std::string_view text);

// Creates the missing folders of the path, then replaces the file atomically (a unique temporary
// file beside it, flushed and renamed over it): a reader sees the old checkpoint or the new one,
// and a failed save leaves the old one and no temporary file. Io or Serialization on failure.
void save_lsttn_checkpoint(const std::string& path, const LsttnTrainingCheckpoint& checkpoint);

// Reads the checkpoint (Io, Serialization) and accepts it only with version 3 and the expected
// fingerprints: InvalidFrame "LSTTN checkpoint {path} has an incompatible architecture, backbone,
// shard data, or epoch identity" otherwise.
LsttnTrainingCheckpoint load_lsttn_checkpoint(const std::string& path, const CheckpointIdentity& expected);

// True when the path names an existing regular file (links followed).
bool is_regular_file(const std::string& path);

}  // namespace ferrolinde::geo_st::lsttn
