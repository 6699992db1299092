// The metadata reader over real files of every kind, tagged with TagLib.
#include <sys/stat.h>
#include <sys/time.h>

#include <cmath>
#include <random>
#include <thread>

#include "fixtures.hpp"
#include "tb/core/scan/metadata.hpp"

namespace {

using tb::Json;
using namespace tb::scan;
namespace fs = std::filesystem;

// The texts carry odd spellings that the checks rely on: "3/12" must come back as 3, "+1,5 dB"
// with its decimal comma as 1.5, " 0.5 " with its spaces as 0.5, and the full date as the year
// 2003. Several tests share this map, so a changed value here needs the matching expectation
// changed in each of them.
const std::map<std::string, std::string> kFullTags = {
    {"TITLE", "Night Drive"},
    {"ARTIST", "Ola Ven"},
    {"ALBUM", "Lights"},
    {"ALBUMARTIST", "Various"},
    {"TRACKNUMBER", "3/12"},
    {"DISCNUMBER", "1/2"},
    {"DATE", "2003-05-12"},
    {"GENRE", "Ambient"},
    {"ARTISTSORT", "Ven, Ola"},
    {"ALBUMARTISTSORT", "Various Artists"},
    {"ALBUMSORT", "Lights, The"},
    {"REPLAYGAIN_TRACK_GAIN", "-6.48 dB"},
    {"REPLAYGAIN_TRACK_PEAK", "0.98"},
    {"REPLAYGAIN_ALBUM_GAIN", "+1,5 dB"},
    {"REPLAYGAIN_ALBUM_PEAK", " 0.5 "},
};

// One row of the table below: ext picks the base file and the name of the copy, the rest is what
// the reader must report for it.
struct KindCase {
  std::string ext, format;
  uint32_t sample_rate;
  uint16_t channels;
  // Empty means the JSON must hold null. That is the case for the lossy kinds except m4a, for
  // which 16 is expected.
  std::optional<uint32_t> bit_depth;
  uint64_t duration_ms;  // expected, within a few encoder frames
};

// Spells picture bytes as the JSON array of numbers that the reader's output uses. The loop
// variable is unsigned so that the PNG's first byte, 0x89, becomes 137; a signed char would give
// -119.
Json art_json(const std::string& bytes) {
  Json a = Json::array();
  for (unsigned char c : bytes) a.push_back(static_cast<int>(c));
  return a;
}

// Builds the expected JSON by hand for each kind and compares it whole, so an extra or missing key
// fails just as a wrong value does.
TEST(MetadataReader, ReadsEveryFileKindIntoTheTwentySixKeyJson) {
  const std::vector<KindCase> cases = {
      {"mp3", "MP3", 44100, 2, {}, 500},   {"m4a", "M4A", 44100, 2, 16, 500},
      {"aac", "AAC", 44100, 2, {}, 500},   {"flac", "FLAC", 44100, 2, 16, 500},
      {"ogg", "OGG", 44100, 2, {}, 500},   {"opus", "OPUS", 48000, 2, {}, 500},
      {"spx", "SPX", 16000, 1, {}, 500},   {"wav", "WAV", 44100, 2, 16, 500},
      {"aiff", "AIFF", 44100, 2, 16, 500}, {"wv", "WV", 44100, 2, 16, 500},
      {"ape", "APE", 44100, 2, 16, 500},   {"mpc", "MPC", 44100, 2, {}, 500},
  };
  fx::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    const fs::path p = fx::copy_base(c.ext, dir / ("song." + c.ext));
    fx::tag_file(p, kFullTags, {{3, "image/png", fx::png_bytes()}});
    auto r = read_track_metadata(p);
    ASSERT_TRUE(r.ok()) << r.error().full();
    const TrackMetadata& m = *r;
    // Taken after tagging, because tagging rewrites the file and changes both the size and the
    // modification time expected below.
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);

    // Encoders pad or trim the half-second tone, so anything from 420 to 580 ms passes.
    EXPECT_NEAR(static_cast<double>(m.duration_ms), static_cast<double>(c.duration_ms), 80.0);
    ASSERT_TRUE(m.bitrate_kbps.has_value());
    EXPECT_GT(*m.bitrate_kbps, 0u);

    Json want = Json::object();
    want["path"] = p.string();
    want["title"] = "Night Drive";
    want["artist"] = "Ola Ven";
    want["album"] = "Lights";
    want["album_artist"] = "Various";
    want["track_no"] = 3;
    want["disc_no"] = 1;
    // Copied from the result, as is the bitrate below, since both depend on the encoder. Their
    // ranges were checked above; here they only have to reach the JSON unchanged.
    want["duration_ms"] = m.duration_ms;
    want["sample_rate"] = c.sample_rate;
    want["bit_depth"] = c.bit_depth ? Json(*c.bit_depth) : Json(nullptr);
    want["channels"] = c.channels;
    want["bitrate_kbps"] = *m.bitrate_kbps;
    want["format"] = c.format;
    want["year"] = 2003;
    want["genre"] = "Ambient";
    want["art"] = art_json(fx::png_bytes());
    want["art_mime"] = "image/png";
    want["file_size"] = static_cast<uint64_t>(st.st_size);
    // Whole seconds only; the nanosecond part is dropped.
    want["mtime"] = static_cast<int64_t>(st.st_mtim.tv_sec);
    want["rg_track_gain"] = -6.48;
    want["rg_track_peak"] = 0.98;
    want["rg_album_gain"] = 1.5;
    want["rg_album_peak"] = 0.5;
    want["sort_artist"] = "Ven, Ola";
    want["sort_album_artist"] = "Various Artists";
    want["sort_album"] = "Lights, The";
    EXPECT_EQ(to_json(m).dump(), want.dump());
  }
}

TEST(MetadataReader, ParsesReplayGainAndNumberTexts) {
  // The columns after the text are gain, peak, plain number and track number. Every text goes
  // through all four parsers, so an empty column demands a refusal.
  struct Case {
    std::string text;
    std::optional<double> gain, peak;
    std::optional<uint32_t> number, track;
  };
  const double inf = INFINITY;
  // Gain takes a decimal comma and repeated "dB" endings, but not "db"; peak trims spaces and
  // takes neither comma nor unit. The whole-number parsers accept a plus sign and leading zeros
  // but no spaces, and only the track parser cuts at the slash, so "3/12" gives 3 while "/12"
  // gives nothing. 4294967295 is the largest 32-bit value: one more is refused instead of wrapping
  // to 0.
  const std::vector<Case> cases = {
      {"-6.48 dB", -6.48, {}, {}, {}},
      {"+1,5 dB", 1.5, {}, {}, {}},
      {"-3dBdB", -3.0, {}, {}, {}},
      {"-3 db", {}, {}, {}, {}},
      {"0,98", 0.98, {}, {}, {}},
      {" 0.98 ", 0.98, 0.98, {}, {}},
      {"inf", inf, inf, {}, {}},
      {"7", 7.0, 7.0, 7u, 7u},
      {"+7", 7.0, 7.0, 7u, 7u},
      {"007", 7.0, 7.0, 7u, 7u},
      {" 7", 7.0, 7.0, {}, {}},
      {"-1", -1.0, -1.0, {}, {}},
      {"4294967295", 4294967295.0, 4294967295.0, 4294967295u, 4294967295u},
      {"4294967296", 4294967296.0, 4294967296.0, {}, {}},
      {"3/12", {}, {}, {}, 3u},
      {"/12", {}, {}, {}, {}},
      {"", {}, {}, {}, {}},
      {"+", {}, {}, {}, {}},
      {"++1", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    // Compared without a tolerance: "-6.48" must parse to the very double that the literal yields.
    EXPECT_EQ(parse_replaygain_value(c.text), c.gain);
    EXPECT_EQ(parse_replaygain_peak(c.text), c.peak);
    EXPECT_EQ(parse_u32(c.text), c.number);
    EXPECT_EQ(parse_track_number(c.text), c.track);
  }
  struct Year {
    std::string text;
    std::optional<uint32_t> year;
  };
  // Leading spaces and a timestamp cut off after any part are fine, but the whole text must be
  // valid even though only the year is kept: month 13 or a trailing "x" loses the year too, and
  // "03" is too short to be one.
  for (const auto& y : std::vector<Year>{{"2003", 2003u},
                                         {"2003-05", 2003u},
                                         {"2003-05-12", 2003u},
                                         {"  2003-05-12T10", 2003u},
                                         {"2003-05-12T10:30:59", 2003u},
                                         {"May 2003", {}},
                                         {"2003-13", {}},
                                         {"03", {}},
                                         {"2003-05-12 x", {}}}) {
    EXPECT_EQ(parse_timestamp_year(y.text), y.year) << y.text;
  }
}

// The upper-case ending must be recognised as well, and is left out of the title.
TEST(MetadataReader, UntaggedFileTakesItsTitleFromTheName) {
  fx::TempDir dir;
  const fs::path p = fx::copy_base("mp3", dir / "Song.MP3");
  auto r = read_track_metadata(p);
  ASSERT_TRUE(r.ok()) << r.error().full();
  const Json j = to_json(*r);
  EXPECT_EQ(j["title"], "Song");
  EXPECT_EQ(j["format"], "MP3");
  for (const char* k : {"artist", "album", "year", "genre", "art", "art_mime", "rg_track_gain",
                        "rg_track_peak", "rg_album_gain", "rg_album_peak", "track_no"})
    EXPECT_TRUE(j[k].is_null()) << k;
  // Fields without a value stay in the JSON as null, so the key count is the same as for a fully
  // tagged file.
  EXPECT_EQ(j.size(), 26u);
}

TEST(MetadataReader, ChoosesTitleByTrimmedTextButKeepsItUntrimmed) {
  fx::TempDir dir;
  struct Case {
    std::string title, want;
  };
  for (const auto& c : std::vector<Case>{{"   ", "tune"}, {"  Hi ", "  Hi "}, {"", "tune"}}) {
    // Each pass overwrites the same path with an untagged copy, so no title survives from the pass
    // before.
    const fs::path p = fx::copy_base("flac", dir / "tune.flac");
    fx::tag_file(p, {{"TITLE", c.title}});
    auto r = read_track_metadata(p);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->title, c.want) << "'" << c.title << "'";
  }
}

TEST(MetadataReader, ExtensionDecidesTheKindNotTheContent) {
  fx::TempDir dir;
  struct Case {
    std::string name, context;
  };
  // All three hold the same readable MP3 audio and differ only in name: an unknown ending, the
  // ending of another kind, and none. They can be opened, so the error speaks of reading.
  for (const auto& c :
       std::vector<Case>{{"song.xyz", "reading "}, {"song.m4a", "reading "}, {"song", "reading "}}) {
    const fs::path p = fx::copy_base("mp3", dir / c.name);
    auto r = read_track_metadata(p);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.context + p.string());
  }
  // A missing file fails one step earlier, hence "opening"; os error 2 is ENOENT.
  auto missing = read_track_metadata(dir / "gone.mp3");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "opening " + (dir / "gone.mp3").string());
  EXPECT_NE(missing.error().full().find("(os error 2)"), std::string::npos);
}

TEST(MetadataReader, PicksTheFrontCoverElseTheFirstPicture) {
  fx::TempDir dir;
  struct Case {
    std::string ext;
    std::vector<fx::Pic> pics;
    std::optional<std::string> data, mime;
  };
  // The letter makes the three pictures differ in one byte, enough to tell which of them was
  // chosen.
  const auto back = fx::jpeg_bytes('b'), front = fx::jpeg_bytes('f'), other = fx::jpeg_bytes('o');
  // Type 3 is the front cover. In the first row it wins though the back cover is listed before it;
  // in the second there is none, so the first picture, the back cover, is taken. A stored MIME
  // text is returned as it stands, even "image/jpg", and an empty one in FLAC gives no value. For
  // wv, tag_file stores no MIME at all, yet "image/png" is expected.
  const std::vector<Case> cases = {
      {"mp3",
       {{4, "image/jpeg", back}, {3, "image/jpeg", front}, {0, "image/jpeg", other}},
       front,
       "image/jpeg"},
      {"mp3", {{4, "image/jpeg", back}, {0, "image/jpeg", other}}, back, "image/jpeg"},
      {"flac", {{4, "image/jpeg", back}, {3, "image/jpeg", front}}, front, "image/jpeg"},
      {"ogg", {{0, "image/jpeg", other}, {3, "image/png", fx::png_bytes()}}, fx::png_bytes(), "image/png"},
      {"mp3", {{3, "image/webp", other}}, other, "image/webp"},
      {"mp3", {{3, "image/jpg", other}}, other, "image/jpg"},
      {"flac", {{3, "", other}}, other, std::nullopt},
      {"m4a", {{3, "image/jpeg", front}}, front, "image/jpeg"},
      {"wv", {{4, "", back}, {3, "", fx::png_bytes()}}, fx::png_bytes(), "image/png"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext + " case " + std::to_string(i));
    // The counter keeps repeated kinds in separate files. It advances only here, after the trace
    // above has used it, so the trace and the file name show the same number.
    const fs::path p = fx::copy_base(c.ext, dir / ("pic" + std::to_string(i++) + "." + c.ext));
    fx::tag_file(p, {{"TITLE", "x"}}, c.pics);
    auto r = read_track_metadata(p);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->art, c.data);
    EXPECT_EQ(r->art_mime, c.mime);
  }
}

TEST(MetadataReader, ReadsOnlyThePrimaryTagWhenSeveralArePresent) {
  fx::TempDir dir;
  const fs::path both = fx::copy_base("mp3", dir / "both.mp3");
  {
    // The inner block closes the file before the reader opens it.
    TagLib::MPEG::File f(both.c_str());
    f.ID3v2Tag(true)->setTitle("from id3v2");
    f.APETag(true)->setTitle("from ape");
    f.APETag(true)->addValue("REPLAYGAIN_TRACK_GAIN", "-2 dB");
    ASSERT_TRUE(f.save(TagLib::MPEG::File::AllTags, TagLib::File::StripNone));
  }
  auto r = read_track_metadata(both);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->title, "from id3v2");
  // The gain exists only in the APE tag, so a value here would mean that the two tags had been
  // merged.
  EXPECT_EQ(r->rg_track_gain, std::nullopt);

  // With the APE tag alone, the same gain text is read as -2, which shows that the empty value
  // above came from the choice of tag and not from the text.
  const fs::path ape = fx::copy_base("mp3", dir / "ape.mp3");
  {
    TagLib::MPEG::File f(ape.c_str());
    f.APETag(true)->setTitle("from ape");
    f.APETag(true)->addValue("REPLAYGAIN_TRACK_GAIN", "-2 dB");
    ASSERT_TRUE(f.save(TagLib::MPEG::File::APE, TagLib::File::StripNone));
  }
  r = read_track_metadata(ape);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->title, "from ape");
  EXPECT_EQ(r->rg_track_gain, -2.0);
}

TEST(MetadataReader, YearFromDateElseFromYearItem) {
  fx::TempDir dir;
  struct Case {
    std::map<std::string, std::string> tags;
    std::optional<uint32_t> year;
  };
  // Ogg comments can hold DATE and YEAR as separate fields. A DATE that does not parse counts as
  // absent: with "May 2003" the year comes from YEAR, or is empty when there is none.
  const std::vector<Case> cases = {
      {{{"DATE", "2003-05-12"}}, 2003u},
      {{{"YEAR", "1999"}}, 1999u},
      {{{"DATE", "May 2003"}, {"YEAR", "2003"}}, 2003u},
      {{{"DATE", "May 2003"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path p = fx::copy_base("ogg", dir / "y.ogg");
    fx::tag_file(p, c.tags);
    auto r = read_track_metadata(p);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->year, c.year) << c.tags.begin()->second;
  }
}

TEST(MetadataReader, NonFiniteGainIsNullInJsonAndOldFilesGetMtimeZero) {
  fx::TempDir dir;
  const fs::path p = fx::copy_base("flac", dir / "old.flac");
  fx::tag_file(p, {{"REPLAYGAIN_TRACK_GAIN", "inf"}});
  // About 28 hours before 1970, for both access and modification time. It must be set after
  // tagging, which would otherwise renew the time; the negative value is expected back as 0.
  struct timeval tv[2] = {{-100000, 0}, {-100000, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
  auto r = read_track_metadata(p);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::isinf(*r->rg_track_gain));
  EXPECT_TRUE(to_json(*r)["rg_track_gain"].is_null());
  EXPECT_EQ(r->mtime, 0);
}

TEST(MetadataReader, RefusesAFifoWithoutBlocking) {
  fx::TempDir dir;
  const fs::path p = dir / "pipe.mp3";
  // No process opens the other end, and a plain read-only open of a FIFO waits for a writer. The
  // mp3 ending keeps the name itself from being the reason for the refusal.
  ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
  auto r = read_track_metadata(p);  // would block forever on a plain open
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "reading " + p.string());
}

TEST(MetadataReader, AWavPackBlockHeaderThatStepsByNothingIsRefused) {
  // A block without samples whose size plus 8 is 0 in 32 bits: TagLib's reader would step onto the same
  // header for ever. Ahead of a real file, on disk and in memory.
  fx::TempDir dir;
  std::string bytes = "wvpk";
  // Little-endian size 0xFFFFFFF8; adding 8 gives 0x100000000, which is 0 in 32 bits.
  for (unsigned char b : {0xf8, 0xff, 0xff, 0xff}) bytes += static_cast<char>(b);
  bytes += std::string(24, '\0');  // version, indexes, no samples, flags
  bytes += fx::slurp(fx::copy_base("wv", dir / "base.wv"));
  const fs::path p = dir / "loop.wv";
  fx::spit(p, bytes);
  // The in-memory reader gets the path as well, and its error must name it just as the disk
  // reader's does.
  for (const auto& r : {read_track_metadata(p), read_track_metadata_from_memory(bytes, p.string())}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "reading " + p.string());
    EXPECT_NE(r.error().full().find("not a valid audio file"), std::string::npos) << r.error().full();
  }
}

TEST(MetadataReader, ReadsFromMemoryLikeFromDisk) {
  fx::TempDir dir;
  const fs::path p = fx::copy_base("flac", dir / "mem.flac");
  fx::tag_file(p, kFullTags);
  auto disk = read_track_metadata(p);
  auto mem = read_track_metadata_from_memory(fx::slurp(p), p.string());
  // Both are checked before either is dereferenced below.
  ASSERT_TRUE(disk.ok() && mem.ok());
  EXPECT_EQ(mem->title, disk->title);
  EXPECT_EQ(mem->duration_ms, disk->duration_ms);
  EXPECT_EQ(mem->rg_album_gain, disk->rg_album_gain);
}

}  // namespace

namespace {

// Tags spread over many reads and seeks, the picture larger than what the reader keeps of a file: every
// kind still reads its fields and the picture's exact bytes.
TEST(MetadataReader, ALargePictureReadsWhole) {
  std::string picture = fx::jpeg_bytes('L');
  // The fixed seed gives the same bytes on every run. The picture grows to exactly 409600 bytes,
  // more than six full Ogg pages of at most 65025 bytes each.
  std::mt19937 rng(11);
  while (picture.size() < 400 * 1024) picture.push_back(static_cast<char>(rng()));
  fx::TempDir dir;
  for (const char* ext : {"mp3", "m4a", "flac", "ogg", "opus", "wav", "aiff", "wv", "ape", "mpc"}) {
    SCOPED_TRACE(ext);
    const fs::path p = fx::copy_base(ext, dir / (std::string("big.") + ext));
    fx::tag_file(p, kFullTags, {{3, "image/jpeg", picture}});
    auto r = read_track_metadata(p);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->title, "Night Drive");
    EXPECT_EQ(r->album_artist, "Various");
    EXPECT_EQ(r->rg_album_peak, 0.5);
    EXPECT_NEAR(static_cast<double>(r->duration_ms), 500.0, 80.0);
    ASSERT_TRUE(r->art.has_value());
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 400 KB of picture
    // bytes.
    EXPECT_TRUE(*r->art == picture) << r->art->size() << " bytes";
    EXPECT_EQ(r->file_size, fs::file_size(p));
  }
}

}  // namespace
