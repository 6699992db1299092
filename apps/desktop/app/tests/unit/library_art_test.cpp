// Album-art thumbnails and read_art on pictures made by ffmpeg, read back with the codec.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "library_fixture.hpp"
#include "tb/app/command.hpp"
#include "tb/app/library/art.hpp"
#include "tb/app/library/image_codec.hpp"

using tb::Json;
namespace fs = std::filesystem;
namespace img = tb::app::image;

namespace {

using tbtest::slurp;
using tbtest::spit;

// ffmpeg's test pattern as one still picture.
void make_picture(const fs::path& out, int w, int h, const char* pix_fmt, const char* codec) {
  // The codec is named outright, so a file's content can disagree with its extension, as in the
  // PNG saved as .jpg below. The path is wrapped in single quotes and so must not contain one.
  std::ostringstream cmd;
  cmd << "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=" << w << "x" << h << ":rate=1 -frames:v 1"
      << " -pix_fmt " << pix_fmt << " -c:v " << codec << " -f image2 '" << out.string() << "'";
  // A failed ASSERT leaves only this helper; the calling test goes on without the picture.
  ASSERT_EQ(std::system(cmd.str().c_str()), 0) << cmd.str();
}

// Gives each test its own temporary root with the artwork folder two levels down, which leaves
// room beside it for files that must not be reachable.
class Art : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tb-art-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    artwork = root / "Tambrel" / "artwork";
    fs::create_directories(artwork);
  }
  void TearDown() override { fs::remove_all(root); }

  // The reply's MIME type and decoded-size prefix check: "data:<mime>;base64,<b64 of bytes>".
  void expect_served(const tb::Result<std::optional<std::string>>& r, const char* mime,
                     const std::string& bytes) {
    ASSERT_TRUE(r.ok()) << r.error().full();
    ASSERT_TRUE(r->has_value());
    // The expected text comes from data_url itself, whose encoding has its own test at the end of
    // the file.
    EXPECT_EQ(**r, tb::app::data_url(mime, bytes));
  }
  // On a decoding failure this records the error and returns an empty picture, so the callers'
  // size checks fail too instead of reading a missing value.
  img::Picture decode_file(const fs::path& p, img::Format f) {
    auto pic = img::decode(slurp(p), f);
    EXPECT_TRUE(pic.ok()) << p << ": " << (pic.ok() ? "" : pic.error().full());
    return pic.ok() ? *pic : img::Picture{};
  }

  fs::path root, artwork;
};

TEST(ArtFit, FitsIntoTheBoxEnlargingSmallPictures) {
  // The longer side becomes 300 and the other is rounded: 600x201 gives 100.5, so 101, and 7x3
  // gives 128.57, so 129. 3000x4 would give 0.4 and is held at 1, so no side vanishes.
  struct {
    uint32_t w, h, nw, nh;
  } cases[] = {{1000, 500, 300, 150}, {500, 1000, 150, 300}, {600, 201, 300, 101}, {3000, 4, 300, 1},
               {100, 50, 300, 150},   {7, 3, 300, 129},      {300, 300, 300, 300}, {1, 1, 300, 300}};
  for (const auto& c : cases) {
    auto [w, h] = img::fit_size(c.w, c.h);
    EXPECT_EQ(w, c.nw) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.nh) << c.w << "x" << c.h;
  }
}

TEST(ArtFit, ExtensionsAndFormats) {
  // The extension keeps its case, but the format lookup ignores it. A leading dot does not start
  // an extension, so ".png" has none, while "trail." has an empty one, which is a different answer
  // from none.
  struct {
    const char* name;
    const char* ext;  // nullptr: none
    int format;       // -1 none, 0 JPEG, 1 PNG
  } cases[] = {{"a.jpg", "jpg", 0},   {"A.JPEG", "JPEG", 0}, {"x.JfIf", "JfIf", 0},  {"p.png", "png", 1},
               {"p.APNG", "APNG", 1}, {"g.gif", "gif", -1},  {"noext", nullptr, -1}, {".png", nullptr, -1},
               {"..", nullptr, -1},   {"a.b.png", "png", 1}, {"trail.", "", -1}};
  for (const auto& c : cases) {
    auto ext = img::file_extension(c.name);
    ASSERT_EQ(ext.has_value(), c.ext != nullptr) << c.name;
    if (!ext) continue;
    EXPECT_EQ(*ext, c.ext);
    auto f = img::format_for_extension(*ext);
    // Relies on the enumerators' values, JPEG being 0 and PNG 1.
    EXPECT_EQ(f ? int(*f) : -1, c.format) << c.name;
  }
}

TEST(ArtResample, AveragesWhenShrinkingAndBlendsWhenEnlarging) {
  // A 4x2 grey picture of columns 0, 100, 200, 40 shrunk to 2x1 averages pairs: 50 and 120.
  img::Picture p{4, 2, 1, 8, {0, 100, 200, 40, 0, 100, 200, 40}};
  // Both rows are equal, so averaging over the height changes nothing and the result shows the
  // column pairs alone.
  auto s = img::resize_area(p, 2, 1);
  EXPECT_EQ(s.data, (std::vector<uint8_t>{50, 120}));
  // 3 -> 1 covers all three pixels equally.
  img::Picture q{3, 1, 1, 8, {30, 60, 90}};
  EXPECT_EQ(img::resize_area(q, 1, 1).data, (std::vector<uint8_t>{60}));
  // Enlarging 2 -> 4 blends linearly between the two, edges clamped.
  img::Picture e{2, 1, 1, 8, {0, 200}};
  // Pixel centres are mapped back to the source: the four outputs fall at -0.25, 0.25, 0.75 and
  // 1.25. The outer two clamp to 0 and 200, and the inner two blend to 50 and 150.
  EXPECT_EQ(img::resize_area(e, 4, 1).data, (std::vector<uint8_t>{0, 50, 150, 200}));
  // 16-bit samples keep their full range.
  img::Picture w{2, 1, 1, 16, {}};
  // Two 16-bit samples take four bytes, copied in and out in the machine's own byte order.
  w.data.resize(4);
  uint16_t v[2] = {0, 65535};
  std::memcpy(w.data.data(), v, 4);
  auto ws = img::resize_area(w, 1, 1);
  uint16_t out;
  std::memcpy(&out, ws.data.data(), 2);
  // The mean is 32767.5, which rounds up.
  EXPECT_EQ(out, 32768);
}

TEST_F(Art, JpegAndPngThumbnailsFitTheBox) {
  // The last four fields describe the thumbnail: channels and depth must survive from the source,
  // so grey stays at one channel and rgb48be at 16 bits. COVER.JPG still gets a JPEG thumbnail,
  // though its reply is labelled image/png. For quarter.jpg, 601 * 300 / 1199 is 150.4, hence a
  // height of 150.
  struct {
    const char* name;
    int w, h;
    const char* pix_fmt;
    const char* codec;
    img::Format fmt;
    const char* mime;
    uint32_t tw, th;
    uint8_t channels, depth;
  } cases[] = {
      {"cover.jpg", 1000, 500, "yuvj420p", "mjpeg", img::Format::Jpeg, "image/jpeg", 300, 150, 3, 8},
      {"small.png", 200, 100, "rgb24", "png", img::Format::Png, "image/png", 300, 150, 3, 8},
      {"deep.png", 120, 60, "rgb48be", "png", img::Format::Png, "image/png", 300, 150, 3, 16},
      {"alpha.png", 600, 600, "rgba", "png", img::Format::Png, "image/png", 300, 300, 4, 8},
      {"grey.png", 900, 300, "gray", "png", img::Format::Png, "image/png", 300, 100, 1, 8},
      {"COVER.JPG", 400, 200, "yuvj420p", "mjpeg", img::Format::Jpeg, "image/png", 300, 150, 3, 8},
      // Decoded at an eighth (exactly the box) and at a quarter (an odd size just covering it).
      {"eighth.jpg", 2400, 1200, "yuvj420p", "mjpeg", img::Format::Jpeg, "image/jpeg", 300, 150, 3, 8},
      {"quarter.jpg", 1199, 601, "yuvj420p", "mjpeg", img::Format::Jpeg, "image/jpeg", 300, 150, 3, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path art = artwork / c.name;
    make_picture(art, c.w, c.h, c.pix_fmt, c.codec);
    auto r = tb::app::read_art_in(artwork, art.string());
    fs::path thumb = artwork / "thumbs" / c.name;
    // Stops here if there is no thumbnail, since the next steps read the file.
    ASSERT_TRUE(fs::exists(thumb));
    // Compares with the thumbnail's bytes, so serving the original picture would fail.
    expect_served(r, c.mime, slurp(thumb));
    img::Picture t = decode_file(thumb, c.fmt);
    EXPECT_EQ(t.width, c.tw);
    EXPECT_EQ(t.height, c.th);
    EXPECT_EQ(t.channels, c.channels);
    EXPECT_EQ(t.depth, c.depth);
  }
  // No temporary files are left beside the thumbnails.
  size_t n = 0;
  // Adds one for each regular file, so a leftover temporary file would push the total above the
  // number of cases. This also needs the names in the table to be distinct.
  for (const auto& e : fs::directory_iterator(artwork / "thumbs")) n += e.is_regular_file();
  EXPECT_EQ(n, std::size(cases));
}

TEST_F(Art, ThumbnailKeepsTheColoursOfTheSource) {
  // A flat colour comes through averaging unchanged.
  fs::path art = artwork / "flat.png";
  // 640 to 300 is not a whole-number ratio, so source pixels are shared between neighbouring
  // outputs. The colour stays exact only if the weights of each output add up to one.
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -f lavfi -i color=c=0x3366cc:size=640x320 -frames:v 1 "
                         "-pix_fmt rgb24 '" +
                         art.string() + "'")
                            .c_str()),
            0);
  ASSERT_TRUE(tb::app::read_art_in(artwork, art.string()).ok());
  img::Picture src = decode_file(art, img::Format::Png);
  img::Picture t = decode_file(artwork / "thumbs" / "flat.png", img::Format::Png);
  ASSERT_EQ(t.data.size(), 300u * 150 * 3);
  // The step is a multiple of three, so `i` stays on the first channel of a pixel while the loop
  // samples 46 of the 45000.
  for (size_t i = 0; i < t.data.size(); i += 3 * 997) {
    EXPECT_EQ(t.data[i], src.data[0]);
    EXPECT_EQ(t.data[i + 1], src.data[1]);
    EXPECT_EQ(t.data[i + 2], src.data[2]);
  }

  // A large JPEG, decoded at an eighth of its size: the colour holds within the codec's rounding.
  fs::path big = artwork / "flat.jpg";
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -f lavfi -i color=c=0x3366cc:size=2400x1200 -frames:v 1 "
                         "-pix_fmt yuvj444p -q:v 2 -c:v mjpeg -f image2 '" +
                         big.string() + "'")
                            .c_str()),
            0);
  ASSERT_TRUE(tb::app::read_art_in(artwork, big.string()).ok());
  // The reference is the decoded JPEG, not the colour given to ffmpeg, because encoding may
  // already have shifted it.
  img::Picture whole = decode_file(big, img::Format::Jpeg);
  img::Picture small = decode_file(artwork / "thumbs" / "flat.jpg", img::Format::Jpeg);
  ASSERT_EQ(small.data.size(), 300u * 150 * 3);
  for (size_t i = 0; i < small.data.size(); i += 3 * 997)
    for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(small.data[i + k], whole.data[k], 3) << i;
}

TEST_F(Art, OtherFilesAreServedAsTheyAre) {
  // The extension picks the decoder, so this PNG is tried as a JPEG. The failure is not reported:
  // the file is served as it is, with the MIME type of its name.
  make_picture(artwork / "png-in-disguise.jpg", 50, 50, "rgb24", "png");
  spit(artwork / "anim.gif", "GIF89a not really");
  spit(artwork / "noext", "bytes");
  spit(artwork / "empty.jpg", "");
  spit(artwork / "broken.png", "\x89PNG\r\n\x1a\n garbage");
  struct {
    const char* name;
    const char* mime;
  } cases[] = {{"png-in-disguise.jpg", "image/jpeg"},
               {"anim.gif", "image/png"},
               {"noext", "image/png"},
               {"empty.jpg", "image/jpeg"},
               {"broken.png", "image/png"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tb::app::read_art_in(artwork, (artwork / c.name).string());
    expect_served(r, c.mime, slurp(artwork / c.name));
    // A file that could not be decoded must not leave a thumbnail behind, since an existing one is
    // used without being remade.
    EXPECT_FALSE(fs::exists(artwork / "thumbs" / c.name));
  }
  auto empty = tb::app::read_art_in(artwork, (artwork / "empty.jpg").string());
  // An empty file gives a data URL with nothing after the comma, not an empty answer.
  EXPECT_EQ(**empty, "data:image/jpeg;base64,");
}

TEST_F(Art, AnExistingThumbnailIsNeverRemade) {
  fs::path art = artwork / "a.jpg";
  make_picture(art, 1000, 500, "yuvj420p", "mjpeg");
  auto first = tb::app::read_art_in(artwork, art.string());
  // The new picture is upright, so a fresh thumbnail would be 188x300 instead of 300x150. Equal
  // replies therefore mean that the first one was reused.
  make_picture(art, 50, 80, "yuvj420p", "mjpeg");  // replaced under the same name
  auto second = tb::app::read_art_in(artwork, art.string());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(**first, **second);
}

TEST_F(Art, OnlyFilesInsideTheArtworkFolderAreRead) {
  fs::path outside = root / "secret.jpg";
  make_picture(outside, 64, 64, "yuvj420p", "mjpeg");
  fs::create_symlink(outside, artwork / "link.jpg");
  fs::create_directories(root / "Tambrel" / "artworkish");
  // A check that only compared the start of the path text would let this folder through.
  spit(root / "Tambrel" / "artworkish" / "x.jpg", "x");
  spit(root / "Tambrel" / "config.toml", "secret = 1");
  const std::string cases[] = {
      outside.string(),
      (artwork / "link.jpg").string(),                       // a link leading out
      (artwork / ".." / "config.toml").string(),             // climbing out
      (root / "Tambrel" / "artworkish" / "x.jpg").string(),  // a sibling sharing the name's start
      artwork.string(),                                      // the folder itself
      (artwork / "missing.jpg").string(),
      "/etc/passwd",
      "",
      "relative.jpg",
  };
  for (const auto& p : cases) {
    auto r = tb::app::read_art_in(artwork, p);
    // A refused path is a successful result without a value, the same answer as for a missing
    // file, so the caller cannot tell the two apart.
    ASSERT_TRUE(r.ok()) << p << ": " << r.error().full();
    EXPECT_FALSE(r->has_value()) << p;
  }
  // A refused path must not cause a thumbs folder to be made, either beside the outside picture or
  // in the artwork folder.
  EXPECT_FALSE(fs::exists(root / "thumbs"));
  EXPECT_FALSE(fs::exists(artwork / "thumbs"));
  // A link that stays inside the folder is followed.
  make_picture(artwork / "real.png", 10, 10, "rgb24", "png");
  fs::create_symlink(artwork / "real.png", artwork / "alias.png");
  auto r = tb::app::read_art_in(artwork, (artwork / "alias.png").string());
  ASSERT_TRUE(r.ok() && r->has_value());
}

TEST_F(Art, AnUnreadableEntryAnswersTheSystemsText) {
  // A folder inside the artwork folder exists but cannot be read as a file.
  fs::create_directories(artwork / "album.jpg");
  fs::create_directories(artwork / "plain");
  // One name has a picture extension and the other has none, so both ways of handling a file must
  // end in the same error.
  for (const char* name : {"album.jpg", "plain"}) {
    SCOPED_TRACE(name);
    auto r = tb::app::read_art_in(artwork, (artwork / name).string());
    ASSERT_FALSE(r.ok());
    // The text and number are those Linux gives for EISDIR.
    EXPECT_EQ(r.error().message(), "Is a directory (os error 21)");
  }
}

// Links planted where the thumbnail goes never carry the write out of the artwork folder.
TEST_F(Art, TheThumbnailWriteFollowsNoLinkOutOfTheFolder) {
  fs::path outside = root / "elsewhere";
  struct Case {
    const char* what;
    // Sets up the link inside the case's folder, after the picture has been made and before it is
    // read.
    std::function<void(const fs::path& folder)> plant;
  } cases[] = {
      {"thumbs is a link to a folder outside",
       [&](const fs::path& folder) { fs::create_directory_symlink(outside, folder / "thumbs"); }},
      {"the thumbnail is a dangling link to a file outside",
       [&](const fs::path& folder) {
         // Here thumbs is a real folder and only the file's own name is a link. Its target does
         // not exist, so a write that followed it would create the file outside.
         fs::create_directories(folder / "thumbs");
         fs::create_symlink(outside / "a.png", folder / "thumbs" / "a.png");
       }},
      {"a link to a folder outside under a subfolder",
       [&](const fs::path& folder) { fs::create_directory_symlink(outside, folder / "thumbs"); }},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied for each case, so a file written by one cannot be blamed on the next.
    fs::remove_all(outside);
    fs::create_directories(outside);
    // The third case, at index 2, is the one placed in "sub"; the order of the table matters here.
    fs::path folder = n == 2 ? artwork / "sub" : artwork / ("case" + std::to_string(n));
    ++n;
    fs::create_directories(folder);
    make_picture(folder / "a.png", 600, 400, "rgb24", "png");
    c.plant(folder);
    auto r = tb::app::read_art_in(artwork, (folder / "a.png").string());
    // The picture itself is served; nothing was written outside.
    expect_served(r, "image/png", slurp(folder / "a.png"));
    // The iterator is dereferenced only when the check fails, which is when the folder has an
    // entry to name.
    EXPECT_TRUE(fs::is_empty(outside)) << fs::directory_iterator(outside)->path();
  }
}

TEST_F(Art, AFifoOrDeviceInTheFolderIsRefusedWithoutWaiting) {
  ASSERT_EQ(mkfifo((artwork / "pipe.jpg").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((artwork / "pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", artwork / "zero.png");  // leads out: never read at all
  fs::create_directories(artwork / "thumbs");
  // Stands where the thumbnail of b.jpg would be, so looking for an existing thumbnail meets a
  // FIFO as well.
  ASSERT_EQ(mkfifo((artwork / "thumbs" / "b.jpg").c_str(), 0600), 0);
  make_picture(artwork / "b.jpg", 64, 64, "yuvj420p", "mjpeg");
  struct Case {
    std::string path;
    bool served;
  } cases[] = {
      {(artwork / "pipe.jpg").string(), false},
      {(artwork / "pipe").string(), false},
      {(artwork / "zero.png").string(), false},
      {(artwork / "b.jpg").string(), true},  // the FIFO in the thumbnail's place is passed over
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Runs on its own thread so that a blocking open shows up as a timeout after 20 seconds.
    auto call = std::async(std::launch::async, [&] { return tb::app::read_art_in(artwork, c.path); });
    ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "read_art hangs";
    auto r = call.get();
    if (c.served) {
      // Expects the bytes of the picture itself, as no thumbnail can be read from that place.
      expect_served(r, "image/jpeg", slurp(artwork / "b.jpg"));
    } else if (!r.ok()) {
      // The loop accepts either form of refusal, an error or an empty answer; the check after it
      // pins the FIFO to the error.
      EXPECT_EQ(r.error().message(), "not a regular file");
    } else {
      EXPECT_FALSE(r->has_value());
    }
  }
  // A FIFO nobody writes to: a plain open would wait forever; it answers the refusal.
  auto r = tb::app::read_art_in(artwork, (artwork / "pipe.jpg").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "not a regular file");
}

TEST_F(Art, ThroughTheCommandTableUsesTheDataFolder) {
  const char* old = std::getenv("XDG_DATA_HOME");
  // The value is copied because setenv may invalidate the pointer from getenv. Afterwards `old`
  // only tells whether the variable was set.
  std::string saved = old ? old : "";
  // The command finds its folder through this variable, as Tambrel/artwork below it, which is why
  // the fixture builds that layout.
  setenv("XDG_DATA_HOME", root.c_str(), 1);
  make_picture(artwork / "c.png", 20, 10, "rgb24", "png");
  const tb::app::Command* c = tb::app::find_command("read_art");
  ASSERT_NE(c, nullptr);
  auto call = [&](const Json& args) {
    tb::app::Call k{nullptr, c->name, args};
    return tb::app::run_command(*c, k);
  };
  // All three calls are made before the variable is put back, and the results are checked only
  // after that: a failing ASSERT returns at once and would leave the changed value to later tests.
  auto ok = call(Json{{"path", (artwork / "c.png").string()}});
  auto out = call(Json{{"path", (root / "Tambrel" / "config.toml").string()}});
  auto bad = call(Json{{"path", 5}});
  if (old)
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  ASSERT_TRUE(out.ok());
  // The empty answer of read_art_in becomes a JSON null on its way through the command.
  EXPECT_TRUE(out->is_null());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("invalid args `path` for command `read_art`:", 0), 0u);
}

TEST(ArtDataUrl, StandardBase64WithPadding) {
  // One leftover byte takes two padding signs and two bytes take one. The last two rows produce
  // "/" and "+", which the URL variant of Base64 replaces with other characters.
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"\xff\xfe\xfd", "//79"},
               {"\xfb\xef", "++8="}};
  for (const auto& c : cases) EXPECT_EQ(tb::app::data_url("m", c.in), std::string("data:m;base64,") + c.out);
}

}  // namespace
