/*
 * Computes a SipHash-1-3 digest incrementally. Bytes and 64-bit words are packed little-endian
 * into an 8-byte tail, and each full block is mixed into the four lanes by one round. `Lanes`
 * holds references, so the same round can update either the object's own lanes (in `compress`) or
 * local copies of them (in `finish`). Because `finish` works on copies, it can be called more than
 * once, and writing can go on after it.
 */
#include "geo_st/lsttn/siphash.hpp"

#include <bit>
#include <cstring>

namespace ferrolinde::geo_st::lsttn {

namespace {

struct Lanes {
    std::uint64_t& v0;
    std::uint64_t& v1;
    std::uint64_t& v2;
    std::uint64_t& v3;

    // One mixing round. It adds, rotates and xors within the pairs v0/v1 and v2/v3, then crosses
    // the pairs, updating all four referenced lanes in place.
    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
};

}  // namespace

void SipHash13::compress(std::uint64_t block) {
    Lanes lanes{v0_, v1_, v2_, v3_};
    // The block is xored into v3 before the round and into v0 after it. `finish` repeats this
    // pattern for the last block.
    v3_ ^= block;
    lanes.round();
    v0_ ^= block;
}

void SipHash13::write_byte(std::uint8_t byte) {
    tail_ |= static_cast<std::uint64_t>(byte) << (8 * tail_length_);
    ++tail_length_;
    ++total_length_;
    if (tail_length_ == 8) {
        compress(tail_);
        tail_ = 0;
        tail_length_ = 0;
    }
}

void SipHash13::write(std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t byte : bytes) write_byte(byte);
}

void SipHash13::write(std::string_view text) {
    for (const char ch : text) write_byte(static_cast<std::uint8_t>(ch));
}

void SipHash13::write_u64(std::uint64_t value) {
    // The fast path applies only on a block boundary. Otherwise the eight bytes go through
    // `write_byte` lowest first, which builds the same little-endian blocks, so both paths give
    // the same digest.
    if (tail_length_ == 0) {
        // A whole block: compress it without going through the byte buffer.
        total_length_ += 8;
        compress(value);
        return;
    }
    for (int shift = 0; shift < 64; shift += 8) write_byte(static_cast<std::uint8_t>(value >> shift));
}

void SipHash13::write_i64(std::int64_t value) { write_u64(static_cast<std::uint64_t>(value)); }

void SipHash13::write_f64(double value) { write_u64(std::bit_cast<std::uint64_t>(value)); }

std::uint64_t SipHash13::finish() const {
    std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    Lanes lanes{v0, v1, v2, v3};
    // The last block holds the leftover tail bytes, with the low byte of the total length in its
    // top byte. For example, 11 bytes written leave 3 in the tail and put 11 in the top byte.
    const std::uint64_t last = tail_ | (total_length_ << 56);
    v3 ^= last;
    lanes.round();
    v0 ^= last;
    // The xor into v2 separates the last-block round from the three finalisation rounds that
    // follow.
    v2 ^= 0xff;
    lanes.round();
    lanes.round();
    lanes.round();
    return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t length_prefixed_hash(std::string_view bytes) {
    SipHash13 hasher;
    hasher.write_u64(bytes.size());
    hasher.write(bytes);
    return hasher.finish();
}

}  // namespace ferrolinde::geo_st::lsttn
