// Reading a search poll in one pass: what is JSON and what is not, and how each response is read.
#include <gtest/gtest.h>

#include "tb/slsk/search.hpp"

using tb::slsk::parse_search_poll;

// A text reads only if the whole of it is one JSON value. A valid start is not enough, so {}
// followed by x fails, while spaces around the value are accepted.
TEST(SearchPollRead, OnlyValidJsonReads) {
  const char* bad[] = {"",    "{",       "[1,]",        R"({"a":01})",   R"("\x")",
                       "nul", R"({} x)", R"({"a" 1})",  R"("\ud800")",   "-",
                       "1.",  "1e",      R"({"a":1,})", "\"tab\there\"", "[\"a\"]x"};
  for (const char* b : bad) EXPECT_FALSE(parse_search_poll(b).has_value()) << b;
  // The top level need not be an object: a list, a text, a number or null also gives a poll.
  const char* good[] = {
      "  {}  ", "[]", R"("text")", "12", "-0.5e+3", "null", R"({"x":[{"y":[true,false,null]}]})"};
  for (const char* g : good) EXPECT_TRUE(parse_search_poll(g).has_value()) << g;
}

TEST(SearchPollRead, StateEndAndEscapes) {
  auto p = parse_search_poll(R"({"state":"Completed, \u0054imedOut","endedAt":"2026-01-01T00:00:00Z",
      "responses":[{"username":"\u00fc\ud83c\udfb5","uploadSpeed":18446744073709551615,"hasFreeUploadSlot":false,
      "files":[{"filename":"a\\b.flac","size":1,"bitRate":null,"extra":{"deep":[1,2,{"z":"q"}]}}],"later":1}]})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->state, "Completed, TimedOut");
  EXPECT_TRUE(p->ended);
  ASSERT_FALSE(p->responses_error) << *p->responses_error;
  ASSERT_EQ(p->responses.size(), 1u);
  EXPECT_EQ(p->responses[0].username, "\xC3\xBC\xF0\x9F\x8E\xB5");
  // This is 2^64 - 1; reading it through a double would round it to 2^64.
  EXPECT_EQ(p->responses[0].upload_speed, 18446744073709551615u);
  EXPECT_EQ(p->responses[0].files[0].filename, "a\\b.flac");
  EXPECT_EQ(p->responses[0].files[0].bit_rate, std::nullopt);

  // A state that is not text reads as empty and a null endedAt as not ended, and neither fails the
  // poll.
  auto running = parse_search_poll(R"({"state":5,"endedAt":null,"responses":[]})");
  ASSERT_TRUE(running);
  EXPECT_EQ(running->state, "");
  EXPECT_FALSE(running->ended);
}

TEST(SearchPollRead, BadResponsesTable) {
  struct Case {
    const char* responses;
    const char* error;  // null: reads
    // Compared only in the rows without an error.
    std::size_t kept, skipped;
  };
  // A negative number costs only its own response: a, b and c drop out for -1, -2 and -3 and d
  // stays, so 1 is kept and 3 are skipped. A wrong type, a missing filename or a length of 2^32
  // gives an error for the list instead.
  const Case cases[] = {
      {R"([{"username":"a","uploadSpeed":-1,"hasFreeUploadSlot":true,"files":[]},
           {"username":"b","uploadSpeed":1,"hasFreeUploadSlot":true,"files":[{"filename":"f","size":-2}]},
           {"username":"c","uploadSpeed":1,"hasFreeUploadSlot":true,"files":[{"filename":"f","size":2,"length":-3}]},
           {"username":"d","uploadSpeed":1,"hasFreeUploadSlot":true,"files":[]}])",
       nullptr, 1, 3},
      {R"([{"username":"a","uploadSpeed":1,"hasFreeUploadSlot":"yes","files":[]}])",
       "invalid type: string \"yes\", expected a boolean", 0, 0},
      {R"([{"username":"a","uploadSpeed":1,"hasFreeUploadSlot":true,"files":{}}])",
       "invalid type: map, expected a sequence", 0, 0},
      {R"([{"username":"a","uploadSpeed":1,"hasFreeUploadSlot":true,"files":[{"filename":"f","size":1,"length":4294967296}]}])",
       "invalid value: integer `4294967296`, expected u32", 0, 0},
      {R"([{"username":"a","uploadSpeed":1,"hasFreeUploadSlot":true,"files":[{"size":1}]}])",
       "missing field `filename`", 0, 0},
      {R"([5])", "invalid type: integer `5`, expected struct SearchResult", 0, 0},
      {R"({"a":1})", "invalid type: map, expected a sequence", 0, 0},
  };
  for (const auto& c : cases) {
    auto p = parse_search_poll(std::string(R"({"state":"Completed","endedAt":"x","responses":)") +
                               c.responses + "}");
    // The poll still reads when its responses do not, so a caller has to look at responses_error
    // as well.
    ASSERT_TRUE(p) << c.responses;
    if (c.error) {
      ASSERT_TRUE(p->responses_error) << c.responses;
      EXPECT_EQ(*p->responses_error, c.error);
    } else {
      EXPECT_FALSE(p->responses_error) << *p->responses_error;
      EXPECT_EQ(p->responses.size(), c.kept);
      EXPECT_EQ(p->skipped, c.skipped);
    }
  }
}
