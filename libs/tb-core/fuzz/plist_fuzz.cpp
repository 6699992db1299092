// libFuzzer target over the property-list reader and the library file reading on top of it.
#include "playlist_io_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tb::fuzz::plist_one(data, size);
  return 0;
}
