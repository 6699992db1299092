// Browse commands and read_art as the page reaches them: over HTTP from the real `tambrel --serve`.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness.hpp"

using tb::Json;
using tbtest::Tambrel;

namespace {

// Every answer is compared whole, `ok` and `value` together, so an error, a null or an extra field
// fails as surely as a wrong list.
TEST(ServeLibrary, BrowseListsOfAnEmptyLibraryAndArtOnlyFromTheArtworkFolder) {
  Tambrel t;
  for (const char* cmd : {"list_genres", "list_albums", "duplicates", "folder_children"}) {
    Json r = t.ipc(cmd);
    EXPECT_EQ(r, (Json{{"ok", true}, {"value", Json::array()}})) << cmd;
  }
  EXPECT_EQ(t.ipc("get_stats")["value"]["track_count"], 0);

  namespace fs = std::filesystem;
  const fs::path data = fs::path(t.data_home()) / "Tambrel";
  fs::create_directories(data / "artwork");
  std::ofstream(data / "artwork" / "a.gif", std::ios::binary) << "GIF";
  std::ofstream(data / "outside.gif", std::ios::binary) << "GIF";
  // The three bytes of "GIF" (0x47 0x49 0x46) fill one base64 group exactly, hence R0lG without
  // padding.
  EXPECT_EQ(t.ipc("read_art", Json{{"path", (data / "artwork" / "a.gif").string()}}),
            (Json{{"ok", true}, {"value", "data:image/png;base64,R0lG"}}));
  // A refusal is `ok` with null, not an error. outside.gif does exist, so its null comes from
  // where it lies; the `..` path begins with the artwork folder as text, so a plain prefix
  // comparison would let it through.
  for (const fs::path& p : {data / "outside.gif", data / "library.db", data / "artwork" / ".." / "library.db",
                            fs::path("/etc/passwd")}) {
    EXPECT_EQ(t.ipc("read_art", Json{{"path", p.string()}}), (Json{{"ok", true}, {"value", nullptr}})) << p;
  }
  EXPECT_FALSE(fs::exists(data / "thumbs"));
}

}  // namespace
