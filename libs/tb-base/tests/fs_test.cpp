// Whole-file replacement through links, and its failures.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fstream>
#include <sstream>

#include "tb/base/fs.hpp"

namespace {

namespace stdfs = std::filesystem;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tb-fs-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { stdfs::remove_all(dir); }
  stdfs::path dir;
};

TEST_F(AtomicWrite, ChainsOfLinksAreFollowedToTheFileTheyName) {
  stdfs::create_directories(dir / "a" / "b");
  // link -> a/hop (relative) -> b/final (relative to a/), which does not exist yet.
  stdfs::create_symlink("a/hop", dir / "link");
  stdfs::create_symlink("b/final", dir / "a" / "hop");
  EXPECT_EQ(*tb::fs::resolve_links(dir / "link"), dir / "a" / "b" / "final");
  ASSERT_TRUE(tb::fs::write_file_atomic(dir / "link", "one").ok());
  EXPECT_EQ(slurp(dir / "a" / "b" / "final"), "one");
  EXPECT_TRUE(stdfs::is_symlink(dir / "link"));
  struct stat st;
  ASSERT_EQ(stat((dir / "a" / "b" / "final").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(tb::fs::write_file_atomic(dir / "link", "").ok());
  EXPECT_EQ(slurp(dir / "a" / "b" / "final"), "");
  // Only the entries made here remain: no temporary file is left behind.
  size_t n = 0;
  for ([[maybe_unused]] auto& e : stdfs::recursive_directory_iterator(dir)) ++n;
  EXPECT_EQ(n, 5u);  // link, a, a/hop, a/b, a/b/final
}

TEST_F(AtomicWrite, FailuresLeaveTheDestinationAlone) {
  stdfs::create_symlink("loop2", dir / "loop1");
  stdfs::create_symlink("loop1", dir / "loop2");
  auto st = tb::fs::write_file_atomic(dir / "loop1", "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().full(), "Too many levels of symbolic links (os error 40)");

  st = tb::fs::write_file_atomic(dir / "missing" / "f", "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().full(), "No such file or directory (os error 2)");
  EXPECT_FALSE(stdfs::exists(dir / "missing"));
}

// The ledger of the program's own temporaries: a noted one that a crash left goes at the next start,
// and nothing else does, not even a file of a like name that the ledger does not name.
TEST_F(AtomicWrite, NotedTemporariesAreRemovedAndNothingElse) {
  struct Case {
    const char* name;
    bool own;
  } names[] = {{".song.flac.tbtmp-Ab12Cd", true},
               {".backup.db.tmp-Zz09aa", true},
               {".backup.db.tmp-Zz09aa-journal", true},
               {"song.flac.tbtmp-Ab12Cd", false},
               {".song.flac.tbtmp-Ab12C", false},
               {".song.flac.tbtmp-Ab1_Cd", false},
               {".song.flac", false},
               {".tbtmp-Ab12Cd", false}};
  for (const auto& c : names) EXPECT_EQ(tb::fs::is_own_temp_name(c.name), c.own) << c.name;

  const std::string left = (dir / ".song.flac.tbtmp-Ab12Cd").string();
  const std::string users = (dir / ".song.flac.tbtmp-User01").string();
  const std::string planted = (dir / "song.flac").string();
  for (const auto& p : {left, left + "-journal", users, planted}) std::ofstream(p) << "x";
  tb::fs::set_temp_ledger(dir / "ledger");
  {
    const tb::fs::NotedTemp crashed(left);  // as if the process died here: the line stays
    std::ofstream(dir / "copy-of-ledger") << std::ifstream(dir / "ledger").rdbuf();
  }
  EXPECT_EQ(stdfs::file_size(dir / "ledger"), 0u) << "emptied once nothing is noted";
  // The ledger a crash left, with a line a damaged ledger might hold that names a file of the user's.
  std::ofstream(dir / "ledger") << std::ifstream(dir / "copy-of-ledger").rdbuf() << planted << "\n";
  EXPECT_EQ(tb::fs::remove_noted_temps(), 2u);
  EXPECT_FALSE(stdfs::exists(left));
  EXPECT_FALSE(stdfs::exists(left + "-journal"));
  EXPECT_TRUE(stdfs::exists(users));
  EXPECT_TRUE(stdfs::exists(planted));
  tb::fs::set_temp_ledger({});
}

}  // namespace
