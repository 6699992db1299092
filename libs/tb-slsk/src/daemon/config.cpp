/*
 * Checks the daemon's settings and turns them into its YAML file. The check functions refuse
 * folders, limits and share names the daemon could not use, and do not change anything on disk.
 * KeptOut holds the program's own folders in resolved form; check_shares_keep_out and
 * share_exclusions use it to keep them out of the shares. build_slskd_yaml creates the folders and
 * picks ports and keys, slskd_yaml_to_string renders the result, and write_slskd_yaml stores it
 * for the owner alone. The builder does not run the checks itself, so they belong before it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iterator>
#include <optional>
#include <set>

#include "tb/base/fs.hpp"
#include "tb/base/path_within.hpp"
#include "tb/base/utf8.hpp"
#include "tb/slsk/daemon_config.hpp"

namespace tb::slsk {
namespace fsys = std::filesystem;

namespace {

// The user's text for a path; bytes that are not UTF-8 become U+FFFD.
std::string display(const fsys::path& p) {
  // Each round copies the valid part and puts one U+FFFD for the bad bytes, so "a\xFFb" becomes a,
  // U+FFFD, b. With no error length given, the rest of the text counts as bad and the loop ends.
  std::string s = p.string();
  std::string out;
  std::string_view rest = s;
  while (auto bad = utf8::validate(rest)) {
    out.append(rest.substr(0, bad->valid_up_to));
    out += "\xEF\xBF\xBD";
    size_t skip = bad->valid_up_to + bad->error_len.value_or(rest.size() - bad->valid_up_to);
    rest.remove_prefix(std::min(skip, rest.size()));
  }
  out.append(rest);
  return out;
}

Status create_dirs(const fsys::path& p) {
  std::error_code ec;
  // A folder that exists already is no error.
  fsys::create_directories(p, ec);
  if (ec) return Error(tb::fs::os_error(ec.value()));
  return {};
}

std::string lower(std::string_view s) {
  std::string o(s);
  // The cast matters: std::tolower is undefined for a negative char, which bytes above 0x7f can
  // be.
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Words and numbers a YAML reader would not take as text.
bool reads_as_non_text(const std::string& s) {
  static const std::set<std::string> words = {"true", "false", "yes", "no",   "on",
                                              "off",  "y",     "n",   "null", "~"};
  // Compared in lower case, so "Yes" and "NULL" are caught as well.
  if (words.count(lower(s))) return true;
  std::string l = lower(s);
  if (l == ".inf" || l == "-.inf" || l == "+.inf" || l == ".nan") return true;
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i >= s.size()) return false;
  if (s.compare(i, 2, "0x") == 0 || s.compare(i, 2, "0o") == 0) return true;
  // A loose scan for decimal numbers that leans towards yes, since needless quotes do no harm but
  // a missing pair changes the type. "1_000", "-3" and "1.5e-3" count as numbers; "1.2.3" does
  // not, because of its second dot, nor does "e5", which has no digit before the e.
  bool digit = false, dot = false, exp = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digit = true;
    } else if (c == '.' && !dot && !exp) {
      dot = true;
    } else if ((c == 'e' || c == 'E') && digit && !exp) {
      exp = true;
      if (i + 1 < s.size() && (s[i + 1] == '-' || s[i + 1] == '+')) ++i;
    } else if (c == '_') {
    } else {
      return false;
    }
  }
  // Signs, dots and underscores alone are not a number.
  return digit;
}

bool needs_quotes(const std::string& s) {
  // An unquoted empty value would be read as null.
  if (s.empty() || reads_as_non_text(s)) return true;
  static const std::string indicators = "-?:,[]{}#&*!|>'\"%@`";
  // These characters have a meaning of their own at the start of a YAML value. Quoting on the
  // first character alone is broader than needed but simple.
  if (indicators.find(s.front()) != std::string::npos) return true;
  // Spaces at either end would be trimmed from an unquoted value.
  if (std::isspace(static_cast<unsigned char>(s.front())) ||
      std::isspace(static_cast<unsigned char>(s.back())))
    return true;
  // ": " or a final colon would start a nested key, and " #" a comment.
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos || s.back() == ':') return true;
  return false;
}

bool has_control(const std::string& s) {
  // The line break is left out because scalar() can write it as a block. A tab counts as control
  // and leads to double quotes.
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\n') || u == 0x7f;
  });
}

// Bytes from 0x80 up are copied, so UTF-8 text stays readable; 0x1b is written as \x1b.
std::string double_quoted(const std::string& s) {
  static const char* hex = "0123456789abcdef";
  std::string o = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      o += '\\';
      o += c;
    } else if (c == '\n') {
      o += "\\n";
    } else if (c == '\t') {
      o += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      o += "\\x";
      o += hex[u >> 4];
      o += hex[u & 15];
    } else {
      o += c;
    }
  }
  return o + "\"";
}

// One "key: value" line (or a literal block) at `indent` spaces.
void scalar(std::string& out, int indent, const std::string& key, const std::string& v) {
  // The order of the tests picks the form. Control characters need escapes, which exist only in
  // double quotes; then line breaks take a block; then text that could be misread takes single
  // quotes; the rest stays plain.
  std::string pad(static_cast<size_t>(indent), ' ');
  out += pad + key + ":";
  if (has_control(v)) {
    out += " " + double_quoted(v) + "\n";
  } else if (v.find('\n') != std::string::npos) {
    // A literal block keeps the line breaks; the chomping sign keeps the trailing ones exactly.
    size_t trailing = 0;
    while (trailing < v.size() && v[v.size() - 1 - trailing] == '\n') ++trailing;
    // A reader takes the block's indentation from its first line with text, so a leading space
    // would be counted as indentation. A leading line break goes the same way, which also covers a
    // value made of line breaks alone.
    bool lead_space = v.front() == ' ';
    if (lead_space || v.front() == '\n') {
      out += " " + double_quoted(v) + "\n";
      return;
    }
    // "a" and "b" on two lines with no final break use |-, one final break uses |, and more use
    // |+.
    out += trailing == 0 ? " |-\n" : trailing == 1 ? " |\n" : " |+\n";
    std::string body = v.substr(0, v.size() - trailing);
    size_t start = 0;
    while (true) {
      size_t nl = body.find('\n', start);
      std::string line = body.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      // Empty lines carry no padding; the others are set two spaces deeper than the key.
      out += line.empty() ? "\n" : pad + "  " + line + "\n";
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    // The last text line has already written one break, so "a\n\n" needs just one more.
    for (size_t i = 1; i < trailing; ++i) out += "\n";
  } else if (needs_quotes(v)) {
    std::string q = "'";
    // Inside single quotes the quote itself is the only character to escape, by doubling it: 'a
    // becomes '''a'.
    for (char c : v) q += c == '\'' ? std::string("''") : std::string(1, c);
    out += " " + q + "'\n";
  } else {
    out += " " + v + "\n";
  }
}

void number(std::string& out, int indent, const std::string& key, uint64_t n) {
  out += std::string(static_cast<size_t>(indent), ' ') + key + ": " + std::to_string(n) + "\n";
}

void section(std::string& out, int indent, const std::string& key) {
  out += std::string(static_cast<size_t>(indent), ' ') + key + ":\n";
}

// Besides empty text, the YAML words for null in any case count as unset.
bool unset_credential(const std::optional<std::string>& v) {
  if (!v) return true;
  std::string l = lower(*v);
  return l.empty() || l == "~" || l == "null";
}

}  // namespace

Status check_folder(const char* what, const fsys::path& p) {
  if (p.empty()) return Error(std::string("the ") + what + " is empty");
  if (!p.is_absolute())
    return Error(std::string("the ") + what + " \"" + display(p) + "\" is not an absolute path");
  // Doubled slashes have to be looked for in the raw text, because iterating over a path does not
  // show them. A single trailing slash passes.
  bool plain = p.native().find("//") == std::string::npos;
  for (const auto& part : p) {
    // Refused outright, without a suggested spelling: if the folder before ".." is a link,
    // dropping both by text could name a different folder.
    if (part == "..") return Error(std::string("the ") + what + " \"" + display(p) + "\" contains \"..\"");
    plain = plain && part != ".";
  }
  // The daemon refuses a folder it would read as another spelling of a folder.
  if (!plain) {
    std::string single = p.native();
    // Takes out one slash at a time and searches again from the start, so "///" also ends as "/".
    // For "/a//b/./c" the message suggests "/a/b/c".
    for (size_t at; (at = single.find("//")) != std::string::npos;) single.erase(at, 1);
    return Error(std::string("the ") + what + " \"" + display(p) +
                 "\" is not written in its plain form (write \"" +
                 display(fsys::path(single).lexically_normal()) + "\")");
  }
  return {};
}

Status check_speed_limit(const char* what, uint32_t kbps) {
  // The accepted range is 1 to kSlskdMaxSpeedLimit, both included. Zero is refused; it does not
  // mean unlimited.
  if (kbps == 0) return Error(std::string(what) + " speed limit must be at least 1");
  if (kbps > kSlskdMaxSpeedLimit)
    return Error(std::string(what) + " speed limit must be at most " + std::to_string(kSlskdMaxSpeedLimit));
  return {};
}

namespace {

// The share's name on the network: its last folder name; empty for the root, whose parent is itself.
std::string share_alias(const fsys::path& p) {
  // A trailing slash leaves an empty last name, so "/data/music/" is stepped up to "/data/music"
  // and gives "music". The comparison with the parent ends the loop at the root.
  fsys::path q = p;
  while (q.has_parent_path() && q.filename().empty() && q.parent_path() != q) q = q.parent_path();
  return q.filename().string();
}

}  // namespace

Result<uint16_t> free_local_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(tb::fs::os_error(errno)).context("bind ephemeral port");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below. The socket is
  // on loopback only.
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    // Saved first, because close() may overwrite errno.
    int e = errno;
    ::close(fd);
    return Error(tb::fs::os_error(e)).context("bind ephemeral port");
  }
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int e = errno;
    ::close(fd);
    return Error(tb::fs::os_error(e)).context("read ephemeral port");
  }
  ::close(fd);
  return static_cast<uint16_t>(ntohs(a.sin_port));
}

// `bytes` counts the random bytes; the text has two digits for each, so 32 gives 64 characters.
Result<std::string> random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(tb::fs::os_error(errno)).context("read the system's random source");
    }
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  // Read as unsigned char so that the shift gives an index from 0 to 15, not a negative one.
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

Status check_slskd_input(const SlskdConfigInput& in) {
  // Credentials come first, so a new user is asked for them before hearing of other settings.
  if (unset_credential(in.username) || unset_credential(in.password))
    return Error("enter your Soulseek credentials in Settings first");  // the daemon would never log in
  return check_daemon_settings(in);
}

Status check_transfer_limits(const SlskdConfigInput& in) {
  if (in.upload_slots == 0) return Error("upload slots must be at least 1");
  if (in.download_slots == 0) return Error("download slots must be at least 1");
  // The daemon refuses a speed limit below 1 KiB/s as it refuses zero slots: it would exit at start.
  TB_TRY(check_speed_limit("upload", in.upload_speed_limit_kbps));
  return check_speed_limit("download", in.download_speed_limit_kbps);
}

// Stops at the first fault. Credentials are not looked at, so the other settings can be checked
// without them.
Status check_daemon_settings(const SlskdConfigInput& in) {
  TB_TRY(check_transfer_limits(in));
  TB_TRY(check_folder("data folder", in.data_dir));
  TB_TRY(check_folder("download folder", in.download_dir));
  TB_TRY(check_folder("incomplete folder", in.incomplete_dir));
  return check_share_folders(in.share_folders);
}

Status check_share_folders(const std::vector<fsys::path>& folders) {
  std::map<std::string, fsys::path> aliases;
  for (const auto& s : folders) {
    TB_TRY(check_folder("share folder", s));
    auto name = share_alias(s);
    // The root folder ends up here, as it has no last name.
    if (name.empty())
      return Error("the share folder \"" + display(s) + "\" has no folder name to share it under");
    // If the name is taken, emplace changes nothing and `it` points at the earlier folder, which
    // the message needs: "/a/music" and "/b/music" clash over "music".
    auto [it, fresh] = aliases.emplace(name, s);
    // The same folder twice is harmless (the daemon drops the copy); two folders of one name are not.
    if (!fresh && it->second.lexically_normal() != s.lexically_normal())
      return Error("the share folders \"" + display(it->second) + "\" and \"" + display(s) +
                   "\" have the same name \"" + name + "\"");
  }
  return {};
}

// KeptOut compares paths as text, so both sides must have been through this function. Otherwise a
// link or a relative spelling would hide that two paths are the same place.
fsys::path KeptOut::resolve(const fsys::path& p) {
  std::error_code ec;
  return tb::fs::resolved_path(fsys::absolute(p, ec));
}

KeptOut::KeptOut(const std::vector<fsys::path>& folders, const fsys::path& open) {
  for (const auto& f : folders)
    if (!f.empty()) folders_.push_back(resolve(f));
  if (open.empty()) return;
  fsys::path o = resolve(open);
  // The open folder is an exception only if it lies in a kept-out folder and has none at or below
  // it. With /d kept out, /d/music can be open; if /d/music/private is kept out too, the exception
  // is dropped so that it does not uncover that folder.
  bool inside = false, holds_one = false;
  for (const auto& f : folders_) {
    inside = inside || tb::fs::text_at_or_under(o, f);
    holds_one = holds_one || tb::fs::text_at_or_under(f, o);
  }
  if (inside && !holds_one) open_ = std::move(o);
}

bool KeptOut::holds(const fsys::path& resolved) const {
  // Tested first, since the open folder lies inside a kept-out one and would match below. The path
  // must already be resolved.
  if (open_ && tb::fs::text_at_or_under(resolved, *open_)) return false;
  for (const auto& f : folders_)
    if (tb::fs::text_at_or_under(resolved, f)) return true;
  return false;
}

namespace {

// Device and inode together identify a folder, whatever path or link led to it.
struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator<(const FileId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

// Whether a link's target (resolved) lies in a kept-out folder or holds one.
bool reaches(const KeptOut& kept, const fsys::path& target) {
  // Both directions count: with /home/u/app kept out, a link to /home/u/app/x lies inside it, and
  // a link to /home would bring it in from above.
  if (kept.holds(target)) return true;
  for (const auto& f : kept.folders())
    if (tb::fs::text_at_or_under(f, target)) return true;
  return false;
}

// The walk of check_shares_keep_out: `dir` as the daemon spells it, `resolved` the same folder resolved.
// Answers the first link that reaches a kept-out folder. Folders inside a kept-out folder are not walked
// (the exclusions keep them out); `seen` ends loops.
std::optional<fsys::path> link_into(const fsys::path& dir, const fsys::path& resolved, const KeptOut& kept,
                                    std::set<FileId>& seen) {
  struct stat self {};
  // stat follows links, so a link back to a folder already walked shows the same id and ends
  // there. A folder that cannot be examined is not walked.
  if (::stat(dir.c_str(), &self) != 0 || !seen.insert({self.st_dev, self.st_ino}).second) return std::nullopt;
  // A plain entry of a folder that holds no kept-out folder is none of them either.
  bool near = false;
  for (const auto& f : kept.folders()) near = near || tb::fs::text_at_or_under(f, resolved);
  std::error_code ec;
  fsys::directory_iterator it(dir, fsys::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fsys::directory_iterator(); it.increment(ec)) {
    const fsys::path& entry = it->path();
    std::error_code lec, dec;
    const bool link = it->is_symlink(lec);
    if (!link && !it->is_directory(dec)) continue;  // a plain file
    // A plain subfolder's resolved path is its parent's plus its name; only a link can lead
    // elsewhere and has to be resolved.
    const fsys::path target = link ? KeptOut::resolve(entry) : resolved / entry.filename();
    // This has to come before the skip below, or a link into a kept-out folder would be passed
    // over instead of reported.
    if (link && reaches(kept, target)) return entry;
    if (near && kept.holds(target)) continue;
    // is_directory follows links, so linked folders are walked as well, with the link's target as
    // their resolved path. The entry keeps its own spelling for the message.
    if (it->is_directory(dec))
      if (auto found = link_into(entry, target, kept, seen)) return found;
  }
  return std::nullopt;
}

}  // namespace

Status check_shares_keep_out(const std::vector<fsys::path>& shares, const KeptOut& kept) {
  for (const auto& s : shares) {
    const fsys::path r = KeptOut::resolve(s);
    for (const auto& f : kept.folders()) {
      // holds() lets a share in the open folder through; the second test finds which kept-out
      // folder to name.
      if (kept.holds(r) && tb::fs::text_at_or_under(r, f))
        return Error("the share folder \"" + display(s) + "\" lies inside the program's own folder \"" +
                     display(f) +
                     "\", whose files (settings, library, the Soulseek password) are never shared");
    }
    // Fresh for each share, so that a folder reached through two shares is walked, and its links
    // reported, under both.
    std::set<FileId> seen;
    if (auto link = link_into(s, r, kept, seen))
      return Error("the share folder \"" + display(s) +
                   "\" reaches the program's own files through the link \"" + display(*link) +
                   "\" (settings, library, the Soulseek password are never shared): remove the link or share "
                   "another folder");
  }
  return {};
}

// Lists the kept-out folders that lie below a share, as "!" entries. A share that is itself a
// kept-out folder gets none here; refusing it is the work of check_shares_keep_out.
std::vector<std::string> share_exclusions(const std::vector<fsys::path>& shares, const KeptOut& kept) {
  std::vector<std::string> out;
  std::set<std::string> written;
  for (const auto& s : shares) {
    const fsys::path r = KeptOut::resolve(s);
    // Normalizing keeps a trailing slash, which the loop below removes; has_relative_path() stops
    // it at the root.
    fsys::path spelled = s.lexically_normal();
    while (spelled.has_relative_path() && spelled.filename().empty()) spelled = spelled.parent_path();
    for (const auto& f : kept.folders()) {
      if (!tb::fs::text_strictly_under(f, r)) continue;
      // Containment is tested on resolved paths but written in the share's own spelling. If /s is
      // a link to /data/s and /data/s/app is kept out, the entry is "!/s/app".
      const std::string x = "!" + display(spelled / f.lexically_relative(r));
      // The set drops repeats while `out` keeps the order of the shares.
      if (written.insert(x).second) out.push_back(x);
    }
  }
  return out;
}

std::vector<std::string> hidden_share_filters(const std::vector<fsys::path>& shares) {
  std::vector<std::string> out;
  for (const auto& s : shares) {
    fsys::path spelled = s.lexically_normal();
    while (spelled.has_relative_path() && spelled.filename().empty()) spelled = spelled.parent_path();
    std::string re = "^";
    for (char c : display(spelled)) {
      // The share's path is literal text, so characters with a meaning in expressions get a
      // backslash.
      if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) re += '\\';
      re += c;
    }
    re += "/(.*/)?\\.";  // a file or folder below the share whose name begins with "."
    if (std::find(out.begin(), out.end(), re) == out.end()) out.push_back(std::move(re));
  }
  return out;
}

Result<SlskdYaml> build_slskd_yaml(const SlskdConfigInput& in) {
  // Comes first because the default share is created inside this folder.
  if (auto st = create_dirs(in.data_dir); !st)
    return std::move(st).error().context("create data dir " + display(in.data_dir));
  ::chmod(in.data_dir.c_str(), 0700);
  // share_filters is not filled here; a caller that wants filters sets it before serializing.
  SlskdYaml y;
  for (const auto& s : in.share_folders) y.shares.push_back(display(s));
  // With no folder chosen, an empty "shared" folder stands in, so that the list is not empty.
  if (y.shares.empty()) {
    auto shared = in.data_dir / "shared";
    (void)create_dirs(shared);
    y.shares.push_back(display(shared));
  }
  for (const auto* d : {&in.download_dir, &in.incomplete_dir})
    if (auto st = create_dirs(*d); !st)
      return std::move(st).error().context("create sidecar dir " + display(*d));
  for (const auto& s : in.share_folders)
    if (auto st = create_dirs(s); !st) return std::move(st).error().context("create share dir " + display(s));

  TB_TRY_ASSIGN(y.web.port, free_local_port());
  TB_TRY_ASSIGN(y.soulseek.listen_port, free_local_port());
  // 32 random bytes give an API key of 64 hex digits, and 16 give a web password of 32. Both are
  // new on each call, so a daemon started with an earlier file does not accept them.
  TB_TRY_ASSIGN(std::string key, random_hex(32));
  TB_TRY_ASSIGN(y.web.password, random_hex(16));

  y.web.ip_address = "127.0.0.1";
  y.web.url_base = "/";
  y.web.https_disabled = true;
  y.web.username = "tambrel";
  // slskd_api_key finds the key again under this name. The address list covers all of IPv4 and
  // IPv6, while the web server itself listens on loopback.
  y.web.api_keys["tambrel"] = SlskdApiKey{std::move(key), "ReadWrite", "0.0.0.0/0,::/0"};
  // An unset credential becomes an empty string; check_slskd_input refuses that case beforehand.
  y.soulseek.username = in.username.value_or("");
  y.soulseek.password = in.password.value_or("");
  y.soulseek.listen_ip_address = "127.0.0.1";
  y.soulseek.description = "Tambrel";
  y.downloads = display(in.download_dir);
  y.incomplete = display(in.incomplete_dir);
  y.upload_slots = in.upload_slots;
  y.upload_speed_limit = in.upload_speed_limit_kbps;
  y.download_slots = in.download_slots;
  y.download_speed_limit = in.download_speed_limit_kbps;
  return y;
}

// Builds the text by hand, with the nesting given by the indent passed to each helper. Free text
// goes through scalar() or double_quoted(), so that it cannot break the structure.
Result<std::string> serialize_slskd_yaml(const SlskdYaml& y) {
  std::string o;
  section(o, 0, "web");
  number(o, 2, "port", y.web.port);
  scalar(o, 2, "ip_address", y.web.ip_address);
  scalar(o, 2, "url_base", y.web.url_base);
  section(o, 2, "https");
  o += std::string("    disabled: ") + (y.web.https_disabled ? "true" : "false") + "\n";
  section(o, 2, "authentication");
  scalar(o, 4, "username", y.web.username);
  scalar(o, 4, "password", y.web.password);
  section(o, 4, "api_keys");
  for (const auto& [name, k] : y.web.api_keys) {
    // section() writes a key as it stands, without quotes, so a name that would need them is
    // refused.
    if (name.empty() || needs_quotes(name) || name.find('\n') != std::string::npos || has_control(name))
      return Error("API key entry name \"" + name + "\" cannot be a plain key");
    section(o, 6, name);
    scalar(o, 8, "key", k.key);
    scalar(o, 8, "role", k.role);
    scalar(o, 8, "cidr", k.cidr);
  }
  section(o, 0, "soulseek");
  scalar(o, 2, "username", y.soulseek.username);
  scalar(o, 2, "password", y.soulseek.password);
  scalar(o, 2, "listen_ip_address", y.soulseek.listen_ip_address);
  number(o, 2, "listen_port", y.soulseek.listen_port);
  scalar(o, 2, "description", y.soulseek.description);
  section(o, 0, "directories");
  scalar(o, 2, "downloads", y.downloads);
  scalar(o, 2, "incomplete", y.incomplete);
  section(o, 0, "shares");
  section(o, 2, "directories");
  for (const auto& s : y.shares) {
    // A list item is rendered like a value after "- "; reuse the scalar form and drop its key.
    std::string item;
    scalar(item, 0, "x", s);
    if (item.rfind("x: ", 0) == 0) {
      o += "  - " + item.substr(3);
    } else {  // a literal block: keep it as a double-quoted scalar on one line
      o += "  - " + double_quoted(s) + "\n";
    }
  }
  // Without filters the key is left out, not written with an empty value. Double quotes double
  // each backslash, so the expression \. is written as \\. and reads back unchanged.
  if (!y.share_filters.empty()) {
    section(o, 2, "filters");
    for (const auto& f : y.share_filters) o += "  - " + double_quoted(f) + "\n";
  }
  section(o, 0, "transfers");
  section(o, 2, "upload");
  number(o, 4, "slots", y.upload_slots);
  number(o, 4, "speed_limit", y.upload_speed_limit);
  section(o, 2, "download");
  number(o, 4, "slots", y.download_slots);
  number(o, 4, "speed_limit", y.download_speed_limit);
  return o;
}

Result<std::string> slskd_yaml_to_string(const SlskdYaml& y) {
  auto r = serialize_slskd_yaml(y);
  if (!r) return std::move(r).error().context("serialize slskd config to YAML");
  return r;
}

Result<fsys::path> write_slskd_yaml(const fsys::path& data_dir, std::string_view text) {
  auto path = data_dir / "slskd.yml";
  // The file holds the Soulseek password and the API key: only the owner may read it.
  ::chmod(data_dir.c_str(), 0700);
  // The mode applies from the moment the file is created, so there is no time at which others can
  // read it. O_NOFOLLOW makes the open fail if the name is a link, instead of writing to its
  // target.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(tb::fs::os_error(errno)).context("write " + display(path));
  // Takes the error number as an argument, so it is read from errno before close() can change it.
  auto fail = [&](int e) -> Result<fsys::path> {
    ::close(fd);
    return Error(tb::fs::os_error(e)).context("write " + display(path));
  };
  // The mode given to open() has no effect on a file that already exists, so it is set again
  // before any secret is written.
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  size_t done = 0;
  while (done < text.size()) {
    // write() may take only part of the text; the loop goes on from there.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return Error(tb::fs::os_error(errno)).context("write " + display(path));
  return path;
}

Result<std::string> slskd_api_key(const SlskdYaml& y, const std::string& name) {
  auto it = y.web.api_keys.find(name);
  if (it == y.web.api_keys.end()) return Error("generated config has no '" + name + "' API key entry");
  return it->second.key;
}

// Scans lines without parsing YAML, so nesting is ignored and the first match wins: in the text
// made by serialize_slskd_yaml, "password" finds the web password, not the Soulseek one further
// down.
std::optional<std::string> yaml_line_value(std::string_view text, std::string_view key) {
  auto is_ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && is_ws(line.front())) line.remove_prefix(1);
    // The key is matched as a prefix, so "port" would also match "port_range: 1"; passing "port:"
    // rules that out.
    if (line.substr(0, key.size()) != key) continue;
    // The first colon ends the key, so later ones stay in the value: "a: b:c" gives "b:c". A
    // matching line without a colon ends the search with no result.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && is_ws(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_ws(v.back())) v.remove_suffix(1);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    // Outer double quotes are gone by now but escapes are not undone, which suits simple values
    // such as hex keys.
    return std::string(v);
  }
  return std::nullopt;
}

}  // namespace tb::slsk
