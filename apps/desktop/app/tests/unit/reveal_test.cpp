// Showing a file in the file manager: a stand-in file manager owns org.freedesktop.FileManager1 on the
// test session bus and records what it is asked to show.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fake_file_manager.hpp"
#include "tb/shell/file_manager.hpp"

namespace {

using tbtest::FakeFileManager;

TEST(RevealInFileManager, AsksTheFileManagerToShowTheFileByItsUri) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
      << "needs a session bus (run under scripts/test-env)";
  FakeFileManager fm;
  ASSERT_TRUE(fm.owned()) << "could not own org.freedesktop.FileManager1 on the session bus";
  // The path need not exist; spaces, '#' and non-ASCII are escaped in the URI, nothing is interpreted.
  struct Case {
    const char* path;
    const char* uri;
  };
  const Case cases[] = {
      {"/music/My Album/01 #1 song.flac", "file:///music/My%20Album/01%20%231%20song.flac"},
      {"/music/Été/$(touch x);rm.mp3", "file:///music/%C3%89t%C3%A9/%24(touch%20x)%3Brm.mp3"},
  };
  for (const Case& c : cases) {
    auto st = tb::shell::reveal_in_file_manager(c.path);
    EXPECT_TRUE(st.ok()) << st.error().message();
  }
  auto shown = fm.shown();
  ASSERT_EQ(shown.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // GIO may keep some sub-delimiters literal; compare after decoding both.
    char* a = g_uri_unescape_string(shown[i].c_str(), nullptr);
    char* b = g_uri_unescape_string(cases[i].uri, nullptr);
    EXPECT_STREQ(a, b);
    EXPECT_EQ(shown[i].find(' '), std::string::npos) << shown[i];
    EXPECT_EQ(shown[i].rfind("file:///", 0), 0u);
    g_free(a);
    g_free(b);
  }
}

}  // namespace
