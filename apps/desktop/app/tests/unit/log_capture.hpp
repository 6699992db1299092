// Collects the log lines written while it lives.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tb/base/log.hpp"

namespace tbtest {

// Read `lines` once the code that logs has returned; a thread of its own may still write meanwhile.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    tb::log::set_writer_for_tests([this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
  }
  ~LogCapture() { tb::log::set_writer_for_tests(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> copy() {
    std::lock_guard lk(mu);
    return lines;
  }

 private:
  std::mutex mu;
};

}  // namespace tbtest
