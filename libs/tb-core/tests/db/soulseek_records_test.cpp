// Transfer history, chat messages, wishlist and saved searches on a real, migrated library.
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>

#include "query_fixture.hpp"
#include "tb/core/db/chat.hpp"
#include "tb/core/db/transfers.hpp"
#include "tb/core/db/wishlist.hpp"

using namespace tb::db;
using namespace tb::db::test;

namespace {

// Daemon texts can hold two state words at once, so the mapping has to rank them. "Completed,
// Errored" holds both a finished and a failed word and must come out as Failed, and "Paused,
// Queued" must come out as Paused.
TEST(TransferState, MapsDaemonTextsInPriorityOrder) {
  struct Case {
    const char* text;
    TransferState state;
  };
  // The failure and cancel rows carry "Completed" on purpose: a mapping that looked for that word
  // first would report a failed download as done. An empty text falls back to Queued, as does one
  // whose accented capital keeps it from matching "errored".
  const std::vector<Case> cases = {
      {"InProgress", TransferState::Downloading},
      {"INPROGRESS", TransferState::Downloading},
      {"Initializing", TransferState::Downloading},
      {"Completed, Errored", TransferState::Failed},
      {"Completed, TimedOut", TransferState::Failed},
      {"Completed, Rejected", TransferState::Failed},
      {"Completed, Failed", TransferState::Failed},
      {"Completed, Cancelled", TransferState::Cancelled},
      {"Completed, Aborted", TransferState::Cancelled},
      {"Removed", TransferState::Cancelled},
      {"Completed, Succeeded", TransferState::Completed},
      {"Paused, Queued", TransferState::Paused},
      {"Queued, Remotely", TransferState::Queued},
      {"Requested", TransferState::Queued},
      {"", TransferState::Queued},
      {"ÉRRORED", TransferState::Queued},  // only A to Z fold
  };
  for (const auto& c : cases) EXPECT_EQ(transfer_state_from_text(c.text), c.state) << c.text;
  // The other direction: the lower-case words for the states, which the transfer rows in the tests
  // below store in their state column.
  std::vector<std::string> texts;
  for (auto s : {TransferState::Queued, TransferState::Downloading, TransferState::Paused,
                 TransferState::Completed, TransferState::Failed, TransferState::Cancelled})
    texts.push_back(transfer_state_text(s));
  EXPECT_EQ(texts, (std::vector<std::string>{"queued", "downloading", "paused", "completed", "failed",
                                             "cancelled"}));
}

class Records : public QueryDb {};

// A transfer is found again by its username and filename, the two fields left alone between the
// calls. The second call must therefore update the stored row and answer its id, even though the
// record is never given that id here.
TEST_F(Records, TransferUpsertAnswersTheRowIdOnBothPaths) {
  TransferRecord t;
  t.username = "peer";
  t.filename = "@@x\\Music\\a.flac";
  t.size_bytes = 100;
  t.state = "queued";
  t.error = "boom";
  auto first = upsert_transfer(db, t);
  ASSERT_TRUE(first.ok()) << first.error().full();
  // Something else inserted in between must not leak into the answer of the update path.
  add("unrelated");
  // Progress, state, error, path and finish time change together, so the checks below can tell an
  // update that writes them from one that merely finds the row.
  t.bytes_transferred = 50;
  t.state = "downloading";
  t.error.reset();
  t.local_path = "/dl/a.flac";
  t.finished_at = 123;
  auto second = upsert_transfer(db, t);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  auto list = transfer_list_query(db);
  ASSERT_TRUE(list.ok()) << list.error().full();
  ASSERT_EQ(list->size(), 1u);
  const TransferRecord& r = (*list)[0];
  EXPECT_EQ(r.bytes_transferred, 50u);
  EXPECT_EQ(r.state, "downloading");
  EXPECT_FALSE(r.error);  // an absent error clears the stored one
  EXPECT_EQ(r.local_path, "/dl/a.flac");
  // The record never sets created_at, so the time comes from the store. The five seconds of
  // tolerance allow for the clock moving on between the insert and this check.
  EXPECT_NEAR(static_cast<double>(r.created_at), static_cast<double>(now()), 5);
}

// Covers an empty list, the order of rows with equal times, sizes beyond the signed range, and
// what a single unreadable row does to the list.
TEST_F(Records, TransferListNewestFirstAndJson) {
  auto list0 = transfer_list_query(db);
  ASSERT_TRUE(list0.ok());
  EXPECT_EQ(tb::json::dump(serialize_transfer_row(*list0)), "[]");
  TransferRecord t;
  t.username = "u";
  t.state = "queued";
  t.size_bytes = uint64_t{1} << 63;  // stored through its signed bits
  t.filename = "a";
  auto a = upsert_transfer(db, t);
  t.filename = "b";
  auto b = upsert_transfer(db, t);
  ASSERT_TRUE(a.ok() && b.ok());
  // Both rows get the same time, which leaves the id alone to decide the order. It also gives the
  // JSON below a fixed created_at.
  exec_ok(db, "UPDATE transfers SET created_at = 1000");
  auto list = transfer_list_query(db);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, *b);  // same second: larger id first
  EXPECT_EQ((*list)[0].size_bytes, uint64_t{1} << 63);
  // The size must be printed as the unsigned 9223372036854775808. Printing the signed bits it is
  // stored with would give the same digits with a minus sign. Absent optional fields appear as
  // null instead of being left out.
  EXPECT_EQ(
      tb::json::dump(to_json((*list)[1])),
      "{\"id\":" + std::to_string(*a) +
          R"(,"username":"u","filename":"a","size_bytes":9223372036854775808,"bytes_transferred":0,)"
          R"("speed_bps":0,"state":"queued","error":null,"local_path":null,"created_at":1000,"finished_at":null})");

  // The collector reads whatever statement the caller prepared, here username first and count
  // second. The two transfers of "u" fold into the one pair ("u", 2).
  auto peers = db.prepare("SELECT username, COUNT(*) FROM transfers GROUP BY username");
  auto counts = collect_peer_count_rows(*peers);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(*counts, (std::vector<std::pair<std::string, int64_t>>{{"u", 2}}));

  // A blob stays a blob in a text column, so this state cannot be read as text. The row of "b" is
  // still sound, yet the whole list is refused: one bad row gives an error and not a shorter list.
  exec_ok(db, "UPDATE transfers SET state = x'00' WHERE id = " + std::to_string(*a));
  auto bad = transfer_list_query(db);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "collecting transfers");
}

// Storing the same message twice must leave one row and answer that row's id both times, so a
// caller can repeat an insert without checking first.
TEST_F(Records, ChatDuplicatesAnswerTheIdOfTheStoredMessage) {
  ChatMessage pm{0, "private_in", std::nullopt, "bob", "bob", "hi", 100};
  auto first = insert_chat_message(db, pm);
  ASSERT_TRUE(first.ok()) << first.error().full();
  add("an insert elsewhere");  // moves the connection's last inserted row id
  auto again = insert_chat_message(db, pm);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM chat_messages"), "1");

  // The timestamp is part of what makes a message the same: equal text from the same peer one
  // second later is a new row with its own id.
  pm.ts = 101;
  auto later = insert_chat_message(db, pm);
  ASSERT_TRUE(later.ok());
  EXPECT_NE(*later, *first);

  // A room message with no peer and one with an empty peer are the same message.
  ChatMessage room{0, "room", std::string("lobby"), std::nullopt, "ann", "yo", 5};
  auto r1 = insert_chat_message(db, room);
  room.peer = "";
  auto r2 = insert_chat_message(db, room);
  ASSERT_TRUE(r1.ok() && r2.ok());
  EXPECT_EQ(*r1, *r2);
  // Three rows: bob's message at 100, the same one at 101, and the room message, which was sent in
  // twice but stored once.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM chat_messages"), "3");
}

// Chat rows are read by column name and not by position, and the JSON keeps its own key order
// whatever the statement selects.
TEST_F(Records, ChatRowsAndJson) {
  ChatMessage sys{0, "system", std::nullopt, std::nullopt, "me", "line \"1\"\n", -5};
  auto id = insert_chat_message(db, sys);
  ASSERT_TRUE(id.ok());
  // The columns come in reverse order with an extra one at the end. A reader going by position
  // would put ts into id; the unknown column must simply be passed over.
  auto st = db.prepare("SELECT ts, text, username, peer, room, kind, id, 1 AS extra FROM chat_messages");
  auto rows = collect_chat_rows(*st);
  ASSERT_TRUE(rows.ok()) << rows.error().full();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(tb::json::dump(serialize_chat_message((*rows)[0])),
            "{\"id\":" + std::to_string(*id) +
                R"(,"kind":"system","room":null,"peer":null,"username":"me","text":"line \"1\"\n","ts":-5})");
  // The peer column is missing here. That is an error, unlike a peer that is selected and null,
  // which the row above has.
  auto missing = db.prepare("SELECT id, kind, room, username, text, ts FROM chat_messages");
  EXPECT_FALSE(collect_chat_rows(*missing).ok());

  // No rows is a valid answer and gives an empty list, not an error.
  auto none = db.prepare("SELECT peer FROM chat_messages WHERE 0");
  auto texts = collect_text_rows(*none);
  ASSERT_TRUE(texts.ok());
  EXPECT_TRUE(texts->empty());
  // The stored system message has a null peer. A list of plain texts has no way to hold a null, so
  // the read fails instead of turning it into an empty string.
  auto nulls = db.prepare("SELECT peer FROM chat_messages");
  EXPECT_FALSE(collect_text_rows(*nulls).ok());
}

// Keys are listed oldest first by when they were last noted. Pruning takes a number of newest keys
// to keep and a list of keys that must stay whatever their age.
TEST_F(Records, HandledChatKeysAreKeptAcrossOpensAndPrunedOldestFirstSparingTheBatchInHand) {
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(note_chat_handled(db, k).ok());
  ASSERT_TRUE(note_chat_handled(db, "a").ok());  // noted again: now the newest
  auto keys = chat_handled_keys(db);
  ASSERT_TRUE(keys.ok()) << keys.error().full();
  EXPECT_EQ(*keys, (std::vector<std::string>{"b", "c", "a"}));

  // Keep the newest one; "b" is still listed by the daemon, so it stays too.
  auto gone = prune_chat_handled(db, 1, {"b"});
  ASSERT_TRUE(gone.ok()) << gone.error().full();
  // From b, c, a the count of one keeps "a", the list keeps "b", and "c" is the single key
  // removed. The answer is the number of keys deleted, not the number left.
  EXPECT_EQ(*gone, 1u);
  EXPECT_EQ(*chat_handled_keys(db), (std::vector<std::string>{"b", "a"}));
  // A limit above the two keys left removes nothing, even with no keys listed to spare.
  EXPECT_EQ(*prune_chat_handled(db, 5, {}), 0u);

  // Outside the migration history, and still there when the file is opened again.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM schema_history WHERE name LIKE '%handled%'"), "0");
  auto again = open_database(dir_.file("library.db"));
  ASSERT_TRUE(again.ok()) << again.error().full();
  EXPECT_EQ(*chat_handled_keys(*again), (std::vector<std::string>{"b", "a"}));
}

// A removal mark holds either the time of the removal or a pending value in the same field.
// Dropping the pending ones must go by that value and leave timed marks as they were.
TEST_F(Records, UnfinishedRemovalMarksAreDroppedAndFinishedOnesKept) {
  ASSERT_TRUE(note_transfer_removed(db, "alice", "a.flac", 1000).ok());
  ASSERT_TRUE(note_transfer_removed(db, "bob", "b.flac", kTransferRemovalPending).ok());
  ASSERT_TRUE(drop_pending_transfer_removals(db).ok());
  auto marks = transfer_removals(db);
  ASSERT_TRUE(marks.ok()) << marks.error().full();
  ASSERT_EQ(marks->size(), 1u);
  EXPECT_EQ((*marks)[0].username, "alice");
  EXPECT_EQ((*marks)[0].removed_at_ms, 1000);
}

// The steps share one entry and build on each other. The last two spoil the data, first with an
// unreadable value and then by dropping the table, so checks that need a working wishlist have to
// come before them.
TEST_F(Records, WishlistEntryLifecycle) {
  std::mutex mu;
  // The least a guard needs for the locked insert: lock() gives an object that owns the mutex and
  // dereferences to the connection. The mutex is freed when that object is destroyed, so the
  // insert has to keep it alive while it uses the connection.
  struct Guard {
    std::mutex& mu;
    Connection& c;
    struct Locked {
      std::unique_lock<std::mutex> lk;
      Connection* c;
      Connection& operator*() const { return *c; }
    };
    Locked lock() { return Locked{std::unique_lock<std::mutex>(mu), &c}; }
  } guard{mu, db};
  auto id = insert_wishlist_entry_locked(
      guard, NewWishlistEntry{"Song", std::nullopt, 320, true, std::nullopt, uint64_t{50} << 20});
  ASSERT_TRUE(id.ok()) << id.error().full();
  EXPECT_TRUE(mu.try_lock());  // released again
  // A successful try_lock has taken the mutex, so it must be given back; destroying a mutex that
  // is still held is undefined.
  mu.unlock();

  auto list = wishlist_query(db);
  ASSERT_TRUE(list.ok()) << list.error().full();
  ASSERT_EQ(list->size(), 1u);
  const WishlistEntry& e = (*list)[0];
  // The input has no enabled field: a new entry starts enabled, with both marks empty until the
  // first check.
  EXPECT_TRUE(e.enabled);
  EXPECT_FALSE(e.last_checked);
  EXPECT_FALSE(e.last_hit);
  EXPECT_NEAR(static_cast<double>(e.created_at), static_cast<double>(now()), 5);
  // The 50 << 20 passed in comes back as 52428800 bytes, and the criteria left out are written as
  // null.
  EXPECT_EQ(tb::json::dump(to_json(e)),
            "{\"id\":" + std::to_string(*id) +
                R"(,"title":"Song","artist":null,"min_bitrate":320,"lossless_only":true,"min_size":null,)"
                R"("max_size":52428800,"enabled":true,"last_checked":null,"last_hit":null,"created_at":)" +
                std::to_string(e.created_at) + "}");

  // A check without a hit sets last_checked and leaves last_hit null.
  ASSERT_TRUE(mark_wishlist_checked(db, *id, false).ok());
  EXPECT_EQ(scalar(db, "SELECT last_hit IS NULL AND last_checked IS NOT NULL FROM wishlist"), "1");
  // Both marks go back to 1, far below any real clock time, so a mark that gets rewritten shows as
  // greater than 1 and one left alone still reads 1.
  exec_ok(db, "UPDATE wishlist SET last_checked = 1, last_hit = 1");
  ASSERT_TRUE(mark_wishlist_checked(db, *id, false).ok());
  EXPECT_EQ(scalar(db, "SELECT last_hit = 1 AND last_checked > 1 FROM wishlist"), "1");
  // A hit writes the same time to both marks, hence the test for equality as well as for a new
  // value.
  ASSERT_TRUE(mark_wishlist_checked(db, *id, true).ok());
  EXPECT_EQ(scalar(db, "SELECT last_hit = last_checked AND last_hit > 1 FROM wishlist"), "1");
  // Marking an id that has no row is not an error; the entry may be gone by the time its check
  // ends.
  ASSERT_TRUE(mark_wishlist_checked(db, 9999, true).ok());

  // A bitrate is unsigned, so -1 cannot be read, and the whole list fails instead of skipping the
  // entry or wrapping the number round.
  exec_ok(db, "UPDATE wishlist SET min_bitrate = -1");
  auto bad = wishlist_query(db);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "collecting wishlist");

  exec_ok(db, "DROP TABLE wishlist");
  auto failed = insert_wishlist_entry(db, NewWishlistEntry{"x", {}, {}, false, {}, {}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "adding wishlist");
}

// The input uses the interface's camelCase keys, not the column names. Null and missing both mean
// none for optional fields, and an unknown key such as "x" is ignored.
TEST(WishlistUpdateInput, ReadsTheInterfaceKeys) {
  using tb::Json;
  auto ok = WishlistUpdateInput::read(Json::parse(
      R"({"id":3,"title":"T","artist":null,"minBitrate":256,"losslessOnly":false,"maxSize":10,"enabled":true,"x":1})"));
  ASSERT_TRUE(ok.ok()) << ok.error().full();
  EXPECT_EQ(ok->id, 3);
  EXPECT_FALSE(ok->artist);
  EXPECT_EQ(ok->min_bitrate, 256u);
  EXPECT_FALSE(ok->min_size);  // missing counts as none
  EXPECT_EQ(ok->max_size, 10u);
  struct Case {
    const char* json;
    const char* message;
  };
  // Each line has a single fault, so the message can come from nothing else. 3.0 is refused as an
  // id although it is a whole number, and 4294967296 is 2^32, one more than a u32 can hold.
  const std::vector<Case> bad = {
      {R"({"id":3,"title":"T","losslessOnly":false})", "missing field `enabled`"},
      {R"({"title":"T","losslessOnly":false,"enabled":true})", "missing field `id`"},
      {R"({"id":3,"title":"T","losslessOnly":false,"enabled":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"id":3.0,"title":"T","losslessOnly":false,"enabled":true})",
       "invalid type: floating point `3.0`, expected i64"},
      {R"({"id":3,"title":"T","minBitrate":-1,"losslessOnly":false,"enabled":true})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":3,"title":"T","minBitrate":4294967296,"losslessOnly":false,"enabled":true})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":3,"title":5,"losslessOnly":false,"enabled":true})",
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : bad) {
    auto r = WishlistUpdateInput::read(Json::parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().message(), c.message) << c.json;
  }
}

// Two readers share one row type: the history reader takes saved from its column, while the
// saved-search reader needs no such column and sets it to true itself.
TEST_F(Records, SavedSearchRowsAndJson) {
  // The 2 is deliberate: a saved value other than 1 must still read as true.
  exec_ok(db, "INSERT INTO searches(query, saved, last_used) VALUES ('a', 0, 10), ('b', 2, 20)");
  auto hist = db.prepare("SELECT last_used, saved, query, id FROM searches ORDER BY last_used DESC");
  auto h = collect_search_history_rows(*hist);
  ASSERT_TRUE(h.ok()) << h.error().full();
  ASSERT_EQ(h->size(), 2u);
  EXPECT_TRUE((*h)[0].saved);
  EXPECT_FALSE((*h)[1].saved);
  auto saved = db.prepare("SELECT id, query, last_used FROM searches");
  auto s = collect_saved_search_rows(*saved);
  ASSERT_TRUE(s.ok()) << s.error().full();
  // Holds for "a" too, though its stored flag is 0: choosing the saved rows is up to the
  // statement, not the reader.
  for (const auto& x : *s) EXPECT_TRUE(x.saved);
  EXPECT_EQ(tb::json::dump(serialize_saved_searches({(*h)[1]})),
            "[{\"id\":" + std::to_string((*h)[1].id) + R"(,"query":"a","saved":false,"last_used":10}])");
  auto lacking = db.prepare("SELECT id, query FROM searches");
  EXPECT_FALSE(collect_saved_search_rows(*lacking).ok());
}

// The C++ lists stand for the tables: a column added to one without the other shows here.
TEST_F(Records, RecordListsAreTheTablesColumns) {
  // Sorting by cid gives the columns in table order, so the comparisons below check the order as
  // well as the names.
  auto table = [&](const std::string& name) {
    std::vector<std::string> cols;
    auto st = db.prepare("SELECT name FROM pragma_table_info('" + name + "') ORDER BY cid");
    EXPECT_TRUE(st.ok());
    while (st.ok() && *st->step()) cols.emplace_back(st->row().get_text(0));
    return cols;
  };
  EXPECT_EQ(wishlist_columns(), table("wishlist"));
  EXPECT_EQ(saved_search_columns(), table("searches"));
  // The JSON forms carry the same keys in the same order.
  auto keys = [](const tb::Json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  };
  // A default entry is enough because fields without a value are still written, as null; a key
  // left out when empty would make the lists differ.
  EXPECT_EQ(keys(to_json(WishlistEntry{})), wishlist_columns());
  EXPECT_EQ(keys(to_json(SavedSearch{})), saved_search_columns());
}

// An update replaces the criteria as a whole: a field left empty in the input clears the stored
// one instead of keeping it. The two check marks and the creation time are not part of the input
// and must survive.
TEST_F(Records, WishlistUpdateWritesEveryCriterionAndKeepsTheMarks) {
  auto id = insert_wishlist_entry(db, NewWishlistEntry{"Old", "Artist", 320, true, 1, 2});
  ASSERT_TRUE(id.ok()) << id.error().full();
  // Three different numbers, so marks that were swapped or overwritten would show in the
  // comparison below.
  exec_ok(db, "UPDATE wishlist SET last_checked = 11, last_hit = 12, created_at = 13");
  WishlistUpdateInput in;
  in.id = *id;
  in.title = "New";
  // Above the 32-bit range, so a size cut short on its way to the table or back would not compare
  // equal. Artist, min_bitrate and min_size stay unset and must replace "Artist", 320 and 1 with
  // null.
  in.max_size = uint64_t{1} << 40;
  in.enabled = false;
  ASSERT_TRUE(update_wishlist_entry(db, in).ok());
  auto list = wishlist_query(db);
  ASSERT_TRUE(list.ok()) << list.error().full();
  ASSERT_EQ(list->size(), 1u);
  WishlistEntry want{
      *id, "New", std::nullopt, std::nullopt, false, std::nullopt, uint64_t{1} << 40, false, 11, 12, 13};
  EXPECT_EQ((*list)[0], want);
  in.id = *id + 100;  // no such row: nothing changes
  in.title = "Other";
  ASSERT_TRUE(update_wishlist_entry(db, in).ok());
  EXPECT_EQ(scalar(db, "SELECT title FROM wishlist"), "New");
}

// Title and artist follow different rules: the title matches whatever its case, accented letters
// included, while a given artist must match exactly. With no artist given, the title alone
// decides.
TEST_F(Records, LibraryCheckFoldsTheTitleAndComparesTheArtistExactly) {
  add("bar", "Foo");
  add("Solo");
  add("ÉTÉ", "Ann");
  add("Blank", "");
  // The trailing space is part of the title; the lookup for "Spaced" below must miss because of
  // it.
  add("Spaced ", "Foo");
  struct Case {
    const char* title;
    std::optional<std::string> artist;
    bool found;
  };
  const std::vector<Case> cases = {
      {"Bar", "Foo", true},   // title case folded
      {"Bar", "foo", false},  // artist case counts
      {"BAR", std::nullopt, true},
      {"Solo", "Foo", false},  // a track without an artist matches no entry with one
      {"solo", std::nullopt, true},
      {"été", "Ann", true},  // beyond A to Z
      {"Été", "ann", false},
      {"Blank", "", true},  // an empty artist is an artist
      {"Blank", std::nullopt, true},
      {"Spaced", "Foo", false},  // no trimming
      {"Missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = library_has_track(db, c.title, c.artist);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(*r, c.found) << c.title << " / " << c.artist.value_or("<none>");
  }
}

// The check keeps the folded titles between calls: every way a row can change afterwards must reach it
// (this connection's writes, a rolled-back one, many rows at once, and another connection's commit).
TEST_F(Records, LibraryCheckFollowsEveryChangeOfTheTracks) {
  const int64_t a = add("Été", "Ann");
  // Questions go through the first connection, the one whose kept titles are under test. An error
  // counts as a failure of the test and then answers false.
  auto has = [&](const char* title, std::optional<std::string> artist = std::nullopt) {
    auto r = library_has_track(db, title, artist);
    EXPECT_TRUE(r.ok()) << r.error().full();
    return r.ok() && *r;
  };
  // This first question makes the check load its titles. Without it the first change below would
  // come before anything was held, and nothing stale could show.
  ASSERT_TRUE(has("ÉTÉ"));
  auto other = open_database(dir_.file("library.db"));
  ASSERT_TRUE(other.ok()) << other.error().full();
  struct Step {
    bool on_other;  // run through a second connection
    const char* title;
    std::optional<std::string> artist;
    bool found;
  };
  const std::string id = std::to_string(a);
  // Order matters, as each change works on what the earlier ones left. After the rollback the
  // title must still be "Hiver"; once the other connection has made it "Automne", the new title
  // must be found and the old one must not. An empty statement asks a further question about the
  // same state.
  const std::vector<std::pair<std::string, Step>> steps = {
      {"UPDATE tracks SET title = 'Hiver' WHERE id = " + id, {false, "ÉTÉ", std::nullopt, false}},
      {"", {false, "HIVER", std::nullopt, true}},
      {"UPDATE tracks SET artist = 'Bob' WHERE id = " + id, {false, "hiver", "Ann", false}},
      {"", {false, "hiver", "Bob", true}},
      {"BEGIN; UPDATE tracks SET title = 'Printemps' WHERE id = " + id + "; ROLLBACK",
       {false, "hiver", "Bob", true}},
      {"INSERT INTO tracks(path, title, format, duration_ms) VALUES ('/m/new.flac', 'ÖL', 'FLAC', 1)",
       {false, "öl", std::nullopt, true}},
      {"DELETE FROM tracks WHERE path = '/m/new.flac'", {false, "öl", std::nullopt, false}},
      {"UPDATE tracks SET title = 'Automne' WHERE id = " + id, {true, "AUTOMNE", std::nullopt, true}},
      {"", {false, "hiver", std::nullopt, false}},
      {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
       "INSERT INTO tracks(path, title, format, duration_ms) SELECT '/m/bulk' || i, 'Ñ' || i, 'FLAC', 1 FROM "
       "n",
       {false, "ñ2999", std::nullopt, true}},
      {"DELETE FROM tracks WHERE path LIKE '/m/bulk%'", {false, "ñ1", std::nullopt, false}},
  };
  for (const auto& [sql, step] : steps) {
    if (!sql.empty()) {
      // on_other picks the writer alone; the question after it still goes to the first connection,
      // which has to notice a commit it did not make.
      auto r = (step.on_other ? *other : db).exec(sql);
      ASSERT_TRUE(r.ok()) << sql << ": " << r.error().full();
    }
    EXPECT_EQ(has(step.title, step.artist), step.found) << sql << " then " << step.title;
  }
}

}  // namespace
