// The daemon's installation: the `bin` folder of the application data folder, which holds the extracted
// release (the executable `slskd` beside its `wwwroot/`), `.version` and `.sha256`. Downloads the Linux
// release archive, checks its SHA-256 before anything is written, unpacks it without letting an entry
// or a link leave the folder, and puts the executable at bin/slskd with its layout beside it.
//
// Knows nothing of the settings or the running daemon. The file steps block: call these from a task,
// never from the event loop. Nothing serialises two installs into the same folder.
#pragma once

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

// "slskd-<version>-linux-x64.zip".
std::string slskd_archive_name(std::string_view version);
// The release download address of `version`: TAMBREL_SLSKD_RELEASES_URL (scheme, host, port and an
// optional prefix) or the code-hosting service, then "/slskd/slskd/releases/download/<version>/<archive>".
std::string slskd_archive_url(std::string_view version);
// The latest-release interface: TAMBREL_SLSKD_LATEST_URL or the service's API host, then
// "/repos/slskd/slskd/releases/latest".
std::string slskd_latest_url();

// <app data>/bin and the executable in it.
std::filesystem::path slskd_bin_dir(const std::filesystem::path& app_data_dir);
std::filesystem::path slskd_executable(const std::filesystem::path& app_data_dir);

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// A release version as the update check compares them: leading "v"s dropped, the numbers before the
// first piece that does not start with a digit, and the rest of the piece where the digits stopped.
struct SlskdVersion {
  std::vector<uint64_t> numbers;
  std::string suffix;
};
SlskdVersion parse_slskd_version(std::string_view text);
// Whether `latest` is newer than `installed` (missing numbers count as 0; a release beats its
// pre-release; suffixes compare byte for byte).
bool slskd_version_newer(const SlskdVersion& installed, const SlskdVersion& latest);

// Installs the pinned release unless bin/slskd exists and `.version` records the pinned version or a
// newer one (an update the user installed). Answers the executable's path. A download whose digest is
// not the pinned one is refused before anything is written (and a stale archive of that name deleted);
// a build that pins no digest refuses to install.
// Errors: "create {}", "download {}", "slskd release download failed", "reading slskd release body",
// the digest refusal, "write {}", "writing .sha256", the extraction's errors, "no slskd binary found after
// extracting into {}", "move {} to {}", "make {} executable".
Result<std::filesystem::path> ensure_slskd_installed(const std::filesystem::path& app_data_dir,
                                                     const SlskdPin& pin = pinned_slskd());

// Installs release `version`, whose archive must have the SHA-256 `expected_sha256` (as the release's
// own listing publishes it). Reuses the kept archive when `.version`, `.sha256` and its content agree;
// keeps the archive afterwards. The version text goes into file names, so only letters, digits and
// ".", "-", "+", "_" are accepted. Errors as above, plus "writing .version".
Result<std::filesystem::path> install_slskd_release(const std::filesystem::path& app_data_dir,
                                                    std::string_view version,
                                                    std::string_view expected_sha256);

// The SHA-256 that the latest-release reply lists for this version's Linux archive (its asset's
// "digest", "sha256:<hex>"), in lower case; none when the reply does not list one.
std::optional<std::string> slskd_release_digest(std::string_view release_json, std::string_view version);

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
