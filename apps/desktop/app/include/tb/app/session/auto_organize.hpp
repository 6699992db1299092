// The automatic organising of finished downloads: each file that has just finished is read into the
// library and moved by the organiser's pattern into the first music folder, through the organiser's
// run (its safe path components and its one mover). The organiser's undo journal is left as it was: its
// undo stays that of the user's own last organise. Only the files named are touched, never the rest of
// the download folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tb/base/result.hpp"

namespace tb::shell {
class App;
}

namespace tb::app {

struct AppState;

// Waits for a running scan (at most 3 s + 120 s), then organises the files; logs its outcome.
void auto_organize_task(shell::App& app, std::vector<std::string> finished_files);

// The organising itself, without the waits: imports each file, plans its target, runs the moves.
// Answers the number of files moved.
Result<uint64_t> auto_organize_files(AppState& st, const std::vector<std::string>& finished_files);

}  // namespace tb::app
