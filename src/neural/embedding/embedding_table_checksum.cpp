/*
 * Computes a table's SHA-256 checksum through OpenSSL's digest interface. A small wrapper owns the
 * digest context and feeds it raw bytes, single bytes and little-endian integers. The checksum
 * function feeds in the metadata fields, then the rows in ascending id order, and ends with the
 * lower-case hex of the digest. hex() finishes the digest, so nothing may be fed after it.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "neural/embedding/embedding_table.hpp"

namespace ferrolinde::neural {

namespace {

// This bit pattern is hashed for every non-finite value, so infinities and all NaN payloads hash
// alike.
constexpr std::uint32_t kCanonicalNan = 0x7fc00000u;

// SHA-256 fed in pieces; integers go in little-endian.
class Sha256 {
public:
    // Construction fails through FL_ENSURE when the context cannot be allocated or initialised;
    // the unique_ptr frees the context in either case.
    Sha256() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
        FL_ENSURE(context_ != nullptr && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1,
                  "SHA-256 digest could not start");
    }

    void bytes(const void* data, std::size_t size) {
        FL_ENSURE(EVP_DigestUpdate(context_.get(), data, size) == 1, "SHA-256 digest update failed");
    }
    void u8(std::uint8_t value) { bytes(&value, 1); }
    template <class T>
    void little_endian(T value) {
        std::array<unsigned char, sizeof(T)> buffer{};
        for (std::size_t index = 0; index < sizeof(T); ++index) {
            // Byte i takes bits 8i to 8i+7, so the uint32 0x01020304 goes in as 04 03 02 01
            // whatever the host's byte order.
            buffer[index] = static_cast<unsigned char>(value >> (8 * index));
        }
        bytes(buffer.data(), buffer.size());
    }

    std::string hex() {
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int length = 0;
        FL_ENSURE(EVP_DigestFinal_ex(context_.get(), digest.data(), &length) == 1, "SHA-256 digest failed");
        constexpr char kDigits[] = "0123456789abcdef";
        std::string text;
        text.reserve(2 * length);
        // Each digest byte becomes two digits, high nibble first, so SHA-256's 32 bytes give 64
        // characters.
        for (unsigned int index = 0; index < length; ++index) {
            text.push_back(kDigits[digest[index] >> 4]);
            text.push_back(kDigits[digest[index] & 0x0f]);
        }
        return text;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

std::uint8_t fallback_tag(FallbackStrategy strategy) {
    switch (strategy) {
        case FallbackStrategy::ZeroVector: return 0;
        case FallbackStrategy::GlobalMeanVector: return 1;
        case FallbackStrategy::ParentCell: return 2;
    }
    // Reached only with a value outside the three enumerators.
    return 0;
}

}  // namespace

std::string embedding_table_checksum(const EmbeddingTableMetadata& metadata, std::span<const EmbeddingRow> rows) {
    Sha256 digest;
    digest.bytes(metadata.artifact_type.data(), metadata.artifact_type.size());
    digest.little_endian<std::uint32_t>(metadata.artifact_version);
    digest.u8(0);  // the u64 id type
    digest.little_endian<std::uint64_t>(metadata.dim);
    digest.little_endian<std::uint64_t>(metadata.row_count);
    digest.u8(fallback_tag(metadata.fallback.strategy));
    // The resolution byte is hashed only for ParentCell, so it has no effect on the checksum under
    // the other strategies.
    if (metadata.fallback.strategy == FallbackStrategy::ParentCell) digest.u8(metadata.fallback.parent_resolution);

    // Rows in ascending id order, whatever order they were given in; only the order is copied.
    std::vector<const EmbeddingRow*> order;
    order.reserve(rows.size());
    for (const EmbeddingRow& row : rows) order.push_back(&row);
    // Sorting pointers leaves the caller's rows untouched and copies no values; rows with equal
    // ids keep their given order.
    std::stable_sort(order.begin(), order.end(),
                     [](const EmbeddingRow* left, const EmbeddingRow* right) { return left->id < right->id; });
    std::vector<unsigned char> buffer;
    for (const EmbeddingRow* row : order) {
        // Each row is laid out as its id followed by its values in one reused buffer and fed as a
        // single update.
        buffer.resize(8 + 4 * row->values.size());
        for (std::size_t index = 0; index < 8; ++index) buffer[index] = static_cast<unsigned char>(row->id >> (8 * index));
        std::size_t offset = 8;
        for (const float value : row->values) {
            // Finite values are hashed by their exact bits, so 0.0f and -0.0f give different
            // checksums.
            const std::uint32_t bits = std::isfinite(value) ? std::bit_cast<std::uint32_t>(value) : kCanonicalNan;
            for (std::size_t index = 0; index < 4; ++index) buffer[offset++] = static_cast<unsigned char>(bits >> (8 * index));
        }
        digest.bytes(buffer.data(), buffer.size());
    }
    return digest.hex();
}

}  // namespace ferrolinde::neural
