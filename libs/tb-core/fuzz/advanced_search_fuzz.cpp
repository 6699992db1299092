// libFuzzer target over the advanced-search line.
#include "query_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tb::fuzz::advanced_search_one(data, size);
  return 0;
}
