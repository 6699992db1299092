/*
 * Computes a keyed 64-bit SipHash-1-3, over text fed in pieces or in one call. update() packs
 * bytes into tail_ and mixes in each full eight-byte word with one round; finish() works on a copy
 * of the state, so more data may follow it.
 */
#include "tb/base/siphash.hpp"

namespace tb {
namespace {

inline uint64_t rotl(uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

inline void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

}  // namespace

SipHasher13::SipHasher13(uint64_t k0, uint64_t k1) noexcept
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::update(std::string_view data) noexcept {
  for (unsigned char c : data) {
    // Bytes fill the word from the low end, so neither machine byte order nor the way the input is
    // split changes the hash.
    tail_ |= static_cast<uint64_t>(c) << (8 * ntail_);
    ++length_;
    if (++ntail_ == 8) {
      v3_ ^= tail_;
      round(v0_, v1_, v2_, v3_);
      v0_ ^= tail_;
      tail_ = 0;
      ntail_ = 0;
    }
  }
}

uint64_t SipHasher13::finish() const noexcept {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The shift keeps the length modulo 256, in the byte that the at most seven tail bytes leave
  // free.
  uint64_t b = (length_ << 56) | tail_;
  v3 ^= b;
  round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  round(v0, v1, v2, v3);
  round(v0, v1, v2, v3);
  round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t siphash13(std::string_view data, uint64_t k0, uint64_t k1) noexcept {
  SipHasher13 h(k0, k1);
  h.update(data);
  return h.finish();
}

}  // namespace tb
