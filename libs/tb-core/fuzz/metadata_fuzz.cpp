// libFuzzer target over the track metadata reader, reading from memory.
#include "metadata_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tb::fuzz::metadata_one(data, size);
  return 0;
}
