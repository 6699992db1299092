// libFuzzer target over the stored smart-playlist rule text.
#include "query_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tb::fuzz::smart_rules_one(data, size);
  return 0;
}
