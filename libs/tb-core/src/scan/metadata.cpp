/*
 * Reads the tags, cover art, audio properties and ReplayGain of one audio file through TagLib,
 * from a path or from bytes in memory. The file name's extension chooses the TagLib class; the
 * tags found are copied into TagViews, one of them is picked as primary, and art, text fields and
 * ReplayGain come from that one alone. Tag text that cannot be parsed leaves its field unset
 * instead of failing the read. A file on disk is read through a BlockStream, which owns the
 * descriptor and has to outlive the TagLib file built on it.
 */
#include "tb/core/scan/metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <taglib/aifffile.h>
#include <taglib/aiffproperties.h>
#include <taglib/apefile.h>
#include <taglib/apeproperties.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacproperties.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4properties.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/oggfile.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/wavpackproperties.h>
#include <taglib/wavproperties.h>
#include <taglib/xiphcomment.h>

#include "taglib_support.hpp"
#include "tb/base/utf8.hpp"
#include "text_util.hpp"

namespace tb::scan {

using detail::FileKind;
using detail::TagKind;

namespace {

// One text field of a tag; a field with several values keeps the first.
struct Item {
  std::string key;  // the item kind's name (TagLib's unified property key)
  std::string text;
};

struct Picture {
  int type = 0;  // ID3v2 picture type; 3 is the front cover
  std::optional<std::string> mime;
  TagLib::ByteVector data;  // shares the tag reader's buffer: only the chosen picture is copied out
};

// Borrows the bytes without a copy: the result holds only while the vector lives unchanged.
std::string_view view(const TagLib::ByteVector& v) {
  return std::string_view(v.data(), v.size());
}

// One tag as the reader sees it: its kind, its text items and its pictures, in order.
struct TagView {
  TagKind kind;
  std::vector<Item> items;
  std::vector<Picture> pictures;

  // Exact, case-sensitive match; the first item wins. The pointer goes stale once `items` grows.
  const std::string* find(std::string_view key) const {
    for (const auto& i : items)
      if (i.key == key) return &i.text;
    return nullptr;
  }
};

// `true` asks TagLib for UTF-8; without it the text would come out as Latin-1.
std::string s8(const TagLib::String& s) {
  return s.to8Bit(true);
}

// Tells the image type from the first bytes, for pictures whose tag names none; nothing when no
// signature fits.
std::optional<std::string> sniff_mime(std::string_view d) {
  if (d.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (d.starts_with("\x89PNG")) return "image/png";
  if (d.starts_with("GIF8")) return "image/gif";
  if (d.starts_with("BM")) return "image/bmp";
  // These two signatures contain a NUL, so the length is given: a plain literal would end at the
  // NUL and "MM" alone would match.
  if (d.starts_with(std::string_view("II*\0", 4)) || d.starts_with(std::string_view("MM\0*", 4)))
    return "image/tiff";
  return std::nullopt;
}

// The tag's own word is passed on unchecked; an empty one becomes nothing rather than an empty
// type.
std::optional<std::string> declared_mime(const TagLib::String& m) {
  if (m.isEmpty()) return std::nullopt;
  return s8(m);
}

// TagLib 1.13's Tag::properties() is not virtual: it must be called on the concrete tag class.
template <typename T>
TagView view_of(TagKind kind, T* tag) {
  TagView v{kind, {}, {}};
  const TagLib::PropertyMap props = tag->properties();
  // A key without values is skipped, and of two ARTIST values only the first is kept.
  for (const auto& [key, values] : props)
    if (!values.isEmpty()) v.items.push_back({s8(key), s8(values.front())});
  return v;
}

// Appends in list order, which matters later: pick_art takes the first front cover, or the first
// picture when there is no front.
void add_flac_pictures(TagView& v, const TagLib::List<TagLib::FLAC::Picture*>& list) {
  for (auto* p : list)
    v.pictures.push_back({static_cast<int>(p->type()), declared_mime(p->mimeType()), p->data()});
}

TagView view_id3v2(TagLib::ID3v2::Tag* t) {
  TagView v = view_of(TagKind::Id3v2, t);
  for (auto* f : t->frameList("APIC")) {
    // A frame filed under APIC need not be of TagLib's picture class, so the cast is tested before
    // use.
    auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(f);
    if (pic)
      v.pictures.push_back({static_cast<int>(pic->type()), declared_mime(pic->mimeType()), pic->picture()});
  }
  return v;
}

TagView view_ape(TagLib::APE::Tag* t) {
  TagView v = view_of(TagKind::Ape, t);
  for (const auto& [key, item] : t->itemListMap()) {
    // Compared in upper case, so "Cover Art (Front)" matches too.
    const std::string k = s8(key.upper());
    if (item.type() != TagLib::APE::Item::Binary || !k.starts_with("COVER ART")) continue;
    const TagLib::ByteVector bin = item.binaryData();
    const size_t nul = view(bin).find('\0');  // a file name, a NUL, then the picture
    // With the NUL at index 9 the picture starts at 10. Without a NUL the data is empty, yet the
    // picture is still listed.
    TagLib::ByteVector data =
        nul == std::string_view::npos ? TagLib::ByteVector() : bin.mid(static_cast<unsigned>(nul + 1));
    // Uses the ID3v2 picture numbers, as Picture::type does: 3 front, 4 back, 0 for other cover
    // items.
    const int type = k == "COVER ART (FRONT)" ? 3 : k == "COVER ART (BACK)" ? 4 : 0;
    // Has to come before `data` is moved into the picture; the type is judged from the bytes
    // alone.
    auto mime = sniff_mime(view(data));
    Picture p{type, mime, std::move(data)};
    if (type == 3)
      v.pictures.insert(v.pictures.begin(), std::move(p));
    else
      v.pictures.push_back(std::move(p));
  }
  return v;
}

TagView view_mp4(TagLib::MP4::Tag* t) {
  TagView v = view_of(TagKind::Mp4Ilst, t);
  static constexpr std::string_view kNs = "----:com.apple.iTunes:";
  for (const auto& [key, item] : t->itemMap()) {
    const std::string k = s8(key);
    // All covers of this atom are listed as front covers (type 3), so pick_art takes the first of
    // them.
    if (k == "covr") {
      for (const auto& c : item.toCoverArtList()) {
        std::optional<std::string> mime;
        switch (c.format()) {
          case TagLib::MP4::CoverArt::JPEG:
            mime = "image/jpeg";
            break;
          case TagLib::MP4::CoverArt::PNG:
            mime = "image/png";
            break;
          case TagLib::MP4::CoverArt::BMP:
            mime = "image/bmp";
            break;
          case TagLib::MP4::CoverArt::GIF:
            mime = "image/gif";
            break;
          default:
            // A format outside the four named ones is judged by its bytes.
            mime = sniff_mime(view(c.data()));
        }
        v.pictures.push_back({3, mime, c.data()});
      }
    } else if (k.starts_with(kNs)) {
      // ReplayGain lives in free-form items, which TagLib's unified keys may not cover.
      const std::string name = s8(TagLib::String(k.substr(kNs.size()), TagLib::String::UTF8).upper());
      const auto strings = item.toStringList();
      // A value TagLib's property map already gave is kept, as is the first of two names that
      // differ only in case; a second item would be out of reach of find().
      if (name.starts_with("REPLAYGAIN_") && !strings.isEmpty() && !v.find(name))
        v.items.push_back({name, s8(strings.front())});
    }
  }
  return v;
}

// The file's tags in the reader's order: the kind's own tag first, then the others it may carry.
std::vector<TagView> tags_of(FileKind kind, TagLib::File& f) {
  std::vector<TagView> out;
  // The static casts below hold because read_from opens the file with the same `kind` it passes
  // here.
  switch (kind) {
    case FileKind::Mpeg: {
      auto& m = static_cast<TagLib::MPEG::File&>(f);
      if (m.hasID3v2Tag()) out.push_back(view_id3v2(m.ID3v2Tag()));
      if (m.hasAPETag()) out.push_back(view_ape(m.APETag()));
      if (m.hasID3v1Tag()) out.push_back(view_of(TagKind::Id3v1, m.ID3v1Tag()));
      break;
    }
    case FileKind::Flac: {
      auto& m = static_cast<TagLib::FLAC::File&>(f);
      const auto pics = m.pictureList();
      // FLAC keeps pictures in blocks outside the comment, so a file with pictures and no comment
      // still gets a view, with no text items. The file's own picture blocks go before those
      // inside the comment.
      if (m.hasXiphComment() || !pics.isEmpty()) {
        TagView v = m.hasXiphComment() ? view_of(TagKind::VorbisComments, m.xiphComment())
                                       : TagView{TagKind::VorbisComments, {}, {}};
        add_flac_pictures(v, pics);
        if (m.hasXiphComment()) add_flac_pictures(v, m.xiphComment()->pictureList());
        out.push_back(std::move(v));
      }
      if (m.hasID3v2Tag()) out.push_back(view_id3v2(m.ID3v2Tag()));
      if (m.hasID3v1Tag()) out.push_back(view_of(TagKind::Id3v1, m.ID3v1Tag()));
      break;
    }
    case FileKind::Mp4: {
      auto& m = static_cast<TagLib::MP4::File&>(f);
      if (m.hasMP4Tag()) out.push_back(view_mp4(m.tag()));
      break;
    }
    case FileKind::Opus:
    case FileKind::Vorbis:
    case FileKind::Speex: {
      // tag() returns the general Tag class, while properties() and the pictures need the concrete
      // one; a tag of another class gives no view.
      if (auto* x = dynamic_cast<TagLib::Ogg::XiphComment*>(f.tag())) {
        TagView v = view_of(TagKind::VorbisComments, x);
        add_flac_pictures(v, x->pictureList());
        out.push_back(std::move(v));
      }
      break;
    }
    case FileKind::Wav: {
      auto& m = static_cast<TagLib::RIFF::WAV::File&>(f);
      if (m.hasID3v2Tag()) out.push_back(view_id3v2(m.ID3v2Tag()));
      if (m.hasInfoTag()) out.push_back(view_of(TagKind::RiffInfo, m.InfoTag()));
      break;
    }
    case FileKind::Aiff: {
      auto& m = static_cast<TagLib::RIFF::AIFF::File&>(f);
      if (m.hasID3v2Tag()) out.push_back(view_id3v2(m.tag()));
      break;
    }
    case FileKind::Ape:
    case FileKind::Mpc:
    case FileKind::WavPack: {
      // The three classes have like-named accessors but no shared base that offers them, so each
      // branch fetches the pointers and the views are built once below. APE goes before ID3v1, the
      // order primary_tag falls back on.
      TagLib::APE::Tag* ape = nullptr;
      TagLib::ID3v1::Tag* v1 = nullptr;
      if (kind == FileKind::Ape) {
        auto& m = static_cast<TagLib::APE::File&>(f);
        if (m.hasAPETag()) ape = m.APETag();
        if (m.hasID3v1Tag()) v1 = m.ID3v1Tag();
      } else if (kind == FileKind::Mpc) {
        auto& m = static_cast<TagLib::MPC::File&>(f);
        if (m.hasAPETag()) ape = m.APETag();
        if (m.hasID3v1Tag()) v1 = m.ID3v1Tag();
      } else {
        auto& m = static_cast<TagLib::WavPack::File&>(f);
        if (m.hasAPETag()) ape = m.APETag();
        if (m.hasID3v1Tag()) v1 = m.ID3v1Tag();
      }
      if (ape) out.push_back(view_ape(ape));
      if (v1) out.push_back(view_of(TagKind::Id3v1, v1));
      break;
    }
    case FileKind::Aac: {
      auto& m = static_cast<detail::AdtsFile&>(f);
      if (m.has_id3v2()) out.push_back(view_id3v2(m.id3v2(false)));
      break;
    }
  }
  return out;
}

// The exact key wins wherever it stands in the list; failing that, the first item whose key
// contains the name is taken, such as "TXXX:REPLAYGAIN_TRACK_GAIN". A null tag gives nothing.
std::optional<std::string> find_replaygain_item(const TagView* tag, std::string_view plain,
                                                std::string_view txxx) {
  if (!tag) return std::nullopt;
  if (const auto* t = tag->find(plain)) return *t;
  for (const auto& i : tag->items)
    if (i.key.find(plain) != std::string::npos || i.key.find(txxx) != std::string::npos) return i.text;
  return std::nullopt;
}

// Parses the whole text as a number, whatever the locale. from_chars refuses a leading '+', so
// "+2.5" has it removed first; a second sign is then refused, or "+-2.5" would pass as -2.5.
std::optional<double> parse_f64(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('+') || s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Anything left after the number refuses the whole text: "2.5x" gives nothing, not 2.5.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A copy of the tag's text, or nothing for a null tag or a missing key. A key present with empty
// text gives an empty string, not nothing.
std::optional<std::string> item(const TagView* tag, std::string_view key) {
  if (!tag) return std::nullopt;
  if (const auto* t = tag->find(key)) return *t;
  return std::nullopt;
}

// "a.b.flac" gives "a.b"; ".flac" has no stem and stays whole; a path without a file name gives
// the path itself. Bytes that are not UTF-8 are replaced, since a file name may hold them.
std::string title_from_path(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty()) return detail::utf8_lossy(path.string());
  const size_t dot = name.rfind('.');
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return detail::utf8_lossy(stem);
}

// Goes by the last extension alone, without opening the file: "Song.FLAC" is looked up as "flac".
// A name without a dot, or with its only dot in front (".mp3"), has no extension and gives
// nothing.
std::optional<FileKind> kind_for(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string ext = name.substr(dot + 1);
  if (!utf8::valid(ext)) return std::nullopt;
  return detail::kind_from_extension(detail::ascii_lower(ext));
}

// Keeps a count within one byte: 300 becomes 255 and -1 becomes 0, where a bare cast would turn -1
// into a huge number.
uint32_t clamp8(int v) {
  return static_cast<uint32_t>(std::clamp(v, 0, 255));
}

// The tag the fields come from: the kind's own tag when the file has one, else the first it carries.
TagView* primary_tag(FileKind kind, std::vector<TagView>& tags) {
  // The result points into `tags`, so the vector must stay alive and unchanged while it is used.
  for (auto& t : tags)
    if (t.kind == detail::primary_tag_kind(kind)) return &t;
  return tags.empty() ? nullptr : &tags.front();
}

// The front cover when the tag has one, else its first picture: its bytes are copied into the result,
// or handed to `picture` where one is given.
void pick_art(TagView* tag, TrackMetadata& m, const PictureFn* picture) {
  if (!tag) return;
  Picture* pic = nullptr;
  for (auto& p : tag->pictures)
    if (p.type == 3) {
      pic = &p;
      break;
    }
  if (!pic && !tag->pictures.empty()) pic = &tag->pictures.front();
  if (pic) {
    // With a callback `art` stays unset and the view passed on borrows the tag's buffer, so it
    // must not be kept past the tags' life. The type is set either way.
    if (picture)
      (*picture)(view(pic->data), pic->mime);
    else
      m.art = std::string(view(pic->data));
    m.art_mime = pic->mime;
  }
}

void read_text_fields(const TagView* tag, const std::filesystem::path& path, TrackMetadata& m) {
  auto title = item(tag, "TITLE");
  // A title of nothing but white space counts as missing. One that is kept is stored as it stands,
  // outer spaces included.
  m.title = title && !detail::trim_ws(*title).empty() ? *title : title_from_path(path);
  m.artist = item(tag, "ARTIST");
  m.album = item(tag, "ALBUM");
  m.album_artist = item(tag, "ALBUMARTIST");
  if (auto t = item(tag, "TRACKNUMBER")) m.track_no = parse_track_number(*t);
  if (auto t = item(tag, "DISCNUMBER")) m.disc_no = parse_track_number(*t);
  {
    auto date = item(tag, "DATE");
    auto year = item(tag, "YEAR");
    // DATE is tried before YEAR as a timestamp, then YEAR as a plain number if no year came out.
    // DATE "May 1999" with YEAR "1999" gives 1999 by that last step, and so does a lone YEAR "99"
    // give 99, too short for a timestamp.
    if (date)
      m.year = parse_timestamp_year(*date);
    else if (year)
      m.year = parse_timestamp_year(*year);
    if (!m.year && year) m.year = parse_u32(*year);
  }
  m.genre = item(tag, "GENRE");
  m.sort_artist = item(tag, "ARTISTSORT");
  m.sort_album_artist = item(tag, "ALBUMARTISTSORT");
  m.sort_album = item(tag, "ALBUMSORT");
}

// Duration, rate, channels, bit rate and depth; raw ADTS streams have properties of their own.
void read_audio_properties(FileKind kind, TagLib::File& file, TrackMetadata& m) {
  if (kind == FileKind::Aac) {
    auto& a = static_cast<detail::AdtsFile&>(file);
    m.duration_ms = a.duration_ms();
    m.sample_rate = a.sample_rate();
    m.channels = static_cast<uint16_t>(clamp8(static_cast<int>(a.channels())));
    // Zero means not known here, and leaves the field unset.
    if (a.bitrate_kbps()) m.bitrate_kbps = a.bitrate_kbps();
  } else if (auto* ap = file.audioProperties()) {
    // A negative length is raised to 0 first, as the cast to unsigned would make it enormous.
    // Rates of 0 or less leave their fields unset.
    m.duration_ms = static_cast<uint64_t>(std::max(0, ap->lengthInMilliseconds()));
    if (ap->sampleRate() > 0) m.sample_rate = static_cast<uint32_t>(ap->sampleRate());
    m.channels = static_cast<uint16_t>(clamp8(ap->channels()));
    if (ap->bitrate() > 0) m.bitrate_kbps = static_cast<uint32_t>(ap->bitrate());
    // TagLib's common properties class has no sample depth, so each class that has one is tried in
    // turn. For the rest, MPEG and Vorbis among them, `bits` stays 0 and the depth unset.
    int bits = 0;
    if (auto* p = dynamic_cast<TagLib::FLAC::Properties*>(ap))
      bits = p->bitsPerSample();
    else if (auto* p = dynamic_cast<TagLib::RIFF::WAV::Properties*>(ap))
      bits = p->bitsPerSample();
    else if (auto* p = dynamic_cast<TagLib::RIFF::AIFF::Properties*>(ap))
      bits = p->bitsPerSample();
    else if (auto* p = dynamic_cast<TagLib::APE::Properties*>(ap))
      bits = p->bitsPerSample();
    else if (auto* p = dynamic_cast<TagLib::WavPack::Properties*>(ap))
      bits = p->bitsPerSample();
    else if (auto* p = dynamic_cast<TagLib::MP4::Properties*>(ap))
      bits = p->bitsPerSample();
    if (bits > 0) m.bit_depth = clamp8(bits);
  }
  // Set from the kind, so it is there even when TagLib gave no properties.
  m.format = detail::format_text(kind);
}

// Each of the four values stands alone: one missing or unreadable leaves its own field unset.
// Gains may carry a unit or a decimal comma, peaks may not, hence the two parsers.
void read_replaygain(const TagView* tag, TrackMetadata& m) {
  if (auto t = find_replaygain_item(tag, "REPLAYGAIN_TRACK_GAIN", "TXXX:REPLAYGAIN_TRACK_GAIN"))
    m.rg_track_gain = parse_replaygain_value(*t);
  if (auto t = find_replaygain_item(tag, "REPLAYGAIN_TRACK_PEAK", "TXXX:REPLAYGAIN_TRACK_PEAK"))
    m.rg_track_peak = parse_replaygain_peak(*t);
  if (auto t = find_replaygain_item(tag, "REPLAYGAIN_ALBUM_GAIN", "TXXX:REPLAYGAIN_ALBUM_GAIN"))
    m.rg_album_gain = parse_replaygain_value(*t);
  if (auto t = find_replaygain_item(tag, "REPLAYGAIN_ALBUM_PEAK", "TXXX:REPLAYGAIN_ALBUM_PEAK"))
    m.rg_album_peak = parse_replaygain_peak(*t);
}

// Everything but the file-system facts, from an opened TagLib file: open, pick the tag, then the art,
// the text fields, the audio properties and ReplayGain.
Result<TrackMetadata> read_from(FileKind kind, TagLib::IOStream* stream, const std::filesystem::path& path,
                                const std::string& shown, const PictureFn* picture = nullptr) {
  // `file` reads through `stream`, which the caller owns and must keep until this returns. `path`
  // serves for the title and the result, `shown` for error texts.
  auto file = detail::open_kind(kind, stream);
  if (!file || !file->isValid()) return Error("not a valid audio file").context("reading " + shown);
  // TagLib calls an MPEG file without a single audio frame valid (an empty file, or a tag claiming more
  // bytes than the file has); there is nothing to play in it.
  if (kind == FileKind::Mpeg && static_cast<TagLib::MPEG::File&>(*file).firstFrameOffset() < 0)
    return Error("no MPEG audio frame found").context("reading " + shown);

  TrackMetadata m;
  m.path = path;
  // `tags` has to outlive `tag`, which points into it, and the pictures pick_art reads.
  auto tags = tags_of(kind, *file);
  TagView* tag = primary_tag(kind, tags);
  // A picture callback may thus have run for a read that fails later: read_track_metadata still
  // looks at the path after this function.
  pick_art(tag, m, picture);
  read_text_fields(tag, path, m);
  read_audio_properties(kind, *file, m);
  read_replaygain(tag, m);
  return m;
}

}  // namespace

// Digits with at most one leading '+', and nothing else: "", "+", "-1" and " 7" give nothing.
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so `v` is at most 42949672959 before the test and cannot wrap.
    // "4294967295" passes, "4294967296" is refused.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// Takes the part before a slash: "3/12" gives 3. "/12" and "3 /12" give nothing, since parse_u32
// accepts neither an empty text nor a space.
std::optional<uint32_t> parse_track_number(std::string_view s) {
  const size_t slash = s.find('/');
  return parse_u32(slash == std::string_view::npos ? s : s.substr(0, slash));
}

// The year of a timestamp such as "2004-05-17T10:30:00", which may stop after any part. The rest
// is checked even though only the year is returned: "2004-13" and "20040517" give nothing. White
// space is skipped in front but refused at the end.
std::optional<uint32_t> parse_timestamp_year(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
  // Reads exactly `n` digits within a range and removes them from `s`; on failure `s` is left as
  // it was.
  auto digits = [&](size_t n, int lo, int hi) -> std::optional<int> {
    if (s.size() < n) return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    if (v < lo || v > hi) return std::nullopt;
    s.remove_prefix(n);
    return v;
  };
  auto year = digits(4, 0, 9999);
  if (!year) return std::nullopt;
  bool ok = true;
  // Tells a part that is absent from one that is broken: without its separator it returns false
  // and `ok` stays true, while a separator followed by bad digits clears `ok` and so refuses the
  // whole text.
  auto part = [&](char sep, int lo, int hi) {
    if (!ok || s.empty() || s.front() != sep) return false;
    s.remove_prefix(1);
    ok = digits(2, lo, hi).has_value();
    return ok;
  };
  // A later part is tried only after the one before it was read, except that 'T' may also follow a
  // bare year or month.
  if (part('-', 1, 12)) part('-', 1, 31);
  if (ok && part('T', 0, 23) && part(':', 0, 59)) part(':', 0, 59);
  if (!ok || !s.empty()) return std::nullopt;
  return static_cast<uint32_t>(*year);
}

// "-6,50 dB" loses its unit, then the space left before it, then has its comma turned into a
// point, and gives -6.5. The second trim is needed because parse_f64 refuses leftovers. The unit
// is matched in this spelling only.
std::optional<double> parse_replaygain_value(std::string_view text) {
  std::string_view s = detail::trim_ws(text);
  while (s.ends_with("dB")) s.remove_suffix(2);
  std::string t(detail::trim_ws(s));
  for (char& c : t)
    if (c == ',') c = '.';
  return parse_f64(t);
}

// No unit and no decimal comma: "0.98" is read, "0,98" gives nothing.
std::optional<double> parse_replaygain_peak(std::string_view text) {
  return parse_f64(detail::trim_ws(text));
}

// Judged by the name alone; the file need not exist.
std::optional<std::string> format_for_path(const std::filesystem::path& path) {
  auto k = kind_for(path);
  if (!k) return std::nullopt;
  return std::string(detail::format_text(*k));
}

namespace {

// A read-only TagLib stream over an open descriptor that answers as TagLib's FileStream does for a
// file that does not change while it is read, with fewer system calls: TagLib reads tags in many small
// pieces with a seek before each (an Ogg comment with a picture takes hundreds), and FileStream turns
// every seek into one and every read into another. Here a seek only moves the position, small reads
// come from a few 32 KiB blocks read with pread and kept, and a large read goes to the file at once.
class BlockStream : public TagLib::IOStream {
 public:
  // Takes ownership of `fd`. The size is fixed here, so bytes added to the file later are not
  // seen.
  BlockStream(int fd, long size) : fd_(fd), size_(size) {}
  // Not copyable, as two copies would close the same descriptor.
  BlockStream(const BlockStream&) = delete;
  BlockStream& operator=(const BlockStream&) = delete;
  ~BlockStream() override { ::close(fd_); }

  TagLib::FileName name() const override { return ""; }
  bool readOnly() const override { return true; }
  bool isOpen() const override { return true; }
  // The interface demands the writing calls; they do nothing, in line with readOnly().
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  void truncate(long) override {}
  long tell() const override { return pos_; }
  long length() override { return size_; }

  // As fseek: a position before the start is refused and leaves the position as it was; one past the
  // end is taken, and reads there answer nothing.
  void seek(long offset, Position p) override {
    // From the end an offset is usually negative: -128 in a file of 1000 bytes gives 872.
    const long base = p == Beginning ? 0 : p == Current ? pos_ : size_;
    if (offset < 0 && base < -offset) return;
    pos_ = base + offset;
  }

  TagLib::ByteVector readBlock(unsigned long length) override {
    // The test for the end must come first: past it, `size_ - pos_` is negative and would turn
    // into a huge count below.
    if (length == 0 || pos_ >= size_) return {};
    // At 900 of 1000 bytes, a request for 500 is cut to 100.
    const long want =
        static_cast<long>(std::min<unsigned long>(length, static_cast<unsigned long>(size_ - pos_)));
    TagLib::ByteVector out(static_cast<unsigned int>(want), '\0');
    long got = 0;
    // Above 64 KiB the blocks are passed by, so that one large picture does not push out the small
    // pieces TagLib returns to.
    if (want > 2 * kBlock) {
      while (got < want) {
        const ssize_t n = ::pread(fd_, out.data() + got, static_cast<size_t>(want - got), pos_ + got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
      }
    } else {
      // A read may cross blocks: 20 bytes from 32760 take 8 from the first block and 12 from the
      // next.
      while (got < want) {
        const Block* b = block(pos_ + got);
        if (!b) break;
        const long in = pos_ + got - b->start;
        const long n = std::min<long>(want - got, static_cast<long>(b->bytes.size()) - in);
        // A block cut short, as when the file shrank after it was opened, has nothing at this
        // place; stopping here keeps the loop from running forever.
        if (n <= 0) break;
        std::memcpy(out.data() + got, b->bytes.data() + in, static_cast<size_t>(n));
        got += n;
      }
    }
    // A read that ended early gives a shorter result, and the position moves only by what was
    // really read.
    out.resize(static_cast<unsigned int>(got));
    pos_ += got;
    return out;
  }

 private:
  static constexpr long kBlock = 32 * 1024;
  // Eight blocks of 32 KiB, so at most 256 KiB are kept for one file.
  static constexpr size_t kKept = 8;
  struct Block {
    long start = 0;
    std::string bytes;
    // The value of `clock_` at the last use, a counter and not a time; the smallest marks the
    // block to replace.
    uint64_t used = 0;
  };

  // The block holding `at`, read when missing; the least recently used one makes room.
  const Block* block(long at) {
    // Rounds down to a block boundary: 70000 lies in the block starting at 65536.
    const long start = at - at % kBlock;
    for (auto& b : blocks_)
      if (b.start == start) {
        b.used = ++clock_;
        return &b;
      }
    Block* slot = nullptr;
    // Growing the vector or reusing a slot can spoil a pointer returned earlier, so readBlock
    // copies out of a block before it asks for the next.
    if (blocks_.size() < kKept) {
      slot = &blocks_.emplace_back();
    } else {
      slot = &*std::min_element(blocks_.begin(), blocks_.end(),
                                [](const Block& a, const Block& b) { return a.used < b.used; });
    }
    slot->start = start;
    slot->used = ++clock_;
    slot->bytes.resize(static_cast<size_t>(kBlock));
    long got = 0;
    while (got < kBlock) {
      const ssize_t n =
          ::pread(fd_, slot->bytes.data() + got, static_cast<size_t>(kBlock - got), start + got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += n;
    }
    slot->bytes.resize(static_cast<size_t>(got));
    // A block that read nothing stays listed without bytes; a later look-up finds it, and
    // readBlock's test of `n` ends the read there.
    return got > 0 ? slot : nullptr;
  }

  int fd_;
  long size_;
  long pos_ = 0;
  std::vector<Block> blocks_;
  uint64_t clock_ = 0;
};

}  // namespace

// Without a callback the cover's bytes are copied into the result.
Result<TrackMetadata> read_track_metadata(const std::filesystem::path& path) {
  return read_track_metadata(path, nullptr);
}

Result<TrackMetadata> read_track_metadata(const std::filesystem::path& path, const PictureFn* picture) {
  detail::quiet_taglib();
  const std::string shown = path.string();
  // Non-blocking so that a FIFO or device node never hangs the open; anything but a regular file is
  // refused before TagLib sees it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // From here until the stream takes the descriptor, each early return has to close it.
  if (fd < 0) return Error(detail::os_error(errno)).context("opening " + shown);
  struct stat st {};
  // Asks the open descriptor and not the path, so the test is about the very file that will be
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("not a regular file").context("reading " + shown);
  }
  const auto kind = kind_for(path);
  if (!kind) {
    ::close(fd);
    return Error("unsupported file type").context("reading " + shown);
  }
  BlockStream stream(fd, static_cast<long>(st.st_size));  // takes the descriptor over
  TB_TRY_ASSIGN(TrackMetadata m, read_from(*kind, &stream, path, shown, picture));

  struct stat now {};
  // The path is looked up again after the read, so a file deleted meanwhile gives an error and not
  // metadata.
  if (::stat(path.c_str(), &now) != 0) return Error(detail::os_error(errno)).context("stat " + shown);
  m.file_size = static_cast<uint64_t>(now.st_size);
  // Whole seconds; a time before 1970 is stored as 0.
  m.mtime = now.st_mtim.tv_sec < 0 ? 0 : static_cast<int64_t>(now.st_mtim.tv_sec);
  return m;
}

// `file_name` need not exist on disk: it gives the kind, the path and the title when the tag has
// none. The modification time is not set here.
Result<TrackMetadata> read_track_metadata_from_memory(std::string_view data, const std::string& file_name) {
  detail::quiet_taglib();
  const auto kind = kind_for(file_name);
  if (!kind) return Error("unsupported file type").context("reading " + file_name);
  TagLib::ByteVector bytes(data.data(), static_cast<unsigned int>(data.size()));
  TagLib::ByteVectorStream stream(bytes);
  TB_TRY_ASSIGN(TrackMetadata m, read_from(*kind, &stream, file_name, file_name));
  m.file_size = data.size();
  return m;
}

Json to_json(const TrackMetadata& m) {
  // Stays null without art bytes, which includes art handed to a callback; else an array of byte
  // values.
  Json art = nullptr;
  if (m.art) {
    art = Json::array();
    // Through `unsigned char`, so that a byte 0xFF becomes 255 and not -1.
    for (unsigned char c : *m.art) art.push_back(static_cast<int>(c));
  }
  Json j = Json::object();
  j["path"] = detail::utf8_lossy(m.path.string());
// The key is the member's own name, so renaming a column in the list renames it in the JSON. The
// art branch moves `art` away, so only one column may take it.
#define TB_METADATA_JSON(name, type, source)                                                 \
  TB_TRACK_BY_SOURCE(source, , , j[#name] = json::value(m.name);, j["art"] = std::move(art); \
                     j["art_mime"] = json::value(m.art_mime);)
  TB_TRACK_COLUMNS(TB_METADATA_JSON)
#undef TB_METADATA_JSON
  return j;
}

}  // namespace tb::scan
