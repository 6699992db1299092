// The code-hosting service of the daemon's releases and the public-address lookup, as real HTTP servers on
// 127.0.0.1 inside the test's own process. The release host serves archives at the download paths and
// the release interface's replies (latest, by tag) with each asset's digest; any path can be made to fail
// with a status or to stall. The address check answers GET "/?format=json" with {"ip": ...}, or a status,
// a body of the test's choosing, or nothing at all.
#pragma once

#include <httplib.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tbtest::release {

// Zip archives built byte by byte, so that names with a NUL, links, and entries without mode bits can be
// made. One zip entry. `unix_mode` none: made on a system without Unix modes (external attributes 0).
struct ZipEntry {
  std::string name;
  std::string data;
  std::optional<uint32_t> unix_mode = 0100644;
};

inline ZipEntry file(std::string name, std::string data, uint32_t mode = 0100644) {
  return ZipEntry{std::move(name), std::move(data), mode};
}
inline ZipEntry folder(std::string name) {
  return ZipEntry{std::move(name), "", 040755};
}
inline ZipEntry link_entry(std::string name, std::string target) {
  return ZipEntry{std::move(name), std::move(target), 0120777};
}

inline uint32_t crc32(const std::string& s) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xffffffffu;
  for (unsigned char b : s) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return ~c;
}

// A zip archive of stored (uncompressed) entries.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  auto u16 = [](std::string& o, uint32_t v) {
    o += static_cast<char>(v & 0xff);
    o += static_cast<char>((v >> 8) & 0xff);
  };
  auto u32 = [&](std::string& o, uint32_t v) {
    u16(o, v & 0xffff);
    u16(o, v >> 16);
  };
  for (const auto& e : entries) {
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t crc = crc32(e.data), size = static_cast<uint32_t>(e.data.size());
    const uint32_t name_len = static_cast<uint32_t>(e.name.size());
    u32(out, 0x04034b50);
    u16(out, 10);  // version needed
    u16(out, 0);   // flags
    u16(out, 0);   // stored
    u16(out, 0);   // time
    u16(out, 0x21);
    u32(out, crc);
    u32(out, size);
    u32(out, size);
    u16(out, name_len);
    u16(out, 0);
    out += e.name;
    out += e.data;

    u32(central, 0x02014b50);
    u16(central, e.unix_mode ? (3u << 8) | 20u : 20u);  // made by: Unix, or MS-DOS
    u16(central, 10);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0x21);
    u32(central, crc);
    u32(central, size);
    u32(central, size);
    u16(central, name_len);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u32(central, e.unix_mode ? (*e.unix_mode << 16) : 0u);
    u32(central, offset);
    central += e.name;
  }
  const uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<uint32_t>(entries.size()));
  u16(out, static_cast<uint32_t>(entries.size()));
  u32(out, static_cast<uint32_t>(central.size()));
  u32(out, cd_offset);
  u16(out, 0);
  return out;
}

// A real HTTP server on 127.0.0.1 for the two below: it records each request's user agent, and a request
// it holds back waits until the server ends. A server adds its routes, then calls listen(); its
// destructor calls stop(), so that no request reaches its members once they are gone.
class LocalServer {
 public:
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> user_agents() {
    std::lock_guard lock(m_);
    return agents_;
  }

 protected:
  LocalServer() = default;
  ~LocalServer() = default;

  void listen() {
    port_ = srv_.bind_to_any_port("127.0.0.1");  // listening from here on: requests queue until accepted
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  void stop() {
    {
      std::lock_guard lock(m_);
      ending_ = true;
    }
    cv_.notify_all();
    // stop() only reaches a server whose accept loop has begun.
    while (!srv_.is_running()) std::this_thread::yield();
    srv_.stop();
    thread_.join();
  }
  // With m_ held.
  void note_agent(const httplib::Request& req) { agents_.push_back(req.get_header_value("User-Agent")); }
  // With m_ held: whether the server is ending.
  bool ending_for_stream() const { return ending_; }
  // Waits, with m_ held by `lock`, until the server ends.
  void hold_until_end(std::unique_lock<std::mutex>& lock) {
    cv_.wait(lock, [this] { return ending_; });
  }

  httplib::Server srv_;
  std::mutex m_;

 private:
  int port_ = 0;
  std::thread thread_;
  std::condition_variable cv_;
  bool ending_ = false;
  std::vector<std::string> agents_;
};

// The release host: answers each path it was given, 404 for any other, and records requests.
// A path can be made to stall: no answer at all, or a head and the first bytes of the body and then
// nothing, until the server ends.
class ReleaseServer : public LocalServer {
 public:
  ReleaseServer() {
    srv_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(m_);
      requests_.push_back(req.path);
      note_agent(req);
      auto stall = stalls_.find(req.path);
      if (stall != stalls_.end() && stall->second == 0) {
        hold_until_end(lock);
        res.status = 500;
        return;
      }
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = statuses_.count(req.path) ? statuses_[req.path] : 404;
        return;
      }
      res.status = 200;
      if (stall != stalls_.end()) {
        std::string head = it->second.substr(0, stall->second);
        res.set_chunked_content_provider("application/zip", [this, head](size_t, httplib::DataSink& sink) {
          sink.write(head.data(), head.size());
          std::unique_lock l(m_);
          hold_until_end(l);
          return false;
        });
        return;
      }
      res.set_content(it->second, req.path.find("/repos/") == 0 ? "application/json" : "application/zip");
    });
    listen();
  }
  ~ReleaseServer() { stop(); }
  void serve(const std::string& path, std::string body) {
    std::lock_guard lock(m_);
    files_[path] = std::move(body);
    stalls_.erase(path);
  }
  void answer_status(const std::string& path, int status) {
    std::lock_guard lock(m_);
    files_.erase(path);
    statuses_[path] = status;
  }
  // `after` 0: no answer at all; otherwise the head and that many bytes of the body.
  void stall(const std::string& path, size_t after) {
    std::lock_guard lock(m_);
    stalls_[path] = after;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(m_);
    return requests_;
  }

 private:
  std::map<std::string, std::string> files_;
  std::map<std::string, int> statuses_;
  std::map<std::string, size_t> stalls_;
  std::vector<std::string> requests_;
};

// Points the release addresses (downloads, latest release, release by tag) at `base` for the life of the
// object.
struct ReleasesUrl {
  explicit ReleasesUrl(const std::string& base) {
    for (const char* n : kNames) ::setenv(n, base.c_str(), 1);
  }
  ~ReleasesUrl() {
    for (const char* n : kNames) ::unsetenv(n);
  }
  static constexpr const char* kNames[] = {"TAMBREL_SLSKD_RELEASES_URL", "TAMBREL_SLSKD_LATEST_URL",
                                           "TAMBREL_SLSKD_RELEASE_BY_TAG_URL"};
};

// A release reply as the code-hosting service writes it, listing the Linux archive with `digest` (none:
// no digest member) beside another platform's.
inline std::string release_json(const std::string& tag, const std::string& version,
                                const std::optional<std::string>& digest) {
  std::string linux_asset = R"({"name":"slskd-)" + version + R"(-linux-x64.zip","size":1)";
  if (digest) linux_asset += R"(,"digest":")" + *digest + "\"";
  linux_asset += "}";
  return R"({"tag_name":")" + tag + R"(","name":")" + tag + R"(","assets":[{"name":"slskd-)" + version +
         R"(-win-x64.zip","digest":"sha256:)" + std::string(64, '0') + R"("},)" + linux_asset + "]}";
}

inline std::string release_tag_path(const std::string& tag) {
  return "/repos/slskd/slskd/releases/tags/" + tag;
}
inline const std::string kLatestPath = "/repos/slskd/slskd/releases/latest";

inline std::string release_path(const std::string& version) {
  return "/slskd/slskd/releases/download/" + version + "/slskd-" + version + "-linux-x64.zip";
}

// Serves `zip` as release `version` (tag `tag`): the archive at its download path and the release by tag
// listing it with `digest` ("sha256:<hex>"; none: no digest member).
inline void publish(ReleaseServer& s, const std::string& tag, const std::string& version,
                    const std::string& zip, const std::optional<std::string>& digest) {
  s.serve(release_path(version), zip);
  s.serve(release_tag_path(tag), release_json(tag, version, digest));
}

// The public-address lookup.
class IpCheckServer : public LocalServer {
 public:
  IpCheckServer() {
    srv_.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(m_);
      targets_.push_back(req.target);
      note_agent(req);
      if (hang_) {
        hold_until_end(lock);
        res.status = 500;
        return;
      }
      if (endless_) {
        res.status = 200;
        res.set_chunked_content_provider("application/json", [this](size_t offset, httplib::DataSink& sink) {
          static const std::string head = R"({"ip":"203.0.113.7","pad":")", pad(64 << 10, 'x');
          const std::string& part = offset == 0 ? head : pad;
          {
            std::lock_guard l(m_);
            if (ending_for_stream()) return false;
          }
          return sink.write(part.data(), part.size());
        });
        return;
      }
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    listen();
  }
  ~IpCheckServer() { stop(); }
  // The answer of every later request.
  void answer(int status, std::string body) {
    std::lock_guard lock(m_);
    status_ = status;
    body_ = std::move(body);
    hang_ = false;
    endless_ = false;
  }
  void hang() {
    std::lock_guard lock(m_);
    hang_ = true;
  }
  // Every later answer: 200 and a JSON text that never ends.
  void stream_forever() {
    std::lock_guard lock(m_);
    hang_ = false;
    endless_ = true;
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(m_);
    return targets_;
  }

 private:
  bool hang_ = false;
  bool endless_ = false;
  int status_ = 200;
  std::string body_ = R"({"ip":"203.0.113.7"})";
  std::vector<std::string> targets_;
};

// Sets an environment variable for the life of the object.
struct EnvVar {
  EnvVar(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~EnvVar() { ::unsetenv(name_); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
};

}  // namespace tbtest::release
