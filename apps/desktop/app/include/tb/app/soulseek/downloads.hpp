// Download requests (slsk_download): files asked for from one peer, minus those already on their way,
// already downloaded, already in the download folder or asked for twice, sent to the daemon, each with a
// "queued" row in the download history.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tb/app/state.hpp"
#include "tb/base/result.hpp"
#include "tb/slsk/search.hpp"

namespace tb::app {

// Whether a peer's file path cannot be downloaded safely: empty, or with a ".." part (either separator),
// which would place the file outside the download folder.
bool unsafe_remote_path(std::string_view path);

// slsk_download's answer: [queued, skipped, [refused names]]. The unsafe entries are refused by name and
// the others queued (queue_downloads); only unsafe entries fail the call, in plain words.
Result<Json> download_answer(AppState& st, const std::string& user,
                             const std::vector<slsk::DownloadRequest>& files);

// Where the daemon writes a peer's file below the download folder, as a key: its remote parent folder's
// name and its leaf name ("Music\\Album\\01.flac" → "album", "01.flac"), lower-cased, NUL-joined.
std::string download_landing_key(std::string_view remote_path);

// Whether a file lies in the download folder where the daemon would write this peer's file (by its
// landing key, among the folders the download command reads).
bool download_folder_holds(const std::filesystem::path& download_dir, std::string_view remote_path);

// The number of files sent to the daemon and the number of requested entries dropped. A file is dropped
// when the daemon lists it for this peer (in any state), when its history row is queued, downloading,
// paused or completed, or when the place the daemon would write it (its remote parent folder and leaf
// name, without regard to case) is taken by a file in the download folder or by an earlier entry of
// the same request. Nothing is written when the daemon refuses the request.
Result<std::pair<uint64_t, uint64_t>> queue_downloads(AppState& st, const std::string& user,
                                                      const std::vector<slsk::DownloadRequest>& files);

}  // namespace tb::app
