// Outside texts that hold a NUL byte (a stranger's message, a peer's file name) are stored whole, from the
// daemon's events and lists through to the library database, and never meet another text cut at the NUL.
#include <gtest/gtest.h>

#include <functional>

#include "session_fixture.hpp"
#include "tb/app/session/tasks.hpp"
#include "tb/app/soulseek/chat.hpp"

using namespace tbtest;
using tb::Json;
namespace app = tb::app;

namespace {

// The NUL is added as a single char, because a std::string built from a char pointer ends at the
// first NUL. nul("a", "b") is therefore three bytes long.
std::string nul(const char* before, const char* after) {
  return std::string(before) + '\0' + after;
}

// The first column of every row `sql` selects, each text whole.
std::vector<std::string> texts(app::AppState& st, const std::string& sql) {
  // The connection stays locked until the return, so each call takes the lock afresh and a caller
  // that polls leaves it free in between.
  std::vector<std::string> out;
  auto conn = st.db.lock();
  auto q = conn->prepare(sql);
  // A query that cannot be prepared gives an empty list, which matches no case below and so shows
  // up as a failure.
  if (!q) return out;
  while (true) {
    auto more = q->step();
    // An error while stepping ends the list like the last row does, and the rows read so far are
    // returned.
    if (!more.ok() || !*more) break;
    out.emplace_back(q->row().get_text(0));
  }
  return out;
}

TEST(TextsWithANulByte, AreStoredWholeAndKeptApart) {
  // Both names are the same up to the NUL, so cut there they would be one name. The bytes after it
  // also fix their order: one.mp3 sorts before two.mp3.
  const std::string one = nul("Music\\Tape\\side", "one.mp3"), two = nul("Music\\Tape\\side", "two.mp3");
  SessionWorld w(
      Json{{"tick_ms", 20},
           {"rooms", {{{"name", "lobby"}, {"users", {"ann"}}}}},
           {"peers",
            {{"pal",
              {{"transfer", "hold"},
               {"files", {{{"filename", one}, {"size", 100}}, {{"filename", two}, {"size", 100}}}}}}}}});
  app::install_session_tasks(w.st());
  ASSERT_TRUE(app::start_sidecar(w.app()).ok());
  // The join is repeated until it succeeds, since the room cases below need it.
  ASSERT_TRUE(eventually([&] { return app::chat_join_room(w.st(), "lobby").ok(); }));

  struct Case {
    const char* what;
    std::function<void()> act;
    std::string sql;
    // Compared as a whole list, so a missing, extra or shortened row fails the case.
    std::vector<std::string> stored;
  } cases[] = {
      {"a room message",
       [&] {
         (void)w.daemon("POST", "/__test/room-message",
                        Json{{"room", "lobby"}, {"username", "ann"}, {"message", nul("a", "b")}});
       },
       "SELECT text FROM chat_messages WHERE kind = 'room' AND username = 'ann'",
       {nul("a", "b")}},
      {"a private message",
       [&] {
         (void)w.daemon("POST", "/__test/private-message",
                        Json{{"username", "pal"}, {"message", nul("c", "d")}});
       },
       "SELECT text FROM chat_messages WHERE kind = 'private_in'",
       {nul("c", "d")}},
      {"the user's own room post",
       [&] { EXPECT_TRUE(app::chat_send_room_message(w.st(), "lobby", nul("e", "f")).ok()); },
       "SELECT text FROM chat_messages WHERE kind = 'room' AND username <> 'ann'",
       {nul("e", "f")}},
      {"the user's own private message",
       [&] { EXPECT_TRUE(app::chat_send_private_message(w.st(), "pal", nul("g", "h")).ok()); },
       "SELECT text FROM chat_messages WHERE kind = 'private_out'",
       {nul("g", "h")}},
      {"two remote file names that differ after the NUL",
       [&] {
         const Json r =
             w.daemon("POST", "/api/v0/transfers/downloads/pal",
                      Json::array({{{"filename", one}, {"size", 100}}, {{"filename", two}, {"size", 100}}}));
         EXPECT_EQ(r["enqueued"].size(), 2u) << r.dump();
       },
       "SELECT filename FROM transfers WHERE username = 'pal' ORDER BY filename",
       {one, two}},
  };
  // The cases share one database, so each query picks out its own rows by kind or user name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    // The row may arrive some time after the act returns, so the query is run again until it
    // matches or the wait ends.
    EXPECT_TRUE(eventually([&] { return texts(w.st(), c.sql) == c.stored; }))
        << ::testing::PrintToString(texts(w.st(), c.sql));
  }
}

}  // namespace
