/*
 * Maps an audio file to a FileKind, by extension or by its leading bytes, and opens the matching
 * concrete TagLib class for it. The kind then drives the switch functions that pick a display name
 * and a preferred tag format. The content probe and the ADTS reader share id3v2_size to get past a
 * leading tag and parse_adts_header to recognise a frame. AdtsFile measures a raw AAC stream by
 * walking its frames in the constructor, and its save rewrites only the leading tag.
 */
#include "taglib_support.hpp"

#include <cstring>
#include <mutex>

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/tdebuglistener.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>

namespace tb::scan::detail {

namespace {

struct KindEntry {
  const char* ext;
  FileKind kind;
};
// Compared byte for byte, so entries are lower case and without the dot: "MP3" or ".mp3" would
// find nothing.
constexpr KindEntry kKinds[] = {
    {"aac", FileKind::Aac},   {"aiff", FileKind::Aiff},  {"aif", FileKind::Aiff},  {"aifc", FileKind::Aiff},
    {"afc", FileKind::Aiff},  {"ape", FileKind::Ape},    {"flac", FileKind::Flac}, {"mp3", FileKind::Mpeg},
    {"mp2", FileKind::Mpeg},  {"mp1", FileKind::Mpeg},   {"mp4", FileKind::Mp4},   {"m4a", FileKind::Mp4},
    {"m4b", FileKind::Mp4},   {"m4p", FileKind::Mp4},    {"m4r", FileKind::Mp4},   {"m4v", FileKind::Mp4},
    {"3gp", FileKind::Mp4},   {"mpc", FileKind::Mpc},    {"mp+", FileKind::Mpc},   {"mpp", FileKind::Mpc},
    {"opus", FileKind::Opus}, {"ogg", FileKind::Vorbis}, {"spx", FileKind::Speex}, {"wav", FileKind::Wav},
    {"wave", FileKind::Wav},  {"wv", FileKind::WavPack},
};

class Silent : public TagLib::DebugListener {
 public:
  void printMessage(const TagLib::String&) override {}
};

// Indexed by the 4-bit rate index of an ADTS header, 4 giving 44100. There are entries for 0 to 12
// only; parse_adts_header rejects 13 to 15 before the lookup.
constexpr uint32_t kAdtsRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};

// Reads three bytes, which the caller must have. After the 11 sync bits, the reserved version,
// layer, bitrate and rate values are refused to cut down chance matches. FF FB 90 passes with
// version 3, layer 1, bitrate 9 and rate 0.
bool is_mpeg_sync(const unsigned char* p) noexcept {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
  const int version = (p[1] >> 3) & 3, layer = (p[1] >> 1) & 3;
  const int bitrate = p[2] >> 4, rate = (p[2] >> 2) & 3;
  return version != 1 && layer != 0 && bitrate != 0xF && rate != 3;
}

}  // namespace

std::optional<FileKind> kind_from_extension(std::string_view ext) {
  for (const auto& e : kKinds)
    if (ext == e.ext) return e.kind;
  return std::nullopt;
}

// The name follows the kind, not the extension: an .mp2 reads "MP3" and a .3gp reads "M4A".
const char* format_text(FileKind k) noexcept {
  switch (k) {
    case FileKind::Aac:
      return "AAC";
    case FileKind::Aiff:
      return "AIFF";
    case FileKind::Ape:
      return "APE";
    case FileKind::Flac:
      return "FLAC";
    case FileKind::Mpeg:
      return "MP3";
    case FileKind::Mp4:
      return "M4A";
    case FileKind::Mpc:
      return "MPC";
    case FileKind::Opus:
      return "OPUS";
    case FileKind::Vorbis:
      return "OGG";
    case FileKind::Speex:
      return "SPX";
    case FileKind::Wav:
      return "WAV";
    case FileKind::WavPack:
      return "WV";
  }
  return "";
}

TagKind primary_tag_kind(FileKind k) noexcept {
  switch (k) {
    case FileKind::Aac:
    case FileKind::Aiff:
    case FileKind::Mpeg:
    case FileKind::Wav:
      return TagKind::Id3v2;
    case FileKind::Ape:
    case FileKind::Mpc:
    case FileKind::WavPack:
      return TagKind::Ape;
    case FileKind::Flac:
    case FileKind::Opus:
    case FileKind::Vorbis:
    case FileKind::Speex:
      return TagKind::VorbisComments;
    case FileKind::Mp4:
      return TagKind::Mp4Ilst;
  }
  // Reached only by a value outside the enum, as each kind has its case above.
  return TagKind::Id3v2;
}

const char* tag_kind_name(TagKind k) noexcept {
  switch (k) {
    case TagKind::Ape:
      return "Ape";
    case TagKind::Id3v1:
      return "Id3v1";
    case TagKind::Id3v2:
      return "Id3v2";
    case TagKind::Mp4Ilst:
      return "Mp4Ilst";
    case TagKind::VorbisComments:
      return "VorbisComments";
    case TagKind::RiffInfo:
      return "RiffInfo";
    case TagKind::AiffText:
      return "AiffText";
  }
  return "";
}

// TagLib keeps the bare pointer, so the listener is static and outlives the call; call_once lets
// several threads come here at the same time.
void quiet_taglib() {
  static Silent silent;
  static std::once_flag once;
  std::call_once(once, [] { TagLib::setDebugListener(&silent); });
}

long long id3v2_size(const unsigned char* p, size_t n) noexcept {
  if (n < 10 || std::memcmp(p, "ID3", 3) != 0) return 0;
  // Each size byte carries seven bits; a set top bit means this is no valid tag header.
  for (int i = 6; i < 10; ++i)
    if (p[i] & 0x80) return 0;
  // Size bytes 00 00 02 01 give 2 * 128 + 1 = 257 for the body, so 267 with the header and 277
  // with a footer as well.
  long long size = (static_cast<long long>(p[6]) << 21) | (p[7] << 14) | (p[8] << 7) | p[9];
  size += 10;
  if (p[5] & 0x10) size += 10;  // footer present
  return size;
}

std::optional<AdtsHeader> parse_adts_header(const unsigned char* p) noexcept {
  // The mask leaves out the version bit (0x08) and the no-checksum bit (0x01), and demands layer
  // 0. That is the layer is_mpeg_sync refuses, so no header passes both tests.
  if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return std::nullopt;
  const unsigned sf = (p[2] >> 2) & 0xF;
  if (sf >= 13) return std::nullopt;
  const uint32_t channels = ((p[2] & 1u) << 2) | (p[3] >> 6);
  // Thirteen bits over three bytes, counting the header too. Bytes 80 2E 7F at p[3] give 0 + 46 *
  // 8 + 3 = 371.
  const uint32_t len = ((p[3] & 3u) << 11) | (static_cast<uint32_t>(p[4]) << 3) | (p[5] >> 5);
  const uint32_t header = (p[1] & 1) ? 7 : 9;
  // Besides refusing nonsense, this makes every accepted length at least 7, so a walk over frames
  // always moves forward.
  if (len < header) return std::nullopt;
  // The low two bits hold the number of 1024-sample blocks less one, so a frame has 1024 to 4096
  // samples.
  return AdtsHeader{len, kAdtsRates[sf], channels, 1024u * ((p[6] & 3u) + 1)};
}

std::optional<FileKind> kind_from_content(TagLib::IOStream& s) {
  s.seek(0);
  TagLib::ByteVector head = s.readBlock(10);
  const auto* hp = reinterpret_cast<const unsigned char*>(head.data());
  const long long skip = id3v2_size(hp, head.size());
  s.seek(skip);
  // Matches may start at offsets 0 to 1024; the other 512 bytes leave room for the longest Ogg
  // test, 27 header bytes, 255 lacing bytes and an 8-byte signature, 290 in all.
  TagLib::ByteVector buf = s.readBlock(1024 + 512);
  s.seek(0);
  const auto* b = reinterpret_cast<const unsigned char*>(buf.data());
  const size_t n = buf.size();
  // A signature that would run past the bytes read simply does not match, so callers may pass any
  // offset.
  auto at = [&](size_t j, const char* sig) {
    const size_t l = std::strlen(sig);
    return j + l <= n && std::memcmp(b + j, sig, l) == 0;
  };
  // The lowest offset with a match wins. At each offset the text signatures go before the two
  // frame syncs, which rest on a few bits and match by chance far more easily.
  for (size_t j = 0; j <= 1024 && j + 4 <= n; ++j) {
    if (at(j, "fLaC")) return FileKind::Flac;
    if (at(j, "OggS") && j + 27 <= n) {
      // Byte 26 of an Ogg page counts its lacing bytes, and the first packet follows them: with
      // one segment it starts at j + 28.
      const size_t packet = j + 27 + b[j + 26];
      if (at(packet, "\x01vorbis")) return FileKind::Vorbis;
      if (at(packet, "OpusHead")) return FileKind::Opus;
      if (at(packet, "Speex   ")) return FileKind::Speex;
      // An Ogg stream of another codec ends the search, so that its payload is not taken for an
      // AAC or MPEG frame.
      return std::nullopt;
    }
    if (at(j, "RIFF") && at(j + 8, "WAVE")) return FileKind::Wav;
    if (at(j, "FORM") && (at(j + 8, "AIFF") || at(j + 8, "AIFC"))) return FileKind::Aiff;
    if (at(j, "MAC ")) return FileKind::Ape;
    if (at(j, "MP+") || at(j, "MPCK")) return FileKind::Mpc;
    if (at(j, "wvpk")) return FileKind::WavPack;
    // The box type comes after a 4-byte box size, hence j + 4.
    if (at(j + 4, "ftyp")) return FileKind::Mp4;
    if (j + 7 <= n && parse_adts_header(b + j)) return FileKind::Aac;
    if (is_mpeg_sync(b + j)) return FileKind::Mpeg;
  }
  return std::nullopt;
}

namespace {

// TagLib's WavPack reader steps from block header to block header by each one's size plus 8, in 32 bits,
// and passes over a header with no samples that way: a size of 0xFFFFFFF8 steps by nothing, and the reader
// loops for ever on the same header. The same walk, made first, finds such a header (true: none met).
bool wavpack_walk_ends(TagLib::IOStream* s) {
  const long start = s->tell();
  long offset = 0;
  bool ends = true;
  for (;;) {
    s->seek(offset, TagLib::IOStream::Beginning);
    const TagLib::ByteVector d = s->readBlock(32);
    if (d.size() < 32 || !d.startsWith("wvpk")) break;
    const uint32_t size = d.toUInt(4, false);
    const uint32_t samples = d.toUInt(20, false);
    const uint32_t flags = d.toUInt(24, false);
    const uint32_t step = size + 8u;  // as TagLib adds it
    if (samples == 0) {
      if (step == 0) {
        ends = false;
        break;
      }
      offset += step;
      continue;
    }
    // A size of at least 24 makes the step 32 or more, and a zero step has left the loop above, so
    // offset grows each round until a read comes up short.
    if (size < 24 || size > 1048576 || (flags & 0x1000) != 0) break;  // TagLib stops there
    offset += step;
  }
  s->seek(start, TagLib::IOStream::Beginning);
  return ends;
}

}  // namespace

// TagLib does not take over a stream passed in this way, so it must outlive the returned file.
std::unique_ptr<TagLib::File> open_kind(FileKind k, TagLib::IOStream* s) {
  using namespace TagLib;
  switch (k) {
    case FileKind::Aac:
      return std::make_unique<AdtsFile>(s);
    case FileKind::Aiff:
      return std::make_unique<RIFF::AIFF::File>(s, true);
    case FileKind::Ape:
      return std::make_unique<APE::File>(s, true);
    case FileKind::Flac:
      return std::make_unique<FLAC::File>(s, ID3v2::FrameFactory::instance(), true);
    case FileKind::Mpeg:
      return std::make_unique<MPEG::File>(s, ID3v2::FrameFactory::instance(), true);
    case FileKind::Mp4:
      return std::make_unique<MP4::File>(s, true);
    case FileKind::Mpc:
      return std::make_unique<MPC::File>(s, true);
    case FileKind::Opus:
      return std::make_unique<Ogg::Opus::File>(s, true);
    case FileKind::Vorbis:
      return std::make_unique<Ogg::Vorbis::File>(s, true);
    case FileKind::Speex:
      return std::make_unique<Ogg::Speex::File>(s, true);
    case FileKind::Wav:
      return std::make_unique<RIFF::WAV::File>(s, true);
    case FileKind::WavPack:
      // Must come before the constructor, which already reads the blocks.
      if (!wavpack_walk_ends(s)) return nullptr;
      return std::make_unique<WavPack::File>(s, true);
  }
  return nullptr;
}

// ---- ADTS ----

AdtsFile::AdtsFile(TagLib::IOStream* s) : TagLib::File(s) {
  if (isOpen()) read();
}

AdtsFile::~AdtsFile() = default;

TagLib::Tag* AdtsFile::tag() const {
  return tag_.get();
}

// A tag made here lives in memory until save; has_id3v2 goes by the size on disk and stays false
// until then.
TagLib::ID3v2::Tag* AdtsFile::id3v2(bool create) {
  if (!tag_ && create) tag_ = std::make_unique<TagLib::ID3v2::Tag>();
  return tag_.get();
}

void AdtsFile::read() {
  const long long file_len = length();
  seek(0);
  TagLib::ByteVector head = readBlock(10);
  id3_size_ = id3v2_size(reinterpret_cast<const unsigned char*>(head.data()), head.size());
  if (id3_size_ > file_len) {
    setValid(false);
    return;
  }
  if (id3_size_ > 0) tag_ = std::make_unique<TagLib::ID3v2::Tag>(this, 0);

  // Walk the frames in 64 KiB windows; the stream ends at the first thing that is not a frame
  // (a trailing tag, junk, or the end of the file).
  long long pos = id3_size_, audio_bytes = 0;
  uint64_t samples = 0, frames = 0;
  std::optional<AdtsHeader> first;
  TagLib::ByteVector win;
  long long win_at = -1;
  while (pos + 7 <= file_len) {
    // Refills once fewer than 9 bytes are left. A full window at 0 serves positions up to 65527;
    // at 65528 a new one is read from there, so no header is split.
    if (win_at < 0 || pos + 9 > win_at + static_cast<long long>(win.size())) {
      seek(pos);
      win = readBlock(1 << 16);
      win_at = pos;
      if (win.size() < 7) break;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(win.data()) + (pos - win_at);
    auto h = parse_adts_header(p);
    // A frame cut off by the end of the file is not counted.
    if (!h || pos + h->frame_len > file_len) break;
    if (!first)
      first = h;
    else if (h->sample_rate != first->sample_rate)
      break;
    samples += h->samples;
    audio_bytes += h->frame_len;
    pos += h->frame_len;
    ++frames;
  }
  // One frame alone could be a chance match in random bytes; a real stream has two, or one that
  // fills the file exactly.
  if (!first || (frames < 2 && pos != file_len)) {
    setValid(false);
    return;
  }
  sample_rate_ = first->sample_rate;
  channels_ = first->channels;
  duration_ms_ = samples * 1000 / sample_rate_;
  // Bits per millisecond equal kbit/s: 160000 bytes in 10000 ms give 128. A stream shorter than 1
  // ms keeps 0 and avoids the division.
  if (duration_ms_ > 0) bitrate_kbps_ = static_cast<uint32_t>(audio_bytes * 8 / duration_ms_);
}

bool AdtsFile::save() {
  if (readOnly() || !isValid()) return false;
  if (!tag_) return true;
  TagLib::ByteVector data = tag_->render(TagLib::ID3v2::v4);
  // Replaces the old tag's bytes at the front; with no old tag it inserts and the audio moves
  // back.
  insert(data, 0, static_cast<unsigned long>(id3_size_));
  // A second save must replace exactly what this one wrote.
  id3_size_ = data.size();
  return true;
}

}  // namespace tb::scan::detail
