/*
 * Installs and updates the slskd daemon in the `bin` folder of an application data directory. A
 * release archive is fetched into memory, checked against a SHA-256 digest, unpacked into a fresh
 * sibling folder and only then renamed to `bin`, so a failed download or unpacking leaves the
 * installed daemon as it was. The pinned install asks the release interface for the digest itself,
 * while the update path takes it from the caller and may reuse an archive kept earlier. The text
 * files `.version` and `.sha256` inside `bin` are the record that later calls decide by. A
 * StagedSlskd object owns the temporary folder between unpacking and swap.
 */
#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "slskd_pin.hpp"
#include "tb/base/fs.hpp"
#include "tb/base/http_get.hpp"
#include "tb/base/log.hpp"
#include "tb/slsk/daemon_install.hpp"

namespace tb::slsk {
namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "tambrel_lib::slskd";

// White space at both ends, Unicode's White_Space set (the texts are ours or the release service's).
std::string_view trim(std::string_view s) {
  // Answers the byte length of the white space character at the front, or 0 when there is none, so
  // the caller knows how much to cut.
  auto space_at_front = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    unsigned char c = t[0];
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    // U+0085 and U+00A0 take two bytes in UTF-8: c2 85 and c2 a0.
    if (t.size() >= 2 && c == 0xc2 &&
        (static_cast<unsigned char>(t[1]) == 0x85 || static_cast<unsigned char>(t[1]) == 0xa0))
      return 2;
    // Decodes a three-byte UTF-8 sequence by joining 4, 6 and 6 payload bits. For example e3 80 80
    // gives 3 << 12, which is 0x3000, the ideographic space.
    if (t.size() >= 3) {
      unsigned b1 = static_cast<unsigned char>(t[1]), b2 = static_cast<unsigned char>(t[2]);
      unsigned cp = ((c & 0x0fu) << 12) | ((b1 & 0x3fu) << 6) | (b2 & 0x3fu);
      if ((c & 0xf0) == 0xe0 && (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 ||
                                 cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000))
        return 3;
    }
    return 0;
  };
  auto space_at_back = [&](std::string_view t) -> size_t {
    // Tries the last one, two and three bytes and accepts them only if they form exactly one white
    // space character. The one-byte try cannot cut a longer character apart, because UTF-8
    // continuation bytes start at 0x80 and the one-byte spaces all lie below that.
    for (size_t n : {size_t(1), size_t(2), size_t(3)})
      if (t.size() >= n && space_at_front(t.substr(t.size() - n)) == n) return n;
    return 0;
  };
  while (size_t n = space_at_front(s)) s.remove_prefix(n);
  while (size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

Result<std::string> read_file(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Error(tb::fs::os_error(errno ? errno : ENOENT));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error(tb::fs::os_error(EIO));
  return ss.str();
}

// A file that cannot be read counts as the empty text.
std::string read_text_or_empty(const fsys::path& p) {
  auto r = read_file(p);
  return r ? std::move(r).value() : std::string();
}

Status write_whole(const fsys::path& p, std::string_view bytes, mode_t mode = 0644) {
  return tb::fs::write_file_atomic(p, bytes, mode);
}

// Upper case is refused because digests are compared as plain text here, and sha256_hex writes
// lower case.
bool is_lower_hex_digest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The version names files and an address: nothing that could climb or split a path.
Status check_version_text(std::string_view v) {
  // Accepts 1 to 64 characters from letters, digits, dot, minus, plus and underscore. So
  // "0.21.4-rc1" passes, while "a/b" fails on the slash and "1..2" on the double dot; a lone "."
  // needs its own test because the search for ".." does not catch it.
  bool ok = !v.empty() && v.size() <= 64 && v != "." && v.find("..") == std::string_view::npos &&
            std::all_of(v.begin(), v.end(), [](char c) {
              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                     c == '-' || c == '+' || c == '_';
            });
  if (!ok) return Error("invalid slskd version \"" + std::string(v) + "\"");
  return {};
}

// An unset variable and an empty one both give the fallback. Trailing slashes are cut because the
// callers append a path that begins with one.
std::string env_base(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  std::string s = v && *v ? std::string(v) : std::string(fallback);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// GitHub's interface turns away requests without a User-Agent, so the release queries ask for the
// header and the archive download goes without it.
tb::http::GetOptions release_get_options(const ReleaseLimits& limits, bool with_agent) {
  tb::http::GetOptions o;
  o.connect_timeout = limits.connect;
  o.stall_timeout = limits.stall;
  if (with_agent) o.headers.push_back({"User-Agent", "tambrel"});
  return o;
}

// The GET of the archive and its checks that come before any write.
Result<std::string> download_archive(const std::string& url, const ReleaseLimits& limits) {
  auto got = tb::http::http_get(url, release_get_options(limits, false));
  if (!got) {
    const auto& f = got.failure();
    if (f.kind == tb::http::GetFailureKind::Body)
      return Error(f.text()).context("reading slskd release body");
    return Error(f.text()).context("download " + url);
  }
  int status = got->status;
  // Only 400 to 599 count as a refusal. A body that came with another status goes on to the digest
  // comparison in stage, which decides whether it is used.
  if (status >= 400 && status <= 599)
    return Error(tb::http::status_error_text(status, got->url)).context("slskd release download failed");
  return std::move(got.value().body);
}

// A GET of the release interface: the reply body, or the lookup's failure in its own words.
Result<std::string> ask_release_interface(const std::string& url, const std::string& fetching,
                                          const ReleaseLimits& limits) {
  // A release reply is JSON: it gets the JSON answer limit, not the archive's.
  auto opts = release_get_options(limits, true);
  opts.max_body = tb::http::kJsonAnswerLimit;
  auto got = tb::http::http_get(url, opts);
  if (!got) {
    const auto& f = got.failure();
    if (f.kind == tb::http::GetFailureKind::Build) return Error(f.text());
    if (f.kind == tb::http::GetFailureKind::Body) return Error(f.text()).context("parsing GitHub release");
    return Error(f.text()).context(fetching);
  }
  if (got->status >= 400 && got->status <= 599)
    return Error(tb::http::status_error_text(got->status, got->url))
        .context("GitHub releases request failed");
  return std::move(got.value().body);
}

Status make_executable(const fsys::path& exe) {
  if (::chmod(exe.c_str(), 0755) != 0)
    return Error(tb::fs::os_error(errno)).context("make " + exe.string() + " executable");
  return {};
}

// Numbers the lift folders within this process; lift_layout adds the process id, so two processes
// do not pick the same name either.
unsigned next_serial() {
  static std::atomic<unsigned> serial{0};
  return serial++;
}

// A new empty folder beside `bin` for a release on its way in (or the old one on its way out).
Result<fsys::path> folder_beside_bin(const fsys::path& app_data_dir, std::string_view kind) {
  // mkdtemp replaces the X's in this very string, so afterwards it holds the real folder name. A
  // sibling of `bin` lets swap_in_slskd move folders by rename instead of copying files.
  std::string tmpl = (app_data_dir / (".bin-" + std::string(kind) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Error(tb::fs::os_error(errno)).context("create " + tmpl);
  return fsys::path(tmpl);
}

// The executable was found in a sub-folder: bring that folder's whole content (wwwroot/ with it, which
// the daemon needs beside its executable) up into `bin`, replacing what is there.
Status lift_layout(const fsys::path& bin, const fsys::path& found) {
  // Needs `found` to lie in a sub-folder of `bin`, never directly in it, since the parent folder
  // of `found` is renamed to a place inside `bin`. The caller makes sure by comparing `found` with
  // the wanted path first.
  const fsys::path target = bin / "slskd";
  auto fail = [&](int e) {
    return Error(tb::fs::os_error(e)).context("move " + found.string() + " to " + target.string());
  };
  std::error_code ec;
  // Take bin/slskd/slskd as an example: from_dir is bin/slskd, which becomes the staging folder;
  // that frees the name, and the file inside can then move to bin/slskd.
  const fsys::path from_dir = found.parent_path();
  // Out of the way first, so an entry named like one of its parent folders can take that name in bin.
  fsys::path staging = bin / (".tb-lift-" + std::to_string(::getpid()) + "-" + std::to_string(next_serial()));
  fsys::remove_all(staging, ec);
  fsys::rename(from_dir, staging, ec);
  if (ec) return fail(ec.value());
  for (const auto& e : fsys::directory_iterator(staging, ec)) {
    fsys::path dest = bin / e.path().filename();
    // symlink_status looks at the link itself, so a dangling link is noticed too, and remove_all
    // deletes the link and not what it points to. The old entry has to go first because a rename
    // does not replace a folder that has content.
    if (fsys::exists(fsys::symlink_status(dest, ec))) fsys::remove_all(dest, ec);
    fsys::rename(e.path(), dest, ec);
    if (ec) return fail(ec.value());
  }
  if (ec) return fail(ec.value());
  fsys::remove_all(staging, ec);
  // The folders it sat in are empty now unless the archive put more beside it.
  for (fsys::path p = from_dir.parent_path(); p != bin && p.string().size() > bin.string().size();
       p = p.parent_path()) {
    // Climbs from the inner folder towards `bin` and stops at the first one that still holds
    // something. The length test in the loop head ends the climb even if the path never compares
    // equal to `bin`.
    if (!fsys::is_empty(p, ec) || ec) break;
    fsys::remove(p, ec);
  }
  return {};
}

// Names in the archive's central directory; a name holding a NUL byte answers true. The reader would
// cut such a name short, so it is looked at here, in the raw bytes.
bool central_directory_has_nul_name(std::string_view zip) {
  // Zip stores its numbers with the low byte first; both helpers expect the caller to have checked
  // that the bytes are there.
  auto u16 = [&](size_t at) -> uint32_t {
    return static_cast<unsigned char>(zip[at]) | (static_cast<unsigned char>(zip[at + 1]) << 8);
  };
  auto u32 = [&](size_t at) -> uint64_t { return u16(at) | (uint64_t(u16(at + 2)) << 16); };
  // An end record without a comment is 22 bytes long, so anything shorter cannot hold one.
  if (zip.size() < 22) return false;
  // The end record sits in the last 64 KiB + 22 bytes.
  size_t lo = zip.size() > 65557 ? zip.size() - 65557 : 0;
  // Searches backwards, as a comment of up to 65535 bytes may follow the record. The decrement
  // happens right after the test: with 100 bytes the counter starts at 79, the first position
  // looked at is 78 (100 - 22) and the last is 0.
  for (size_t eocd = zip.size() - 22 + 1; eocd-- > lo;) {
    if (zip.compare(eocd, 4, "PK\x05\x06") != 0) continue;
    uint64_t count = u16(eocd + 10), offset = u32(eocd + 16);
    // A count or offset with all bits set means that the real value is in the zip64 end record.
    // Its locator is 20 bytes long and stands directly before the ordinary end record.
    if ((count == 0xffff || offset == 0xffffffff) && eocd >= 20 &&
        zip.compare(eocd - 20, 4, "PK\x06\x07") == 0) {
      uint64_t z64 = u32(eocd - 20 + 8) | (u32(eocd - 20 + 12) << 32);
      if (z64 + 56 <= zip.size() && zip.compare(z64, 4, "PK\x06\x06") == 0) {
        count = u32(z64 + 32) | (u32(z64 + 36) << 32);
        offset = u32(z64 + 48) | (u32(z64 + 52) << 32);
      }
    }
    size_t at = offset;
    for (uint64_t i = 0; i < count; ++i) {
      // Each directory header has 46 fixed bytes before its name. A header that is cut off or
      // lacks its signature ends the walk with false, since this function reports NUL names and no
      // other damage.
      if (at + 46 > zip.size() || zip.compare(at, 4, "PK\x01\x02") != 0) return false;
      size_t name_len = u16(at + 28), extra = u16(at + 30), comment = u16(at + 32);
      if (at + 46 + name_len > zip.size()) return false;
      if (zip.substr(at + 46, name_len).find('\0') != std::string_view::npos) return true;
      // The next header follows the name, the extra field and the comment: a 5-byte name with
      // neither of the others moves on by 51 bytes.
      at += 46 + name_len + extra + comment;
    }
    return false;
  }
  return false;
}

// An entry name that stays below the target: relative, without "..".
bool safe_relative(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  // Compares whole path parts, so "a..b" is allowed, while "a/../b" is refused although it would
  // end up inside.
  for (const auto& part : fsys::path(name))
    if (part == "..") return false;
  return true;
}

// A symbolic link's target, seen from the link's own folder, must not leave the extraction folder.
bool link_stays_inside(std::string_view entry, std::string_view link) {
  if (link.empty() || link.front() == '/') return false;
  // Works on the text alone, without touching the disk. Entry "lib/a" with link "../b" resolves to
  // "b" and is accepted; entry "a" with the same link resolves to "../b" and is refused.
  fsys::path resolved = (fsys::path(entry).parent_path() / fsys::path(link)).lexically_normal();
  // An empty path has no first part, so begin() must not be dereferenced below.
  if (resolved.empty()) return true;
  return *resolved.begin() != "..";
}

// Frees the reader on whichever return extract_zip takes; WriteDisk does the same for the writer.
struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};
struct WriteDisk {
  archive* a = archive_write_disk_new();
  ~WriteDisk() { archive_write_free(a); }
};

// libarchive may have no message to give, and a std::string must not be built from a null pointer.
std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s && *s ? s : "unknown archive error";
}

}  // namespace

SlskdPin pinned_slskd() {
  return SlskdPin{TB_SLSKD_PINNED_VERSION, TB_SLSKD_PINNED_SHA256};
}

// The digest lookup searches the release's assets for exactly this text, so a change here affects
// the download address, the lookup and the name of the kept archive together.
std::string slskd_archive_name(std::string_view version) {
  return "slskd-" + std::string(version) + "-" + std::string(kSlskdPlatform) + ".zip";
}

// The version goes into the address as it is, so the install paths run check_version_text before
// they get here.
std::string slskd_archive_url(std::string_view version) {
  return env_base("TAMBREL_SLSKD_RELEASES_URL", TB_SLSKD_RELEASES_BASE) + "/slskd/slskd/releases/download/" +
         std::string(version) + "/" + slskd_archive_name(version);
}

std::string slskd_latest_url() {
  return env_base("TAMBREL_SLSKD_LATEST_URL", TB_SLSKD_LATEST_BASE) + "/repos/slskd/slskd/releases/latest";
}

std::string slskd_release_by_tag_url(std::string_view tag) {
  return env_base("TAMBREL_SLSKD_RELEASE_BY_TAG_URL", TB_SLSKD_RELEASE_BY_TAG_BASE) +
         "/repos/slskd/slskd/releases/tags/" + std::string(tag);
}

fsys::path slskd_bin_dir(const fsys::path& app_data_dir) {
  return app_data_dir / "bin";
}

fsys::path slskd_executable(const fsys::path& app_data_dir) {
  return slskd_bin_dir(app_data_dir) / "slskd";
}

// No value means that `.version` could not be read; a file that is there but blank gives an empty
// string instead.
std::optional<std::string> recorded_slskd_version(const fsys::path& app_data_dir) {
  auto text = read_file(slskd_bin_dir(app_data_dir) / ".version");
  if (!text) return std::nullopt;
  return std::string(trim(*text));
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Two digits for each byte, high half first: 0xaf becomes "af".
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Splits at the dots and collects leading numbers until a piece does not start with a digit or has
// text after its digits; that text becomes the suffix. "v0.21.4-rc1" gives the numbers 0, 21, 4
// and the suffix "-rc1". Text without a leading number gives no numbers and no suffix.
SlskdVersion parse_version(std::string_view text) {
  SlskdVersion v;
  text = trim(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  size_t pos = 0;
  // The position may equal the size after a trailing dot; the piece is then empty and ends the
  // loop, so "1." reads like "1".
  while (pos <= text.size()) {
    size_t dot = text.find('.', pos);
    std::string_view piece =
        text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (piece.empty() || piece.front() < '0' || piece.front() > '9') break;
    size_t digits = 0;
    uint64_t n = 0;
    bool overflow = false;
    while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') {
      uint64_t d = static_cast<uint64_t>(piece[digits] - '0');
      // Tests before multiplying whether n * 10 + d would pass the 64-bit limit. The digits are
      // still consumed to the end of the run, and the piece then counts as 0.
      if (n > (UINT64_MAX - d) / 10) overflow = true;
      n = n * 10 + d;
      ++digits;
    }
    v.numbers.push_back(overflow ? 0 : n);
    if (digits < piece.size()) {
      v.suffix = std::string(piece.substr(digits));
      break;
    }
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return v;
}

// True only if `latest` is strictly newer, so equal versions answer false. Missing numbers count
// as 0, which makes 0.21 and 0.21.0 equal.
bool slskd_version_newer(const SlskdVersion& installed, const SlskdVersion& latest) {
  size_t n = std::max(installed.numbers.size(), latest.numbers.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t a = i < installed.numbers.size() ? installed.numbers[i] : 0;
    uint64_t b = i < latest.numbers.size() ? latest.numbers[i] : 0;
    if (a != b) return b > a;
  }
  // With equal numbers, a version without a suffix ranks above one with a suffix: 0.21.4 is newer
  // than 0.21.4-rc1, and not the other way round.
  if (!installed.suffix.empty() && latest.suffix.empty()) return true;
  if (installed.suffix.empty()) return false;
  return latest.suffix > installed.suffix;  // byte order; a common prefix makes the longer one greater
}

std::optional<fsys::path> find_slskd_binary(const fsys::path& folder, unsigned depth) {
  // Started at depth 0, this looks into the folder and two levels below it: a/b/slskd is found,
  // a/b/c/slskd is not. The limit also ends the walk when links to folders form a circle.
  if (depth >= 3) return std::nullopt;
  std::error_code ec;
  fsys::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& e = *it;
    std::error_code sec;
    if (e.is_directory(sec)) {  // follows a link to a folder
      if (auto hit = find_slskd_binary(e.path(), depth + 1)) return hit;
      continue;
    }
    // Folders were dealt with above, so a folder that is itself called slskd is searched but never
    // returned as the executable.
    if (e.path().filename() == "slskd") return e.path();
  }
  return std::nullopt;
}

// Reads the whole archive into memory, then handles one entry at a time: check the name, type and
// links, rewrite the paths to lie under the target, write the header, copy the data. A failure
// stops at that entry and leaves the earlier ones on disk, so the caller has to discard the
// folder.
Status extract_zip(const fsys::path& archive_path, const fsys::path& target) {
  auto bytes = read_file(archive_path);
  if (!bytes) return std::move(bytes).error().context("open " + archive_path.string());
  const std::string extracting = "extracting " + archive_path.string();

  ReadArchive in;
  archive_read_support_format_zip(in.a);
  // The reader works directly on the buffer of `bytes`, which must outlive it; being declared
  // earlier, the buffer is destroyed later.
  if (archive_read_open_memory(in.a, bytes->data(), bytes->size()) != ARCHIVE_OK)
    return Error(archive_text(in.a)).context("reading zip archive");

  std::error_code ec;
  fsys::create_directories(target, ec);
  if (ec) return Error(tb::fs::os_error(ec.value())).context(extracting);
  // Entries are written under the folder's real path, so no link above it trips the link check below.
  fsys::path base = fsys::canonical(target, ec);
  if (ec) return Error(tb::fs::os_error(ec.value())).context(extracting);

  WriteDisk out;
  // No link on disk is followed on the way to an entry; ".." never reaches the writer (checked here).
  archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  auto invalid = [&](std::string name) {
    return Error(std::move(name)).context("Invalid file path").context(extracting);
  };
  // This has to come before the loop, so that nothing is written from an archive with such a name.
  if (central_directory_has_nul_name(*bytes)) return invalid("an entry name holds a NUL character");

  for (bool first = true;; first = false) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(in.a, &e);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes get lower as they get worse, so this lets warnings through and stops at
    // failed or fatal results. The checks further down work the same way.
    if (r < ARCHIVE_WARN) {
      Error err(archive_text(in.a));
      // A failure on the very first header is reported as an unreadable archive, a later one as a
      // failed extraction.
      return first ? std::move(err).context("reading zip archive") : std::move(err).context(extracting);
    }
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    if (!safe_relative(name)) return invalid(name);
    const mode_t type = archive_entry_filetype(e);
    // Only regular files, folders and symbolic links are unpacked; devices, pipes and sockets are
    // refused.
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return invalid(name);
    if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(e);
      if (!link || !link_stays_inside(name, link)) return invalid(name);
    }
    // A hard link names its target from the archive's root, not from its own folder as a symbolic
    // link does. It therefore gets the entry name check and the base folder in front; without the
    // base it would be looked up from the process's working directory.
    if (const char* hard = archive_entry_hardlink(e)) {
      if (!safe_relative(hard)) return invalid(name);
      archive_entry_set_hardlink(e, (base / hard).c_str());
    }
    archive_entry_set_pathname(e, (base / name).c_str());
    // The archive's modes, but never set-user or set-group bits.
    archive_entry_set_perm(e, archive_entry_perm(e) & 0777);

    if (archive_write_header(out.a, e) < ARCHIVE_WARN) return Error(archive_text(out.a)).context(extracting);
    if (type == AE_IFREG && archive_entry_size(e) != 0) {
      const void* block;
      size_t size;
      la_int64_t offset;
      for (;;) {
        int d = archive_read_data_block(in.a, &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d < ARCHIVE_WARN) return Error(archive_text(in.a)).context(extracting);
        if (archive_write_data_block(out.a, block, size, offset) < ARCHIVE_WARN)
          return Error(archive_text(out.a)).context(extracting);
      }
    }
    if (archive_write_finish_entry(out.a) < ARCHIVE_WARN)
      return Error(archive_text(out.a)).context(extracting);
  }
  // The disk writer puts off some work, such as final folder permissions, until it is closed.
  // Closing it here makes a failure visible, which the destructor would drop.
  if (archive_write_close(out.a) < ARCHIVE_WARN) return Error(archive_text(out.a)).context(extracting);
  return {};
}

StagedSlskd::StagedSlskd(fsys::path app_data_dir, fsys::path folder, std::string version, bool reused)
    : app_data_dir_(std::move(app_data_dir)),
      folder_(std::move(folder)),
      version_(std::move(version)),
      reused_(reused) {}

// The exchange leaves the source with a truly empty folder path, which a plain move does not
// promise. Otherwise both destructors could delete the same folder.
StagedSlskd::StagedSlskd(StagedSlskd&& o) noexcept
    : app_data_dir_(std::move(o.app_data_dir_)),
      folder_(std::exchange(o.folder_, {})),
      version_(std::move(o.version_)),
      reused_(o.reused_) {}

StagedSlskd& StagedSlskd::operator=(StagedSlskd&& o) noexcept {
  if (this != &o) {
    // The old values move into a local object whose destructor removes the old folder at the end
    // of this block, after the new values are in place.
    StagedSlskd gone(std::move(*this));  // this one's folder goes with it
    app_data_dir_ = std::move(o.app_data_dir_);
    folder_ = std::exchange(o.folder_, {});
    version_ = std::move(o.version_);
    reused_ = o.reused_;
  }
  return *this;
}

StagedSlskd::~StagedSlskd() {
  // An empty path means that nothing is owned, as for a reused installation or an object that was
  // moved from.
  if (folder_.empty()) return;
  std::error_code ec;
  fsys::remove_all(folder_, ec);
}

namespace {

// Downloads, verifies and unpacks into a new folder beside `bin`. `keep_archive`: the update keeps it,
// so a second install of the same release can reuse it.
Result<StagedSlskd> stage(const fsys::path& app_data_dir, const std::string& v, std::string_view digest_want,
                          bool keep_archive, const ReleaseLimits& limits) {
  const fsys::path bin = slskd_bin_dir(app_data_dir);
  const std::string name = slskd_archive_name(v);
  log::info(kLogTarget, "fetching slskd " + v + " from GitHub");
  TB_TRY_ASSIGN(std::string body, download_archive(slskd_archive_url(v), limits));
  const std::string digest = sha256_hex(body);
  // The digest is taken from the body in memory, so bytes that do not match are never written to
  // disk.
  if (digest != digest_want) {
    std::error_code ec;
    if (!keep_archive) fsys::remove(bin / name, ec);  // a stale first-install archive is never trusted
    return Error("expected " + std::string(digest_want) + ", got " + digest)
        .context("the downloaded slskd " + v + " archive " + name + " does not match its SHA-256 digest");
  }

  TB_TRY_ASSIGN(fsys::path folder, folder_beside_bin(app_data_dir, "new"));
  // From here on the object owns the folder, and each error return below removes it together with
  // its content.
  StagedSlskd staged(app_data_dir, folder, v, false);
  const fsys::path archive = folder / name;
  if (auto st = write_whole(archive, body); !st)
    return std::move(st).error().context("write " + archive.string());
  TB_TRY(extract_zip(archive, folder));
  std::error_code ec;
  // A kept archive stays in the folder and so reaches `bin` with the swap, where
  // stage_slskd_release looks for it.
  if (!keep_archive) fsys::remove(archive, ec);

  auto found = find_slskd_binary(folder, 0);
  if (!found) return Error("no slskd binary found after extracting into " + bin.string());
  const fsys::path exe = folder / "slskd";
  // Both paths are normalized first, so that a different spelling of the same place does not set
  // off a move.
  if (found->lexically_normal() != exe.lexically_normal()) TB_TRY(lift_layout(folder, *found));
  TB_TRY(make_executable(exe));
  if (auto st = write_whole(folder / ".version", v); !st)
    return std::move(st).error().context("writing .version");
  // This is the digest of the archive, not of the executable; it is compared with the kept archive
  // later on.
  if (auto st = write_whole(folder / ".sha256", digest); !st)
    return std::move(st).error().context("writing .sha256");
  return staged;
}

Status create_bin(const fsys::path& bin) {
  std::error_code ec;
  fsys::create_directories(bin, ec);
  if (ec) return Error(tb::fs::os_error(ec.value())).context("create " + bin.string());
  return {};
}

}  // namespace

// Two renames do the swap: `bin` moves to a spare name, then the staged folder takes the name
// `bin`. The returned path is that of the executable inside it.
Result<fsys::path> swap_in_slskd(StagedSlskd& staged) {
  const fsys::path bin = slskd_bin_dir(staged.app_data_dir());
  // For a reused release the files are already in `bin`, so there is nothing to move.
  if (staged.reused()) return bin / "slskd";
  const std::string swapping = "swapping in slskd " + staged.version();
  if (staged.folder().empty()) return Error("nothing was staged").context(swapping);
  std::error_code ec;
  // The old folder's name is taken first and then renamed over, so it cannot clash with anything.
  TB_TRY_ASSIGN_CTX(fsys::path old, folder_beside_bin(staged.app_data_dir(), "old"), swapping);
  const bool had_bin = fsys::exists(fsys::symlink_status(bin, ec));
  if (had_bin) {
    fsys::rename(bin, old, ec);
    if (ec) {
      fsys::remove(old, ec);
      return Error(tb::fs::os_error(ec.value())).context(swapping);
    }
  }
  fsys::rename(staged.folder(), bin, ec);
  if (ec) {
    // The clean-up calls below overwrite `ec`, so the reason for the failure is saved first.
    const int why = ec.value();
    if (had_bin) fsys::rename(old, bin, ec);  // the old daemon stays the installed one
    fsys::remove_all(old, ec);
    return Error(tb::fs::os_error(why)).context(swapping);
  }
  // Called only after the rename has worked; on the error returns above, `staged` still owns its
  // folder and removes it when destroyed.
  staged.released();
  // The result is not looked at: the new daemon is in place, and a leftover old folder does not
  // undo that.
  fsys::remove_all(old, ec);
  return bin / "slskd";
}

// Makes sure that a daemon at least as new as the pin is installed. When the local files already
// show this, it returns without any network access.
Result<fsys::path> ensure_slskd_installed(const fsys::path& app_data_dir, const SlskdPin& pin,
                                          const ReleaseLimits& limits) {
  const fsys::path bin = slskd_bin_dir(app_data_dir);
  const fsys::path exe = bin / "slskd";
  TB_TRY(create_bin(bin));

  // Installed: the executable is there and `.version` records the pinned release or a newer one.
  std::error_code ec;
  // A missing or blank record counts as not installed. With pin 0.21.4, a recorded 0.22.0 is kept,
  // while a recorded 0.21.3 leads to a new install.
  const std::string recorded(trim(read_text_or_empty(bin / ".version")));
  if (fsys::exists(exe, ec) && !recorded.empty() &&
      !slskd_version_newer(parse_version(recorded), parse_version(pin.version))) {
    log::debug(kLogTarget, "slskd binary already present (v" + recorded + ")");
    return exe;
  }

  TB_TRY(check_version_text(pin.version));
  const std::string name = slskd_archive_name(pin.version);
  TB_TRY_ASSIGN(std::string published, published_slskd_digest(pin.version, limits));
  // A pin with a digest must agree with the published one before anything is downloaded; with an
  // empty pin digest the published one decides alone.
  if (!pin.sha256.empty() && pin.sha256 != published)
    return Error("pinned " + pin.sha256 + ", published " + published)
        .context("the SHA-256 digest this build pins for " + name + " is not the one the release publishes");
  TB_TRY_ASSIGN(StagedSlskd staged, stage(app_data_dir, pin.version, published, false, limits));
  return swap_in_slskd(staged);
}

Result<StagedSlskd> stage_slskd_release(const fsys::path& app_data_dir, std::string_view version,
                                        std::string_view expected_sha256, const ReleaseLimits& limits) {
  TB_TRY(check_version_text(version));
  const std::string v(version);
  // Without a well-formed digest nothing could be verified, so this stops before any folder is
  // made or request sent.
  if (!is_lower_hex_digest(expected_sha256))
    return Error("the slskd " + v + " release publishes no SHA-256 digest for " + slskd_archive_name(v));
  const fsys::path bin = slskd_bin_dir(app_data_dir);
  TB_TRY(create_bin(bin));

  // The kept archive of this version, checked against both the recorded and the published digest.
  std::error_code ec;
  const std::string recorded_version(trim(read_text_or_empty(bin / ".version")));
  const std::string recorded_digest(trim(read_text_or_empty(bin / ".sha256")));
  // Reuse needs all of this at once: the same version, the same digest, the executable in place,
  // and a kept archive that still hashes to the recorded value. If one of them fails, the release
  // is downloaded anew.
  if (recorded_version == v && !recorded_digest.empty() && recorded_digest == expected_sha256 &&
      fsys::exists(bin / "slskd", ec)) {
    if (auto kept = read_file(bin / slskd_archive_name(v)); kept && sha256_hex(*kept) == recorded_digest) {
      log::debug(kLogTarget, "slskd " + v + " zip already present and verified");
      // The empty folder path leaves the destructor nothing to delete, and the flag makes
      // swap_in_slskd return the present executable.
      return StagedSlskd(app_data_dir, {}, v, true);
    }
  }
  return stage(app_data_dir, v, expected_sha256, true, limits);
}

Result<fsys::path> install_slskd_release(const fsys::path& app_data_dir, std::string_view version,
                                         std::string_view expected_sha256, const ReleaseLimits& limits) {
  TB_TRY_ASSIGN(StagedSlskd staged, stage_slskd_release(app_data_dir, version, expected_sha256, limits));
  return swap_in_slskd(staged);
}

Result<SlskdRelease> latest_slskd_release(const ReleaseLimits& limits) {
  TB_TRY_ASSIGN(std::string body,
                ask_release_interface(slskd_latest_url(), "fetching latest slskd release", limits));
  // With exceptions switched off, broken JSON comes back as a discarded value, which the next test
  // turns into an error.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded())
    return Error(std::string(tb::http::kDecodeErrorText)).context("parsing GitHub release");
  if (!j.is_object() || !j.contains("tag_name") || !j["tag_name"].is_string())
    return Error("missing field `tag_name`").context("parsing GitHub release");
  std::string version = j["tag_name"].get<std::string>();
  // Cuts every leading "v": for "v0.21.4" the first other character is at 1, leaving "0.21.4". A
  // tag made only of "v" becomes empty, which check_version_text refuses later.
  version.erase(0, version.find_first_not_of('v') == std::string::npos ? version.size()
                                                                       : version.find_first_not_of('v'));
  // The raw reply goes along, so that slskd_release_digest can be run on it without a second
  // request.
  return SlskdRelease{std::move(version), std::move(body)};
}

// Finds the asset named like this platform's archive and returns its SHA-256 digest as 64
// lower-case hex digits. A release without the asset and an asset without a usable digest give
// different errors.
Result<std::string> slskd_release_digest(std::string_view release_json, std::string_view version) {
  auto j = nlohmann::json::parse(release_json, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return Error(std::string(tb::http::kDecodeErrorText)).context("parsing GitHub release");
  const std::string want = slskd_archive_name(version);
  const std::string release = "the slskd " + std::string(version) + " release";
  const auto assets = j.find("assets");
  if (assets != j.end() && assets->is_array()) {
    for (const auto& a : *assets) {
      if (!a.is_object() || a.value("name", "") != want) continue;
      const auto it = a.find("digest");
      std::string d = it != a.end() && it->is_string() ? it->get<std::string>() : std::string();
      // The digest is expected as "sha256:" followed by hex digits; the prefix is 7 characters
      // long. Lower-casing the rest lets it be compared as text with the output of sha256_hex.
      if (d.rfind("sha256:", 0) == 0) {
        d = d.substr(7);
        std::transform(d.begin(), d.end(), d.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (is_lower_hex_digest(d)) return d;
      }
      // The first asset with the right name settles the matter; later ones are not tried.
      return Error(release + " publishes no SHA-256 digest for " + want);
    }
  }
  return Error(release + " has no asset " + want);
}

Result<std::string> published_slskd_digest(std::string_view version, const ReleaseLimits& limits) {
  const std::string v(version);
  const std::string looking = "looking up the published SHA-256 digest of slskd " + v;
  // Must come before the request, because the version becomes part of its address.
  TB_TRY(check_version_text(version));
  TB_TRY_ASSIGN_CTX(std::string body,
                    ask_release_interface(slskd_release_by_tag_url(v), "fetching slskd release " + v, limits),
                    looking);
  return slskd_release_digest(body, version);
}

}  // namespace tb::slsk
