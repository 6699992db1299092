// The interactive search's answer to the interface built from the daemon's responses: 1,000 peers with 50
// files each. Target: median <= 50 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tb/app/soulseek/search.hpp"

// Builds a fixed set of search results in memory, then times 15 conversions of it into the JSON
// answer. Only search_answer() lies between the two clock readings; building the input, checking
// the answer and freeing it do not count. Missing the target changes only the printed verdict,
// while an answer of the wrong size ends the run with 1.
int main() {
  std::vector<tb::slsk::SearchResult> results;
  for (int p = 0; p < 1000; ++p) {
    tb::slsk::SearchResult r{"peer_user_" + std::to_string(p), 100000u + p, p % 3 == 0, {}};
    for (int f = 0; f < 50; ++f) {
      tb::slsk::SearchFile file;
      file.filename = "@@music\\Some Artist " + std::to_string(p) + "\\Some Album (2004) [FLAC]\\" +
                      std::to_string(f % 20 + 1) + " - Some Artist - Track " + std::to_string(f) + ".flac";
      file.size = 20000000u + f * 1234u;
      // Files 0, 7, 14 and so on get no bit rate, and every fifth file gets no length, so the
      // answer also covers files without these values.
      if (f % 7) file.bit_rate = 800u + f % 300;
      if (f % 5) file.length = 180u + f % 240;
      r.files.push_back(std::move(file));
    }
    results.push_back(std::move(r));
  }
  std::vector<double> ms;
  for (int round = 0; round < 15; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    tb::Json answer = tb::app::search_answer(results);
    auto t1 = std::chrono::steady_clock::now();
    // The size is tested first, so element 999 is read only when it exists.
    if (answer.size() != 1000 || answer[999]["files"].size() != 50) {
      std::fprintf(stderr, "the answer does not hold 1,000 peers of 50 files\n");
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // With 15 rounds this is index 7, the true middle value.
  const double median = ms[ms.size() / 2];
  std::printf("search answer of 1,000 peers x 50 files: median %.1f ms, best %.1f ms (target <= 50 ms) %s\n",
              median, ms.front(), median <= 50.0 ? "ok" : "OVER TARGET");
  return 0;
}
