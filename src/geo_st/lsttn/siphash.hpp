#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ferrolinde::geo_st::lsttn {

// SipHash-1-3 (one compression round per 8-byte block, three finalisation rounds) with the 128-bit
// key all zero, over a stream of bytes written in pieces. A fixed public key makes the digest an
// identity check against accidents, not a defence against a crafted collision.
class SipHash13 {
public:
    void write(std::span<const std::uint8_t> bytes);
    void write(std::string_view text);
    void write_u64(std::uint64_t value);  // 8 little-endian bytes
    void write_i64(std::int64_t value);
    void write_f64(double value);  // the 8 little-endian bytes of its bit pattern
    void write_byte(std::uint8_t byte);
    std::uint64_t finish() const;

private:
    void compress(std::uint64_t block);

    std::uint64_t v0_ = 0x736f6d6570736575ULL;
    std::uint64_t v1_ = 0x646f72616e646f6dULL;
    std::uint64_t v2_ = 0x6c7967656e657261ULL;
    std::uint64_t v3_ = 0x7465646279746573ULL;
    std::uint64_t tail_ = 0;        // the bytes of the unfinished block, little-endian
    std::size_t tail_length_ = 0;   // 0 ... 7
    std::uint64_t total_length_ = 0;
};

// The digest of [len(bytes) as 8 little-endian bytes] followed by the bytes.
std::uint64_t length_prefixed_hash(std::string_view bytes);

}  // namespace ferrolinde::geo_st::lsttn
