// TagLib stays inside the scan module: the file kinds, opening a kind's concrete TagLib class (never
// FileRef, whose content sniffing would open an .xyz or mis-named file), the content probe of the tag
// writer, and the ADTS stream that TagLib has no class for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <taglib/tfile.h>
#include <taglib/tiostream.h>

namespace TagLib::ID3v2 {
class Tag;
}

namespace tb::scan::detail {

enum class FileKind { Aac, Aiff, Ape, Flac, Mpeg, Mp4, Mpc, Opus, Vorbis, Speex, Wav, WavPack };
enum class TagKind { Ape, Id3v1, Id3v2, Mp4Ilst, VorbisComments, RiffInfo, AiffText };

std::optional<FileKind> kind_from_extension(std::string_view ext_lower);
const char* format_text(FileKind k) noexcept;
TagKind primary_tag_kind(FileKind k) noexcept;
const char* tag_kind_name(TagKind k) noexcept;  // "Ape", "Id3v2", "Mp4Ilst", "VorbisComments", ...

// The file kind by content: a leading ID3v2 tag and up to 1024 bytes of junk are skipped before the
// stream's signature. None for content of no known kind.
std::optional<FileKind> kind_from_content(TagLib::IOStream& s);

// Opens the kind's concrete class over the stream with properties read; the file may be invalid (check
// isValid()). Null for content TagLib would never finish reading (a WavPack block header it cannot step
// over).
std::unique_ptr<TagLib::File> open_kind(FileKind k, TagLib::IOStream* s);

// Silences TagLib's debug output once per process (its messages go to stderr otherwise).
void quiet_taglib();

// A raw AAC stream in ADTS frames, with an optional ID3v2 tag in front.
class AdtsFile : public TagLib::File {
 public:
  explicit AdtsFile(TagLib::IOStream* s);
  ~AdtsFile() override;
  TagLib::Tag* tag() const override;
  TagLib::AudioProperties* audioProperties() const override { return nullptr; }
  bool save() override;

  bool has_id3v2() const noexcept { return id3_size_ > 0; }
  TagLib::ID3v2::Tag* id3v2(bool create);
  uint64_t duration_ms() const noexcept { return duration_ms_; }
  uint32_t sample_rate() const noexcept { return sample_rate_; }
  uint32_t channels() const noexcept { return channels_; }
  uint32_t bitrate_kbps() const noexcept { return bitrate_kbps_; }

 private:
  void read();
  std::unique_ptr<TagLib::ID3v2::Tag> tag_;
  long long id3_size_ = 0;  // bytes of the leading tag on disk, header included
  uint64_t duration_ms_ = 0;
  uint32_t sample_rate_ = 0, channels_ = 0, bitrate_kbps_ = 0;
};

// The ID3v2 tag size on disk (header, body and footer) when the bytes start with one, else 0.
long long id3v2_size(const unsigned char* p, size_t n) noexcept;

// One ADTS header at p (at least 7 bytes): frame length, sample rate, channels and samples per frame;
// none when p is no valid header.
struct AdtsHeader {
  uint32_t frame_len, sample_rate, channels, samples;
};
std::optional<AdtsHeader> parse_adts_header(const unsigned char* p) noexcept;

}  // namespace tb::scan::detail
