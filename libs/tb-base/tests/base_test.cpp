/*
 * Tests the base library's error chain, JSON text, log lines, SipHash, UTF-8 handling and library
 * loading, mostly as tables of input and expected text. The log tests work on process-wide state,
 * so the writer is put back after use and install() can succeed only once. The hash test compares
 * against a python3 found on the PATH, and the loading test needs libc.so.6.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tb/base/dynlib.hpp"
#include "tb/base/json.hpp"
#include "tb/base/log.hpp"
#include "tb/base/result.hpp"
#include "tb/base/siphash.hpp"
#include "tb/base/utf8.hpp"

namespace {

tb::Result<int> parse_count(bool fail) {
  if (fail) return tb::Error("invalid digit found in string");
  return 3;
}

tb::Result<int> read_settings(bool fail) {
  // On failure the macro returns early with its context added to the error; otherwise it binds n,
  // and 3 + 1 gives the 4 checked below.
  TB_TRY_ASSIGN_CTX(int n, parse_count(fail), "parsing config file");
  return n + 1;
}

TEST(Result, OutermostContextIsTheMessageAndFullJoinsTheChain) {
  // The chain now has three links: the root error from parse_count(), the macro's context and this
  // outermost one.
  auto r = read_settings(true).context("loading settings");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "loading settings");
  EXPECT_EQ(r.error().full(), "loading settings: parsing config file: invalid digit found in string");
  EXPECT_EQ(r.error().root(), "invalid digit found in string");
  auto good = read_settings(false);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
}

TEST(Json, FloatsAreShortestAndNonFiniteIsNull) {
  struct Case {
    float in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {0.8f, "0.8"},
      {1.0f, "1.0"},
      {-12.0f, "-12.0"},
      {0.1f, "0.1"},
      {3.4028235e38f, "3.4028235e+38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  // 0.8f shows why f32() goes through the float's own text: widened directly to a double it would
  // print as 0.800000011920929.
  for (const auto& c : cases) EXPECT_EQ(tb::json::dump(tb::json::f32(c.in)), c.out) << c.out;
  // The sum is not the double nearest to 0.3, so its shortest exact text needs all 17 digits.
  EXPECT_EQ(tb::json::dump(tb::json::f64(0.1 + 0.2)), "0.30000000000000004");
}

TEST(Json, RecordsKeepKeyOrderAndWriteCompact) {
  tb::Json j;
  // The keys go in out of alphabetical order, so an object type that sorts its keys would put
  // alpha first and fail.
  j["zeta"] = 1;
  j["alpha"] = nullptr;
  j["mid"] = "x";
  EXPECT_EQ(tb::json::dump(j), R"({"zeta":1,"alpha":null,"mid":"x"})");
}

TEST(Log, LineFormatLevelsAndFilter) {
  // The count splits into 1765829627 seconds and 123456 microseconds, the fraction expected in the
  // stamp.
  auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(1765829627123456LL));
  EXPECT_EQ(tb::log::format_line(t, tb::log::Level::Warn, "tambrel_lib::lastfm", "scrobble failed",
                                 {{"error", "timeout"}}, false),
            "2025-12-15T20:13:47.123456Z  WARN tambrel_lib::lastfm: scrobble failed error=timeout");
  std::string coloured = tb::log::format_line(t, tb::log::Level::Info, "tambrel_lib", "m", {}, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_NE(coloured.find(" INFO"), std::string::npos);

  std::vector<std::string> lines;
  tb::log::set_writer_for_tests([&](std::string_view l) { lines.emplace_back(l); });
  tb::log::debug("tambrel_lib", "dropped");
  tb::log::info("tambrel_lib", "kept");
  tb::log::error("tambrel_lib", "kept too");
  // The writer refers to the local lines, so it is removed before lines goes away, and ahead of
  // the ASSERT, which leaves the test at once on failure.
  tb::log::set_writer_for_tests(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" INFO tambrel_lib: kept"), std::string::npos);
  EXPECT_NE(lines[1].find("ERROR tambrel_lib: kept too"), std::string::npos);
}

TEST(Log, NoColorRule) {
  EXPECT_TRUE(tb::log::colours_from_env(nullptr));
  EXPECT_TRUE(tb::log::colours_from_env(""));
  EXPECT_FALSE(tb::log::colours_from_env("1"));
  // The content does not matter: even "false" counts as set and turns colours off.
  EXPECT_FALSE(tb::log::colours_from_env("false"));
  EXPECT_TRUE(tb::log::colours_from_env("\xff"));  // not valid Unicode: treated as unset
}

TEST(Log, SecondInstallFails) {
  // Nothing clears the installed flag, so this has to be the first install() in the process;
  // another test that calls it would break this one.
  ASSERT_TRUE(tb::log::install().ok());
  auto again = tb::log::install();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message().rfind("Unable to install global subscriber", 0), 0u);
}

// Asks Python for its hash of the same bytes, passed as hex so that zero and control bytes survive
// the command line. The fixed seed turns off hash randomisation, and the modulo maps Python's
// signed result to the unsigned 64-bit value. It needs a Python whose bytes hash is SipHash-1-3.
// With no output the result is empty, which makes the comparison fail.
std::string python_siphash(const std::string& hex) {
  std::string cmd =
      "PYTHONHASHSEED=0 python3 -c 'import sys; print(hash(bytes.fromhex(sys.argv[1])) % (1<<64))' " +
      (hex.empty() ? std::string("''") : hex);
  FILE* f = popen(cmd.c_str(), "r");
  char buf[64] = {0};
  if (f == nullptr || std::fgets(buf, sizeof buf, f) == nullptr) return "";
  pclose(f);
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n')) s.pop_back();
  return s;
}

TEST(SipHash13, AgreesWithPythonsZeroKeyHash) {
  // The lengths cover a partial word (1, 7), whole words (8, 16) and words with a rest (12, and
  // 100 = 12 * 8 + 4). The explicit length of 12 keeps the zero bytes in the string.
  const std::vector<std::string> inputs = {"a",
                                           "initial",
                                           std::string("initial\xff\x01\0\0\0", 12),
                                           std::string(7, 'x'),
                                           std::string(8, 'y'),
                                           std::string(100, 'z'),
                                           "\r\n-- a comment\r\n"};
  for (const auto& in : inputs) {
    std::string hex;
    // Room for two hex digits and the terminator.
    char b[3];
    for (unsigned char c : in) {
      std::snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    uint64_t h = tb::siphash13(in);
    // Python maps a hash of -1 to -2; no input here hits it.
    EXPECT_EQ(std::to_string(h), python_siphash(hex)) << hex;
    tb::SipHasher13 inc;
    // Cutting in the middle makes a partial word carry over between calls: 100 bytes split at 50
    // leave 2 bytes after six full words.
    inc.update(in.substr(0, in.size() / 2));
    inc.update(in.substr(in.size() / 2));
    EXPECT_EQ(inc.finish(), h);
  }
}

TEST(Utf8, ErrorsCarryIndexAndLength) {
  struct Case {
    std::string in;
    std::string msg;
  };
  // E2 82 at the end of the input is incomplete, as more bytes could finish it. Followed by x it
  // is invalid with length 2, because x breaks a good two-byte start.
  const std::vector<Case> cases = {
      {"plain", ""},
      {"caf\xc3\xa9", ""},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      // Errors after, inside and at the end of whole eight-byte runs of ASCII.
      {"abcdefgh\xff", "invalid utf-8 sequence of 1 bytes from index 8"},
      {"abc\xff"
       "defghijklmnop",
       "invalid utf-8 sequence of 1 bytes from index 3"},
      {"abcdefghijklmno\xe2\x82", "incomplete utf-8 byte sequence from index 15"},
      {"abcdefghcaf\xc3\xa9 and more ascii", ""},
  };
  for (const auto& c : cases) {
    auto e = tb::utf8::validate(c.in);
    // An empty expected message stands for valid input.
    EXPECT_EQ(e ? e->message() : "", c.msg);
  }
}

TEST(Utf8, OutsideTextIsEscapedAndCut) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  // The limit applies to input bytes, while the size in the suffix is that of the whole input, as
  // the 64 MiB case shows: 200 bytes are copied and 67108864 reported.
  const std::vector<Case> cases = {
      {"plain/path", 200, "plain/path"},
      {"caf\xc3\xa9", 200, "caf\xc3\xa9"},
      {std::string("a\0b", 3), 200, "a\\x00b"},
      {"line\nnext\r\tend\x7f", 200, "line\\nnext\\r\\tend\\x7f"},
      {"\x1b[31mred", 200, "\\x1b[31mred"},
      {"bad\xff\xfe", 200, "bad\\xff\\xfe"},
      {"abcdef", 3, "abc\xe2\x80\xa6 (6 bytes)"},
      {"ab\xc3\xa9", 3, "ab\\xc3\xe2\x80\xa6 (4 bytes)"},  // a sequence cut at the limit is not kept whole
      {std::string(64 * 1024 * 1024, 'x'), 200, std::string(200, 'x') + "\xe2\x80\xa6 (67108864 bytes)"},
  };
  // Only the first 20 bytes go into the failure message, which the 64 MiB input would otherwise
  // flood.
  for (const auto& c : cases) EXPECT_EQ(tb::utf8::outside_text(c.in, c.max), c.want) << c.in.substr(0, 20);
}

}  // namespace

TEST(Dynlib, TheFirstFailedLookupIsKeptAndEndsTheTable) {
  auto libc = tb::dynlib::open("libc.so.6");
  ASSERT_TRUE(libc.ok());
  // rfind at position 0 tests for a prefix; the rest is the loader's own wording, which differs
  // between systems.
  EXPECT_EQ(tb::dynlib::open("libtb-none.so.0").error().message().rfind("cannot load libtb-none.so.0: ", 0),
            0u);

  struct Table : tb::dynlib::Loaded {
    decltype(&std::strlen) strlen = nullptr;
    void* missing = nullptr;
    decltype(&std::strlen) after = nullptr;
  } t;
  t.find(*libc, "libc.so.6", "strlen", t.strlen);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.strlen("four"), 4u);
  t.find(*libc, "libc.so.6", "tb_no_such_function", t.missing);
  // This lookup would succeed on its own, as it did for t.strlen, so a null after shows that the
  // earlier failure stopped it.
  t.find(*libc, "libc.so.6", "strlen", t.after);
  EXPECT_EQ(t.error, "cannot load libc.so.6: no function tb_no_such_function");
  EXPECT_EQ(t.after, nullptr);  // nothing looked up after the first failure

  auto fill = [](Table& table, void* handle) { table.find(handle, "libc.so.6", "strlen", table.strlen); };
  const auto loaded = tb::dynlib::load<Table>("libc.so.6", "test", "cannot load the C library", fill);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.strlen("three"), 5u);
  // A library that cannot be opened keeps the open's error, and nothing is looked up.
  const auto absent = tb::dynlib::load<Table>("libtb-none.so.0", "test", "cannot load the C library", fill);
  EXPECT_EQ(absent.error.rfind("cannot load libtb-none.so.0: ", 0), 0u);
  EXPECT_EQ(absent.strlen, nullptr);
}
