// A strict JSON reader (RFC 8259) that hands each value to a handler as it goes, without building a
// document. Made for the daemon's search answers, which run to many megabytes: strings are copied once,
// numbers are not converted unless they are integers, and nothing else is allocated.
//
// The handler receives null(), boolean(b), number_integer(i64), number_unsigned(u64),
// number_float(double, raw text), string(std::string&), key(std::string&), start_object(n), end_object(),
// start_array(n) and end_array(); each answers true to go on. A float's double is not computed (0.0 is
// passed); its raw text is exact.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tb::slsk::detail {

template <typename Handler>
class JsonEvents {
 public:
  JsonEvents(std::string_view text, Handler& h) : p_(text.data()), end_(text.data() + text.size()), h_(h) {}

  // True when the whole text is one valid JSON value (white space around it allowed) and the handler
  // went along with every event.
  bool run() {
    ws();
    if (!value(0)) return false;
    ws();
    return p_ == end_;
  }

 private:
  static constexpr int kMaxDepth = 512;

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(const char* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool value(int depth) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{':
        return container<true>(depth + 1);
      case '[':
        return container<false>(depth + 1);
      case '"':
        if (!string(buf_)) return false;
        return h_.string(buf_);
      case 't':
        return literal("true", 4) && h_.boolean(true);
      case 'f':
        return literal("false", 5) && h_.boolean(false);
      case 'n':
        return literal("null", 4) && h_.null();
      default:
        return number();
    }
  }

  // An object's members or an array's elements, from the opening bracket to the closing one.
  template <bool kObject>
  bool container(int depth) {
    constexpr char kClose = kObject ? '}' : ']';
    constexpr auto kUnknownSize = static_cast<std::size_t>(-1);
    if (depth > kMaxDepth) return false;
    ++p_;
    if (!(kObject ? h_.start_object(kUnknownSize) : h_.start_array(kUnknownSize))) return false;
    auto close = [&] {
      ++p_;
      return kObject ? h_.end_object() : h_.end_array();
    };
    ws();
    if (p_ < end_ && *p_ == kClose) return close();
    for (;;) {
      ws();
      if constexpr (kObject) {
        if (p_ >= end_ || *p_ != '"' || !string(key_) || !h_.key(key_)) return false;
        ws();
        if (p_ >= end_ || *p_ != ':') return false;
        ++p_;
        ws();
      }
      if (!value(depth)) return false;
      ws();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != kClose) return false;
      return close();
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(unsigned& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hex(p_[i]);
      if (d < 0) return false;
      out = out * 16 + static_cast<unsigned>(d);
    }
    p_ += 4;
    return true;
  }

  static void utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // At the opening quote; leaves p_ after the closing one.
  bool string(std::string& out) {
    ++p_;
    out.clear();
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ >= end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      ++p_;  // the backslash
      if (p_ >= end_) return false;
      char e = *p_++;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned lo;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  bool number() {
    const char* start = p_;
    bool neg = false, frac = false;
    if (*p_ == '-') {
      neg = true;
      ++p_;
    }
    if (p_ >= end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      frac = true;
      ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      frac = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (!frac) {
      if (neg) {
        std::int64_t i;
        auto r = std::from_chars(start, p_, i);
        if (r.ec == std::errc() && r.ptr == p_) return h_.number_integer(i);
      } else {
        std::uint64_t u;
        auto r = std::from_chars(start, p_, u);
        if (r.ec == std::errc() && r.ptr == p_) return h_.number_unsigned(u);
      }
      // Out of the 64-bit range: a float, as other readers take it.
    }
    raw_.assign(start, p_);
    return h_.number_float(0.0, raw_);
  }

  const char* p_;
  const char* end_;
  Handler& h_;
  std::string buf_, key_, raw_;
};

}  // namespace tb::slsk::detail
