#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The shard files of the long-short graph transformer: content hashes, the atomic writer and the
// commit manifest of a shard pair.
namespace ferrolinde::geo_st::lsttn {

inline constexpr std::uint32_t kShardPairManifestVersion = 1;

// What a shard pair's manifest commits to.
struct LsttnShardPairManifest {
    std::uint32_t version = kShardPairManifestVersion;
    std::uint64_t local_hash = 0;   // of the exact bytes of the local-state file
    std::uint64_t shared_hash = 0;  // of the exact bytes of the shared-state file
    std::uint64_t architecture_fingerprint = 0;
    std::uint64_t backbone_fingerprint = 0;
    std::uint64_t shared_steps = 0;
    std::uint64_t local_steps = 0;

    bool operator==(const LsttnShardPairManifest&) const = default;
};

// The content hash of shard files and rounds: zero-key SipHash-1-3 over the byte count (8 bytes,
// little-endian) and the bytes. With a public key it catches accidents (a torn, edited or swapped
// file), not a deliberate forgery.
std::uint64_t lsttn_artifact_hash(std::string_view bytes);

// Creates the missing folders of the path, then replaces the file atomically (a unique temporary
// file beside it, flushed and renamed over it); an existing target that is not a regular file is
// refused. A failure is Io and leaves the old file and no temporary file.
void write_file_atomically(const std::string& path, std::string_view bytes);

// The refusals of `write_file_atomically` that can be known before the work whose result the path
// will hold, checked without touching the disk: Io "{folder}: Not a directory" when the nearest
// existing folder above the target is not a folder, Io "{path} is not a regular file" for an
// existing target that is not a regular file.
void check_atomic_target(const std::string& path);

// The whole file as bytes, as they are (Io on failure).
std::string read_file_bytes(const std::string& path);

}  // namespace ferrolinde::geo_st::lsttn
