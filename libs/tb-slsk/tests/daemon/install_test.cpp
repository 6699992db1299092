// The daemon's installation against a release server on 127.0.0.1 serving archives built by the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <regex>

#include "daemon_fixture.hpp"
#include "tb/base/http.hpp"
#include "tb/slsk/daemon_install.hpp"

using namespace daemon_test;
using namespace tb::slsk;
using namespace std::chrono_literals;

namespace {

// Installs slskd from a local HTTP server and checks what ends up on disk, how many requests were
// made and the exact error text. Archives are built in memory, published on the server and then
// fetched by the real install, stage and swap calls into a temporary folder. The same server also
// tests the release lookups, and the last tests cover plain string work such as addresses, digests
// and version order. The addresses come from environment variables, which are shared by the whole
// process, so tests that change them must not run side by side in one process.
const std::string kExe = "#!/bin/sh\necho daemon\n";
const std::string kIndex = "<html></html>";

// Member order matters: `url` is built from `server.base()`, so the server has to be declared
// before it, and destruction runs in reverse. A new Installer also starts with an empty `bin` and
// its own request log, which the request counts rely on.
struct Installer {
  TempDir dir;
  ReleaseServer server;
  ReleasesUrl url{server.base()};
  fsys::path bin() const { return dir.path / "bin"; }

  // Publishes `zip` as release `version` with its digest and answers the pin that agrees with it.
  SlskdPin offer(const std::string& zip, const std::string& version = "0.26.0") {
    // The published digest carries the "sha256:" prefix, while the pin is the bare hex string.
    publish(server, version, version, zip, "sha256:" + sha256_hex(zip));
    return SlskdPin{version, sha256_hex(zip)};
  }
};

// The folder a release is unpacked into before it is swapped in has a name of its own each time.
std::string without_stage_name(std::string s) {
  // Turns a name such as `.bin-new-Ab3x` into `.bin-new-*`, so that an error chain holding the
  // random folder name can be compared as exact text.
  return std::regex_replace(s, std::regex(R"(\.bin-new-[A-Za-z0-9]+)"), ".bin-new-*");
}

// Folders left beside `bin` by a stage or a swap.
std::vector<std::string> beside_bin(const fsys::path& app) {
  // A leftover is known by the prefix `.bin-`; `bin` itself has no leading dot and doesn't match.
  // Unlike names_in, this iterator gets no error code and throws when `app` can't be read.
  std::vector<std::string> out;
  for (const auto& e : fsys::directory_iterator(app))
    if (e.path().filename().string().rfind(".bin-", 0) == 0) out.push_back(e.path().filename().string());
  return out;
}

// Lists folders as well as files, as paths relative to `dir`. With the error code a missing folder
// gives an empty list, so an empty result means either an empty `bin` or none at all. Sorting is
// needed because directory order is unspecified; it is by byte, so `.version` comes before
// `LICENSE`, and that before `slskd`.
std::vector<std::string> names_in(const fsys::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fsys::recursive_directory_iterator(dir, ec); it != fsys::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(it->path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(SlskdInstall, ArchiveLayouts) {
  // When the executable sits one or two folders down, its folder's content moves to the top of
  // `bin` and the rest stays where it was unpacked. With `a/b/slskd` and `a/notes`, `slskd` and
  // `wwwroot` rise to the top, `a/notes` stays and `a/b` is gone. The expected lists hold no zip,
  // because this way of installing doesn't keep its archive.
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string error;  // the whole chain; empty: installed
    std::vector<std::string> bin_after;
  } cases[] = {
      {"binary at the top",
       {file("slskd", kExe, 0100755), folder("wwwroot/"), file("wwwroot/index.html", kIndex)},
       "",
       {".sha256", ".version", "slskd", "wwwroot", "wwwroot/index.html"}},
      {"one folder down, its layout lifted with it",
       {folder("slskd-0.26.0-linux-x64/"), file("slskd-0.26.0-linux-x64/slskd", kExe, 0100755),
        file("slskd-0.26.0-linux-x64/wwwroot/index.html", kIndex), file("LICENSE", "text")},
       "",
       {".sha256", ".version", "LICENSE", "slskd", "wwwroot", "wwwroot/index.html"}},
      {"two folders down",
       {file("a/b/slskd", kExe, 0100755), file("a/b/wwwroot/index.html", kIndex), file("a/notes", "n")},
       "",
       {".sha256", ".version", "a", "a/notes", "slskd", "wwwroot", "wwwroot/index.html"}},
      {"no mode bits",
       {ZipEntry{"slskd", kExe, std::nullopt}, ZipEntry{"wwwroot/index.html", kIndex, std::nullopt}},
       "",
       {".sha256", ".version", "slskd", "wwwroot", "wwwroot/index.html"}},
      {"three folders down is not found",
       {file("a/b/c/slskd", kExe, 0100755)},
       "no slskd binary found after extracting into @BIN@",
       {}},
      {"a name in capitals is not the executable",
       {file("SLSKD", kExe, 0100755)},
       "no slskd binary found after extracting into @BIN@",
       {}},
      {"an entry that climbs out",
       {file("slskd", kExe, 0100755), file("../x", "escaped")},
       "extracting @ZIP@: Invalid file path: ../x",
       {}},
      {"an absolute entry",
       {file("/tmp/tb-slsk-absolute-entry", "escaped")},
       "extracting @ZIP@: Invalid file path: /tmp/tb-slsk-absolute-entry",
       {}},
      {"a NUL in a name",
       {file("slskd", kExe, 0100755), file(std::string("wwwroot/a\0b", 11), "x")},
       "extracting @ZIP@: Invalid file path: an entry name holds a NUL character",
       {}},
      {"a link that leads outside",
       {link_entry("wwwroot", "../../outside"), file("wwwroot/index.html", kIndex)},
       "extracting @ZIP@: Invalid file path: wwwroot",
       {}},
      {"an absolute link", {link_entry("etc", "/etc")}, "extracting @ZIP@: Invalid file path: etc", {}},
      {"a link that stays inside",
       {file("slskd", kExe, 0100755), file("wwwroot/index.html", kIndex),
        link_entry("wwwroot/home.html", "index.html")},
       "",
       {".sha256", ".version", "slskd", "wwwroot", "wwwroot/home.html", "wwwroot/index.html"}},
  };
  for (const auto& c : cases) {
    // The loop stops at the first failed ASSERT, and the trace puts the name of the case into the
    // failure message.
    SCOPED_TRACE(c.name);
    Installer in;
    auto pin = in.offer(make_zip(c.entries));
    auto r = ensure_slskd_installed(in.dir.path, pin);
    // The star matches the output of without_stage_name: the archive is downloaded into the
    // staging folder, whose real name isn't known beforehand.
    const fsys::path zip = in.dir.path / ".bin-new-*" / "slskd-0.26.0-linux-x64.zip";
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().full();
      EXPECT_EQ(*r, in.bin() / "slskd");
      EXPECT_EQ(read(in.bin() / "slskd"), kExe);
      // This holds for the entry without mode bits too, so the installer sets the executable's
      // mode itself instead of relying on the archive.
      EXPECT_EQ(mode_of(in.bin() / "slskd"), 0755u);
      EXPECT_EQ(read(in.bin() / ".version"), "0.26.0");
      EXPECT_EQ(read(in.bin() / ".sha256"), pin.sha256);
    } else {
      ASSERT_FALSE(r.ok());
      std::string want = c.error;
      // Both placeholders are five characters long, so one replace at the first '@' serves either.
      // Each error text must hold exactly one: without any, find gives npos and replace throws.
      want.replace(want.find('@'), 5,
                   want.find("@BIN@") != std::string::npos ? in.bin().string() : zip.string());
      EXPECT_EQ(without_stage_name(r.error().full()), want);
      EXPECT_FALSE(fsys::exists(in.bin() / ".version"));
    }
    // A refused archive leaves `bin` as it was: empty.
    EXPECT_EQ(names_in(in.bin()), c.bin_after);
    // Nothing lands beside the folder or at the absolute name.
    EXPECT_EQ(names_in(in.dir.path).size(), names_in(in.bin()).size() + 1);
    // The size comparison above counts `bin` itself as the one extra name: five entries inside
    // make six under the temporary folder. After a refusal it is zero and one, so `bin` has to
    // exist even then.
    EXPECT_TRUE(beside_bin(in.dir.path).empty());
    EXPECT_FALSE(fsys::exists("/tmp/tb-slsk-absolute-entry"));
  }
}

// A link already on disk under the folder is never written through.
TEST(SlskdInstall, ExtractionDoesNotFollowALinkOnDisk) {
  // Calls extract_zip directly, because the target must already hold links: `wwwroot` leads to a
  // folder outside and `slskd` to a file outside.
  TempDir t;
  const fsys::path target = t.path / "bin", outside = t.path / "outside";
  fsys::create_directories(target);
  fsys::create_directories(outside);
  fsys::create_directory_symlink(outside, target / "wwwroot");
  write(outside / "keep", "kept");
  fsys::create_symlink(outside / "keep", target / "slskd");
  const fsys::path zip = t.path / "a.zip";

  write(zip, make_zip({file("wwwroot/index.html", kIndex)}));
  auto st = extract_zip(zip, target);
  // The entry's parent folder is a link, so writing `wwwroot/index.html` would create the file in
  // `outside`. The extraction has to fail rather than replace the link.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "extracting " + zip.string());
  EXPECT_FALSE(fsys::exists(outside / "index.html"));

  // A file entry replaces a link in its place instead of writing to what it names.
  write(zip, make_zip({file("slskd", kExe)}));
  ASSERT_TRUE(extract_zip(zip, target).ok());
  // Both halves are needed: the file outside keeps its content, and the name in the target becomes
  // a regular file holding the new bytes.
  EXPECT_EQ(read(outside / "keep"), "kept");
  EXPECT_FALSE(fsys::is_symlink(target / "slskd"));
  EXPECT_EQ(read(target / "slskd"), kExe);
}

TEST(SlskdInstall, ExtractionErrors) {
  TempDir t;
  // The outermost message tells the stage of failure: a file that can't be opened names its path,
  // one that opens but isn't a zip gives a fixed text.
  EXPECT_EQ(extract_zip(t.path / "missing.zip", t.path / "x").error().message(),
            "open " + (t.path / "missing.zip").string());
  write(t.path / "not.zip", "this is not an archive");
  auto st = extract_zip(t.path / "not.zip", t.path / "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "reading zip archive");
  // Set-id bits from the archive are dropped.
  write(t.path / "suid.zip", make_zip({file("tool", kExe, 0106755)}));
  ASSERT_TRUE(extract_zip(t.path / "suid.zip", t.path / "x").ok());
  // The mask 06000 covers set-user-id (04000) and set-group-id (02000), both present in the
  // entry's 06755. The remaining permission bits aren't checked here.
  EXPECT_EQ(mode_of(t.path / "x" / "tool") & 06000, 0u);
}

TEST(SlskdInstall, TheArchiveMustMatchThePublishedDigest) {
  const std::string zip = make_zip({file("slskd", kExe, 0100755)});
  const std::string good = sha256_hex(zip), other = sha256_hex("something else");
  const std::string name = "slskd-0.26.0-linux-x64.zip";
  const std::string lookup = "looking up the published SHA-256 digest of slskd 0.26.0";
  // Two digests meet here: the one the release publishes and the one the caller pins. The
  // published one is required even with a pin, and an empty pin accepts it alone. Where both exist
  // they must agree before the archive is fetched, and then the archive's own hash must equal
  // them.
  struct Case {
    const char* name;
    std::optional<std::string> published;  // the Linux asset's digest member; none: absent
    bool listed = true;                    // the release lists the Linux asset at all
    int lookup_status = 200;
    std::string pin;
    std::string error;  // outermost text; empty: installed
    // Whether the archive is requested. It is false for refusals that the lookup alone can decide,
    // so these cost one request instead of two.
    bool downloads = false;
  } cases[] = {
      {"published, no pin", "sha256:" + good, true, 200, "", "", true},
      {"published in capitals, pin agrees",
       "sha256:" +
           [&] {
             // Builds the published digest in capitals while the pin stays in lower case, so the
             // comparison has to ignore case. The cast to unsigned char is required because
             // toupper is undefined for negative values.
             std::string u = good;
             for (auto& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return u;
           }(),
       true, 200, good, "", true},
      {"published digest is not the archive's", "sha256:" + other, true, 200, "",
       "the downloaded slskd 0.26.0 archive " + name + " does not match its SHA-256 digest", true},
      {"pin disagrees with the published digest", "sha256:" + good, true, 200, other,
       "the SHA-256 digest this build pins for " + name + " is not the one the release publishes"},
      {"no digest member", std::nullopt, true, 200, good,
       "the slskd 0.26.0 release publishes no SHA-256 digest for " + name},
      {"a digest of another kind", "md5:0123", true, 200, "",
       "the slskd 0.26.0 release publishes no SHA-256 digest for " + name},
      {"no such asset", "sha256:" + good, false, 200, "", "the slskd 0.26.0 release has no asset " + name},
      {"no such release", std::nullopt, true, 404, good, lookup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installer in;
    // The archive is available in every case, so a missing second request means the installer
    // chose not to download, not that there was nothing to fetch.
    in.server.serve(release_path("0.26.0"), zip);
    // An unlisted asset is made by giving the release's asset the version 0.25.9: the tag is
    // found, but no asset has the expected 0.26.0 name.
    if (c.lookup_status != 200)
      in.server.answer_status(release_tag_path("0.26.0"), c.lookup_status);
    else if (c.listed)
      in.server.serve(release_tag_path("0.26.0"), release_json("0.26.0", "0.26.0", c.published));
    else
      in.server.serve(release_tag_path("0.26.0"), release_json("0.26.0", "0.25.9", c.published));
    // A stale first-install archive of the same name goes after a refused download.
    write(in.bin() / name, "stale");
    auto r = ensure_slskd_installed(in.dir.path, SlskdPin{"0.26.0", c.pin});
    const auto asked = in.server.requests();
    // The lookup has to come first, since its answer decides whether the archive is fetched at
    // all.
    EXPECT_EQ(asked.front(), release_tag_path("0.26.0"));
    EXPECT_EQ(asked.size(), c.downloads ? 2u : 1u);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().full();
      EXPECT_EQ(read(in.bin() / "slskd"), kExe);
      // Equal to `good` also when the release publishes capitals: the record is written in lower
      // case.
      EXPECT_EQ(read(in.bin() / ".sha256"), good);
      EXPECT_FALSE(fsys::exists(in.bin() / name));
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    // Only a refusal after the download clears the stale archive. One decided by the lookup
    // returns earlier and leaves `bin` as it was, with the stale file still in it.
    EXPECT_EQ(names_in(in.bin()), c.downloads ? std::vector<std::string>{} : std::vector<std::string>{name});
    EXPECT_TRUE(beside_bin(in.dir.path).empty());
  }
}

TEST(SlskdInstall, TheFirstInstallOnAnEmptyBinTakesThePublishedDigest) {
  Installer in;
  const std::string zip = make_zip({file("slskd", kExe, 0100755), file("wwwroot/index.html", kIndex)});
  publish(in.server, "0.26.0", "0.26.0", zip, "sha256:" + sha256_hex(zip));
  // The empty pin means that the caller has no digest of its own, so the published one is used and
  // recorded.
  auto r = ensure_slskd_installed(in.dir.path, SlskdPin{"0.26.0", ""});
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(names_in(in.bin()),
            (std::vector<std::string>{".sha256", ".version", "slskd", "wwwroot", "wwwroot/index.html"}));
  EXPECT_EQ(read(in.bin() / ".sha256"), sha256_hex(zip));
  // The exact list also fixes the order and rules out a retry or a further request.
  EXPECT_EQ(in.server.requests(),
            (std::vector<std::string>{release_tag_path("0.26.0"), release_path("0.26.0")}));
  // The release interface is asked with a User-Agent, as it requires; the download without one.
  EXPECT_EQ(in.server.user_agents(), (std::vector<std::string>{"tambrel", ""}));
  EXPECT_TRUE(beside_bin(in.dir.path).empty());
  // Ties the version built into the program to this text, so raising the pinned version fails here
  // until the test follows.
  EXPECT_EQ(pinned_slskd().version, "0.26.0");
}

TEST(SlskdInstall, DownloadFailuresLeaveNothing) {
  Installer in;
  const std::string zip = make_zip({file("slskd", kExe, 0100755)});
  // Only the lookup's reply is served. The digest is therefore found and the failure falls on the
  // archive request.
  in.server.serve(release_tag_path("0.26.0"), release_json("0.26.0", "0.26.0", "sha256:" + sha256_hex(zip)));
  auto r = ensure_slskd_installed(in.dir.path, SlskdPin{"0.26.0", ""});  // no archive served: 404
  ASSERT_FALSE(r.ok());
  const std::string url = in.server.base() + release_path("0.26.0");
  EXPECT_EQ(r.error().full(),
            "slskd release download failed: HTTP status client error (404 Not Found) for url (" + url + ")");
  EXPECT_TRUE(names_in(in.bin()).empty());

  ::setenv("TAMBREL_SLSKD_RELEASES_URL", "http://127.0.0.1:1", 1);  // nothing listens on port 1
  // Only the archive address has changed, so the lookup still reaches the test server and the
  // error comes from the download step. Once the lookup address is changed as well, the error
  // moves to the lookup, which runs first.
  r = ensure_slskd_installed(in.dir.path, SlskdPin{"0.26.0", ""});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "download http://127.0.0.1:1" + release_path("0.26.0"));
  EXPECT_TRUE(names_in(in.bin()).empty());
  ::setenv("TAMBREL_SLSKD_RELEASE_BY_TAG_URL", "http://127.0.0.1:1", 1);
  r = ensure_slskd_installed(in.dir.path, SlskdPin{"0.26.0", ""});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(),
            "looking up the published SHA-256 digest of slskd 0.26.0: fetching slskd release "
            "0.26.0: error sending request for url (http://127.0.0.1:1" +
                release_tag_path("0.26.0") + ")");
  EXPECT_TRUE(names_in(in.bin()).empty());
  EXPECT_TRUE(beside_bin(in.dir.path).empty());
}

// A host that stops sending ends the install after the stall limit, in the words of the step it hit.
TEST(SlskdInstall, StalledAnswersEndAfterTheStallLimit) {
  // The page of 4000 characters makes the archive longer than the 1000 bytes after which the last
  // case stops sending.
  const std::string zip =
      make_zip({file("slskd", kExe, 0100755), file("wwwroot/index.html", std::string(4000, 'x'))});
  // Short enough to keep the test quick, long enough for the answers that do come on a busy machine.
  const ReleaseLimits quick{15s, 3s};
  struct Case {
    const char* name;
    std::string path;
    // How much of the answer goes out before the server falls silent: 0 for no answer at all, 1000
    // for a body that has begun. The same stall is reported differently: as a failed request in
    // the first case, as a failed read in the second.
    size_t after;
    std::string error;
  } cases[] = {
      {"the lookup never answers", release_tag_path("0.26.0"), 0,
       "looking up the published SHA-256 digest of slskd 0.26.0"},
      {"the archive never answers", release_path("0.26.0"), 0, "download @URL@"},
      {"the archive stops half-way", release_path("0.26.0"), 1000, "reading slskd release body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installer in;
    in.offer(zip);
    // The stall is set after the offer, so the path already has its normal reply and only the
    // sending is held up.
    in.server.stall(c.path, c.after);
    const auto started = std::chrono::steady_clock::now();
    auto r = ensure_slskd_installed(in.dir.path, SlskdPin{"0.26.0", ""}, quick);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.ok());
    std::string want = c.error;
    // The server's address is known only at run time, so the one case that names it is filled in
    // here.
    if (auto at = want.find("@URL@"); at != std::string::npos)
      want.replace(at, 5, in.server.base() + release_path("0.26.0"));
    EXPECT_EQ(r.error().message(), want);
    EXPECT_NE(r.error().full().find("error"), std::string::npos) << r.error().full();
    // Well above the 3 s stall limit for slow machines, yet below the default of 30 s: an install
    // that ignored `quick` would fail here.
    EXPECT_LT(took, 20s);
    EXPECT_TRUE(names_in(in.bin()).empty());
    EXPECT_TRUE(beside_bin(in.dir.path).empty());
  }
  // The limits the program uses.
  EXPECT_EQ(ReleaseLimits{}.connect, 15s);
  EXPECT_EQ(ReleaseLimits{}.stall, 30s);
}

// A host whose listening queue is full never completes a connection: the connect limit ends the lookup.
TEST(SlskdInstall, AHostThatNeverAcceptsEndsAtTheConnectLimit) {
  const int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system picks a free one at bind and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // On Linux a backlog of 0 still lets a connection through, so it takes more than one attempt to
  // fill the queue.
  ASSERT_EQ(::listen(srv, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
  // Fill the queue, which is never accepted from; further handshakes are dropped.
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because connecting to a full queue would hold up the test itself. The result
    // is ignored: a connect still in progress is expected here.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The sockets stay open until the end, since a closed one would no longer keep its place in
    // the queue reliably.
    fillers.push_back(c);
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  TempDir dir;
  ReleasesUrl url{base};
  const auto started = std::chrono::steady_clock::now();
  // The two limits lie far apart, 1 s to connect and 30 s for a stall, so an end before 20 s can
  // only be due to the connect limit.
  auto r = ensure_slskd_installed(dir.path, SlskdPin{"0.26.0", ""}, ReleaseLimits{1s, 30s});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "looking up the published SHA-256 digest of slskd 0.26.0");
  // The lower bound tells a timeout from a refused connection, which would end at once; 900 ms
  // leaves some slack below the 1 s limit.
  EXPECT_GE(took, 900ms) << "ended before the limit: " << r.error().full();
  EXPECT_LT(took, 20s);
  for (int c : fillers) ::close(c);
  ::close(srv);
}

TEST(SlskdInstall, WhatCountsAsInstalled) {
  // Installed means an executable and a version that is not older than the pinned one, with white
  // space around it ignored. So "0.26.0\n " counts and 0.27.1 is not taken back to 0.26.0, while a
  // blank version is treated like a missing one.
  struct Case {
    const char* name;
    bool exe;
    std::optional<std::string> version;  // .version's content; none: missing
    bool downloads;
  } cases[] = {
      {"pinned version with a line end", true, "0.26.0\n ", false},
      {"a newer update kept", true, "0.27.1", false},
      {"an older version", true, "0.25.0", true},
      {"version but no executable", false, "0.26.0", true},
      {"executable but no version", true, std::nullopt, true},
      {"executable and a blank version", true, "  ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installer in;
    auto pin = in.offer(make_zip({file("slskd", kExe, 0100755)}));
    // The content "old" shows afterwards whether the executable was replaced.
    if (c.exe) write(in.bin() / "slskd", "old");
    if (c.version) write(in.bin() / ".version", *c.version);
    auto r = ensure_slskd_installed(in.dir.path, pin);
    ASSERT_TRUE(r.ok()) << r.error().full();
    // An accepted install makes no request at all, so it also works without a network. The pin
    // doesn't save the lookup: a download still takes two requests.
    EXPECT_EQ(in.server.requests().size(), c.downloads ? 2u : 0u);  // the digest lookup and the archive
    EXPECT_EQ(read(in.bin() / "slskd"), c.downloads ? kExe : "old");
    if (c.downloads) {
      EXPECT_EQ(read(in.bin() / ".version"), "0.26.0");
      EXPECT_FALSE(fsys::exists(in.bin() / "slskd-0.26.0-linux-x64.zip"));
    }
  }
}

TEST(SlskdInstall, ReleaseInstallKeepsAndReusesItsVerifiedArchive) {
  Installer in;
  const std::string zip = make_zip({file("slskd", kExe, 0100755), file("wwwroot/index.html", kIndex)});
  auto pin = in.offer(zip, "0.27.0");
  // The digest comes from the caller here, so there is no lookup and a single request fetches the
  // archive.
  auto r = install_slskd_release(in.dir.path, "0.27.0", pin.sha256);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(*r, in.bin() / "slskd");
  EXPECT_EQ(mode_of(*r), 0755u);
  EXPECT_EQ(read(in.bin() / ".version"), "0.27.0");
  EXPECT_EQ(read(in.bin() / ".sha256"), pin.sha256);
  // This call keeps the archive in `bin`, unlike ensure_slskd_installed; the reuse below depends
  // on it.
  EXPECT_EQ(read(in.bin() / "slskd-0.27.0-linux-x64.zip"), zip);
  EXPECT_EQ(in.server.requests().size(), 1u);

  std::string upper = pin.sha256;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The steps share one `bin` and run in order, so each download must restore a complete install
  // before the next step damages it. Reuse needs the executable, the archive and a matching digest
  // record; losing one of them causes a new download.
  struct Step {
    const char* name;
    std::function<void()> change;
    bool downloads;
  } steps[] = {
      {"untouched: reused", [] {}, false},
      {"digest recorded in capitals", [&] { write(in.bin() / ".sha256", upper); }, true},
      {"archive deleted", [&] { fsys::remove(in.bin() / "slskd-0.27.0-linux-x64.zip"); }, true},
      {"executable deleted", [&] { fsys::remove(in.bin() / "slskd"); }, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    // The server's log keeps growing, so each step looks at the difference: 0 for a reuse, 1 for a
    // download.
    const size_t before = in.server.requests().size();
    auto again = install_slskd_release(in.dir.path, "0.27.0", pin.sha256);
    ASSERT_TRUE(again.ok()) << again.error().full();
    EXPECT_EQ(in.server.requests().size() - before, s.downloads ? 1u : 0u);
    EXPECT_EQ(read(in.bin() / "slskd"), kExe);
  }
}

TEST(SlskdInstall, ReleaseInstallRefusals) {
  Installer in;
  const std::string zip = make_zip({file("slskd", kExe, 0100755)});
  auto pin = in.offer(zip, "0.27.0");
  // The bad versions come with a correct digest, so the version alone causes the refusal; a slash
  // or an empty text must not get into the file name and address built from it. For 0.28.0 the
  // version is well formed but nothing is served.
  struct Case {
    std::string version, digest, error;
  } cases[] = {
      {"0.27.0", sha256_hex("other"),
       "the downloaded slskd 0.27.0 archive slskd-0.27.0-linux-x64.zip does not match its SHA-256 digest"},
      {"0.27.0", "", "the slskd 0.27.0 release publishes no SHA-256 digest for slskd-0.27.0-linux-x64.zip"},
      {"../0.27.0", pin.sha256, "invalid slskd version \"../0.27.0\""},
      {"0.27.0/x", pin.sha256, "invalid slskd version \"0.27.0/x\""},
      {"", pin.sha256, "invalid slskd version \"\""},
      {"0.28.0", pin.sha256, "slskd release download failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto r = install_slskd_release(in.dir.path, c.version, c.digest);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    // The cases share one folder, which works because each of them is refused and must leave `bin`
    // empty for the next.
    EXPECT_TRUE(names_in(in.bin()).empty());
  }
}

TEST(SlskdInstall, Addresses) {
  // Variables that are already set would replace the built-in addresses, so they are cleared
  // before the defaults are checked.
  for (const char* n : ReleasesUrl::kNames) ::unsetenv(n);
  EXPECT_EQ(slskd_archive_url("0.26.0"),
            "https://github.com/slskd/slskd/releases/download/0.26.0/slskd-0.26.0-linux-x64.zip");
  EXPECT_EQ(slskd_latest_url(), "https://api.github.com/repos/slskd/slskd/releases/latest");
  EXPECT_EQ(slskd_release_by_tag_url("0.26.0"),
            "https://api.github.com/repos/slskd/slskd/releases/tags/0.26.0");
  ::setenv("TAMBREL_SLSKD_RELEASES_URL", "http://127.0.0.1:9/mirror/", 1);
  ::setenv("TAMBREL_SLSKD_LATEST_URL", "http://127.0.0.1:9", 1);
  ::setenv("TAMBREL_SLSKD_RELEASE_BY_TAG_URL", "http://127.0.0.1:8/api", 1);
  // The base ends in a slash and the path follows with just one: ".../mirror/" gives
  // ".../mirror/slskd/slskd/...".
  EXPECT_EQ(slskd_archive_url("0.26.0"),
            "http://127.0.0.1:9/mirror/slskd/slskd/releases/download/0.26.0/slskd-0.26.0-linux-x64.zip");
  EXPECT_EQ(slskd_latest_url(), "http://127.0.0.1:9/repos/slskd/slskd/releases/latest");
  // Each of the three addresses has its own variable, shown by the different port and the `/api`
  // prefix here.
  EXPECT_EQ(slskd_release_by_tag_url("0.26.0"),
            "http://127.0.0.1:8/api/repos/slskd/slskd/releases/tags/0.26.0");
  // Cleared again because the environment outlives the test and would redirect later ones in the
  // same process.
  for (const char* n : ReleasesUrl::kNames) ::unsetenv(n);
}

TEST(SlskdInstall, PublishedDigestOfTheLinuxArchive) {
  const std::string d(64, 'a');
  // The Windows asset comes first with a digest of its own, so taking the first one found would
  // give b's. The Linux digest is in capitals and must come back in lower case.
  const std::string reply = R"({"tag_name":"0.27.0","assets":[
      {"name":"slskd-0.27.0-win-x64.zip","digest":"sha256:)" +
                            std::string(64, 'b') + R"("},
      {"name":"slskd-0.27.0-linux-x64.zip","digest":"sha256:)" +
                            std::string(64, 'A') + R"("}]})";
  EXPECT_EQ(*slskd_release_digest(reply, "0.27.0"), d);
  // An unexpected success becomes the text "<digest>", so it shows up as a plain mismatch instead
  // of reading an error that isn't there.
  const auto refusal = [](std::string_view json, std::string_view version) {
    auto r = slskd_release_digest(json, version);
    return r.ok() ? std::string("<digest>") : r.error().message();
  };
  EXPECT_EQ(refusal(reply, "0.28.0"), "the slskd 0.28.0 release has no asset slskd-0.28.0-linux-x64.zip");
  EXPECT_EQ(refusal(R"({"assets":[{"name":"slskd-0.27.0-linux-x64.zip"}]})", "0.27.0"),
            "the slskd 0.27.0 release publishes no SHA-256 digest for slskd-0.27.0-linux-x64.zip");
  // The prefix is right, but three digits aren't a SHA-256 value of 64, so it counts as no digest
  // published.
  EXPECT_EQ(refusal(R"({"assets":[{"name":"slskd-0.27.0-linux-x64.zip","digest":"sha256:abc"}]})", "0.27.0"),
            "the slskd 0.27.0 release publishes no SHA-256 digest for slskd-0.27.0-linux-x64.zip");
  // A reply without an `assets` member is treated like a list that lacks the archive, not as a
  // parse failure.
  EXPECT_EQ(refusal(R"({"tag_name":"0.27.0"})", "0.27.0"),
            "the slskd 0.27.0 release has no asset slskd-0.27.0-linux-x64.zip");
  EXPECT_EQ(refusal("not json", "0.27.0"), "parsing GitHub release");
}

TEST(SlskdRelease, TheLatestReleaseAndItsFailures) {
  // Every leading small v is removed from the tag, so "vv0.27.0" gives 0.27.0, while a capital V
  // is kept. A tag that is missing or isn't a string is a parse failure; an HTTP error status has
  // a message of its own.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string answer;  // the version, or the outermost error text
  } cases[] = {
      {"a plain tag", 200, R"({"tag_name":"0.27.0","assets":[]})", "0.27.0"},
      {"leading v's go", 200, R"({"tag_name":"vv0.27.0"})", "0.27.0"},
      {"a capital V stays", 200, R"({"tag_name":"V0.27.0"})", "V0.27.0"},
      {"no tag", 200, R"({"name":"0.27.0"})", "parsing GitHub release"},
      {"a tag that is a number", 200, R"({"tag_name":27})", "parsing GitHub release"},
      {"not JSON", 200, "<html>", "parsing GitHub release"},
      {"rate limited", 403, "", "GitHub releases request failed"},
      {"server error", 502, "", "GitHub releases request failed"},
  };
  ReleaseServer server;
  ReleasesUrl url{server.base()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status == 200)
      server.serve(kLatestPath, c.body);
    else
      server.answer_status(kLatestPath, c.status);
    auto r = latest_slskd_release();
    EXPECT_EQ(r.ok() ? r->version : r.error().message(), c.answer);
    if (r.ok()) {
      // The reply is handed on unchanged next to the version, down to the last byte.
      EXPECT_EQ(r->json, c.body);
    }
  }
  EXPECT_EQ(server.user_agents().back(), "tambrel");
  ::setenv("TAMBREL_SLSKD_LATEST_URL", "http://127.0.0.1:1", 1);
  auto none = latest_slskd_release();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(
      none.error().full(),
      "fetching latest slskd release: error sending request for url (http://127.0.0.1:1" + kLatestPath + ")");
  // The last case left this path answering 502, so a good reply is put back before it is stalled.
  server.serve(kLatestPath, R"({"tag_name":"0.27.0"})");
  server.stall(kLatestPath, 0);
  ::setenv("TAMBREL_SLSKD_LATEST_URL", server.base().c_str(), 1);
  auto stalled = latest_slskd_release(ReleaseLimits{15s, 1s});
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().message(), "fetching latest slskd release");
}

// The release interface answers JSON of a few KiB: its replies get the JSON answer limit, while an
// archive past that limit still installs.
TEST(SlskdRelease, ReleaseRepliesStopAtTheJsonAnswerLimit) {
  Installer in;
  // 9 << 20 is 9 MiB, or 9437184 characters, used both inside the JSON replies and as a page in
  // the archive.
  const std::string pad(9 << 20, 'x');
  const std::string zip = make_zip({file("slskd", kExe, 0100755), file("wwwroot/index.html", pad)});
  // Guards the premise: if the limit were raised above the archive's size, the test would no
  // longer show that downloads are exempt from it.
  ASSERT_GT(zip.size(), tb::http::kJsonAnswerLimit);
  in.server.serve(kLatestPath, R"({"tag_name":"0.27.0","body":")" + pad + R"("})");
  std::string by_tag = release_json("0.27.0", "0.27.0", "sha256:" + sha256_hex(zip));
  // Position 1 is just behind the opening brace, so the padding becomes the first member and the
  // reply stays valid JSON. Size is then the only reason to refuse it.
  by_tag.insert(1, R"("body":")" + pad + R"(",)");
  in.server.serve(release_tag_path("0.27.0"), by_tag);
  in.server.serve(release_path("0.27.0"), zip);

  auto latest = latest_slskd_release();
  ASSERT_FALSE(latest.ok());
  EXPECT_EQ(latest.error().full(), "parsing GitHub release: answer too large");
  auto digest = published_slskd_digest("0.27.0");
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(
      digest.error().full(),
      "looking up the published SHA-256 digest of slskd 0.27.0: parsing GitHub release: answer too large");
  EXPECT_TRUE(names_in(in.bin()).empty());

  // Small replies again: the large archive goes through.
  publish(in.server, "0.27.0", "0.27.0", zip, "sha256:" + sha256_hex(zip));
  // The archive is the same size as before; only the replies have shrunk. The limit thus belongs
  // to the JSON requests and not to the server or the connection.
  auto installed = install_slskd_release(in.dir.path, "0.27.0", sha256_hex(zip));
  ASSERT_TRUE(installed.ok()) << installed.error().full();
  EXPECT_EQ(read(in.bin() / "wwwroot" / "index.html"), pad);
}

// The update's two halves: everything that can fail happens before `bin` is touched, and the swap puts
// the old folder back when the new one cannot take its place.
TEST(SlskdInstall, AStagedReleaseLeavesBinAloneUntilItIsSwappedIn) {
  Installer in;
  // The old release has a page the new one lacks, `wwwroot/old.html`, which later tells a replaced
  // folder from a merged one.
  const std::string old_zip =
      make_zip({file("slskd", "old daemon", 0100755), file("wwwroot/old.html", kIndex)});
  auto old_pin = in.offer(old_zip, "0.26.0");
  ASSERT_TRUE(ensure_slskd_installed(in.dir.path, old_pin).ok());
  const auto before = names_in(in.bin());
  const std::string zip =
      make_zip({file("slskd-0.27.0/slskd", kExe, 0100755), file("slskd-0.27.0/wwwroot/index.html", kIndex)});
  auto pin = in.offer(zip, "0.27.0");

  {
    auto staged = stage_slskd_release(in.dir.path, "0.27.0", pin.sha256);
    ASSERT_TRUE(staged.ok()) << staged.error().full();
    EXPECT_FALSE(staged->reused());
    // The staged folder is a sibling of `bin`, which keeps both on one file system as a rename
    // requires.
    EXPECT_EQ(staged->folder().parent_path(), in.dir.path);
    EXPECT_EQ(read(staged->folder() / "slskd"), kExe);
    EXPECT_EQ(names_in(in.bin()), before);
    EXPECT_EQ(read(in.bin() / "slskd"), "old daemon");
    // Dropped without a swap: the staged folder goes, `bin` stays.
  }
  EXPECT_TRUE(beside_bin(in.dir.path).empty());
  EXPECT_EQ(read(in.bin() / "slskd"), "old daemon");

  {
    auto staged = stage_slskd_release(in.dir.path, "0.27.0", pin.sha256);
    ASSERT_TRUE(staged.ok());
    // The new folder vanishes before the swap: the second rename fails and the old bin comes back.
    fsys::remove_all(staged->folder());
    // The old `bin` has already been moved aside when the missing folder is noticed, so the
    // unchanged list below proves that it was moved back.
    auto swapped = swap_in_slskd(*staged);
    ASSERT_FALSE(swapped.ok());
    EXPECT_EQ(swapped.error().message(), "swapping in slskd 0.27.0");
    EXPECT_EQ(names_in(in.bin()), before);
    EXPECT_EQ(read(in.bin() / "slskd"), "old daemon");
    EXPECT_TRUE(beside_bin(in.dir.path).empty());
  }

  auto staged = stage_slskd_release(in.dir.path, "0.27.0", pin.sha256);
  ASSERT_TRUE(staged.ok());
  auto swapped = swap_in_slskd(*staged);
  ASSERT_TRUE(swapped.ok()) << swapped.error().full();
  EXPECT_EQ(*swapped, in.bin() / "slskd");
  // `wwwroot/old.html` is gone: the swap replaces the whole folder and doesn't merge the two. The
  // archive comes along from the staged folder and makes the reuse below possible.
  EXPECT_EQ(names_in(in.bin()),
            (std::vector<std::string>{".sha256", ".version", "slskd", "slskd-0.27.0-linux-x64.zip", "wwwroot",
                                      "wwwroot/index.html"}));
  EXPECT_EQ(mode_of(in.bin() / "slskd"), 0755u);
  EXPECT_TRUE(beside_bin(in.dir.path).empty());
  // Staged again: `bin` holds this release verified, so there is nothing to fetch or swap.
  const size_t asked = in.server.requests().size();
  auto again = stage_slskd_release(in.dir.path, "0.27.0", pin.sha256);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->reused());
  EXPECT_EQ(in.server.requests().size(), asked);
  // Swapping in a reused stage succeeds without moving anything and gives the same path, so
  // callers need not treat it separately.
  EXPECT_EQ(*swap_in_slskd(*again), in.bin() / "slskd");
  EXPECT_EQ(read(in.bin() / "slskd"), kExe);
}

TEST(SlskdVersion, NewerComparison) {
  // Missing parts count as zero, so 0.26 equals 0.26.0. With equal numbers a release is newer than
  // one with a suffix, not the other way round. Going from rc2 to rc10 isn't seen as newer,
  // although 10 is larger. In "V1.0" the capital V keeps the number from being read, so even 0.1
  // is newer.
  struct Case {
    const char* installed;
    const char* latest;
    bool newer;
  } cases[] = {
      {"0.26.0", "0.27.0", true},
      {"0.26.0", "v0.27.0", true},
      {"0.26", "0.26.0", false},
      {"0.26.0-rc1", "0.26.0", true},
      {"0.26.0", "0.26.0-beta", false},
      {"0.26.0-rc2", "0.26.0-rc10", false},
      {"1.2.3.4", "1.2.3", false},
      {"", "0.0.1", true},
      {"0.26.0.0", "0.26.0", false},
      {"0.27.1", "0.26.0", false},
      {"V1.0", "0.1", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(slskd_version_newer(parse_version(c.installed), parse_version(c.latest)), c.newer)
        << c.installed << " -> " << c.latest;
  auto v = parse_version("0.26.0-rc.1");
  // Parsing goes part by part and ends at the first part with a suffix: "0-rc" gives the number 0
  // and the suffix "-rc", and the final ".1" is dropped.
  EXPECT_EQ(v.numbers, (std::vector<uint64_t>{0, 26, 0}));
  EXPECT_EQ(v.suffix, "-rc");
  // An empty part ends the list too, so the 2 behind the double dot is lost.
  EXPECT_EQ(parse_version("1..2").numbers, std::vector<uint64_t>{1});
  // The first part doesn't fit into 64 bits, whose largest value is 18446744073709551615. It
  // becomes 0 and, unlike an empty part, doesn't end the parsing.
  EXPECT_EQ(parse_version("99999999999999999999.1").numbers, (std::vector<uint64_t>{0, 1}));
}
