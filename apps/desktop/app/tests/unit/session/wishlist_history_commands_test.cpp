// The wishlist and search history commands through the command table, on a real library file: their
// answers, their order and their exact failure texts.
#include <ctime>

#include "../library_fixture.hpp"

namespace tbtest {
namespace {

using tb::Json;

// Folds an answer into one string, so a single comparison checks both the outcome and the payload:
// a success gives its JSON text, a failure its error in angle brackets, as in "<querying search
// history>". No JSON text starts with '<', so a failure can't pass for an expected value.
std::string dump(const Answer& a) {
  return a.ok ? tb::json::dump(a.value) : "<" + a.error + ">";
}

TEST(WishlistCommands, AddListUpdateToggleRemove) {
  Library lib;
  auto a = lib.call("wishlist_add", {{"title", "Bar"}, {"losslessOnly", false}});
  ASSERT_TRUE(a.ok) << a.error;
  const int64_t first = a.value.get<int64_t>();
  // Needs no WHERE while the first entry is the only row. Fixed times, 100 here and 200 for the
  // second, keep the expected order and created_at independent of the clock.
  lib.sql("UPDATE wishlist SET created_at = 100");
  auto b = lib.call("wishlist_add", {{"title", "Baz"},
                                     {"artist", "Foo"},
                                     {"minBitrate", 320},
                                     {"losslessOnly", true},
                                     {"minSize", 5242880},
                                     {"maxSize", nullptr}});
  ASSERT_TRUE(b.ok) << b.error;
  const int64_t second = b.value.get<int64_t>();
  lib.sql("UPDATE wishlist SET created_at = 200 WHERE id = " + std::to_string(second));

  auto list = lib.call("wishlist_list");
  // Compared as text, so the order of the keys counts as well as their values. The entry with
  // created_at 200 comes before the one with 100, and a criterion passed as null (maxSize) lists
  // the same as one left out.
  EXPECT_EQ(dump(list), "[{\"id\":" + std::to_string(second) +
                            R"(,"title":"Baz","artist":"Foo","min_bitrate":320,"lossless_only":true,)"
                            R"("min_size":5242880,"max_size":null,"enabled":true,"last_checked":null,)"
                            R"("last_hit":null,"created_at":200},{"id":)" +
                            std::to_string(first) +
                            R"(,"title":"Bar","artist":null,"min_bitrate":null,"lossless_only":false,)"
                            R"("min_size":null,"max_size":null,"enabled":true,"last_checked":null,)"
                            R"("last_hit":null,"created_at":100}])");

  // The update writes every criterion (a missing one as none) and leaves the marks and the time.
  lib.sql("UPDATE wishlist SET last_checked = 7, last_hit = 8 WHERE id = " + std::to_string(second));
  // Artist, minBitrate and minSize are left out, so "Foo", 320 and 5242880 must turn to null,
  // while the unknown key "extra" is ignored. The distinct marks 7 and 8 would show an update that
  // reset or swapped them.
  auto u = lib.call("wishlist_update", {{"entry",
                                         {{"id", second},
                                          {"title", "Qux"},
                                          {"losslessOnly", false},
                                          {"maxSize", 10},
                                          {"enabled", false},
                                          {"extra", 1}}}});
  EXPECT_EQ(dump(u), "null");
  auto after = lib.call("wishlist_list");
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(tb::json::dump(after.value[0]),
            "{\"id\":" + std::to_string(second) +
                R"(,"title":"Qux","artist":null,"min_bitrate":null,)"
                R"("lossless_only":false,"min_size":null,"max_size":10,)"
                R"("enabled":false,"last_checked":7,"last_hit":8,"created_at":200})");
  EXPECT_EQ(dump(lib.call("wishlist_toggle", {{"id", second}, {"enabled", true}})), "null");
  EXPECT_TRUE(lib.call("wishlist_list").value[0]["enabled"].get<bool>());
  // Only the toggle gets `enabled`, which it requires; without it the call would be refused before
  // reaching the missing row.
  for (const char* cmd : {"wishlist_toggle", "wishlist_remove"}) {
    Json args = {{"id", 9999}};
    if (std::string(cmd) == "wishlist_toggle") args["enabled"] = false;
    EXPECT_EQ(dump(lib.call(cmd, args)), "null") << cmd;  // no such row: nothing changes
  }
  // An update of an unknown id must not insert one: the count of 1 after the removal below would
  // otherwise be 2.
  EXPECT_EQ(
      dump(lib.call("wishlist_update",
                    {{"entry", {{"id", 9999}, {"title", "N"}, {"losslessOnly", false}, {"enabled", true}}}})),
      "null");
  EXPECT_EQ(dump(lib.call("wishlist_remove", {{"id", second}})), "null");
  EXPECT_EQ(lib.call("wishlist_list").value.size(), 1u);
  // Ids of removed rows are not given again.
  auto c = lib.call("wishlist_add", {{"title", "New"}, {"losslessOnly", false}});
  // With ids 1 and 2, removing 2 leaves 1 as the highest, so a plain highest-plus-one would hand
  // out 2 again; the strict comparison rules that out.
  EXPECT_GT(c.value.get<int64_t>(), second);
}

TEST(WishlistCommands, ArgumentsAreCheckedBeforeAnyWrite) {
  Library lib;
  // Each row holds a command, its arguments and the argument at fault: absent, negative,
  // fractional or of the wrong type. For wishlist_update the missing `enabled` lies inside the
  // entry, so the outer `entry` is the one named.
  expect_refused_for(
      lib,
      {
          {"wishlist_add", {{"title", "T"}}, "losslessOnly"},
          {"wishlist_add", {{"title", "T"}, {"losslessOnly", false}, {"minBitrate", -1}}, "minBitrate"},
          {"wishlist_add", {{"title", "T"}, {"losslessOnly", false}, {"minBitrate", 320.5}}, "minBitrate"},
          {"wishlist_add", {{"title", "T"}, {"losslessOnly", "yes"}}, "losslessOnly"},
          {"wishlist_add", {{"title", "T"}, {"losslessOnly", false}, {"maxSize", -5}}, "maxSize"},
          {"wishlist_update", {{"entry", {{"id", 1}, {"title", "T"}, {"losslessOnly", false}}}}, "entry"},
          {"wishlist_toggle", {{"id", 1}}, "enabled"},
          {"wishlist_remove", {{"id", 1.5}}, "id"},
      });
  EXPECT_EQ(lib.call("wishlist_list").value.size(), 0u);
}

TEST(WishlistCommands, DatabaseFailuresAnswerTheirContextAlone) {
  Library lib;
  // The arguments below are all valid, so what fails is the database. A missing table is an error,
  // unlike a missing row, which answers null.
  lib.sql("DROP TABLE wishlist");
  expect_errors(lib,
                {
                    {"wishlist_add", {{"title", "T"}, {"losslessOnly", false}}, "adding wishlist"},
                    {"wishlist_update",
                     {{"entry", {{"id", 1}, {"title", "T"}, {"losslessOnly", false}, {"enabled", true}}}},
                     "updating wishlist"},
                    {"wishlist_list", Json::object(), "preparing wishlist"},
                    {"wishlist_toggle", {{"id", 1}, {"enabled", true}}, "toggling wishlist"},
                    {"wishlist_remove", {{"id", 1}}, "removing wishlist"},
                });
}

TEST(SearchHistoryCommands, RecentAndSavedListsAndTheirEdits) {
  Library lib;
  // Ten rows: a few saved, two sharing one time (the higher id comes first).
  lib.sql(
      "INSERT INTO searches (query, saved, last_used) VALUES ('q1', 0, 10), ('q2', 1, 20), ('q3', 0, 30), "
      "('q4', 0, 40), ('q5', 1, 50), ('q6', 0, 60), ('q7', 0, 70), ('q8', 0, 80), ('q9', 0, 80), ('q10', 1, "
      "5)");
  // Keeps only the query texts in the order of the answer, so the order can be checked apart from
  // the other fields.
  auto queries = [&](const Answer& a) {
    std::vector<std::string> out;
    for (const auto& r : a.value) out.push_back(r["query"]);
    return out;
  };
  auto h = lib.call("search_history", {{"limit", 8}});
  ASSERT_TRUE(h.ok) << h.error;
  // The limit cuts the two oldest of the ten, q1 (10) and q10 (5); being saved does not exempt
  // q10.
  EXPECT_EQ(queries(h), (std::vector<std::string>{"q9", "q8", "q7", "q6", "q5", "q4", "q3", "q2"}));
  EXPECT_EQ(tb::json::dump(h.value[4]), R"({"id":5,"query":"q5","saved":true,"last_used":50})");
  EXPECT_EQ(dump(lib.call("search_history", {{"limit", 0}})), "[]");
  // A negative limit means no limit, whereas 0 gives an empty list.
  EXPECT_EQ(lib.call("search_history", {{"limit", -1}}).value.size(), 10u);
  auto s = lib.call("search_saved");
  // Ordered by last use as well: 50, 20, 5.
  EXPECT_EQ(queries(s), (std::vector<std::string>{"q5", "q2", "q10"}));

  EXPECT_EQ(dump(lib.call("search_set_saved", {{"id", 2}, {"saved", false}})), "null");
  EXPECT_EQ(dump(lib.call("search_set_saved", {{"id", 999}, {"saved", true}})), "null");
  EXPECT_EQ(dump(lib.call("search_delete", {{"id", 5}})), "null");  // a saved one: gone from both lists
  EXPECT_EQ(queries(lib.call("search_saved")), std::vector<std::string>{"q10"});
  EXPECT_EQ(dump(lib.call("search_clear_history")), "null");
  // Clearing spares saved rows only: q2, unsaved a moment ago, goes with the rest and q10 stays.
  EXPECT_EQ(dump(lib.call("search_history", {{"limit", 8}})),
            R"([{"id":10,"query":"q10","saved":true,"last_used":5}])");
  EXPECT_EQ(dump(lib.call("search_saved")), R"([{"id":10,"query":"q10","saved":true,"last_used":5}])");
}

TEST(SearchHistoryCommands, ArgumentAndDatabaseFailures) {
  Library lib;
  for (const Json& args : {Json::object(), Json{{"limit", 8.5}}, Json{{"limit", "8"}}}) {
    auto a = lib.call("search_history", args);
    // Only the start of the text is compared, which leaves the detail after the colon free.
    EXPECT_EQ(a.error.rfind("invalid args `limit` for command `search_history`: ", 0), 0u) << a.error;
  }
  // A number is no substitute for a boolean here, even though the column itself stores 0 and 1.
  auto s = lib.call("search_set_saved", {{"id", 1}, {"saved", 1}});
  EXPECT_EQ(s.error.rfind("invalid args `saved` for command `search_set_saved`: ", 0), 0u) << s.error;
  lib.sql("DROP TABLE searches");
  expect_errors(lib, {
                         {"search_history", {{"limit", 8}}, "preparing search history"},
                         {"search_saved", Json::object(), "preparing saved searches"},
                         {"search_set_saved", {{"id", 1}, {"saved", true}}, "updating saved search"},
                         {"search_delete", {{"id", 1}}, "deleting search"},
                         {"search_clear_history", Json::object(), "clearing search history"},
                     });
  // A row that cannot be read fails the whole list with the query's context.
  lib.sql("CREATE TABLE searches (id INTEGER PRIMARY KEY, query TEXT, saved INTEGER, last_used INTEGER)");
  // The NULL query makes row 2 the unreadable one. Row 1 has the later last_used, so it comes
  // first, yet the answer must not be a partial list.
  lib.sql("INSERT INTO searches VALUES (1, 'ok', 0, 1), (2, NULL, 0, 0)");
  // The table exists again, so the statement can be prepared and the failure comes while reading
  // rows: "querying" instead of the "preparing" expected above.
  EXPECT_EQ(dump(lib.call("search_history", {{"limit", 8}})), "<querying search history>");
}

}  // namespace
}  // namespace tbtest
