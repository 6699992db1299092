// Whether a path lies in a folder: by text and through links, with the folder itself or without it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tb/base/path_within.hpp"

namespace {

namespace stdfs = std::filesystem;
using tb::fs::resolved_at_or_under;
using tb::fs::resolved_path;
using tb::fs::text_at_or_under;
using tb::fs::text_strictly_under;

// Checks two ways of asking whether a path lies in a folder: comparing the written parts, and
// comparing after links have been followed. The first table works on text alone, so its paths need
// not exist. The fixture then builds a small tree with links under /tmp for the remaining tests,
// which check resolved_path by itself and then run the resolved and the text check over the same
// pairs. Where the two expected columns of that last table differ, a link is the reason.
TEST(PathWithin, ByTextPartByPart) {
  struct Case {
    const char *path, *folder;
    // The two differ only where path and folder normalise to the same place: "/m/a/.." is "/m", so
    // it is at the folder but not strictly under it.
    bool at_or_under, strictly_under;
  };
  // Whole parts are compared, so "/m2/a.mp3" is not in "/m" although the text starts alike, and
  // case matters. Dots are normalised first: "/m/../x" becomes "/x" and leaves "/m". An empty
  // folder takes in both absolute and relative paths, while an empty path is not in "/".
  for (const auto& c : std::vector<Case>{
           {"/m/a.mp3", "/m", true, true},
           {"/m", "/m", true, false},
           {"/m/", "/m", true, false},
           {"/m", "/m/", true, false},
           {"/m//x/a.mp3", "/m/x", true, true},
           {"/m/x", "/m//x/", true, false},
           {"/m2/a.mp3", "/m", false, false},
           {"/M/a.mp3", "/m", false, false},
           {"/m/a", "/m/a/b", false, false},
           {"m/a.mp3", "/m", false, false},
           {"/m/a.mp3", "m", false, false},
           {"a/b", "a", true, true},
           {"/m/./a", "/m", true, true},
           {"/m/../x", "/m", false, false},
           {"/m/a/..", "/m", true, false},
           {"/x/../m/a", "/m/", true, true},
           {"/m/a", "/x/../m", true, true},
           {"../a", "..", true, true},
           {"a/..", ".", true, false},
           {"/", "/", true, false},
           {"/x", "/", true, true},
           {"/", "/m", false, false},
           {"", "/", false, false},
           {"/a", "", true, true},
           {"a", "", true, true},
           {"", "", true, false},
       }) {
    EXPECT_EQ(text_at_or_under(c.path, c.folder), c.at_or_under) << c.path << " in " << c.folder;
    EXPECT_EQ(text_strictly_under(c.path, c.folder), c.strictly_under) << c.path << " in " << c.folder;
  }
}

class Resolved : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tb-path-within-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = stdfs::path(tmpl);
    // real/sub, other/f; link -> real, real/out -> other, real/loop -> real/loop.
    stdfs::create_directories(dir / "real" / "sub");
    stdfs::create_directories(dir / "other" / "f");
    stdfs::create_directory_symlink(dir / "real", dir / "link");
    stdfs::create_directory_symlink(dir / "other", dir / "real" / "out");
    // The link names itself as its target. Creating it works, since a target need not exist, but
    // following it can only end in an error.
    stdfs::create_symlink(dir / "real" / "loop", dir / "real" / "loop");
  }
  // remove_all deletes links themselves and does not follow them, so neither real/out nor the loop
  // leads it astray.
  void TearDown() override { stdfs::remove_all(dir); }
  stdfs::path dir;
};

TEST_F(Resolved, PathsFollowTheirLinksAsFarAsTheyExist) {
  struct Case {
    stdfs::path in, out;
  };
  // The part that exists is resolved and the rest is appended: in link/missing/x/ the link becomes
  // real, "missing" does not exist, and the result is real/missing/x without the trailing slash.
  // An empty path stays empty.
  for (const auto& c : std::vector<Case>{
           {dir / "link" / "sub", dir / "real" / "sub"},
           {dir / "link" / "sub" / "", dir / "real" / "sub"},
           {dir / "link" / "missing" / "x" / "", dir / "real" / "missing" / "x"},
           {dir / "real" / "out" / "f", dir / "other" / "f"},
           {dir / "link" / ".." / "other", dir / "other"},
           {dir / "real" / "." / "sub", dir / "real" / "sub"},
           // A loop cannot be resolved: the path as written, normalised.
           {dir / "real" / "loop" / "." / "x" / "", dir / "real" / "loop" / "x"},
           {"/", "/"},
           {"", ""},
       })
    EXPECT_EQ(resolved_path(c.in), c.out) << c.in;
}

TEST_F(Resolved, AtOrUnderThroughLinks) {
  struct Case {
    stdfs::path path, folder;
    bool resolved, text;
  };
  // Links can change the answer either way. link/sub resolves to real/sub, so it is in real
  // although the text says no; real/out/f resolves to other/f, so it is not in real although the
  // text says yes.
  for (const auto& c : std::vector<Case>{
           {dir / "link" / "sub", dir / "real", true, false},
           {dir / "real", dir / "link", true, false},
           {dir / "link" / "", dir / "real", true, false},
           {dir / "real" / "out" / "f", dir / "real", false, true},
           {dir / "real" / "out" / "f", dir / "other", true, false},
           {dir / "link" / "..", dir / "real", false, false},
           {dir / "real" / "missing" / "x", dir / "link", true, false},
           {dir / "other", dir / "real", false, false},
       }) {
    // The folder is resolved as well as the path: real counts as inside link because link leads to
    // real.
    EXPECT_EQ(resolved_at_or_under(c.path, c.folder), c.resolved) << c.path << " in " << c.folder;
    EXPECT_EQ(text_at_or_under(c.path, c.folder), c.text) << c.path << " in " << c.folder;
  }
}

}  // namespace
