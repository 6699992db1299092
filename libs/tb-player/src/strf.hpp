// "{}" substitution for the message texts (GCC 12 has no <format>).
#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace tb::player {

// Ends the recursion: with no values left, any further "{}" stays as written.
inline void strf_into(std::ostringstream& os, std::string_view f) {
  os << f;
}

template <typename T, typename... R>
void strf_into(std::ostringstream& os, std::string_view f, const T& v, const R&... rest) {
  auto at = f.find("{}");
  if (at == std::string_view::npos) {
    // Values beyond the last placeholder are dropped.
    os << f;
    return;
  }
  os << f.substr(0, at) << v;
  // Only the tail is searched, so "{}" inside a printed value is kept.
  strf_into(os, f.substr(at + 2), rest...);
}

template <typename... A>
std::string strf(std::string_view f, const A&... args) {
  std::ostringstream os;
  // Enough digits to round-trip a double; 0.1 prints as 0.10000000000000001.
  os.precision(17);
  strf_into(os, f, args...);
  return os.str();
}

}  // namespace tb::player
