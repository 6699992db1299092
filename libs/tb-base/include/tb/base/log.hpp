// The process-wide log subscriber: one text line per event on standard output,
//   <UTC time>Z LEVEL target: message name=value ...
// with a fixed INFO filter (DEBUG and TRACE are dropped). Colours are off only when NO_COLOR holds a
// non-empty text. Thread-safe; lines from several threads never interleave.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "tb/base/result.hpp"

namespace tb::log {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string_view name;
  std::string value;
};

// Installs the subscriber for the whole process. Fails with "Unable to install global subscriber: …"
// when one is installed already.
Status install();
bool installed() noexcept;

// Whether a NO_COLOR value turns colours off (non-empty text); exposed for tests.
bool colours_from_env(const char* no_color) noexcept;

// One formatted line (without the line end).
std::string format_line(std::chrono::system_clock::time_point t, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool colours);

// Writes an event when its level passes the filter. Before install() lines still go to stdout, plain.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Tests: route lines to a function instead of stdout (nullptr restores stdout).
void set_writer_for_tests(std::function<void(std::string_view)> writer);

inline void info(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  write(Level::Info, target, msg, f);
}
inline void warn(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  write(Level::Warn, target, msg, f);
}
inline void error(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  write(Level::Error, target, msg, f);
}
inline void debug(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  write(Level::Debug, target, msg, f);
}

}  // namespace tb::log
