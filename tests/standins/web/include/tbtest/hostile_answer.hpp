// Answers a hostile web service gives: a 200 whose body never ends, one that announces a gigabyte, and
// one that trickles small pieces without end. Shared by the stand-ins that serve them; header-only, for
// stand-ins built on cpp-httplib.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

namespace tbtest {

enum class Hostile { Endless, Oversized, Trickle };

// Sets `res` to stream the answer of that kind; the stream ends when the client goes away or `stop` is set.
inline void hostile_answer(Hostile kind, httplib::Response& res, const std::atomic<bool>& stop) {
  res.status = 200;
  const char* type = "application/json";
  switch (kind) {
    case Hostile::Endless:
      res.set_chunked_content_provider(type, [&stop](size_t offset, httplib::DataSink& sink) {
        const std::string chunk = offset == 0 ? "[" + std::string(65535, ' ') : std::string(65536, ' ');
        return !stop && sink.write(chunk.data(), chunk.size());
      });
      return;
    case Hostile::Oversized:
      res.set_content_provider(size_t{1} << 30, type,
                               [&stop](size_t, size_t length, httplib::DataSink& sink) {
                                 const std::string chunk(std::min<size_t>(length, 65536), ' ');
                                 return !stop && sink.write(chunk.data(), chunk.size());
                               });
      return;
    case Hostile::Trickle:
      res.set_chunked_content_provider(type, [&stop](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::string chunk(4096, ' ');
        return !stop && sink.write(chunk.data(), chunk.size());
      });
      return;
  }
}

// "endless", "oversized", "trickle"; false for any other name.
inline bool hostile_kind(std::string_view name, Hostile& out) {
  if (name == "endless")
    out = Hostile::Endless;
  else if (name == "oversized")
    out = Hostile::Oversized;
  else if (name == "trickle")
    out = Hostile::Trickle;
  else
    return false;
  return true;
}

}  // namespace tbtest
