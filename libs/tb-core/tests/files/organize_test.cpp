// The organiser over a real library database and real files: the plan, a run and its undo, the faults
// a run must not make (a row left on a moved file, a journal that claims moves not made), and a run
// killed at random points.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "support.hpp"
#include "tb/base/log.hpp"
#include "tb/core/files/mover.hpp"
#include "tb/core/files/organize.hpp"

namespace tb::files::test {
namespace {

// Builds a row in memory only. Album artist and album are fixed, so with the usual pattern the
// title alone decides the target: title "C" gives Band/Album/C plus the extension, and two tracks
// clash as soon as their titles match.
db::Track track(int64_t id, std::string path, std::string title) {
  db::Track t;
  t.id = id;
  t.path = std::move(path);
  t.title = std::move(title);
  t.album_artist = "Band";
  t.album = "Album";
  return t;
}

// Flattens a plan to one line per change, "id:error|target", with "-" where there is no error. One
// string comparison then checks the reasons, the targets and the order together, and a failure
// prints the whole plan.
std::string errors(const std::vector<OrganizeChange>& changes) {
  std::string out;
  for (const auto& c : changes)
    out += std::to_string(c.track_id) + ":" + c.error.value_or("-") + "|" + c.to + "\n";
  return out;
}

// The plan is worked out from rows and paths; none of these files exist. Targets are claimed in
// list order and compared as finished paths, so the first track to want a path keeps it and a
// later one gets an error naming the holder.
TEST(PlanOrganize, OneChangePerTrackWithItsReason) {
  const std::vector<db::Track> tracks = {
      track(1, "/music/in/a.mp3", "A"),          // moves
      track(2, "/music2/b.mp3", "B"),            // outside: /music does not hold /music2
      track(3, "/music/Band/Album/C.mp3", "C"),  // already in place
      track(4, "/music/x/c.mp3", "C"),           // same target as 3: 3 did not claim it
      track(5, "/music/y/d.mp3", "D"),           // clashes with 6
      track(6, "/music/z/d.MP3", "D"),
      track(7, "/music/band/album/C.mp3", "C"),  // in place but for letter case: a move, and 4's rival
  };
  // The target is built under the folder that holds the track, here /music, the second one
  // configured. The extension comes from the source in lower case: track 6's d.MP3 becomes D.mp3,
  // which is what makes it clash with track 5.
  const auto plan = plan_organize(tracks, {"/nowhere", "/music"}, "%albumartist%/%album%/%title%");
  EXPECT_EQ(errors(plan),
            "1:-|/music/Band/Album/A.mp3\n"
            "2:outside the configured music folders|\n"
            "3:already in place|/music/Band/Album/C.mp3\n"
            "4:-|/music/Band/Album/C.mp3\n"
            "5:-|/music/Band/Album/D.mp3\n"
            "6:conflicts with track 5|/music/Band/Album/D.mp3\n"
            "7:conflicts with track 4|/music/Band/Album/C.mp3\n");
  // ":-|" is how a change without an error looks in this text, so not finding it means that each
  // of the seven tracks was refused.
  EXPECT_EQ(errors(plan_organize(tracks, {}, "%title%")).find(":-|"), std::string::npos)
      << "no music folders: nothing can move";
  // A pattern without placeholders: the first file keeps the target, every later one names it.
  const auto same = plan_organize(
      {track(1, "/m/a.mp3", "A"), track(2, "/m/b.mp3", "B"), track(3, "/m/c.mp3", "C")}, {"/m/"}, "fixed");
  // Track 3 names track 1, the holder of the target, and not track 2, which was refused before it.
  // The folder was given as "/m/", yet the target has a single slash after it.
  EXPECT_EQ(errors(same),
            "1:-|/m/fixed.mp3\n2:conflicts with track 1|/m/fixed.mp3\n"
            "3:conflicts with track 1|/m/fixed.mp3\n");
}

// A path counts as inside when its parent folder, with links and ".." resolved, is the given
// folder or lies below it. The table covers links on both sides, folders that do not exist yet,
// and near misses such as music2, which merely starts with the same letters as music.
TEST(FileInside, FoldersAreComparedWithTheirLinksResolved) {
  TempDir d;
  namespace stdfs = std::filesystem;
  stdfs::create_directories(d / "music/in");
  stdfs::create_directories(d / "home");
  stdfs::create_directories(d / "music2");
  stdfs::create_directory_symlink(d / "home", d / "music/escape");   // a sub-folder that leads out
  stdfs::create_directory_symlink(d / "music", d / "linked-music");  // the folder itself behind a link
  // The link's target lies in home, outside music, and need not exist. A move renames the link
  // itself, so the place that counts is the folder the link stands in.
  stdfs::create_symlink(d / "home/file.mp3", d / "music/in/link.mp3");
  const std::string music = d / "music";
  // One question and its answer. A relative path and an empty folder are both expected to be
  // answered false, not resolved against the current directory.
  struct Case {
    std::string path, folder;
    bool inside;
  } cases[] = {
      {d / "music/in/a.mp3", music, true},
      {d / "music/a.mp3", music + "/", true},
      {d / "music/new/deeper/a.mp3", music, true},  // folders not made yet
      {d / "music/in/link.mp3", music, true},       // the file's own name is not followed
      {d / "linked-music/in/a.mp3", music, true},
      {d / "music/in/a.mp3", d / "linked-music", true},
      {d / "music/escape/a.mp3", music, false},
      {d / "music/escape/new/a.mp3", music, false},
      {d / "music/new/../../home/a.mp3", music, false},
      {d / "music/in/../a.mp3", music, true},
      {d / "music2/a.mp3", music, false},
      {d / "home/a.mp3", music, false},
      {music, d / "", true},
      {music, music, false},  // the folder is not inside itself
      {"music/a.mp3", music, false},
      {d / "music/a.mp3", "", false},
  };
  // EXPECT and not ASSERT, so one wrong answer does not hide the others; the message names the
  // pair that failed.
  for (const auto& c : cases)
    EXPECT_EQ(file_inside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

// Both accepted shapes give the same struct. The refusals are compared by their exact text, so
// rewording an error in the reader breaks this test.
TEST(OrganizeChangeJson, ObjectOrFourElementArray) {
  // The unknown key "extra" is ignored, and a missing "error" reads as no error. The other three
  // fields are required.
  auto c = organize_change_from_json(Json::parse(R"({"track_id":3,"from":"/a","to":"/b","extra":1})"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, (OrganizeChange{3, "/a", "/b", std::nullopt}));
  // Writing is stricter than reading: the object form with a fixed key order, and "error" present
  // as null when there is none.
  EXPECT_EQ(to_json(*c).dump(), R"({"track_id":3,"from":"/a","to":"/b","error":null})");
  // In the array form the position gives the meaning: track id, from, to, error. All four must be
  // there, as the three-element case below shows. An empty target is valid here, because a refused
  // change may have none.
  c = organize_change_from_json(Json::parse(R"([4,"/a","","already in place"])"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, (OrganizeChange{4, "/a", "", "already in place"}));
  // Input and expected text. Note that the id "1" given as a string is refused and not converted
  // to a number.
  struct Bad {
    const char* json;
    const char* error;
  } bad[] = {
      {R"("x")", "invalid type: string \"x\", expected struct OrganizeChange"},
      {R"([1,"/a","/b"])", "invalid length 3, expected struct OrganizeChange with 4 elements"},
      {R"({"track_id":1,"from":"/a"})", "missing field `to`"},
      {R"({"track_id":"1","from":"/a","to":"/b"})", "invalid type: string \"1\", expected i64"},
      {R"({"track_id":1,"from":"/a","to":"/b","error":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& b : bad) {
    auto r = organize_change_from_json(Json::parse(b.json));
    ASSERT_FALSE(r.ok()) << b.json;
    EXPECT_EQ(r.error().full(), b.error);
  }
}

// Gives each test its own folder, database and run file path. The tests write files and rows
// separately, so a row without a file, or a file whose row points elsewhere, can be set up on
// purpose.
class OrganizeRun : public ::testing::Test {
 protected:
  // Must stay the first member: the three below are initialised from it in declaration order, and
  // it is destroyed last, after the library in it has been closed.
  TempDir dir;
  std::string music = dir / "music";
  Library lib{dir / "library.db"};
  std::string run_file = dir / "organize-journal";

  // Plans from what the database says now, so calling it again after a run shows that run's
  // effect. EXPECT is used because ASSERT cannot return from a function that gives back a value.
  std::vector<OrganizeChange> preview(const std::string& pattern = "%albumartist%/%album%/%title%") {
    auto tracks = db::all_tracks_query(lib.conn);
    EXPECT_TRUE(tracks.ok());
    return plan_organize(*tracks, {music}, pattern);
  }
  // Keeps what can really be moved: no error and a target that is not empty. This is the step
  // between a preview and a run, since a plan also lists the tracks that stay where they are.
  static std::vector<OrganizeChange> moves_only(std::vector<OrganizeChange> plan) {
    std::erase_if(plan, [](const OrganizeChange& c) { return c.error || c.to.empty(); });
    return plan;
  }
};

// The full circle: preview, apply, undo, undo again. What apply returns as its journal goes
// straight into the undo, and what the undo returns goes into the next undo.
TEST_F(OrganizeRun, ApplyMovesUndoRestoresASecondUndoDoesNothing) {
  const int64_t a = lib.add(music + "/in/a.flac", "A", "Album");
  const int64_t b = lib.add(music + "/in/b.flac", "B", "Album");
  write_file(music + "/in/a.flac", "a-bytes");
  write_file(music + "/in/b.flac", "b-bytes");

  const auto plan = preview();
  ASSERT_EQ(moves_only(plan).size(), 2u) << errors(plan);
  EXPECT_TRUE(exists(music + "/in/a.flac")) << "the preview touches nothing";

  // The empty list is the journal of earlier runs; there are none, so the journal that comes back
  // holds this run's moves alone.
  auto run = apply_organize_move(lib.with_db(), moves_only(plan), {}, JournalUse::Replace, run_file);
  ASSERT_FALSE(run.error) << run.error->full();
  EXPECT_EQ(run.moved, 2u);
  EXPECT_EQ(read_file(music + "/Band/Album/A.flac"), "a-bytes");
  EXPECT_EQ(lib.path_of(a), music + "/Band/Album/A.flac");
  EXPECT_EQ(lib.path_of(b), music + "/Band/Album/B.flac");
  EXPECT_FALSE(exists(run_file)) << "a finished run leaves no run file";
  ASSERT_EQ(run.journal.size(), 2u);
  // A journal entry is the move turned round: "from" is where the file is now and "to" is where it
  // came from. Undoing is therefore a matter of carrying out the entries as they stand, last one
  // first.
  EXPECT_EQ(run.journal[0],
            (OrganizeChange{a, music + "/Band/Album/A.flac", music + "/in/a.flac", std::nullopt}));
  // The rows now carry the new paths, so planning with the same pattern finds nothing left to do.
  for (const auto& c : preview()) EXPECT_EQ(c.error, std::optional<std::string>("already in place"));

  auto undo = undo_organize_moves(lib.with_db(), run.journal, run_file);
  ASSERT_FALSE(undo.error);
  EXPECT_EQ(undo.moved, 2u);
  // Entries that were undone leave the journal. That is what makes the second undo below harmless:
  // it gets an empty list and moves nothing.
  EXPECT_TRUE(undo.journal.empty());
  EXPECT_EQ(read_file(music + "/in/a.flac"), "a-bytes");
  EXPECT_EQ(lib.path_of(b), music + "/in/b.flac");
  auto again = undo_organize_moves(lib.with_db(), undo.journal, run_file);
  EXPECT_EQ(again.moved, 0u);
}

// The file moves first and its row follows. When the row cannot take the new path, the file has to
// return, or the row would name a path with no file.
TEST_F(OrganizeRun, ARowThatCannotFollowSendsTheFileBack) {
  const int64_t a = lib.add(music + "/in/a.flac", "A", "Album");
  write_file(music + "/in/a.flac", "a-bytes");
  // Another row already holds the target's path (its file is gone): the path update must fail.
  lib.add(music + "/Band/Album/A.flac", "stale");
  auto run = apply_organize_move(lib.with_db(),
                                 {{a, music + "/in/a.flac", music + "/Band/Album/A.flac", std::nullopt}}, {},
                                 JournalUse::Replace, run_file);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->message(), "updating track path");
  // A move that was taken back counts as not made: it is missing from the count and from the
  // journal, so an undo will not look for it.
  EXPECT_EQ(run.moved, 0u);
  EXPECT_TRUE(run.journal.empty());
  EXPECT_EQ(read_file(music + "/in/a.flac"), "a-bytes") << "the file is back where its row says";
  EXPECT_FALSE(exists(music + "/Band/Album/A.flac"));
  EXPECT_EQ(lib.path_of(a), music + "/in/a.flac");
}

// The row cannot follow and the file cannot go back (it vanished meanwhile): the answer joins both
// outermost texts, and the chain keeps each failure's causes for the log.
TEST_F(OrganizeRun, ARowThatCannotFollowAndAFileThatCannotGoBackKeepBothCauses) {
  const int64_t a = lib.add(music + "/in/a.flac", "A", "Album");
  write_file(music + "/in/a.flac", "a-bytes");
  lib.add(music + "/Band/Album/A.flac", "stale");  // the path update fails on this row's path
  const std::string to = music + "/Band/Album/A.flac";
  // Stands in for the usual database access and removes the moved file just before the row update
  // runs. That update then fails on the stale row, and the return move finds no file. Removing a
  // path that does not exist is not an error, so an earlier call would do no harm.
  WithDb with_db = [&](const std::function<Status(db::Connection&)>& fn) {
    std::filesystem::remove(to);  // taken away while the row was being updated
    return fn(lib.conn);
  };
  auto run = apply_organize_move(with_db, {{a, music + "/in/a.flac", to, std::nullopt}}, {},
                                 JournalUse::Replace, run_file);
  ASSERT_TRUE(run.error);
  // The return move runs from the target to the old place, and its error begins with "copy"
  // because the copy is the second try after a failed rename.
  const std::string back = "copy " + to + " -> " + music + "/in/a.flac";
  // rfind with position 0 is a "starts with" test. The rest of the message is the system's error
  // text, which is left out of the comparison.
  EXPECT_EQ(run.error->message().rfind("updating track path; the file stays at " + to + ": " + back, 0), 0u)
      << run.error->message();
  const std::string full = run.error->full();
  EXPECT_NE(full.find(": moving the file back: " + back), std::string::npos) << full;
  // The chain ends with the database's own reason, the failure that began it all, even though the
  // failed return was added later.
  EXPECT_TRUE(full.ends_with(": updating track path: UNIQUE constraint failed: tracks.path")) << full;
  // The run stopped with an error and the file is gone, yet the entry is kept. Without it nothing
  // would record that the file had left its old path.
  EXPECT_EQ(run.journal.size(), 1u) << "journalled where it was last known to be";
}

// Moves one track twice over two runs, so its journal holds two entries that only work in one
// order.
TEST_F(OrganizeRun, AStoppedApplyJournalsWhatItMovedAndUndoGoesBackInReverse) {
  const int64_t a = lib.add(music + "/x0/a.flac", "A");
  const int64_t b = lib.add(music + "/in/b.flac", "B");
  write_file(music + "/x0/a.flac", "a-bytes");
  write_file(music + "/in/b.flac", "b-bytes");

  // First run: a from x0 to x1.
  auto first =
      apply_organize_move(lib.with_db(), {{a, music + "/x0/a.flac", music + "/x1/a.flac", std::nullopt}}, {},
                          JournalUse::Replace, run_file);
  ASSERT_FALSE(first.error);
  // Second run: a on to x2, then a missing file stops it.
  auto second = apply_organize_move(lib.with_db(),
                                    {{a, music + "/x1/a.flac", music + "/x2/a.flac", std::nullopt},
                                     {b, music + "/in/gone.flac", music + "/x2/b.flac", std::nullopt},
                                     {b, music + "/in/b.flac", music + "/x2/b2.flac", std::nullopt}},
                                    first.journal, JournalUse::Replace, run_file);
  // The second change names a file that does not exist, which stops the run. The third is sound
  // but must not be tried.
  ASSERT_TRUE(second.error);
  // Counts this run's moves alone, while the journal below also carries the entry handed in from
  // the first run.
  EXPECT_EQ(second.moved, 1u);
  EXPECT_EQ(second.error->message().rfind("copy " + music + "/in/gone.flac", 0), 0u)
      << second.error->message();
  EXPECT_TRUE(std::filesystem::is_directory(music + "/x2")) << "the folders were made before the move failed";
  // The entries are x1 -> x0 from the first run, then x2 -> x1 from the second. New moves go after
  // the earlier ones, which the undo order relies on.
  ASSERT_EQ(second.journal.size(), 2u) << "the earlier run's entry and the one move made";
  EXPECT_EQ(read_file(music + "/in/b.flac"), "b-bytes") << "nothing after the stop moved";

  // Undo, last move first: x2 -> x1 -> x0.
  auto undo = undo_organize_moves(lib.with_db(), second.journal, run_file);
  ASSERT_FALSE(undo.error) << undo.error->full();
  // Both entries concern the same file. Taken from the front, the first would look for it at x1
  // while it still stands at x2; from the back it goes x2 -> x1 and then x1 -> x0.
  EXPECT_EQ(undo.moved, 2u);
  EXPECT_EQ(read_file(music + "/x0/a.flac"), "a-bytes");
  EXPECT_EQ(lib.path_of(a), music + "/x0/a.flac");
}

// The undo works from the end of the journal: c goes back, b fails, a is never reached. What is
// left must be enough to try again later.
TEST_F(OrganizeRun, AnUndoThatStopsKeepsWhatItDidNotUndo) {
  const int64_t a = lib.add(music + "/new/a.flac", "A");
  const int64_t b = lib.add(music + "/new/b.flac", "B");
  const int64_t c = lib.add(music + "/new/c.flac", "C");
  for (auto* n : {"a", "b", "c"}) write_file(music + "/new/" + std::string(n) + ".flac", n);
  // A plain file with the name of the folder that b has to return to, so creating that folder
  // fails with "Not a directory".
  write_file(music + "/blocker", "a file where b's folder should be");
  const std::vector<OrganizeChange> journal = {
      {a, music + "/new/a.flac", music + "/old/a.flac", std::nullopt},
      {b, music + "/new/b.flac", music + "/blocker/b.flac", std::nullopt},
      {c, music + "/new/c.flac", music + "/old/c.flac", std::nullopt},
  };
  auto undo = undo_organize_moves(lib.with_db(), journal, run_file);
  ASSERT_TRUE(undo.error);
  EXPECT_EQ(undo.error->message(), "create " + music + "/blocker: Not a directory (os error 20)");
  EXPECT_EQ(undo.moved, 1u) << "c went back first";
  EXPECT_EQ(lib.path_of(c), music + "/old/c.flac");
  // The failed entry stays together with those not yet tried, in their old order, and c's is gone.
  // The list can be passed to another undo once the cause is removed.
  ASSERT_EQ(undo.journal.size(), 2u);
  EXPECT_EQ(undo.journal[0].track_id, a);
  EXPECT_EQ(undo.journal[1].track_id, b);
}

// ---- a run killed at random points ----

struct Fixture1000 {
  // Parallel to the two lists below: index i is the same track in all three, and the crash test
  // uses that index to name a file.
  std::vector<int64_t> ids;
  std::vector<std::string> olds, news;
};

// Makes n rows and n files spread over 10 source and 37 target folders, so a run has to create
// many folders and mixes its targets. File 42, for example, goes from in/2/t42.flac to
// out/5/t42.flac.
Fixture1000 make_library(Library& lib, const std::string& music, size_t n) {
  Fixture1000 f;
  // One transaction around all the inserts; with a commit for each row, building 1000 rows would
  // take far longer.
  auto tx = lib.conn.exec("BEGIN");
  for (size_t i = 0; i < n; ++i) {
    const std::string name = "t" + std::to_string(i) + ".flac";
    f.olds.push_back(music + "/in/" + std::to_string(i % 10) + "/" + name);
    f.news.push_back(music + "/out/" + std::to_string(i % 37) + "/" + name);
    f.ids.push_back(lib.add(f.olds.back(), name));
  }
  (void)lib.conn.exec("COMMIT");
  // The bytes carry the index, so a file that ended up under another file's name is noticed and
  // not only one that is missing.
  for (size_t i = 0; i < n; ++i) write_file(f.olds[i], "bytes of " + std::to_string(i));
  return f;
}

// Counts finished lines: a last line still being written has no newline yet and is not counted. A
// file that cannot be opened gives 0, which matters because the run file may vanish between the
// check and the read.
size_t lines_in(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  size_t n = 0;
  for (char ch; in.get(ch);) n += ch == '\n';
  return n;
}

// A child process does the work and is killed part way; the parent then checks the disk, lets the
// recovery run, and compares journal, rows and files with each other. Even rounds kill an apply,
// odd rounds kill an undo.
TEST(OrganizeCrash, KilledAtRandomPointsNothingIsLostOrDoubledAndTheJournalMatchesTheDisk) {
  // Seeded afresh for each run, so the kill points differ. A journal mismatch further down prints
  // the round and the kill point.
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 4; ++round) {
    TempDir dir;
    const std::string music = dir / "music", dbfile = dir / "library.db", run_file = dir / "organize-journal";
    constexpr size_t kFiles = 1000;
    Fixture1000 f;
    int64_t earlier_id = 0;
    {
      // Opened in its own block so that it is closed before the fork. An SQLite connection must
      // not be carried into a child process; parent and child each open their own.
      Library lib(dbfile);
      f = make_library(lib, music, kFiles);
      // A row without a file. It is there so that the recovery has a real track to match the
      // earlier journal entry with.
      earlier_id = lib.add(music + "/earlier/now.flac", "earlier");
    }
    std::vector<OrganizeChange> changes;
    for (size_t i = 0; i < kFiles; ++i) changes.push_back({f.ids[i], f.olds[i], f.news[i], std::nullopt});
    // An earlier run's entry, of a real track, kept through the recovery.
    const std::vector<OrganizeChange> earlier = {
        {earlier_id, music + "/earlier/now.flac", music + "/earlier/before.flac", std::nullopt}};

    // Killed after a random number of marks (two per move); the undo rounds kill the way back instead.
    const bool undo_round = round % 2 == 1;
    // 1000 moves with two marks each make 2000 marks, so 0 to 1999 covers a kill just after the
    // first mark up to one just after the last.
    const size_t kill_after = std::uniform_int_distribution<size_t>(0, 2 * kFiles - 1)(rng);
    std::vector<OrganizeChange> undo_journal;
    // An undo needs something to undo: the whole apply is carried out here in the parent, and its
    // journal is what the child works through.
    if (undo_round) {
      Library lib(dbfile);
      auto run = apply_organize_move(lib.with_db(), changes, {}, JournalUse::Replace, run_file);
      ASSERT_FALSE(run.error);
      undo_journal = run.journal;
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which runs no destructors and no test framework code. A
    // normal return would carry on with the test in a second process and destroy its copies of the
    // parent's objects, the temporary folder among them.
    if (child == 0) {
      Library lib(dbfile);
      if (undo_round)
        (void)undo_organize_moves(lib.with_db(), undo_journal, run_file);
      else
        (void)apply_organize_move(lib.with_db(), changes, earlier, JournalUse::Replace, run_file);
      ::_exit(0);
    }
    // Wait for the marks, not for time; the run may also finish first.
    int status = 0;
    for (;;) {
      // The child finished before the kill point was seen. The checks below allow for this: there
      // may be no run file left to recover.
      if (::waitpid(child, &status, WNOHANG) == child) break;
      // The header is one line, hence the 1. With kill_after 0 the kill comes once two lines
      // stand, header and first mark; with 1999 it needs all 2001. SIGKILL cannot be caught, so
      // nothing is tidied up, and the waitpid after it makes sure the child is gone before its
      // files are looked at.
      if (exists(run_file) && lines_in(run_file) > 1 + kill_after) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

    // Every file exactly once, at its old or its new path, with its bytes.
    std::set<size_t> at_new;
    // Looked at before the recovery runs, so this tests the moves themselves: at whatever point
    // the kill came, a file must be at exactly one of its two paths.
    for (size_t i = 0; i < kFiles; ++i) {
      const bool o = exists(f.olds[i]), n = exists(f.news[i]);
      ASSERT_NE(o, n) << "file " << i << (o ? " is at both paths" : " is lost");
      ASSERT_EQ(read_file(n ? f.news[i] : f.olds[i]), "bytes of " + std::to_string(i));
      if (n) at_new.insert(i);
    }

    // Opened only after the child is dead. SQLite rolls back a transaction the kill cut short when
    // the database is next used.
    Library lib(dbfile);
    const auto recovered = recover_organize_run(lib.with_db(), run_file, {music});
    ASSERT_TRUE(recovered.settled) << recovered.error->full();
    EXPECT_FALSE(exists(run_file));
    // The journal undoes exactly the files that are at their new paths; every row names its file.
    std::vector<OrganizeChange> journal = recovered.journal;
    // No run file means the run had finished and removed it. A finished undo leaves nothing to
    // undo; after a finished apply the child's journal died with it, so only the earlier entry is
    // used, and the comparisons that need the full journal are skipped.
    if (!recovered.found) journal = undo_round ? std::vector<OrganizeChange>() : earlier;
    std::set<size_t> journalled;
    for (const auto& e : journal) {
      if (e.track_id == earlier_id) continue;
      // Turns a track id back into its index. An unknown id makes find return the end, which gives
      // 1000 and fails the check below.
      const size_t i = static_cast<size_t>(std::find(f.ids.begin(), f.ids.end(), e.track_id) - f.ids.begin());
      ASSERT_LT(i, kFiles);
      EXPECT_EQ(e.from, f.news[i]);
      EXPECT_EQ(e.to, f.olds[i]);
      EXPECT_TRUE(journalled.insert(i).second) << "track " << i << " journalled twice";
    }
    // Applies to the apply rounds alone, since the undo was not given the earlier entry. It must
    // come first, because the undo goes from the back and newer moves have to be undone before it.
    if (!undo_round && recovered.found) {
      ASSERT_FALSE(journal.empty());
      EXPECT_EQ(journal.front().track_id, earlier_id) << "the earlier run's entry is kept";
    }
    // Holds for both kinds of round. After a killed apply the journal lists the moves made, after
    // a killed undo the moves not yet undone; in both cases these are the files standing at their
    // new paths.
    if (recovered.found) {
      EXPECT_EQ(journalled, at_new) << "round " << round << " kill after " << kill_after;
    }
    // at_new was filled before the recovery, so the rows must have followed the files to where the
    // kill left them.
    for (size_t i = 0; i < kFiles; ++i)
      ASSERT_EQ(lib.path_of(f.ids[i]), at_new.count(i) ? f.news[i] : f.olds[i]) << "row " << i;

    // And the journal really brings them back.
    std::erase_if(journal, [&](const OrganizeChange& e) { return e.track_id == earlier_id; });
    auto undo = undo_organize_moves(lib.with_db(), journal, run_file);
    ASSERT_FALSE(undo.error) << undo.error->full();
    EXPECT_EQ(undo.moved, journal.size());
    // If there was no run file, the journal of a finished apply is not at hand and its files
    // rightly stay at the new paths, so the check is waived.
    for (size_t i = 0; i < kFiles; ++i) ASSERT_TRUE(exists(f.olds[i]) || !recovered.found) << i;
  }
}

// A run file without a whole header says nothing about which moves were under way. The recovery
// reports it and keeps the file; it does not guess.
TEST(OrganizeCrash, AnUnreadableRunFileIsLeftAloneAndUndoesNothing) {
  TempDir dir;
  Library lib(dir / "library.db");
  const std::string run_file = dir / "organize-journal";
  // Stops in the middle of a key with no closing brace and no line end, as a write that was cut
  // off would leave it.
  write_file(run_file, R"({"kind":"apply","journal":[],"mov)");
  auto r = recover_organize_run(lib.with_db(), run_file, {dir.path()});
  ASSERT_FALSE(r.settled);
  // Tells this case from one where trying again can help, such as a missing drive, which also
  // leaves settled false.
  EXPECT_TRUE(r.unreadable);
  EXPECT_EQ(r.error->message(), "reading organiser journal " + run_file + ": the header is cut short");
  EXPECT_TRUE(exists(run_file));
  // No run file at all is the normal state after a clean finish: found is false, and there is
  // nothing to settle.
  EXPECT_FALSE(recover_organize_run(lib.with_db(), dir / "none", {dir.path()}).found);
}

// A rename's run file as a crash (or a power cut, which may keep a row's update but not the file's
// rename) leaves it, each move in another state: recovery settles each from the disk, twice over to the
// same end, and removes the folder the moves emptied.
TEST(RenameRecovery, EveryMoveIsSettledFromTheDiskAndTheEmptiedFolderGoes) {
  TempDir dir;
  Library lib(dir / "library.db");
  const std::string run_file = dir / "organize-journal";
  const std::string old_dir = dir / "Band/Old", new_dir = dir / "Band/New";
  // Where the bytes are when the recovery starts. AtBoth is the same content at both paths;
  // AtFromOtherAtTo has different content at the target, and this difference decides whether the
  // source may go.
  enum Disk { AtFrom, AtTo, AtBoth, AtFromWithPartial, AtFromOtherAtTo };
  struct Case {
    const char* name;
    Disk disk;
    // Which path the database row holds, set apart from the disk state because a crash can keep
    // either one without the other.
    bool row_at_to;
    bool ends_at_to;  // where file and row end
  } cases[] = {
      {"not started", AtFrom, false, true},
      {"moved, row not", AtTo, false, true},
      {"done", AtTo, true, true},
      {"row kept by a power cut, rename not", AtFrom, true, true},
      {"copy placed, source not removed", AtBoth, false, true},
      {"partial copy cut short", AtFromWithPartial, false, true},
      {"someone else's file at the target", AtFromOtherAtTo, false, false},
  };
  std::vector<OrganizeChange> moves;
  std::vector<int64_t> ids;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The one whose target is taken lies elsewhere, so the old folder can still empty.
    const std::string from =
        (c.disk == AtFromOtherAtTo ? dir / "Band/Other" : old_dir) + "/" + std::to_string(i) + ".flac";
    const std::string to = new_dir + "/" + std::to_string(i) + ".flac";
    const std::string bytes = "bytes of " + std::to_string(i);
    ids.push_back(lib.add(c.row_at_to ? to : from, c.name));
    // The enum values turned into files: the source exists in all states but AtTo, and the target
    // gets the right bytes, foreign bytes, or just a partial file beside it.
    if (c.disk != AtTo) write_file(from, bytes);
    if (c.disk == AtTo || c.disk == AtBoth) write_file(to, bytes);
    if (c.disk == AtFromOtherAtTo) write_file(to, "another file");
    if (c.disk == AtFromWithPartial) write_file(new_dir + "/" + partial_prefix(to) + "Ab12Cd", "by");
    moves.push_back({ids.back(), from, to, std::nullopt});
  }
  const int64_t earlier = lib.add(dir / "x", "earlier");
  const std::vector<OrganizeChange> journal = {{earlier, dir / "x", dir / "y", std::nullopt}};
  // The first line of a run file: what kind of run, the journal as it stood before, the planned
  // moves, and the folder to remove once it is empty. The marks that follow refer to the moves by
  // their index.
  Json head = {{"kind", "rename"},
               {"journal", json::array_of(journal)},
               {"moves", json::array_of(moves)},
               {"folder", old_dir}};
  for (int pass = 0; pass < 2; ++pass) {
    // The marks name only moves 0 and 1, yet all seven must be settled, so the disk decides and
    // not the marks. The second pass puts the same file back after everything has been settled, as
    // if the crash had hit just before its removal.
    write_file(run_file, head.dump() + "\na 0\nd 0\na 1\n");
    auto r = recover_organize_run(lib.with_db(), run_file, {dir.path()});
    ASSERT_TRUE(r.settled) << r.error->full();
    EXPECT_EQ(r.journal, journal) << "the journal comes back as it stood";
    EXPECT_FALSE(exists(run_file));
    for (size_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[i];
      const auto& m = moves[i];
      SCOPED_TRACE(std::string(c.name) + ", pass " + std::to_string(pass));
      // The file and its row must end at the same path, whichever of the two it is.
      const std::string& at = c.ends_at_to ? m.to : m.from;
      EXPECT_EQ(lib.path_of(ids[i]), at);
      EXPECT_EQ(read_file(at), "bytes of " + std::to_string(i));
      // Where the move is finished the source must be gone. That includes AtBoth, where the copy
      // had been placed but the source still stood.
      EXPECT_EQ(exists(m.from), !c.ends_at_to);
    }
    EXPECT_EQ(read_file(moves[6].to), "another file") << "never overwritten";
    EXPECT_FALSE(exists(new_dir + "/" + partial_prefix(moves[5].to) + "Ab12Cd"));
    // Possible because the one file that stays at its source was put in Band/Other; a file left in
    // this folder would have kept it.
    EXPECT_FALSE(exists(old_dir)) << "the emptied folder goes";
  }
}

// The disk says the move was made, but the row cannot take the new path because another row holds
// it. The recovery then goes the other way and returns the file to where its row says.
TEST(RenameRecovery, ARowThatCannotFollowKeepsItsFileAtTheOldPlace) {
  TempDir dir;
  Library lib(dir / "library.db");
  const std::string run_file = dir / "organize-journal";
  const std::string from = dir / "Old/a.flac", to = dir / "New/a.flac";
  const int64_t a = lib.add(from, "A");
  lib.add(to, "stale row, no file");  // the path update to `to` fails on this row
  write_file(to, "a-bytes");          // moved before the crash, its row not
  Json head = {{"kind", "rename"},
               {"journal", Json::array()},
               {"moves", Json::array({to_json(OrganizeChange{a, from, to, std::nullopt})})},
               {"folder", dir / "Old"}};
  write_file(run_file, head.dump() + "\n");
  auto r = recover_organize_run(lib.with_db(), run_file, {dir.path()});
  // Settled although the move was not made: file and row agree again, which is all the recovery
  // owes, so the run file can go.
  ASSERT_TRUE(r.settled) << r.error->full();
  EXPECT_EQ(read_file(from), "a-bytes");
  EXPECT_FALSE(exists(to));
  EXPECT_EQ(lib.path_of(a), from);
  EXPECT_FALSE(exists(run_file));
}

// What keeps a rename's run file: its files at neither place (the music folder's drive not there), and a
// library that cannot be written. Meanwhile nothing moves and no row changes; the paths it names are
// answered for the scan to pass by. Once the drive is back, or the library writable, the next try
// finishes it.
TEST(RenameRecovery, AMissingDriveOrALibraryThatCannotBeWrittenKeepsTheRunFileAndChangesNothing) {
  // Both causes share one set-up and one expected outcome, and differ only in the lines that bring
  // the trouble about and take it away again.
  for (const bool missing_drive : {true, false}) {
    SCOPED_TRACE(missing_drive ? "drive not there" : "library cannot be written");
    TempDir dir;
    Library lib(dir / "library.db");
    const std::string music = dir / "music", run_file = dir / "organize-journal";
    const std::string old_dir = music + "/Band/Old", new_dir = music + "/Band/New";
    std::vector<OrganizeChange> moves;
    // Four moves in three states: 0 has file and row at the new place, 1 has its file there but
    // its row still at the old, 2 and 3 have not moved.
    for (int i = 0; i < 4; ++i) {
      const std::string name = std::to_string(i) + ".flac";
      moves.push_back({lib.add(i == 0 ? new_dir + "/" + name : old_dir + "/" + name, "T"),
                       old_dir + "/" + name, new_dir + "/" + name, std::nullopt});
      write_file(i < 2 ? new_dir + "/" + name : old_dir + "/" + name,
                 "bytes " + name);  // killed after 2 moves
    }
    Json head = {{"kind", "rename"},
                 {"journal", Json::array()},
                 {"moves", json::array_of(moves)},
                 {"folder", old_dir}};
    write_file(run_file, head.dump() + "\n");
    const std::string away = dir / "unmounted";
    if (missing_drive) {
      std::filesystem::rename(music, away);
      std::filesystem::create_directory(music);  // the empty mount point
    } else {
      ASSERT_TRUE(lib.conn.exec("PRAGMA query_only = 1"));
    }
    auto r = recover_organize_run(lib.with_db(), run_file, {music});
    ASSERT_FALSE(r.settled);
    // Not settled yet readable: the run file is sound and only the surroundings are wrong, so a
    // later try is worthwhile.
    EXPECT_FALSE(r.unreadable);
    EXPECT_TRUE(exists(run_file)) << "kept for the next try";
    // The outer message is the same for both causes; the cause itself is further down the chain,
    // and full() shows it.
    EXPECT_EQ(r.error->message(), "finishing a rename");
    EXPECT_NE(r.error->full().find(missing_drive ? "is at neither" : "finishing the move of"),
              std::string::npos)
        << r.error->full();
    // Both paths of each move are held, because until the rename is settled either one may turn
    // out to be the file's place.
    for (const auto& m : moves)
      EXPECT_TRUE(std::count(r.held.begin(), r.held.end(), m.from) &&
                  std::count(r.held.begin(), r.held.end(), m.to));
    if (missing_drive) {
      EXPECT_TRUE(std::filesystem::is_empty(music)) << "nothing made on the empty mount point";
      // remove takes away only an empty folder, so the real one can be put back under this name.
      std::filesystem::remove(music);
      std::filesystem::rename(away, music);
    } else {
      // As found: moved files and their rows where they were; the rest not moved.
      EXPECT_EQ(lib.path_of(moves[0].track_id), moves[0].to);
      EXPECT_EQ(lib.path_of(moves[1].track_id), moves[1].from);
      EXPECT_TRUE(!exists(moves[1].from) && exists(moves[1].to)) << "the moved file stays where it was found";
      EXPECT_TRUE(exists(moves[2].from) && !exists(moves[2].to));
      ASSERT_TRUE(lib.conn.exec("PRAGMA query_only = 0"));
    }
    // Only move 0 had its row at the new path from the start; the failed try must not have brought
    // the others along.
    for (size_t i = 0; i < moves.size(); ++i)
      EXPECT_EQ(lib.path_of(moves[i].track_id), i == 0 ? moves[i].to : moves[i].from) << "rows unchanged";

    // The same run file, untouched since the first try, is now enough to finish all four moves.
    r = recover_organize_run(lib.with_db(), run_file, {music});
    ASSERT_TRUE(r.settled) << r.error->full();
    EXPECT_FALSE(exists(run_file));
    for (const auto& m : moves) {
      EXPECT_EQ(lib.path_of(m.track_id), m.to);
      EXPECT_TRUE(exists(m.to));
    }
    EXPECT_FALSE(exists(old_dir));
  }
}

// Run files nobody should trust: made by hand or damaged. Nothing outside the music folder moves, no
// file is deleted, each bad entry is passed over with its log line, and what was sound is settled.
TEST(RunFileChecks, HostileMovesAndJournalEntriesArePassedOverAndTouchNothing) {
  TempDir dir;
  Library lib(dir / "library.db");
  // outside is a sibling of music in the same temporary folder. Only music is given to the
  // recovery as a music folder, so whatever names this place has to be refused.
  const std::string music = dir / "music", outside = dir / "home", run_file = dir / "organize-journal";
  write_file(outside + "/secret.flac", "secret");
  write_file(music + "/a/same.flac", "same");
  write_file(music + "/a/linked.flac", "linked");
  // Two names for one file. Seen by its bytes alone, this looks like a copy that was placed with
  // its source not yet removed, and removing the "source" would take away one of the names.
  ASSERT_EQ(::link((music + "/a/linked.flac").c_str(), (music + "/a/LINKED.flac").c_str()), 0);
  write_file(music + "/a/in.flac", "in");
  write_file(music + "/a/sound.flac", "sound");
  const int64_t secret = lib.add(outside + "/secret.flac", "Secret");
  const int64_t same = lib.add(music + "/a/same.flac", "Same");
  const int64_t linked = lib.add(music + "/a/LINKED.flac", "Linked");
  const int64_t in = lib.add(music + "/a/in.flac", "In");
  const int64_t sound = lib.add(music + "/a/sound.flac", "Sound");
  struct Case {
    const char* name;
    OrganizeChange move;
    // A part of the log line that the refusal must leave. Checking the text makes sure that the
    // move was refused for its own reason and not by chance for another.
    std::string logged;
  } cases[] = {
      {"a source outside every music folder",
       {secret, outside + "/secret.flac", music + "/b/secret.flac", {}},
       "source " + outside + "/secret.flac of track " + std::to_string(secret) +
           " is outside the music folders"},
      {"a target outside",
       {in, music + "/a/in.flac", outside + "/in.flac", {}},
       "target " + outside + "/in.flac of track " + std::to_string(in) + " is outside the music folders"},
      {"source and target one text",
       {same, music + "/a/same.flac", music + "/a/same.flac", {}},
       music + "/a/same.flac and " + music + "/a/same.flac are one file"},
      {"one file under two names",
       {linked, music + "/a/linked.flac", music + "/a/LINKED.flac", {}},
       music + "/a/linked.flac and " + music + "/a/LINKED.flac are one file"},
      {"a track that does not exist",
       {424242, music + "/a/in.flac", music + "/b/in.flac", {}},
       "track 424242 not found"},
      {"a track that is at neither place",
       {in, music + "/a/other.flac", music + "/b/other.flac", {}},
       "track " + std::to_string(in) + " is at neither"},
  };
  std::vector<OrganizeChange> moves;
  for (const auto& c : cases) moves.push_back(c.move);
  // The sound move comes last, so it is reached only if the six bad ones before it are passed over
  // and do not stop the recovery.
  moves.push_back({sound, music + "/a/sound.flac", music + "/b/sound.flac", std::nullopt});
  const std::vector<OrganizeChange> journal = {{in, outside + "/x.flac", music + "/a/in.flac", std::nullopt}};
  // The order matters: the rename finishes the sound move, and the apply then finds it already at
  // its target. The bad moves must change nothing in either round.
  for (const char* kind : {"rename", "apply"}) {
    SCOPED_TRACE(kind);
    std::vector<std::string> lines;
    // Collects the log lines of this round. The writer refers to a vector that lives for one
    // iteration only.
    log::set_writer_for_tests([&](std::string_view l) { lines.emplace_back(l); });
    Json head = {{"kind", kind},
                 {"journal", json::array_of(journal)},
                 {"moves", json::array_of(moves)},
                 {"folder", outside}};
    std::string marks;
    // The bad moves get their mark as well, so a mark alone must not be enough to have a move
    // accepted.
    for (size_t i = 0; i < moves.size(); ++i) marks += "a " + std::to_string(i) + "\n";
    write_file(run_file, head.dump() + "\n" + marks);
    auto r = recover_organize_run(lib.with_db(), run_file, {music});
    // Taken off before the ASSERT below, which may leave the test at once; a writer left in place
    // would go on pointing at a vector that is gone.
    log::set_writer_for_tests(nullptr);
    ASSERT_TRUE(r.settled) << r.error->full();
    // The planted entry would have an undo fetch a file from outside the music folder. The one
    // entry allowed to come back is that of the sound move.
    for (const auto& e : r.journal)
      EXPECT_TRUE(e.track_id == sound) << "the planted journal entry is dropped: " << e.from;
    for (const auto& c : cases) {
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.find(c.logged) != std::string::npos; }))
          << c.name << " is not logged";
    }
    EXPECT_EQ(read_file(outside + "/secret.flac"), "secret");
    EXPECT_EQ(read_file(music + "/a/same.flac"), "same");
    EXPECT_EQ(read_file(music + "/a/linked.flac"), "linked");
    EXPECT_EQ(read_file(music + "/a/LINKED.flac"), "linked");
    EXPECT_EQ(read_file(music + "/a/in.flac"), "in");
    // None of the refused targets may have come into being, neither outside nor in the music
    // folder.
    EXPECT_FALSE(exists(outside + "/in.flac") || exists(music + "/b/secret.flac") ||
                 exists(music + "/b/in.flac"));
    EXPECT_TRUE(exists(outside)) << "a folder outside is never removed";
    EXPECT_EQ(lib.path_of(secret), outside + "/secret.flac");
    EXPECT_EQ(lib.path_of(in), music + "/a/in.flac");
    EXPECT_EQ(lib.path_of(linked), music + "/a/LINKED.flac");
  }
  EXPECT_EQ(lib.path_of(sound), music + "/b/sound.flac") << "the sound move of the rename is finished";
}

// Three renames one after the other on the same files: one that succeeds, one that stops at a
// taken target and is rolled back, and one that is refused because of a run file. Each starts from
// the state the one before left.
TEST(RenameRun, MovesEveryFileRemovesTheEmptiedFolderAndLeavesNoRunFile) {
  TempDir dir;
  Library lib(dir / "library.db");
  // Shared by all three runs. It records which paths are being moved at the moment, so it must
  // hold none of them once a rename has returned.
  scan::MovingFiles moving;
  const std::string run_file = dir / "organize-journal";
  RenamePlan plan;
  for (int i = 0; i < 3; ++i) {
    const std::string from = dir / ("Old/" + std::to_string(i) + ".flac");
    write_file(from, "b" + std::to_string(i));
    plan.moves.push_back(
        {lib.add(from, "T"), from, dir / ("New/" + std::to_string(i) + ".flac"), std::nullopt});
  }
  plan.emptied_folder = dir / "Old";
  // Refers into the plan and is read again after the later runs: their checks compare with the
  // targets of this first rename.
  const auto& moves = plan.moves;
  const std::vector<OrganizeChange> journal = {{9, "/x", "/y", std::nullopt}};
  auto run = apply_rename(lib.with_db(), plan, journal, moving, run_file);
  ASSERT_FALSE(run.error) << run.error->full();
  EXPECT_EQ(run.moved, 3u);
  // Unlike an organiser run, a rename adds no entries of its own; the journal handed in comes back
  // unchanged.
  EXPECT_EQ(run.journal, journal);
  for (const auto& m : moves) {
    EXPECT_EQ(lib.path_of(m.track_id), m.to);
    EXPECT_FALSE(moving.holds(m.from) || moving.holds(m.to)) << "holds end with the move";
  }
  EXPECT_FALSE(exists(dir / "Old"));
  EXPECT_FALSE(exists(run_file));

  // A taken target stops the run there, and what had moved goes back: every file in one folder, every
  // row naming its file, and the answer says how many had moved and why it stopped.
  write_file(dir / "Old/0.flac", "new");
  const int64_t fresh = lib.add(dir / "Old/0.flac", "Fresh");
  // The way back from New to Old, with move 1 put first on purpose. It succeeds, move 0 then meets
  // the file at Old/0.flac, and move 2 is not tried, which gives the "1 of 3" in the message.
  RenamePlan back;
  back.moves = {{moves[1].track_id, moves[1].to, dir / "Old/1.flac", std::nullopt},
                {moves[0].track_id, moves[0].to, dir / "Old/0.flac", std::nullopt},
                {moves[2].track_id, moves[2].to, dir / "Old/2.flac", std::nullopt}};
  back.emptied_folder = dir / "New";
  run = apply_rename(lib.with_db(), back, {}, moving, run_file);
  ASSERT_TRUE(run.error);
  // One file had moved but was taken back, so the count is zero; how far the run got is told in
  // the message only.
  EXPECT_EQ(run.moved, 0u);
  EXPECT_EQ(
      run.error->message().rfind("1 of 3 files had moved when the rename stopped; they were moved back to " +
                                     (dir / "New") + ": copy ",
                                 0),
      0u)
      << run.error->full();
  for (const auto& m : moves) EXPECT_EQ(lib.path_of(m.track_id), m.to);
  EXPECT_EQ(lib.path_of(fresh), dir / "Old/0.flac");
  EXPECT_EQ(read_file(dir / "Old/0.flac"), "new");
  // The file that had already moved must not stay behind in the old folder, or the album would be
  // split over two folders.
  EXPECT_FALSE(exists(dir / "Old/1.flac"));
  EXPECT_FALSE(exists(run_file));

  // An earlier run file that still stands is never overwritten: the rename is refused before anything.
  write_file(run_file, "kept\n");
  run = apply_rename(lib.with_db(), plan, {}, moving, run_file);
  ASSERT_TRUE(run.error);
  EXPECT_NE(run.error->message().find("could not be finished"), std::string::npos) << run.error->message();
  // The bytes are compared, not just the file's presence: this file may be the only record of an
  // unfinished run, so the refusal must come before anything is written to it.
  EXPECT_EQ(read_file(run_file), "kept\n");
  for (const auto& m : moves) EXPECT_EQ(lib.path_of(m.track_id), m.to);
}

}  // namespace
}  // namespace tb::files::test
