// Reading a search answer of the daemon: 50 peers with 1,000 files each, about 10 MB of JSON in the
// daemon's own shape (every member it writes, not only those read). Target: median <= 80 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tb/slsk/search.hpp"

namespace {

// Writes one large search answer as JSON text and times how long parse_search_poll() takes to read
// it, 15 times over the same text. Each result must be ended, free of a response error and hold 50
// responses, or the run stops with 1. The number of files is only printed, and a missed target
// does not change the exit code.
std::string answer(int peers, int files) {
  // The counts in this header are fixed text for 50 peers of 1,000 files; other arguments would
  // make them disagree with the responses that follow.
  std::string s =
      R"({"id":"5b1f3c2e-8a9d-4e6f-b1a2-c3d4e5f60718","searchText":"some artist some album","token":1234,)"
      R"("state":"Completed, TimedOut","isComplete":true,"startedAt":"2026-01-01T10:00:00.000Z",)"
      R"("endedAt":"2026-01-01T10:00:16.123Z","responseCount":50,"fileCount":50000,)"
      R"("lockedFileCount":0,"responses":[)";
  for (int p = 0; p < peers; ++p) {
    // The comma goes before every element but the first, as JSON allows none after the last.
    if (p) s += ',';
    s += R"({"username":"peer_user_)" + std::to_string(p) + R"(","token":1234,"fileCount":)" +
         std::to_string(files) + R"(,"files":[)";
    for (int f = 0; f < files; ++f) {
      if (f) s += ',';
      // In a raw string both backslashes reach the text, and JSON reads the pair as one. File 2 of
      // peer 1 becomes "3 - Some Artist - Track 2.flac" with size 20002468 and bit rate 802.
      s += R"({"filename":"@@music\\Some Artist )" + std::to_string(p) + R"(\\Some Album (2004) [FLAC]\\)" +
           std::to_string(f % 20 + 1) + R"( - Some Artist - Track )" + std::to_string(f) +
           R"(.flac","size":)" + std::to_string(20000000 + f * 1234) +
           R"(,"code":1,"extension":"flac","bitRate":)" + std::to_string(800 + f % 300) +
           R"(,"bitDepth":16,"sampleRate":44100,"length":)" + std::to_string(180 + f % 240) +
           R"(,"isVariableBitRate":false,"isLocked":false})";
    }
    s += R"(],"lockedFileCount":0,"lockedFiles":[],"hasFreeUploadSlot":true,"uploadSpeed":)" +
         std::to_string(100000 + p) + R"(,"queueLength":0})";
  }
  s += "]}";
  return s;
}

}  // namespace

int main() {
  const std::string body = answer(50, 1000);
  std::vector<double> ms;
  std::size_t files = 0;
  for (int round = 0; round < 15; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    auto poll = tb::slsk::parse_search_poll(body);
    // The clock stops before the checks, and the parsed result is freed only at the end of the
    // round, so neither is timed.
    auto t1 = std::chrono::steady_clock::now();
    if (!poll || !poll->ended || poll->responses_error || poll->responses.size() != 50) {
      std::fprintf(stderr, "the answer did not read as 50 responses\n");
      return 1;
    }
    // Starts again in each round, so the printed number is that of one answer.
    files = 0;
    for (const auto& r : poll->responses) files += r.files.size();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  std::printf(
      "search answer of %.1f MB (50 peers, %zu files): median %.1f ms, best %.1f ms (target <= 80 ms) %s\n",
      static_cast<double>(body.size()) / 1e6, files, median, ms.front(), median <= 80 ? "ok" : "MISSED");
  return 0;
}
