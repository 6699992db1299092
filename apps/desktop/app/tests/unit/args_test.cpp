// The argument readers: what each kind accepts, and the exact answer texts for what it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tb/app/command.hpp"

using tb::Json;
using namespace tb::app;

namespace {

// Drives the argument readers through one shared path: a table row's JSON text is parsed, the
// value under key "k" is read by read_as_json according to the row's kind, and the result is
// compared as JSON or as a full error text. read_as_json turns the readers' differently typed
// results into a single Result<Json>, which is what lets one table cover them. Three further tests
// use the same helper for what the table doesn't hold: unrelated keys, a bytes payload, and
// narrowing to 32 bits. The table is constant and the tests share no other state, so their order
// doesn't matter.
struct Case {
  ArgKind kind;
  const char* args;    // JSON object text
  const char* expect;  // the value handed to the command as JSON ("none" for an empty optional), or
  // A row sets exactly one of expect and error. The test picks its branch by error alone, so a row
  // with both null would pass a null pointer to the JSON parser.
  const char* error;   // the whole answer text when refused (nullptr when accepted)
};

// Reads key "k" of command "test_command" by kind and gives the value back as JSON for comparison.
tb::Result<Json> read_as_json(ArgKind kind, const Json& args, bool bytes = false) {
  // The call gets a null first member: only the command name, the arguments and the bytes flag are
  // filled in for the readers. The name and the key "k" below must stay in step with kPrefix.
  Call c{nullptr, "test_command", args, bytes};
  // Generic because each reader returns a Result of another type. An error is moved through
  // unchanged, so the text compared later is the reader's own.
  auto wrap = [](auto r) -> tb::Result<Json> {
    if (!r) return std::move(r).error();
    using V = std::decay_t<decltype(r.value())>;
    // Optional results are recognised at compile time by has_value(). It must be `if constexpr`:
    // dereferencing a plain integer, bool or vector in the first branch would not compile.
    if constexpr (requires { r.value().has_value(); } && !std::is_same_v<V, std::string>) {
      // An empty optional becomes the JSON string "none", which is why the table writes it with
      // inner quotes. A text argument that really was "none" would look the same, so no row should
      // use that value.
      if (!r.value().has_value()) return Json("none");
      return Json(*r.value());
    } else {
      return Json(r.value());
    }
  };
  // There is no default case, so a compiler can warn about an enumerator that is not handled. A
  // new kind needs a case here as well as rows in the table.
  switch (kind) {
    case ArgKind::Text:
      return wrap(args::text(c, "k"));
    case ArgKind::OptText:
      return wrap(args::opt_text(c, "k"));
    case ArgKind::Integer:
      return wrap(args::integer(c, "k"));
    case ArgKind::Count:
      return wrap(args::count(c, "k"));
    case ArgKind::OptCount:
      return wrap(args::opt_count(c, "k"));
    case ArgKind::SmallCount:
      return wrap(args::small_count(c, "k"));
    case ArgKind::Index:
      return wrap(args::index(c, "k"));
    case ArgKind::OptIndex:
      return wrap(args::opt_index(c, "k"));
    case ArgKind::OptSize:
      return wrap(args::opt_size(c, "k"));
    case ArgKind::Real:
      return wrap(args::real(c, "k"));
    case ArgKind::ShortReal:
      return wrap(args::short_real(c, "k"));
    case ArgKind::Flag:
      return wrap(args::flag(c, "k"));
    case ArgKind::OptFlag:
      return wrap(args::opt_flag(c, "k"));
    case ArgKind::IntegerList:
      return wrap(args::integer_list(c, "k"));
    case ArgKind::TextList:
      return wrap(args::text_list(c, "k"));
    case ArgKind::ShortRealList:
      return wrap(args::short_real_list(c, "k"));
    case ArgKind::Record: {
      // The record readers' results need a second dereference to reach the JSON, so wrap, which
      // builds Json from the value itself, does not fit. The return copies that JSON into the
      // result.
      auto r = args::record_value(c, "k");
      if (!r) return std::move(r).error();
      return **r;
    }
    case ArgKind::RecordList: {
      auto r = args::record_list_value(c, "k");
      if (!r) return std::move(r).error();
      return **r;
    }
  }
  // Keeps a kind without a case from running off the end of the function, which would be undefined
  // behaviour. The caller sees an ordinary error instead.
  return tb::Error("unreachable");
}

// Goes before every refusal, even those naming the command themselves. A missing "k" thus reads
// "invalid args `k` for command `test_command`: command test_command missing required key k".
constexpr const char* kPrefix = "invalid args `k` for command `test_command`: ";

// Refusals come in two forms: a number of the right type but out of range is an "invalid value",
// anything else an "invalid type". For Count, 4294967295 passes, 4294967296 is an invalid value
// and 2.0 an invalid type although it is whole. Numbers are quoted as parsed, not as written, so
// 1e3 is reported as `1000.0`. For the optional kinds null equals a missing key, while the
// required kinds answer the two with different texts.
const Case kCases[] = {
    // text
    {ArgKind::Text, R"({"k":"a b"})", R"("a b")", nullptr},
    {ArgKind::Text, R"({"k":""})", R"("")", nullptr},
    {ArgKind::Text, R"({"k":5})", nullptr, "invalid type: integer `5`, expected a string"},
    {ArgKind::Text, R"({"k":null})", nullptr, "invalid type: null, expected a string"},
    {ArgKind::Text, R"({})", nullptr, "command test_command missing required key k"},
    {ArgKind::OptText, R"({})", R"("none")", nullptr},
    {ArgKind::OptText, R"({"k":null})", R"("none")", nullptr},
    {ArgKind::OptText, R"({"k":"x"})", R"("x")", nullptr},
    {ArgKind::OptText, R"({"k":true})", nullptr, "invalid type: boolean `true`, expected a string"},
    // integer: the whole signed 64-bit range, never a fraction or an exponent
    {ArgKind::Integer, R"({"k":-9223372036854775808})", "-9223372036854775808", nullptr},
    {ArgKind::Integer, R"({"k":9223372036854775807})", "9223372036854775807", nullptr},
    {ArgKind::Integer, R"({"k":9223372036854775808})", nullptr,
     "invalid value: integer `9223372036854775808`, expected a 64-bit signed integer"},
    {ArgKind::Integer, R"({"k":2.0})", nullptr,
     "invalid type: floating point `2.0`, expected a 64-bit signed integer"},
    {ArgKind::Integer, R"({"k":1e3})", nullptr,
     "invalid type: floating point `1000.0`, expected a 64-bit signed integer"},
    {ArgKind::Integer, R"({"k":"12"})", nullptr,
     "invalid type: string \"12\", expected a 64-bit signed integer"},
    // count: 0..4294967295
    {ArgKind::Count, R"({"k":0})", "0", nullptr},
    {ArgKind::Count, R"({"k":4294967295})", "4294967295", nullptr},
    {ArgKind::Count, R"({"k":4294967296})", nullptr,
     "invalid value: integer `4294967296`, expected an integer from 0 to 4294967295"},
    {ArgKind::Count, R"({"k":-1})", nullptr,
     "invalid value: integer `-1`, expected an integer from 0 to 4294967295"},
    {ArgKind::Count, R"({"k":2.0})", nullptr,
     "invalid type: floating point `2.0`, expected an integer from 0 to 4294967295"},
    {ArgKind::OptCount, R"({"k":null})", R"("none")", nullptr},
    {ArgKind::OptCount, R"({"k":7})", "7", nullptr},
    {ArgKind::OptCount, R"({"k":-3})", nullptr,
     "invalid value: integer `-3`, expected an integer from 0 to 4294967295"},
    // small count: 0..65535
    {ArgKind::SmallCount, R"({"k":65535})", "65535", nullptr},
    {ArgKind::SmallCount, R"({"k":70000})", nullptr,
     "invalid value: integer `70000`, expected an integer from 0 to 65535"},
    // index: 0..2^64-1
    {ArgKind::Index, R"({"k":18446744073709551615})", "18446744073709551615", nullptr},
    {ArgKind::Index, R"({"k":-1})", nullptr,
     "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615"},
    {ArgKind::Index, R"({"k":null})", nullptr,
     "invalid type: null, expected an integer from 0 to 18446744073709551615"},
    {ArgKind::OptIndex, R"({})", R"("none")", nullptr},
    {ArgKind::OptIndex, R"({"k":3})", "3", nullptr},
    {ArgKind::OptIndex, R"({"k":1.5})", nullptr,
     "invalid type: floating point `1.5`, expected an integer from 0 to 18446744073709551615"},
    {ArgKind::OptSize, R"({"k":null})", R"("none")", nullptr},
    {ArgKind::OptSize, R"({"k":10000000000})", "10000000000", nullptr},
    // reals: integers are converted
    {ArgKind::Real, R"({"k":12})", "12.0", nullptr},
    {ArgKind::Real, R"({"k":12.5})", "12.5", nullptr},
    {ArgKind::Real, R"({"k":"12"})", nullptr, "invalid type: string \"12\", expected a number"},
    {ArgKind::ShortReal, R"({"k":0.5})", "0.5", nullptr},
    {ArgKind::ShortReal, R"({"k":1})", "1.0", nullptr},
    {ArgKind::ShortReal, R"({"k":false})", nullptr, "invalid type: boolean `false`, expected a number"},
    // flags
    {ArgKind::Flag, R"({"k":true})", "true", nullptr},
    {ArgKind::Flag, R"({"k":1})", nullptr, "invalid type: integer `1`, expected a boolean"},
    {ArgKind::Flag, R"({})", nullptr, "command test_command missing required key k"},
    {ArgKind::OptFlag, R"({})", R"("none")", nullptr},
    {ArgKind::OptFlag, R"({"k":null})", R"("none")", nullptr},
    {ArgKind::OptFlag, R"({"k":false})", "false", nullptr},
    {ArgKind::OptFlag, R"({"k":"yes"})", nullptr, "invalid type: string \"yes\", expected a boolean"},
    // lists: one bad element fails the whole argument
    {ArgKind::IntegerList, R"({"k":[]})", "[]", nullptr},
    {ArgKind::IntegerList, R"({"k":[3,-1,2]})", "[3,-1,2]", nullptr},
    {ArgKind::IntegerList, R"({"k":[1,"2"]})", nullptr,
     "invalid type: string \"2\", expected a 64-bit signed integer"},
    {ArgKind::IntegerList, R"({"k":[1,2.0]})", nullptr,
     "invalid type: floating point `2.0`, expected a 64-bit signed integer"},
    {ArgKind::IntegerList, R"({"k":5})", nullptr,
     "invalid type: integer `5`, expected an array of 64-bit signed integers"},
    {ArgKind::TextList, R"({"k":["b","a"]})", R"(["b","a"])", nullptr},
    {ArgKind::TextList, R"({"k":["a",null]})", nullptr, "invalid type: null, expected a string"},
    {ArgKind::ShortRealList, R"({"k":[0,1.5,-3]})", "[0.0,1.5,-3.0]", nullptr},
    {ArgKind::ShortRealList, R"({"k":[0,"x"]})", nullptr, "invalid type: string \"x\", expected a number"},
    // records are handed on raw to their reader
    {ArgKind::Record, R"({"k":{"a":1}})", R"({"a":1})", nullptr},
    {ArgKind::Record, R"({"k":[1]})", nullptr, "invalid type: array, expected an object"},
    {ArgKind::RecordList, R"({"k":[{"a":1}]})", R"([{"a":1}])", nullptr},
    {ArgKind::RecordList, R"({"k":{}})", nullptr, "invalid type: object, expected an array of objects"},
};

TEST(ArgumentKinds, AcceptAndRefuseByTheKindTable) {
  for (const Case& tc : kCases) {
    // All rows fail at the same source lines, so the trace is what tells which kind and input went
    // wrong.
    SCOPED_TRACE(std::string(arg_kind_name(tc.kind)) + " " + tc.args);
    auto r = read_as_json(tc.kind, Json::parse(tc.args));
    if (tc.error) {
      // The assertion must stop here because the next line reads the error, which an accepted
      // result does not have. It also ends the test, so later rows are not checked after such a
      // failure.
      ASSERT_FALSE(r.ok()) << r.value().dump();
      EXPECT_EQ(r.error().message(), std::string(kPrefix) + tc.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // Both sides are parsed JSON, so spacing in the expected text does not matter.
      EXPECT_EQ(r.value(), Json::parse(tc.expect));
    }
  }
}

TEST(ArgumentKinds, ExtraKeysAreIgnored) {
  // The neighbours hold a string and a null, both of which Count would refuse under "k", so
  // passing shows they are not checked at all.
  auto r = read_as_json(ArgKind::Count, Json::parse(R"({"other":"x","k":4,"z":null})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), Json(4));
}

TEST(ArgumentKinds, EveryNamedKindRefusesABytesPayload) {
  // Walks the enumerators by number, which relies on them running without gaps from 0 to
  // RecordList. A kind added after RecordList would be skipped unless this bound moves.
  for (int k = 0; k <= int(ArgKind::RecordList); ++k) {
    auto kind = ArgKind(k);
    SCOPED_TRACE(std::string(arg_kind_name(kind)));
    // The object is empty, yet the expected text is not the missing-key one, and the optional
    // kinds fail too instead of giving "none". The bytes flag therefore has to take precedence
    // over the key lookup.
    auto r = read_as_json(kind, Json::object(), true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              std::string(kPrefix) +
                  "command test_command expected a value for key k but the IPC call used a bytes payload");
  }
}

TEST(ArgumentKinds, ShortRealNarrowsToThirtyTwoBits) {
  auto r = read_as_json(ArgKind::ShortReal, Json::parse(R"({"k":0.1})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().get<float>(), 0.1f);
  // 1e300 fits a double but is far beyond the largest float, about 3.4e38. Such a value is
  // accepted and not refused as out of range.
  auto big = read_as_json(ArgKind::ShortReal, Json::parse(R"({"k":1e300})"));
  ASSERT_TRUE(big.ok());
  // Read back as a double on purpose: an unnarrowed 1e300 would still be finite here, so infinity
  // can only come from the reader's own conversion to float.
  EXPECT_TRUE(std::isinf(big.value().get<double>()));
}

}  // namespace
