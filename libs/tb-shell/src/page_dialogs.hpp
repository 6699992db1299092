// Serve mode's file and folder dialogs, answered from the page. There is no window to hang a native dialog
// on, so a dialog the page asks for waits here as a request, the page shows its own dialog for it, and the
// page's answer ends the call exactly as the window's dialog would: a path (a list of them for `multiple`)
// or null when cancelled. An answer is checked the way a native dialog only lets a choice through: a
// folder that exists for a folder, a file that exists for a file, a folder to save into (and a replace
// confirmed) for a save.
//
// The sub-folder listing lets the page's folder dialog offer what the user could pick by typing anyway:
// the sub-folders of one folder, for an open folder request only. Everything here is reached through the
// serve front end, behind its session token.
//
// Knows nothing of HTTP: the front end hands requests and answers over and is told of every change of the
// pending list through `Changed`. Thread-safe; `Changed` is called with no lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"
#include "tb/shell/shell.hpp"

namespace tb::shell {

// One dialog as the page shows it.
struct DialogRequest {
  uint64_t id = 0;
  bool save = false;       // a save dialog; else an open dialog
  bool directory = false;  // open: pick a folder
  bool multiple = false;   // open: the answer is a list
  std::string title;
  Json filters = Json::array();  // [{name, extensions}] as the caller gave them
  std::string start;             // the path the dialog's field starts with
};

Json request_json(const DialogRequest& r);

// The request for a call's options; `home` is where a dialog without a usable `defaultPath` starts.
DialogRequest make_request(uint64_t id, bool save, const Json& options, const std::string& home);

// A typed path as the program takes it: "~" and "~/…" are the home folder, anything else must be
// absolute; the result is lexically normal and has no trailing "/" (except the root).
Result<std::string> typed_path(std::string_view text, const std::string& home);

// What a dialog answers for the page's value (null, a path text, or a list of path texts), or why the
// value cannot be the answer. A save whose file exists needs `replace`; without it the error's code is
// kNeedsReplace and its text the question to ask. A value of another kind has the code kMalformedField.
inline constexpr int kNeedsReplace = 1;
Result<Json> checked_answer(const DialogRequest& r, const Json& value, bool replace, const std::string& home);

// The sub-folders of `path` (hidden ones left out, sorted by name, at most `limit`):
// {"path": normal path, "parent": its parent or null at the root, "folders": [names], "truncated": bool}.
// Given `files` (a file dialog's filters, [{name, extensions}]), also "files": the names of the regular
// files those filters admit (every file when there are none), hidden ones left out, sorted, at most
// `limit`; and a `path` naming a file lists the folder it is in.
Result<Json> sub_folders(std::string_view path, const std::string& home, std::size_t limit = 2000,
                         const Json* files = nullptr);

// The user's home folder: $HOME, else the password database, else "/".
std::string home_folder();

class PageDialogs {
 public:
  using Changed = std::function<void(const Json& pending)>;
  static constexpr std::size_t kMaxOpen = 4;

  explicit PageDialogs(Changed changed, std::string home = home_folder());

  // Holds the call until the page answers it, and gives the request's id; more than kMaxOpen waiting
  // calls are refused at once (id 0). `options` are checked already (the dialog plug-in).
  uint64_t ask(bool save, const Json& options, Invoke::Responder respond);
  // Ends request `id` as cancelled (its call is answered null), as when its caller has gone; a request
  // that has ended already is left alone.
  void cancel(uint64_t id);
  // The waiting requests, oldest first (JSON list of request_json).
  Json pending() const;
  // The page's answer to request `id`: on success the call is answered and the request ends; a value
  // that cannot be the answer leaves the request open and says why.
  Status answer(uint64_t id, const Json& value, bool replace);
  // The sub-folders of `path` for the open request `id`; for a file request, with its admitted files.
  Result<Json> folders(uint64_t id, std::string_view path) const;

 private:
  struct Waiting {
    DialogRequest request;
    Invoke::Responder respond;
  };
  Json pending_locked() const;
  // Takes request `id` out of the waiting ones; its responder is empty when there is no such request.
  Invoke::Responder take(uint64_t id, Json& now);

  Changed changed_;
  std::string home_;
  mutable std::mutex mu_;
  uint64_t next_id_ = 1;
  std::vector<Waiting> waiting_;
};

}  // namespace tb::shell
