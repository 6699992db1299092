// The daemon's installation: the `bin` folder of the application data folder, which holds the extracted
// release (the executable `slskd` beside its `wwwroot/`), `.version` and `.sha256`. Downloads the Linux
// release archive, checks its SHA-256 before anything is written, unpacks it without letting an entry
// or a link leave the folder, and puts the executable at bin/slskd with its layout beside it.
//
// Knows nothing of the settings or the running daemon. The file steps block: call these from a task,
// never from the event loop. The caller serialises installs and starts (the daemon's start lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tb/base/result.hpp"

namespace tb::slsk {

// The release this build installs and the SHA-256 of its archive (both values of the build).
struct SlskdPin {
  std::string version;
  std::string sha256;  // 64 lower-case hexadecimal digits; empty when the build pins none
};
SlskdPin pinned_slskd();

inline constexpr std::string_view kSlskdPlatform = "linux-x64";

// The time limits of every request to the release host and its release interface: a connection within
// `connect`, and no stretch of `stall` without a byte arriving. A slow download that keeps moving goes
// on; a stalled one ends as a failed download (or an unreadable body, once the answer's head is in).
struct ReleaseLimits {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds stall{30'000};
};

// "slskd-<version>-linux-x64.zip".
std::string slskd_archive_name(std::string_view version);
// The release download address of `version`: TAMBREL_SLSKD_RELEASES_URL (scheme, host, port and an
// optional prefix) or the code-hosting service, then "/slskd/slskd/releases/download/<version>/<archive>".
std::string slskd_archive_url(std::string_view version);
// The latest-release interface: TAMBREL_SLSKD_LATEST_URL or the service's API host, then
// "/repos/slskd/slskd/releases/latest".
std::string slskd_latest_url();
// The release interface by tag, which publishes each asset's digest: TAMBREL_SLSKD_RELEASE_BY_TAG_URL or
// the service's API host, then "/repos/slskd/slskd/releases/tags/" and the tag.
std::string slskd_release_by_tag_url(std::string_view tag);

// <app data>/bin and the executable in it.
std::filesystem::path slskd_bin_dir(const std::filesystem::path& app_data_dir);
std::filesystem::path slskd_executable(const std::filesystem::path& app_data_dir);

// The version `bin/.version` records, trimmed at both ends (empty for a blank file); none when it cannot
// be read.
std::optional<std::string> recorded_slskd_version(const std::filesystem::path& app_data_dir);

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// A release version as the update check compares them: leading "v"s dropped, the numbers before the
// first piece that does not start with a digit, and the rest of the piece where the digits stopped.
struct SlskdVersion {
  std::vector<uint64_t> numbers;
  std::string suffix;
};
SlskdVersion parse_version(std::string_view text);
// Whether `latest` is newer than `installed` (missing numbers count as 0; a release beats its
// pre-release; suffixes compare byte for byte).
bool slskd_version_newer(const SlskdVersion& installed, const SlskdVersion& latest);

// A release as the code-hosting service describes it: its version (the tag without leading "v"s) and
// the reply itself, which lists the assets with their digests.
struct SlskdRelease {
  std::string version;
  std::string json;
};
// Asks the latest-release interface (User-Agent "tambrel"). Errors: the client's own text when no request
// can be made, "fetching latest slskd release", "GitHub releases request failed", "parsing GitHub release".
Result<SlskdRelease> latest_slskd_release(const ReleaseLimits& limits = {});

// The SHA-256 that a release reply publishes for this version's Linux archive (its asset's "digest",
// "sha256:<hex>"), in lower case. Errors: "parsing GitHub release", "the slskd {} release has no asset
// {}", "the slskd {} release publishes no SHA-256 digest for {}".
Result<std::string> slskd_release_digest(std::string_view release_json, std::string_view version);
// The same, read from the release interface by tag (the tag is the version), as "looking up the
// published SHA-256 digest of slskd {}" over the lookup's failure, or the refusals above.
Result<std::string> published_slskd_digest(std::string_view version, const ReleaseLimits& limits = {});

// Installs the pinned release unless bin/slskd exists and `.version` records the pinned version or a
// newer one (an update the user installed). Answers the executable's path. The archive must match the
// digest the release publishes for it; a digest the build pins must agree with that one. The release is
// unpacked into a folder beside `bin` and swapped in whole, so `bin` never holds a half-written daemon
// and a refusal writes nothing. Callers hold the daemon's start lock.
// Errors: "create {}", the published digest's errors, the pinned digest's disagreement, "download {}",
// "slskd release download failed", "reading slskd release body", the digest refusal, "write {}", the
// extraction's errors, "no slskd binary found after extracting into {}", "move {} to {}",
// "make {} executable", "writing .sha256", "swapping in slskd {}".
Result<std::filesystem::path> ensure_slskd_installed(const std::filesystem::path& app_data_dir,
                                                     const SlskdPin& pin = pinned_slskd(),
                                                     const ReleaseLimits& limits = {});

// A release downloaded, verified and unpacked into a folder beside `bin`, not yet in use; the folder
// goes when the object does, unless it was swapped in. `reused`: `bin` already holds this release, its
// kept archive verified, so there is nothing to swap.
class StagedSlskd {
 public:
  StagedSlskd() = default;
  StagedSlskd(std::filesystem::path app_data_dir, std::filesystem::path folder, std::string version,
              bool reused);
  StagedSlskd(StagedSlskd&& o) noexcept;
  StagedSlskd& operator=(StagedSlskd&& o) noexcept;
  StagedSlskd(const StagedSlskd&) = delete;
  StagedSlskd& operator=(const StagedSlskd&) = delete;
  ~StagedSlskd();

  bool reused() const noexcept { return reused_; }
  const std::string& version() const noexcept { return version_; }
  const std::filesystem::path& folder() const noexcept { return folder_; }
  const std::filesystem::path& app_data_dir() const noexcept { return app_data_dir_; }
  // Called once the folder is `bin`: nothing is left to remove.
  void released() noexcept { folder_.clear(); }

 private:
  std::filesystem::path app_data_dir_;
  std::filesystem::path folder_;
  std::string version_;
  bool reused_ = false;
};

// Downloads release `version` (its archive must have the SHA-256 `expected_sha256`, as the release's
// own listing publishes it), verifies it and unpacks it beside `bin` with `.version`, `.sha256` and the
// archive, without touching `bin` or stopping anything. Reuses `bin` when `.version`, `.sha256` and the
// kept archive agree with the release. The version text goes into file names, so only letters, digits
// and ".", "-", "+", "_" are accepted. Errors as for ensure_slskd_installed, plus "writing .version".
Result<StagedSlskd> stage_slskd_release(const std::filesystem::path& app_data_dir, std::string_view version,
                                        std::string_view expected_sha256, const ReleaseLimits& limits = {});

// Puts a staged release in place of `bin` (two renames; the old folder is removed afterwards). When the
// second rename fails the old `bin` is put back, so the daemon that was installed is installed still.
// Fails with "swapping in slskd {}" over the cause. A reused stage swaps nothing. Answers bin/slskd.
Result<std::filesystem::path> swap_in_slskd(StagedSlskd& staged);

// stage_slskd_release then swap_in_slskd, for a caller with no daemon to stop.
Result<std::filesystem::path> install_slskd_release(const std::filesystem::path& app_data_dir,
                                                    std::string_view version,
                                                    std::string_view expected_sha256,
                                                    const ReleaseLimits& limits = {});

// Unpacks every entry of the zip archive under `target` (created first). Refuses, with "extracting {}"
// over "Invalid file path", an entry whose name is absolute, holds a NUL or a ".." component, a link
// that would lead outside `target`, and writing through a link already on disk; entries written before
// the refusal stay. A file that is not a zip archive fails with "reading zip archive"; one that cannot
// be read with "open {}". Modes are kept without set-id bits.
Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& target);

// The first file named "slskd" in `folder` or up to two folder levels below it (depth 0 at `folder`), in
// listing order, folders searched as they come; none at depth 3 or when nothing matches.
std::optional<std::filesystem::path> find_slskd_binary(const std::filesystem::path& folder, unsigned depth);

}  // namespace tb::slsk
