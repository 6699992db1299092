// SipHash-1-3 (one compression round, three finalisation rounds) with a 128-bit key.
#pragma once

#include <cstdint>
#include <string_view>

namespace tb {

uint64_t siphash13(std::string_view data, uint64_t k0 = 0, uint64_t k1 = 0) noexcept;

// Incremental form, for hashing several pieces as one byte stream.
class SipHasher13 {
 public:
  explicit SipHasher13(uint64_t k0 = 0, uint64_t k1 = 0) noexcept;
  void update(std::string_view data) noexcept;
  uint64_t finish() const noexcept;

 private:
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;  // pending bytes, little-endian
  unsigned ntail_ = 0;
  uint64_t length_ = 0;
};

}  // namespace tb
