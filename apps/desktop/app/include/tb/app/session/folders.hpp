// Where the daemon's folders may lie beside the music folders, and which of the program's own folders
// the library scan passes by. A download folder inside a music folder is allowed (its finished files
// then belong to the library); one that is a music folder or holds one is not, since automatic
// organising and the download clean-up would act on the user's own files. The incomplete folder holds
// files the daemon is still writing: it lies apart from the download and music folders.
#pragma once

#include <filesystem>
#include <vector>

#include "tb/app/state_types.hpp"
#include "tb/base/result.hpp"

namespace tb::app {

// Refuses a download folder that is, or holds, one of the music folders (by the paths as written and as
// resolved). The text names the setting to change. An empty download folder passes (the start refuses it).
Status check_download_folder(const std::filesystem::path& download_dir,
                             const std::vector<std::filesystem::path>& music_folders);

// The check of set_download_dirs, before anything is saved: each folder absolute, without "..", a
// folder (or one that can be made) that this user can write; the download folder as above; the
// incomplete folder neither inside nor around the download folder or a music folder (inside the
// application data folder, which the scan never enters, it may lie under a music folder).
Status check_daemon_folders(const AppConfig& next);

// The folders the library scan never enters: the application data folder (art, settings, library), the
// daemon's data folder and its incomplete folder.
std::vector<std::filesystem::path> scan_skip_folders(const AppConfig& cfg);

// The folders a scan of `folders` walks: those, and the download folder when it lies inside one of them
// and inside a folder the scan passes by (the default one lies in the application data folder), so
// its finished files still join the library.
std::vector<std::filesystem::path> scan_roots(const std::vector<std::filesystem::path>& folders,
                                              const AppConfig& cfg);

}  // namespace tb::app
