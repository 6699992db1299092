// The doorway to the library scan: one scan thread at a time (the `scanning` flag), the targeted
// rescans after a rename or a tag edit, and the file-system watcher's restart. The scan itself is the
// core library's (tb/core/scan/scanner.hpp); here it gets its thread, its events and the database lock,
// which it takes per batch so commands and playback are not held up by a long scan.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "tb/base/json.hpp"
#include "tb/shell/shell.hpp"

namespace tb::app {

struct AppState;

// The scans started through the handle push their events through the state's `emit` hook.

// The album-art folder: the application data folder joined with "artwork".
std::filesystem::path art_folder();

// Copies the music folders under the settings lock and calls spawn_scan_thread. Never reports whether a
// scan started.
void start_library_scan(shell::App& app);
// Starts the scan thread unless one runs (the request is then dropped silently) or the list is empty.
void spawn_scan_thread(shell::App& app, std::vector<std::filesystem::path> folders);
// At start: scans again the folders of a scan that an earlier run started and never finished (closed
// or killed half-way), as a mark in the data folder records them. Nothing when there is none.
void resume_unfinished_scan(shell::App& app);

// Re-import after a rename: failures are dropped, no event.
void rescan_paths(shell::App& app, std::filesystem::path art_dir, std::filesystem::path file);
// Re-import after a tag edit: a failure is logged; "library://changed" follows in every case.
void rescan_after_tag_edit(shell::App& app, std::filesystem::path art_dir, std::filesystem::path file);
// Re-import after applied tags: each failure is logged; one "library://changed" after the last file.
void rescan_after_auto_tag(shell::App& app, std::filesystem::path art_dir,
                           std::vector<std::filesystem::path> files);

// Drops the running watcher and starts one over the configured music folders; a failure to start is
// only logged ("filesystem watcher failed to start: …"). Never fails.
void restart_library_watcher(shell::App& app);

// The same pieces over the state alone, so they can run without a window (tests, tools); their events
// go out through the state's `wiring.emit`.
namespace scanning {

// True when a thread was started.
bool spawn_scan_thread(std::shared_ptr<AppState> st, std::vector<std::filesystem::path> folders,
                       std::filesystem::path art_dir);
// The scan thread's body: clears `scanning` before it sends "scan://done".
void library_scan_task(AppState& st, const std::filesystem::path& art_dir,
                       const std::vector<std::filesystem::path>& folders);

enum class Rescan { AfterRename, AfterTagEdit, AfterAutoTag };
void rescan(AppState& st, Rescan kind, const std::filesystem::path& art_dir,
            const std::vector<std::filesystem::path>& files);

// Replaces the state's watcher with one over the current music folders calling `rescan`.
void restart_library_watcher(AppState& st, std::function<void()> rescan);

}  // namespace scanning
}  // namespace tb::app
