#include "tb/core/scan/tag_writer.hpp"

#include "tb/base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/oggfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tfilestream.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include "taglib_support.hpp"
#include "text_util.hpp"

namespace tb::scan {

using detail::FileKind;
using detail::TagKind;

namespace {

TagLib::String u8(const std::string& s) {
  return TagLib::String(s, TagLib::String::UTF8);
}

struct Edit {
  enum Field { Title, Artist, Album, AlbumArtist, Track, Year, Genre };
  Field field;
  std::string text;
};

// The present fields in the order they are applied.
std::vector<Edit> edits_of(const TagWriteFields& f) {
  std::vector<Edit> out;
  if (f.title) out.push_back({Edit::Title, *f.title});
  if (f.artist) out.push_back({Edit::Artist, *f.artist});
  if (f.album) out.push_back({Edit::Album, *f.album});
  if (f.album_artist) out.push_back({Edit::AlbumArtist, *f.album_artist});
  if (f.track_no) out.push_back({Edit::Track, std::to_string(*f.track_no)});
  if (f.year) out.push_back({Edit::Year, std::to_string(*f.year)});
  if (f.genre) out.push_back({Edit::Genre, *f.genre});
  return out;
}

// Native keys per primary tag kind; the setters of TagLib's Tag are avoided because they delete an
// item given "" or 0.
const char* key_of(TagKind k, Edit::Field f) {
  static const char* id3[] = {"TIT2", "TPE1", "TALB", "TPE2", "TRCK", "TDRC", "TCON"};
  static const char* ape[] = {"Title", "Artist", "Album", "Album Artist", "Track", "Year", "Genre"};
  static const char* xiph[] = {"TITLE", "ARTIST", "ALBUM", "ALBUMARTIST", "TRACKNUMBER", "DATE", "GENRE"};
  static const char* mp4[] = {"\xC2\xA9nam",
                              "\xC2\xA9"
                              "ART",
                              "\xC2\xA9"
                              "alb",
                              "aART",
                              "trkn",
                              "\xC2\xA9"
                              "day",
                              "\xC2\xA9gen"};
  switch (k) {
    case TagKind::Id3v2:
      return id3[f];
    case TagKind::Ape:
      return ape[f];
    case TagKind::VorbisComments:
      return xiph[f];
    case TagKind::Mp4Ilst:
      return mp4[f];
    default:
      return nullptr;
  }
}

void apply_id3v2(TagLib::ID3v2::Tag* t, const std::vector<Edit>& edits) {
  for (const auto& e : edits) {
    const char* key = key_of(TagKind::Id3v2, e.field);
    t->removeFrames(key);
    auto* frame = new TagLib::ID3v2::TextIdentificationFrame(key, TagLib::String::UTF8);
    frame->setText(u8(e.text));
    t->addFrame(frame);
  }
}

void apply_ape(TagLib::APE::Tag* t, const std::vector<Edit>& edits) {
  for (const auto& e : edits) {
    const TagLib::String key = key_of(TagKind::Ape, e.field);
    t->removeItem(key);
    t->setItem(key, TagLib::APE::Item(key, TagLib::StringList(u8(e.text))));
  }
}

void apply_xiph(TagLib::Ogg::XiphComment* t, const std::vector<Edit>& edits) {
  for (const auto& e : edits) t->addField(key_of(TagKind::VorbisComments, e.field), u8(e.text), true);
}

void apply_mp4(TagLib::MP4::Tag* t, const std::vector<Edit>& edits) {
  for (const auto& e : edits) {
    const TagLib::String key(key_of(TagKind::Mp4Ilst, e.field), TagLib::String::UTF8);
    t->removeItem(key);
    if (e.field == Edit::Track)
      t->setItem(key, TagLib::MP4::Item(static_cast<int>(std::stoul(e.text)), 0));
    else
      t->setItem(key, TagLib::MP4::Item(TagLib::StringList(u8(e.text))));
  }
}

// The audio file the stream holds, opened by its content.
struct OpenedFile {
  FileKind kind;
  std::unique_ptr<TagLib::File> file;
};

// The kind the file's name claims, as the library's reader takes it.
std::optional<FileKind> kind_named(const std::string& shown) {
  const std::string name = std::filesystem::path(shown).filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return detail::kind_from_extension(detail::ascii_lower(std::string_view(name).substr(dot + 1)));
}

// A file is written only when it reads as the audio its name claims: the content probe finds that
// kind and TagLib reads it as such. Anything else (random bytes, a stray sync word in a damaged file,
// audio of another kind under the name) is one the library cannot read back, and a tag written into
// it would only change bytes that are not the audio they claim to be.
Result<OpenedFile> open_for_edit(TagLib::FileStream& stream, const std::string& shown) {
  const auto kind = detail::kind_from_content(stream);
  if (!kind) return Error("unrecognised audio content").context("reading " + shown);
  const auto named = kind_named(shown);
  if (!named) return Error("its name gives no audio kind the library reads").context("reading " + shown);
  if (*named != *kind)
    return Error(std::string("the content is not ") + detail::format_text(*named) +
                 " audio, as its name says")
        .context("reading " + shown);
  auto file = detail::open_kind(*kind, &stream);
  if (!file || !file->isValid()) return Error("not a valid audio file").context("reading " + shown);
  if (*kind == FileKind::Mpeg && static_cast<TagLib::MPEG::File&>(*file).firstFrameOffset() < 0)
    return Error("no MPEG audio frame found").context("reading " + shown);
  file->seek(0);
  return OpenedFile{*kind, std::move(file)};
}

// Writes the edits into the file's primary tag (created when missing), in memory.
Status apply_to_primary_tag(const OpenedFile& o, const std::vector<Edit>& edits) {
  auto& file = *o.file;
  switch (o.kind) {
    case FileKind::Mpeg:
      apply_id3v2(static_cast<TagLib::MPEG::File&>(file).ID3v2Tag(true), edits);
      return {};
    case FileKind::Flac:
      apply_xiph(static_cast<TagLib::FLAC::File&>(file).xiphComment(true), edits);
      return {};
    case FileKind::Mp4: {
      auto* tag = static_cast<TagLib::MP4::File&>(file).tag();
      if (!tag) break;
      apply_mp4(tag, edits);
      return {};
    }
    case FileKind::Opus:
    case FileKind::Vorbis:
    case FileKind::Speex: {
      auto* x = dynamic_cast<TagLib::Ogg::XiphComment*>(file.tag());
      if (!x) break;
      apply_xiph(x, edits);
      return {};
    }
    case FileKind::Wav:
      apply_id3v2(static_cast<TagLib::RIFF::WAV::File&>(file).ID3v2Tag(), edits);
      return {};
    case FileKind::Aiff:
      apply_id3v2(static_cast<TagLib::RIFF::AIFF::File&>(file).tag(), edits);
      return {};
    case FileKind::Ape:
      apply_ape(static_cast<TagLib::APE::File&>(file).APETag(true), edits);
      return {};
    case FileKind::Mpc:
      apply_ape(static_cast<TagLib::MPC::File&>(file).APETag(true), edits);
      return {};
    case FileKind::WavPack:
      apply_ape(static_cast<TagLib::WavPack::File&>(file).APETag(true), edits);
      return {};
    case FileKind::Aac:
      apply_id3v2(static_cast<detail::AdtsFile&>(file).id3v2(true), edits);
      return {};
  }
  return Error(std::string("could not create tag of type ") +
               detail::tag_kind_name(detail::primary_tag_kind(o.kind)));
}

// Saves every tag the file carries back into the stream; false when TagLib reports a failure.
bool save_all_tags(const OpenedFile& o) {
  auto& file = *o.file;
  switch (o.kind) {
    case FileKind::Mpeg:
      // Without these arguments TagLib copies ID3v1 content into ID3v2 and back.
      return static_cast<TagLib::MPEG::File&>(file).save(TagLib::MPEG::File::AllTags, TagLib::File::StripNone,
                                                         TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate);
    case FileKind::Wav: {
      auto& f = static_cast<TagLib::RIFF::WAV::File&>(file);
      // Keep whichever of the two tags the file carried; add ID3v2 for the edit.
      int tags = TagLib::RIFF::WAV::File::ID3v2;
      if (f.hasInfoTag()) tags |= TagLib::RIFF::WAV::File::Info;
      return f.save(static_cast<TagLib::RIFF::WAV::File::TagTypes>(tags), TagLib::File::StripNone,
                    TagLib::ID3v2::v4);
    }
    default:
      return file.save();
  }
}

// Applies the edit to the primary tag of an opened file and saves every tag back. The file is the one
// being written: the copy, or the original where no copy could be made.
Status edit_file(TagLib::FileStream& stream, const std::string& shown, const TagWriteFields& fields) {
  TB_TRY_ASSIGN(OpenedFile opened, open_for_edit(stream, shown));
  TB_TRY(apply_to_primary_tag(opened, edits_of(fields)));
  if (!save_all_tags(opened)) return Error("the tag writer failed").context("saving tags to " + shown);
  return {};
}

// The file a link names, so that the copy lands beside the real file and the link stays a link.
std::string resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return path;
}

Status copy_fd(int from, int to) {
  if (::lseek(from, 0, SEEK_SET) < 0) return Error(detail::os_error(errno));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(detail::os_error(errno));
    }
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error(detail::os_error(errno));
      }
      off += w;
    }
  }
}

// After TagLib has written the copy: a copy the reader no longer accepts (a write TagLib could not
// report, such as a full disk) must not replace the original.
Status verify_copy(const std::string& tmp, const std::string& shown) {
  TagLib::FileStream s(tmp.c_str(), true);
  const auto kind = detail::kind_from_content(s);
  if (!kind) return Error("the written file is not readable").context("saving tags to " + shown);
  auto f = detail::open_kind(*kind, &s);
  if (!f || !f->isValid())
    return Error("the written file is not readable").context("saving tags to " + shown);
  return {};
}

struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<TagWriteFields> tag_write_fields_from_json(const Json& j) {
  if (!j.is_object()) return Error("fields must be an object");
  TagWriteFields f;
  auto text = [&](const char* key, std::optional<std::string>& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return Error(std::string("invalid type for `") + key + "`: expected a string");
    out = it->get<std::string>();
    return {};
  };
  auto number = [&](const char* key, std::optional<uint32_t>& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_number_unsigned() || it->get<uint64_t>() > 0xFFFFFFFFull)
      return Error(std::string("invalid type for `") + key + "`: expected u32");
    out = static_cast<uint32_t>(it->get<uint64_t>());
    return {};
  };
  TB_TRY(text("title", f.title));
  TB_TRY(text("artist", f.artist));
  TB_TRY(text("album", f.album));
  TB_TRY(text("album_artist", f.album_artist));
  TB_TRY(number("track_no", f.track_no));
  TB_TRY(number("year", f.year));
  TB_TRY(text("genre", f.genre));
  return f;
}

Status check_tag_texts(const TagWriteFields& fields) {
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {"title", &fields.title},
      {"artist", &fields.artist},
      {"album", &fields.album},
      {"album_artist", &fields.album_artist},
      {"genre", &fields.genre}};
  for (const auto& [key, text] : texts)
    if (*text && (*text)->find('\0') != std::string::npos)
      return Error(std::string(key) + " contains a NUL character");
  return {};
}

Status write_track_tags(const std::filesystem::path& path, const TagWriteFields& fields) {
  TB_TRY(check_tag_texts(fields));
  detail::quiet_taglib();
  const std::string shown = path.string();
  // The original is opened for writing first: a read-only or missing file fails here, untouched.
  FdGuard orig{::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)};
  if (orig.fd < 0) return Error(detail::os_error(errno)).context("opening " + shown + " for writing");
  struct stat st {};
  if (::fstat(orig.fd, &st) != 0)
    return Error(detail::os_error(errno)).context("opening " + shown + " for writing");
  if (!S_ISREG(st.st_mode)) return Error("not a regular file").context("reading " + shown);

  // The copy lives beside the real file under a name whose extension is no audio kind, so the scan and
  // the watcher pass it by.
  const std::filesystem::path target = resolve(shown);
  std::string tmp = (target.parent_path() / ("." + target.filename().string() + ".tbtmp-XXXXXX")).string();
  FdGuard copy{::mkstemp(tmp.data())};
  if (copy.fd < 0) {
    // The folder cannot take a copy (read-only folder): write in place, as TagLib does.
    TagLib::FileStream stream(shown.c_str(), false);
    if (!stream.isOpen() || stream.readOnly())
      return Error("cannot open for writing").context("opening " + shown + " for writing");
    return edit_file(stream, shown, fields);
  }
  ::fcntl(copy.fd, F_SETFD, FD_CLOEXEC);
  // A whole copy of the user's file: a crash before its rename leaves it for the next start to remove.
  const tb::fs::NotedTemp noted(tmp);
  auto fail = [&](Error e) -> Status {
    ::unlink(tmp.c_str());
    return e;
  };
  if (auto s = copy_fd(orig.fd, copy.fd); !s.ok())
    return fail(std::move(s).error().context("saving tags to " + shown));
  // The owner first: changing it may clear set-id bits, which the mode then restores.
  if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::fchown(copy.fd, st.st_uid, st.st_gid) != 0)
    return fail(Error(detail::os_error(errno))
                    .context("keeping the owner of " + shown)
                    .context("saving tags to " + shown));
  if (::fchmod(copy.fd, st.st_mode & 07777) != 0)
    return fail(Error(detail::os_error(errno)).context("saving tags to " + shown));
  {
    TagLib::FileStream stream(tmp.c_str(), false);
    if (!stream.isOpen() || stream.readOnly())
      return fail(Error("cannot open the copy").context("saving tags to " + shown));
    if (auto s = edit_file(stream, shown, fields); !s.ok()) return fail(std::move(s).error());
  }
  if (auto s = verify_copy(tmp, shown); !s.ok()) return fail(std::move(s).error());
  if (::fsync(copy.fd) != 0) return fail(Error(detail::os_error(errno)).context("saving tags to " + shown));
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return fail(Error(detail::os_error(errno)).context("saving tags to " + shown));
  FdGuard dir{::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
  return {};
}

}  // namespace tb::scan
