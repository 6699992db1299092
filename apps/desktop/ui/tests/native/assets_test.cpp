// The embedded asset table against the build output it was generated from, and the artwork it carries.
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "tb/ui/assets.hpp"

namespace fs = std::filesystem;

namespace {

// Compares the asset table built into the program with the files it came from: the built interface
// under `TB_UI_DIST` and the icons under `TB_UI_ICONS`. `table()` decompresses each entry into a
// map by path, and the tests check that map for completeness, page markup and picture headers,
// while content types and the window icon are read from the embedded data directly. Files are read
// in binary mode, and one that cannot be opened reads as an empty string, which shows up later as
// a mismatch or a missing header.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Decompresses in a stream because the caller passes no decompressed size.
std::string unbrotli(std::string_view in) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::string out;
  size_t avail_in = in.size();
  auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
  BrotliDecoderResult r;
  // The decoder moves `next_in` and `avail_in` on between rounds, while the output buffer starts
  // afresh. An output of 70000 bytes takes two rounds, 65536 and then 4464 bytes. All input is
  // offered at once, so a truncated stream asks for more input, ends the loop and fails the check
  // below.
  do {
    uint8_t buf[65536];
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // An ASSERT cannot be used in a function that returns a value, so after a failure the partial
  // output is still returned.
  EXPECT_EQ(r, BROTLI_DECODER_RESULT_SUCCESS);
  return out;
}

// `emplace` keeps the first of two equal paths, so a duplicate makes the map smaller than the
// table. Each call decompresses everything again.
std::map<std::string, std::string> table() {
  std::map<std::string, std::string> m;
  for (const auto& a : tb::ui::embedded_assets()) m.emplace(std::string(a.path), unbrotli(a.brotli));
  return m;
}

// 99 is no PNG colour type, whereas 0 means greyscale, so a header that was not read cannot pass
// for a real one.
struct PngInfo {
  unsigned width = 0, height = 0, bit_depth = 0, color_type = 99;
};

// Reads IHDR directly: the fields a PNG states about itself, before any conversion.
PngInfo ihdr_of(const std::string& bytes) {
  PngInfo i;
  // 26 bytes reach just past the colour type: signature 8, chunk length 4, chunk name 4, width 4,
  // height 4, depth 1, colour type 1. Testing the size first keeps the reads below in bounds.
  if (bytes.size() < 26 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0)
    return i;
  // PNG numbers are big-endian: 00 00 08 00 gives 2048. The cast to `uint8_t` comes first because
  // a signed char of 0x80 or more would spread its sign bit over the higher bytes.
  auto be32 = [&](size_t o) {
    return unsigned(uint8_t(bytes[o])) << 24 | unsigned(uint8_t(bytes[o + 1])) << 16 |
           unsigned(uint8_t(bytes[o + 2])) << 8 | unsigned(uint8_t(bytes[o + 3]));
  };
  i.width = be32(16);
  i.height = be32(20);
  i.bit_depth = uint8_t(bytes[24]);
  i.color_type = uint8_t(bytes[25]);
  return i;
}

}  // namespace

TEST(EmbeddedAssets, TableHoldsEveryBuiltFileByteForByte) {
  std::map<std::string, std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(TB_UI_DIST))
    if (e.is_regular_file())
      on_disk.emplace("/" + fs::relative(e.path(), TB_UI_DIST).generic_string(), read_file(e.path()));
  // With an empty build folder the loop below would check nothing and still pass.
  ASSERT_FALSE(on_disk.empty());
  auto embedded = table();
  ASSERT_EQ(embedded.size(), tb::ui::embedded_assets().size()) << "duplicate paths in the table";
  // Equal sizes, together with each disk path being found below, rule out extra entries in the
  // table.
  EXPECT_EQ(embedded.size(), on_disk.size());
  for (const auto& [path, bytes] : on_disk) {
    auto it = embedded.find(path);
    ASSERT_NE(it, embedded.end()) << path;
    // Comparing inside EXPECT_TRUE keeps whole file contents out of the failure message.
    EXPECT_TRUE(it->second == bytes) << path << " differs after decompression";
  }
}

TEST(EmbeddedAssets, ContentTypeFollowsExtension) {
  const std::map<std::string, std::string> want = {{".html", "text/html"},
                                                   {".js", "text/javascript"},
                                                   {".css", "text/css"},
                                                   {".png", "image/png"},
                                                   {".woff2", "font/woff2"}};
  for (const auto& a : tb::ui::embedded_assets()) {
    auto ext = fs::path(a.path).extension().string();
    // An extension outside the map stops the test here, before `at()` would throw.
    ASSERT_TRUE(want.count(ext)) << "unexpected file " << a.path;
    EXPECT_EQ(a.mime, want.at(ext)) << a.path;
  }
}

TEST(EmbeddedAssets, PageIsTheFixedShellDocument) {
  auto t = table();
  ASSERT_TRUE(t.count("/index.html"));
  const std::string& html = t["/index.html"];
  const std::vector<std::string> required = {
      R"(<!doctype html>)",
      R"(<html lang="en">)",
      R"(<meta charset="UTF-8" />)",
      R"(<link rel="icon" type="image/png" href="/icon.png" />)",
      R"(<meta name="viewport" content="width=device-width, initial-scale=1.0" />)",
      R"(<title>Tambrel</title>)"};
  for (const auto& r : required) EXPECT_NE(html.find(r), std::string::npos) << r;

  std::smatch m;
  // The pattern contains `)"`, which would end a plain raw string, hence the `re` delimiter. `m`
  // points into `html` and is reused by the next search, so the script path is looked up before
  // that.
  ASSERT_TRUE(std::regex_search(
      html, m,
      std::regex(
          R"re(<script type="module" crossorigin src="(/assets/index-[A-Za-z0-9_-]{8}\.js)"></script>)re")));
  EXPECT_TRUE(t.count(m[1])) << m[1] << " referenced but not embedded";
  ASSERT_TRUE(std::regex_search(
      html, m,
      std::regex(R"re(<link rel="stylesheet" crossorigin href="(/assets/index-[A-Za-z0-9_-]{8}\.css)">)re")));
  EXPECT_TRUE(t.count(m[1])) << m[1] << " referenced but not embedded";
  EXPECT_TRUE(std::regex_search(html, std::regex(R"(<body>\s*<div id="root"></div>\s*</body>)")));

  // The five files of the interface (page, script, style sheet, page icon, logo) and the bundled faces of
  // the three font families, which the style sheet names.
  int scripts = 0, sheets = 0, logos = 0, fonts = 0;
  // Each match adds 0 or 1, and the whole path has to fit the pattern.
  for (const auto& [path, bytes] : t) {
    scripts += std::regex_match(path, std::regex(R"(/assets/index-[A-Za-z0-9_-]{8}\.js)"));
    sheets += std::regex_match(path, std::regex(R"(/assets/index-[A-Za-z0-9_-]{8}\.css)"));
    logos += std::regex_match(path, std::regex(R"(/assets/logo-[A-Za-z0-9_-]{8}\.png)"));
    fonts += std::regex_match(
        path,
        std::regex(
            R"(/assets/(space-grotesk|ibm-plex-sans|ibm-plex-mono)-[a-z0-9-]+-[A-Za-z0-9_-]{8}\.woff2)"));
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(sheets, 1);
  EXPECT_EQ(logos, 1);
  EXPECT_GT(fonts, 0);
  // With 12 font files, for example, the table must hold exactly 17 entries.
  EXPECT_EQ(t.size(), 5u + fonts) << "a file that is neither one of the five nor a font face";
}

TEST(EmbeddedAssets, PicturesHaveTheirFixedSizes) {
  auto t = table();
  struct Case {
    std::string name, bytes;
    unsigned size;
  };
  std::vector<Case> cases = {
      {"page icon", t["/icon.png"], 128},
      {"packaging 32x32", read_file(fs::path(TB_UI_ICONS) / "32x32.png"), 32},
      {"packaging 128x128", read_file(fs::path(TB_UI_ICONS) / "128x128.png"), 128},
      {"packaging 128x128@2x", read_file(fs::path(TB_UI_ICONS) / "128x128@2x.png"), 256}};
  // The logo's file name carries a changing part, so it is found by prefix. The count below then
  // demands exactly one.
  for (const auto& [path, bytes] : t)
    if (path.starts_with("/assets/logo-")) cases.push_back({"logo", bytes, 2048});
  ASSERT_EQ(cases.size(), 5u);
  for (const auto& c : cases) {
    auto i = ihdr_of(c.bytes);
    EXPECT_EQ(i.width, c.size) << c.name;
    EXPECT_EQ(i.height, c.size) << c.name;
    EXPECT_EQ(i.bit_depth, 8u) << c.name;
    EXPECT_EQ(i.color_type, 6u) << c.name << " is not RGBA";
  }
  EXPECT_EQ(read_file(fs::path(TB_UI_ICONS) / "icon.icns").substr(0, 4), "icns");
  // The explicit length is needed because a string built from the bare literal would stop at its
  // first zero byte.
  EXPECT_EQ(read_file(fs::path(TB_UI_ICONS) / "icon.ico").substr(0, 4), std::string("\0\0\1\0", 4));
}

TEST(EmbeddedAssets, WindowIconIsTheDecoded32PixelIcon) {
  auto icon = tb::ui::window_icon_rgba();
  ASSERT_EQ(icon.size(), 4096u);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&img, (fs::path(TB_UI_ICONS) / "32x32.png").c_str()));
  // Set after the header is read, which fills in the file's own format, and before the buffer size
  // is computed from it.
  img.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> px(PNG_IMAGE_SIZE(img));
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr));
  ASSERT_EQ(px.size(), 4096u);
  // `std::equal` takes its length from `px` alone, so both sizes are asserted to be 4096, 32 x 32
  // x 4, beforehand.
  EXPECT_TRUE(std::equal(px.begin(), px.end(), icon.begin()));
  // Rows run top to bottom: the corner is outside the rounded tile, the centre column holds a bar.
  EXPECT_EQ(icon[3], 0) << "top-left pixel should be transparent";
  // Row 16, column 16 is pixel 528; its alpha byte is at 528 * 4 + 3 = 2115.
  EXPECT_EQ(icon[(16 * 32 + 16) * 4 + 3], 255) << "centre pixel should be opaque";
}
