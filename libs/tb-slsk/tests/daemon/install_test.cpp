// The daemon's installation against a release server on 127.0.0.1 serving archives built by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "daemon_fixture.hpp"
#include "tb/slsk/daemon_install.hpp"

using namespace daemon_test;
using namespace tb::slsk;

namespace {

const std::string kExe = "#!/bin/sh\necho daemon\n";
const std::string kIndex = "<html></html>";

struct Installer {
  TempDir dir;
  ReleaseServer server;
  ReleasesUrl url{server.base()};
  fsys::path bin() const { return dir.path / "bin"; }

  // Serves `zip` as the pinned release and answers the pin that accepts it.
  SlskdPin offer(const std::string& zip, const std::string& version = "0.26.0") {
    server.serve(release_path(version), zip);
    return SlskdPin{version, sha256_hex(zip)};
  }
};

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
       {".sha256", "a", "a/b", "a/b/c", "a/b/c/slskd"}},
      {"a name in capitals is not the executable",
       {file("SLSKD", kExe, 0100755)},
       "no slskd binary found after extracting into @BIN@",
       {".sha256", "SLSKD"}},
      {"an entry that climbs out",
       {file("slskd", kExe, 0100755), file("../x", "escaped")},
       "extracting @ZIP@: Invalid file path: ../x",
       {".sha256", "slskd", "slskd-0.26.0-linux-x64.zip"}},
      {"an absolute entry",
       {file("/tmp/tb-slsk-absolute-entry", "escaped")},
       "extracting @ZIP@: Invalid file path: /tmp/tb-slsk-absolute-entry",
       {".sha256", "slskd-0.26.0-linux-x64.zip"}},
      {"a NUL in a name",
       {file("slskd", kExe, 0100755), file(std::string("wwwroot/a\0b", 11), "x")},
       "extracting @ZIP@: Invalid file path: an entry name holds a NUL character",
       {".sha256", "slskd-0.26.0-linux-x64.zip"}},
      {"a link that leads outside",
       {link_entry("wwwroot", "../../outside"), file("wwwroot/index.html", kIndex)},
       "extracting @ZIP@: Invalid file path: wwwroot",
       {".sha256", "slskd-0.26.0-linux-x64.zip"}},
      {"an absolute link",
       {link_entry("etc", "/etc")},
       "extracting @ZIP@: Invalid file path: etc",
       {".sha256", "slskd-0.26.0-linux-x64.zip"}},
      {"a link that stays inside",
       {file("slskd", kExe, 0100755), file("wwwroot/index.html", kIndex),
        link_entry("wwwroot/home.html", "index.html")},
       "",
       {".sha256", ".version", "slskd", "wwwroot", "wwwroot/home.html", "wwwroot/index.html"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installer in;
    auto pin = in.offer(make_zip(c.entries));
    auto r = ensure_slskd_installed(in.dir.path, pin);
    const fsys::path zip = in.bin() / "slskd-0.26.0-linux-x64.zip";
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().full();
      EXPECT_EQ(*r, in.bin() / "slskd");
      EXPECT_EQ(read(in.bin() / "slskd"), kExe);
      EXPECT_EQ(mode_of(in.bin() / "slskd"), 0755u);
      EXPECT_EQ(read(in.bin() / ".version"), "0.26.0");
      EXPECT_EQ(read(in.bin() / ".sha256"), pin.sha256);
    } else {
      ASSERT_FALSE(r.ok());
      std::string want = c.error;
      want.replace(want.find('@'), 5,
                   want.find("@BIN@") != std::string::npos ? in.bin().string() : zip.string());
      EXPECT_EQ(r.error().full(), want);
      EXPECT_FALSE(fsys::exists(in.bin() / ".version"));
    }
    EXPECT_EQ(names_in(in.bin()), c.bin_after);
    // Nothing lands beside the folder or at the absolute name.
    EXPECT_EQ(names_in(in.dir.path).size(), names_in(in.bin()).size() + 1);
    EXPECT_FALSE(fsys::exists("/tmp/tb-slsk-absolute-entry"));
  }
}

// A link already on disk under the folder is never written through.
TEST(SlskdInstall, ExtractionDoesNotFollowALinkOnDisk) {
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
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "extracting " + zip.string());
  EXPECT_FALSE(fsys::exists(outside / "index.html"));

  // A file entry replaces a link in its place instead of writing to what it names.
  write(zip, make_zip({file("slskd", kExe)}));
  ASSERT_TRUE(extract_zip(zip, target).ok());
  EXPECT_EQ(read(outside / "keep"), "kept");
  EXPECT_FALSE(fsys::is_symlink(target / "slskd"));
  EXPECT_EQ(read(target / "slskd"), kExe);
}

TEST(SlskdInstall, ExtractionErrors) {
  TempDir t;
  EXPECT_EQ(extract_zip(t.path / "missing.zip", t.path / "x").error().message(),
            "open " + (t.path / "missing.zip").string());
  write(t.path / "not.zip", "this is not an archive");
  auto st = extract_zip(t.path / "not.zip", t.path / "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "reading zip archive");
  // Set-id bits from the archive are dropped.
  write(t.path / "suid.zip", make_zip({file("tool", kExe, 0106755)}));
  ASSERT_TRUE(extract_zip(t.path / "suid.zip", t.path / "x").ok());
  EXPECT_EQ(mode_of(t.path / "x" / "tool") & 06000, 0u);
}

TEST(SlskdInstall, WrongDigestInstallsNothing) {
  Installer in;
  auto pin = in.offer(make_zip({file("slskd", kExe, 0100755)}));
  pin.sha256 = sha256_hex("something else");
  // A stale archive of the same name goes too, so that nothing unverified stays.
  write(in.bin() / "slskd-0.26.0-linux-x64.zip", "stale");
  auto r = ensure_slskd_installed(in.dir.path, pin);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().message(),
      "the downloaded slskd 0.26.0 archive slskd-0.26.0-linux-x64.zip does not match its SHA-256 digest");
  EXPECT_NE(r.error().full().find("expected " + pin.sha256 + ", got "), std::string::npos);
  EXPECT_TRUE(names_in(in.bin()).empty());
}

TEST(SlskdInstall, DownloadFailuresLeaveNothing) {
  Installer in;
  auto r = ensure_slskd_installed(in.dir.path, SlskdPin{"0.26.0", sha256_hex("x")});  // nothing served: 404
  ASSERT_FALSE(r.ok());
  const std::string url = in.server.base() + release_path("0.26.0");
  EXPECT_EQ(r.error().full(),
            "slskd release download failed: HTTP status client error (404 Not Found) for url (" + url + ")");
  EXPECT_TRUE(names_in(in.bin()).empty());

  ::setenv("TAMBREL_SLSKD_RELEASES_URL", "http://127.0.0.1:1", 1);  // nothing listens on port 1
  r = ensure_slskd_installed(in.dir.path, SlskdPin{"0.26.0", sha256_hex("x")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "download http://127.0.0.1:1" + release_path("0.26.0"));
  EXPECT_TRUE(names_in(in.bin()).empty());
}

TEST(SlskdInstall, ABuildWithoutAPinnedDigestRefusesWithoutDownloading) {
  Installer in;
  in.offer(make_zip({file("slskd", kExe, 0100755)}));
  auto r = ensure_slskd_installed(in.dir.path, SlskdPin{"0.26.0", ""});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "slskd 0.26.0 cannot be installed");
  EXPECT_TRUE(in.server.requests().empty());
  EXPECT_EQ(pinned_slskd().version, "0.26.0");
}

TEST(SlskdInstall, WhatCountsAsInstalled) {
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
    if (c.exe) write(in.bin() / "slskd", "old");
    if (c.version) write(in.bin() / ".version", *c.version);
    auto r = ensure_slskd_installed(in.dir.path, pin);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(in.server.requests().size(), c.downloads ? 1u : 0u);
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
  auto r = install_slskd_release(in.dir.path, "0.27.0", pin.sha256);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(*r, in.bin() / "slskd");
  EXPECT_EQ(mode_of(*r), 0755u);
  EXPECT_EQ(read(in.bin() / ".version"), "0.27.0");
  EXPECT_EQ(read(in.bin() / ".sha256"), pin.sha256);
  EXPECT_EQ(read(in.bin() / "slskd-0.27.0-linux-x64.zip"), zip);
  EXPECT_EQ(in.server.requests().size(), 1u);

  std::string upper = pin.sha256;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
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
  struct Case {
    std::string version, digest, error;
  } cases[] = {
      {"0.27.0", sha256_hex("other"),
       "the downloaded slskd 0.27.0 archive slskd-0.27.0-linux-x64.zip does not match its SHA-256 digest"},
      {"0.27.0", "", "slskd 0.27.0 cannot be installed"},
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
    EXPECT_TRUE(names_in(in.bin()).empty());
  }
}

TEST(SlskdInstall, Addresses) {
  ::unsetenv("TAMBREL_SLSKD_RELEASES_URL");
  ::unsetenv("TAMBREL_SLSKD_LATEST_URL");
  EXPECT_EQ(slskd_archive_url("0.26.0"),
            "https://github.com/slskd/slskd/releases/download/0.26.0/slskd-0.26.0-linux-x64.zip");
  EXPECT_EQ(slskd_latest_url(), "https://api.github.com/repos/slskd/slskd/releases/latest");
  ::setenv("TAMBREL_SLSKD_RELEASES_URL", "http://127.0.0.1:9/mirror/", 1);
  ::setenv("TAMBREL_SLSKD_LATEST_URL", "http://127.0.0.1:9", 1);
  EXPECT_EQ(slskd_archive_url("0.26.0"),
            "http://127.0.0.1:9/mirror/slskd/slskd/releases/download/0.26.0/slskd-0.26.0-linux-x64.zip");
  EXPECT_EQ(slskd_latest_url(), "http://127.0.0.1:9/repos/slskd/slskd/releases/latest");
  ::unsetenv("TAMBREL_SLSKD_RELEASES_URL");
  ::unsetenv("TAMBREL_SLSKD_LATEST_URL");
}

TEST(SlskdInstall, PublishedDigestOfTheLinuxArchive) {
  const std::string d(64, 'a');
  const std::string reply = R"({"tag_name":"0.27.0","assets":[
      {"name":"slskd-0.27.0-win-x64.zip","digest":"sha256:)" +
                            std::string(64, 'b') + R"("},
      {"name":"slskd-0.27.0-linux-x64.zip","digest":"sha256:)" +
                            std::string(64, 'A') + R"("}]})";
  EXPECT_EQ(slskd_release_digest(reply, "0.27.0"), d);
  EXPECT_EQ(slskd_release_digest(reply, "0.28.0"), std::nullopt);
  EXPECT_EQ(slskd_release_digest(R"({"assets":[{"name":"slskd-0.27.0-linux-x64.zip"}]})", "0.27.0"),
            std::nullopt);
  EXPECT_EQ(slskd_release_digest(R"({"assets":[{"name":"slskd-0.27.0-linux-x64.zip","digest":"md5:ab"}]})",
                                 "0.27.0"),
            std::nullopt);
  EXPECT_EQ(slskd_release_digest("not json", "0.27.0"), std::nullopt);
}

TEST(SlskdVersion, NewerComparison) {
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
    EXPECT_EQ(slskd_version_newer(parse_slskd_version(c.installed), parse_slskd_version(c.latest)), c.newer)
        << c.installed << " -> " << c.latest;
  auto v = parse_slskd_version("0.26.0-rc.1");
  EXPECT_EQ(v.numbers, (std::vector<uint64_t>{0, 26, 0}));
  EXPECT_EQ(v.suffix, "-rc");
  EXPECT_EQ(parse_slskd_version("1..2").numbers, std::vector<uint64_t>{1});
  EXPECT_EQ(parse_slskd_version("99999999999999999999.1").numbers, (std::vector<uint64_t>{0, 1}));
}
