// libFuzzer target over the M3U reader and writer.
#include "playlist_io_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tb::fuzz::m3u_one(data, size);
  return 0;
}
