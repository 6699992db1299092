// Feeds every file of a corpus folder to its checks (the normal build's stand-in for the fuzzers: the
// committed corpora must keep passing). Arguments: pairs of "advanced", "rules", "metadata", "m3u" or
// "plist" and a folder.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "metadata_entry.hpp"
#include "playlist_io_entry.hpp"
#include "query_entry.hpp"

int main(int argc, char** argv) {
  size_t n = 0;
  if (argc < 3 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: %s advanced|rules|metadata|m3u|plist <corpus folder> ...\n", argv[0]);
    return 2;
  }
  for (int a = 1; a + 1 < argc; a += 2) {
    std::string kind = argv[a];
    void (*one)(const uint8_t*, size_t) = kind == "advanced"   ? tb::fuzz::advanced_search_one
                                          : kind == "rules"    ? tb::fuzz::smart_rules_one
                                          : kind == "metadata" ? tb::fuzz::metadata_one
                                          : kind == "m3u"      ? tb::fuzz::m3u_one
                                          : kind == "plist"    ? tb::fuzz::plist_one
                                                               : nullptr;
    if (!one) {
      std::fprintf(stderr, "unknown corpus kind: %s\n", kind.c_str());
      return 2;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(argv[a + 1])) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      one(reinterpret_cast<const uint8_t*>(data.data()), data.size());
      ++n;
    }
  }
  if (n == 0) {
    std::fprintf(stderr, "no corpus files found\n");
    return 1;
  }
  std::printf("replayed %zu corpus files\n", n);
  return 0;
}
