// Audio fixtures made by the tests themselves: short tones encoded by ffmpeg, generated once into the
// build tree and shared by every test process, then tagged with TagLib where a test needs tags.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

namespace fx {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
inline void spit(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}
inline void sh(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  ASSERT_EQ(rc, 0) << cmd;
}

// A 1x1 PNG and a minimal JPEG start; the reader copies picture bytes as they are.
inline const std::string& png_bytes() {
  static const std::string png = std::string(
      "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
      "c\xf8\xff\xff?\0\x05\xfe\x02\xfe\xa7\x35\x81\x84\0\0\0\0IEND\xae\x42\x60\x82",
      70);
  return png;
}
inline std::string jpeg_bytes(char tag) {
  return std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11) + tag + "\xFF\xD9";
}

// The encoder settings per extension; every kind ffmpeg can write.
struct Encoding {
  const char* ext;
  const char* args;
};
inline const std::vector<Encoding>& encodings() {
  static const std::vector<Encoding> e = {
      {"mp3", "-c:a libmp3lame -b:a 128k -id3v2_version 0 -write_id3v1 0"},
      {"m4a", "-c:a aac -b:a 128k"},
      {"aac", "-c:a aac -b:a 128k -f adts"},
      {"flac", "-c:a flac"},
      {"ogg", "-c:a libvorbis"},
      {"opus", "-c:a libopus"},
      {"spx", "-ar 16000 -ac 1 -c:a libspeex"},
      {"wav", "-c:a pcm_s16le"},
      {"aiff", "-c:a pcm_s16be"},
      {"wv", "-c:a wavpack"},
  };
  return e;
}

// Monkey's Audio and Musepack have no encoder on the machine: their headers are built by hand
// (a valid descriptor and stream header followed by silence-sized frame data).
inline std::string le16(unsigned v) {
  return std::string{char(v & 0xFF), char(v >> 8)};
}
inline std::string le32(unsigned v) {
  return le16(v & 0xFFFF) + le16(v >> 16);
}
inline std::string ape_bytes() {
  const unsigned frames = 1, blocks_per_frame = 73728, final_blocks = 22050;  // 0.5 s at 44.1 kHz
  const unsigned data_bytes = 4096;
  std::string d = "MAC " + le16(3990) + le16(0) + le32(52) + le32(24) + le32(4) + le32(0) + le32(data_bytes) +
                  le32(0) + le32(0) + std::string(16, '\0');
  d += le16(2000) + le16(0) + le32(blocks_per_frame) + le32(final_blocks) + le32(frames) + le16(16) +
       le16(2) + le32(44100);
  d += le32(0);  // seek table
  d += std::string(data_bytes, '\0');
  return d;
}
inline std::string mpc_bytes() {
  // Stream version 7: frame count, then flags with the 44.1 kHz sample-rate index 0.
  std::string d = std::string("MP+\x07", 4) + le32(20) + le32(0) + std::string(44, '\0');
  d += std::string(20 * 400, '\x55');
  return d;
}

// The folder of untagged base files, one per extension ("base.mp3", ...), made once for all processes.
inline const fs::path& base_dir() {
  static const fs::path dir = [] {
    const fs::path root = fs::path(TB_BINARY_DIR) / "test-fixtures" / "scan-v1";
    if (fs::exists(root / "done")) return root;
    fs::create_directories(root.parent_path());
    const fs::path tmp = root.string() + ".tmp" + std::to_string(::getpid());
    fs::create_directories(tmp);
    for (const auto& e : encodings()) {
      const std::string cmd = std::string(
                                  "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "
                                  "'sine=f=440:d=0.5:sample_rate=44100' -ac 2 -map_metadata -1 "
                                  "-fflags +bitexact -flags:a +bitexact ") +
                              e.args + " '" + (tmp / ("base." + std::string(e.ext))).string() + "'";
      if (std::system(cmd.c_str()) != 0) {
        ADD_FAILURE() << "fixture generation failed (ffmpeg missing?): " << cmd;
        return root;
      }
    }
    spit(tmp / "base.ape", ape_bytes());
    spit(tmp / "base.mpc", mpc_bytes());
    spit(tmp / "done", "");
    std::error_code ec;
    fs::rename(tmp, root, ec);  // another process may have won; its copy is as good
    if (ec) fs::remove_all(tmp);
    return root;
  }();
  return dir;
}

inline fs::path copy_base(const std::string& ext, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(base_dir() / ("base." + ext), to, fs::copy_options::overwrite_existing);
  return to;
}

// A fresh temporary folder per test, removed at the end.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "tb-scan-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
  fs::path operator/(const std::string& s) const { return path / s; }
};

struct Pic {
  int type;  // ID3v2 picture type
  std::string mime;
  std::string data;
};

// Writes tags (TagLib's unified keys) and pictures with TagLib, the way a tagging program would.
inline void tag_file(const fs::path& p, const std::map<std::string, std::string>& tags,
                     const std::vector<Pic>& pics = {}) {
  using namespace TagLib;
  PropertyMap map;
  for (const auto& [k, v] : tags) map.insert(String(k, String::UTF8), StringList(String(v, String::UTF8)));
  const std::string ext = p.extension().string();
  if (ext == ".aac") {
    // TagLib has no ADTS class: put an ID3v2 tag in front of the stream.
    ID3v2::Tag t;
    t.setProperties(map);
    for (const auto& pic : pics) {
      auto* f = new ID3v2::AttachedPictureFrame;
      f->setType(static_cast<ID3v2::AttachedPictureFrame::Type>(pic.type));
      f->setMimeType(pic.mime);
      f->setPicture(ByteVector(pic.data.data(), static_cast<unsigned>(pic.data.size())));
      t.addFrame(f);
    }
    const ByteVector r = t.render();
    spit(p, std::string(r.data(), r.size()) + slurp(p));
    return;
  }
  FileRef ref(p.c_str());
  ASSERT_FALSE(ref.isNull()) << p;
  File* file = ref.file();
  if (auto* mp4 = dynamic_cast<MP4::File*>(file)) {
    // Free-form ReplayGain items and covers are native MP4 items.
    PropertyMap rest;
    for (const auto& [k, v] : map) {
      const std::string key = k.to8Bit(true);
      if (key.rfind("REPLAYGAIN_", 0) == 0) {
        std::string lower = key;
        for (auto& c : lower) c = static_cast<char>(std::tolower(c));
        mp4->tag()->setItem(String("----:com.apple.iTunes:" + lower), MP4::Item(v));
      } else {
        rest.insert(k, v);
      }
    }
    mp4->tag()->setProperties(rest);
    MP4::CoverArtList covers;
    for (const auto& pic : pics)
      covers.append(MP4::CoverArt(pic.mime == "image/png" ? MP4::CoverArt::PNG : MP4::CoverArt::JPEG,
                                  ByteVector(pic.data.data(), static_cast<unsigned>(pic.data.size()))));
    if (!pics.empty()) mp4->tag()->setItem("covr", MP4::Item(covers));
    ASSERT_TRUE(mp4->save());
    return;
  }
  file->setProperties(map);
  for (const auto& pic : pics) {
    const ByteVector data(pic.data.data(), static_cast<unsigned>(pic.data.size()));
    ID3v2::Tag* id3 = nullptr;
    if (auto* m = dynamic_cast<MPEG::File*>(file))
      id3 = m->ID3v2Tag(true);
    else if (auto* t = dynamic_cast<ID3v2::Tag*>(file->tag()))
      id3 = t;
    if (!id3 && ref.tag()) {
      // WAV keeps ID3v2 inside a tag union; find it through the file's own accessor.
      if (auto* w = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) id3 = w->ID3v2Tag();
    }
    if (id3) {
      auto* f = new ID3v2::AttachedPictureFrame;
      f->setType(static_cast<ID3v2::AttachedPictureFrame::Type>(pic.type));
      f->setMimeType(pic.mime);
      f->setPicture(data);
      id3->addFrame(f);
      continue;
    }
    auto* fp = new FLAC::Picture;
    fp->setType(static_cast<FLAC::Picture::Type>(pic.type));
    fp->setMimeType(pic.mime);
    fp->setData(data);
    if (auto* fl = dynamic_cast<FLAC::File*>(file))
      fl->addPicture(fp);
    else if (auto* x = dynamic_cast<Ogg::XiphComment*>(file->tag()))
      x->addPicture(fp);
    else if (APE::Tag* ape = dynamic_cast<APE::File*>(file)   ? dynamic_cast<APE::File*>(file)->APETag(true)
                             : dynamic_cast<MPC::File*>(file) ? dynamic_cast<MPC::File*>(file)->APETag(true)
                             : dynamic_cast<WavPack::File*>(file)
                                 ? dynamic_cast<WavPack::File*>(file)->APETag(true)
                                 : nullptr) {
      delete fp;
      ape->setData(pic.type == 3 ? "Cover Art (Front)" : "Cover Art (Back)",
                   ByteVector("cover.png\0", 10) + data);
    } else {
      delete fp;
      ADD_FAILURE() << "no picture support for " << p;
    }
  }
  ASSERT_TRUE(file->save()) << p;
}

}  // namespace fx
