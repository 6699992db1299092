/*
 * Keeps the file dialogs that wait for a page's answer and checks the paths that come back. `ask`
 * files a request with its responder and announces the new list through `changed_`; `answer`
 * checks the choice against the file system, and `cancel` answers null. Both remove the entry
 * through `take`, and whoever gets the responder there is the one who may call it. `mu_` guards
 * the list and the id counter; `changed_` is called after it is released. The free functions hold
 * the path rules and the folder listing and touch no shared state.
 */
#include "page_dialogs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "app_impl.hpp"
#include "tb/base/utf8.hpp"

namespace tb::shell {

namespace fs = std::filesystem;

namespace {

// A path as an error text shows it, in quotes.
std::string in_quotes(std::string_view path) {
  return "\u201c" + utf8::outside_text(path, 1000) + "\u201d";
}

// A dialog that was answered, cancelled, or ended because its caller went away.
constexpr const char* kEnded = "this dialog is no longer open";

// Works byte by byte; the cast is needed because `tolower` is undefined for negative values, which
// bytes above 127 can be as plain `char`.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Rebuilds the filters from the parts that are understood, so later code can rely on their shape.
// {"name":"Images","extensions":["png",5]} keeps only "png"; an entry without a text name is left
// out, and one without a list gets an empty one.
Json checked_filters(const Json& options) {
  Json out = Json::array();
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return out;
  for (const Json& f : *it) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) continue;
    Json exts = Json::array();
    if (auto e = f.find("extensions"); e != f.end() && e->is_array()) {
      for (const Json& x : *e)
        if (x.is_string()) exts.push_back(x);
    }
    out.push_back(Json{{"name", f["name"]}, {"extensions", std::move(exts)}});
  }
  return out;
}

// The texts of an answer's value: none for null, one path, or a list of them.
Result<std::vector<std::string>> answer_texts(const Json& value) {
  // Null and [] both give no texts; `checked_answer` tells them apart by the value itself.
  std::vector<std::string> texts;
  auto wrong = [] {
    return Error("`value` must be null, a path or a list of paths").tagged(kMalformedField);
  };
  if (value.is_string()) {
    texts.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const Json& v : value) {
      if (!v.is_string()) return wrong();
      texts.push_back(v.get<std::string>());
    }
  } else if (!value.is_null()) {
    return wrong();
  }
  return texts;
}

// The one check of a chosen path per kind of dialog.
Result<std::string> checked_path(const DialogRequest& r, std::string_view text, bool replace,
                                 const std::string& home) {
  TB_TRY_ASSIGN(std::string p, typed_path(text, home));
  std::error_code ec;
  // Follows links, so a link to a folder counts as a folder. With `ec` a missing path is a status
  // and not an exception.
  const fs::file_status st = fs::status(p, ec);
  const bool exists = fs::exists(st);
  if (!r.save) {
    if (r.directory) {
      if (!exists) return Error("there is no folder " + in_quotes(p));
      if (!fs::is_directory(st)) return Error(in_quotes(p) + " is not a folder");
      return p;
    }
    if (!exists) return Error("there is no file " + in_quotes(p));
    if (fs::is_directory(st)) return Error(in_quotes(p) + " is a folder: choose a file in it");
    // Keeps out devices, pipes and sockets, which exist but are no files to open.
    if (!fs::is_regular_file(st)) return Error(in_quotes(p) + " is not a file");
    return p;
  }
  if (fs::is_directory(st)) return Error(in_quotes(p) + " is a folder: add a file name to it");
  const fs::path path(p);
  const std::string parent = path.parent_path().string();
  if (!fs::is_directory(parent, ec))
    return Error("there is no folder " + in_quotes(parent) + " to save into");
  // A dangling link is a name that is taken as well.
  const bool taken = exists || fs::is_symlink(fs::symlink_status(p, ec));
  // The tag lets the caller tell this case from a plain refusal and send the same answer again
  // with `replace` set. The dialog is still open then, because `answer` has not taken it yet.
  if (taken && !replace)
    return Error(in_quotes(path.filename().string()) + " already exists in " + in_quotes(parent) +
                 ". Replace it?")
        .tagged(kNeedsReplace);
  return p;
}

}  // namespace

Json request_json(const DialogRequest& r) {
  return Json{{"id", r.id},
              {"kind", r.save ? "save" : "open"},
              {"directory", r.directory},
              {"multiple", r.multiple},
              {"title", r.title},
              {"filters", r.filters},
              {"start", r.start}};
}

DialogRequest make_request(uint64_t id, bool save, const Json& options, const std::string& home) {
  DialogRequest r;
  r.id = id;
  r.save = save;
  // A save dialog picks one file name, so both options are dropped for it whatever the page sent.
  r.directory = !save && options.value("directory", false);
  r.multiple = !save && options.value("multiple", false);
  if (auto t = options.find("title"); t != options.end() && t->is_string()) r.title = t->get<std::string>();
  r.filters = checked_filters(options);
  // A folder dialog starts in a folder; a file dialog in a folder with room for the name after it.
  const std::string in_home = home == "/" ? "/" : home + "/";
  r.start = r.directory ? home : in_home;
  // With home "/home/ann", a save dialog given "a.txt" starts at "/home/ann/a.txt", since a bare
  // name is no typed path. An open dialog given the same keeps its home start.
  if (auto d = options.find("defaultPath"); d != options.end() && d->is_string() && !d->empty()) {
    std::string given = d->get<std::string>();
    if (auto typed = typed_path(given, home))
      r.start = *typed;
    else if (save)
      r.start = in_home + given;  // a bare file name is proposed in the home folder
  }
  return r;
}

Result<std::string> typed_path(std::string_view text, const std::string& home) {
  if (text.empty()) return Error("type a path");
  // System calls end a path at the first NUL, so the path used would not be the one checked.
  if (text.find('\0') != std::string_view::npos) return Error("a path cannot hold a NUL character");
  std::string p;
  // Cuts only the "~" and keeps the slash: "~/docs" becomes home + "/docs". "~ann" is not expanded
  // and ends in the error below.
  if (text == "~" || text.substr(0, 2) == "~/")
    p = home + std::string(text.substr(1));
  else if (text.front() == '/')
    p = std::string(text);
  else
    return Error("type a full path, beginning with / or ~/");
  // "/home/ann/a/../b/" becomes "/home/ann/b". This works on the text alone, without asking the
  // file system, and "/" keeps its slash.
  std::string normal = fs::path(p).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

Result<Json> checked_answer(const DialogRequest& r, const Json& value, bool replace,
                            const std::string& home) {
  TB_TRY_ASSIGN(std::vector<std::string> texts, answer_texts(value));
  // Null means cancelled and passes as an answer; an empty list is an error.
  if (value.is_null()) return Json(nullptr);
  if (texts.empty()) return Error("type a path");
  if (texts.size() > 1 && !r.multiple) return Error("this dialog takes one path");
  Json chosen = Json::array();
  // One bad path refuses the whole answer, so the page does not get part of a choice.
  for (const std::string& t : texts) {
    TB_TRY_ASSIGN(std::string p, checked_path(r, t, replace, home));
    chosen.push_back(std::move(p));
  }
  // A dialog for several paths gives a list even for one; the others give the bare path.
  if (r.multiple) return chosen;
  return chosen.front();
}

namespace {

// The extensions a dialog's filters admit, lower case without the dot; empty when there are no filters
// (every file is admitted then).
std::vector<std::string> admitted_extensions(const Json& filters) {
  // The filters are merged into one list: "png" in one and "TXT" in another admit both "png" and
  // "txt".
  std::vector<std::string> out;
  if (!filters.is_array()) return out;
  for (const Json& f : filters) {
    auto it = f.find("extensions");
    if (it == f.end() || !it->is_array()) continue;
    for (const Json& e : *it)
      if (e.is_string()) out.push_back(lowered(e.get<std::string>()));
  }
  return out;
}

// Only the part after the last dot counts: "photo.PNG" gives "png", "a.tar.gz" gives "gz". A name
// without a dot, or with its only dot in front, has no extension and is refused once there are
// filters.
bool admitted(const std::string& name, const std::vector<std::string>& extensions) {
  if (extensions.empty()) return true;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = lowered(name.substr(dot + 1));
  return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

void sort_names(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const std::string la = lowered(a), lb = lowered(b);
    // Names that differ only in case fall back to their bytes, so "Readme" comes before "readme"
    // on every run.
    return la != lb ? la < lb : a < b;
  });
}

}  // namespace

// `files` also chooses the mode: null lists folders only, while a filter list adds files, and an
// empty list admits every file.
Result<Json> sub_folders(std::string_view path, const std::string& home, std::size_t limit,
                         const Json* files) {
  TB_TRY_ASSIGN(std::string p, typed_path(path, home));
  std::error_code ec;
  fs::file_status st = fs::status(p, ec);
  // A file dialog's field may hold a file, or a name being typed: the folder it is in is the one listed.
  if (files && !fs::is_directory(st) && p != "/") {
    std::string folder = fs::path(p).parent_path().string();
    std::error_code folder_ec;
    // Goes up one step only: with "/home/ann/rep" not there, "/home/ann" is listed. If the parent
    // is missing as well, `p` stays as typed and the error below names it.
    if (fs::exists(st) || fs::is_directory(folder, folder_ec)) {
      p = std::move(folder);
      st = fs::status(p, ec);
    }
  }
  if (!fs::exists(st)) return Error("there is no folder " + in_quotes(p));
  if (!fs::is_directory(st)) return Error(in_quotes(p) + " is not a folder");
  // A folder that may not be read gives an empty listing through this option; other failures to
  // open it set `ec`.
  fs::directory_iterator it(p, fs::directory_options::skip_permission_denied, ec);
  if (ec) return Error("the folder " + in_quotes(p) + " cannot be read: " + ec.message());
  const std::vector<std::string> extensions =
      files ? admitted_extensions(*files) : std::vector<std::string>{};
  std::vector<std::string> names, file_names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Error("the folder " + in_quotes(p) + " cannot be read: " + ec.message());
    std::string name = it->path().filename().string();
    // Hidden entries are left out, folders and files alike.
    if (name.empty() || name.front() == '.') continue;
    // Separate from `ec`, so an entry whose kind cannot be read, such as a dangling link, is
    // passed over and the listing goes on.
    std::error_code kind_ec;
    if (it->is_directory(kind_ec)) {
      names.push_back(std::move(name));  // a link to a folder counts
    } else if (files && it->is_regular_file(kind_ec) && admitted(name, extensions)) {
      file_names.push_back(std::move(name));  // a link to a file counts too
    }
  }
  sort_names(names);
  sort_names(file_names);
  // Must come before the cuts, which hide the difference. The limit holds for each list by itself:
  // of 2,500 folders at a limit of 2,000, the first 2,000 by name remain.
  bool truncated = names.size() > limit || file_names.size() > limit;
  if (names.size() > limit) names.resize(limit);
  if (file_names.size() > limit) file_names.resize(limit);
  Json parent = nullptr;
  // Null marks the root, which has nothing above it.
  if (p != "/") parent = fs::path(p).parent_path().string();
  Json out{{"path", p}, {"parent", parent}, {"folders", names}, {"truncated", truncated}};
  if (files) out["files"] = file_names;
  return out;
}

std::string home_folder() {
  // `typed_path` is used to drop a trailing slash, which `make_request` counts on when it adds its
  // own. `value` holds because the text begins with "/" and a C string has no NUL inside.
  if (const char* h = std::getenv("HOME"); h && *h == '/') return typed_path(h, "/").value();
  // May be -1 when the system names no limit; 16384 is used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A result of 0 with `found` null means that there is no entry for the user. The strings of `pw`
  // lie in `buf`, so they are copied out before it goes.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return typed_path(found->pw_dir, "/").value();
  return "/";
}

PageDialogs::PageDialogs(Changed changed, std::string home)
    : changed_(std::move(changed)), home_(std::move(home)) {}

// The caller must hold `mu_`.
Json PageDialogs::pending_locked() const {
  Json out = Json::array();
  for (const Waiting& w : waiting_) out.push_back(request_json(w.request));
  return out;
}

Json PageDialogs::pending() const {
  std::lock_guard lk(mu_);
  return pending_locked();
}

uint64_t PageDialogs::ask(bool save, const Json& options, Invoke::Responder respond) {
  Json now;
  uint64_t id = 0;
  {
    std::lock_guard lk(mu_);
    if (waiting_.size() >= kMaxOpen) {
      respond(Error("too many file dialogs are open: answer or cancel the open ones first"));
      return 0;
    }
    // The list is copied while still locked, so `now` matches the moment this request was added.
    id = next_id_++;
    waiting_.push_back({make_request(id, save, options, home_), std::move(respond)});
    now = pending_locked();
  }
  if (changed_) changed_(now);
  return id;
}

// The one place where an open dialog leaves the list. Of two callers with the same id, the second
// gets a null responder and `now` untouched.
Invoke::Responder PageDialogs::take(uint64_t id, Json& now) {
  std::lock_guard lk(mu_);
  auto it =
      std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.request.id == id; });
  if (it == waiting_.end()) return nullptr;
  Invoke::Responder respond = std::move(it->respond);
  waiting_.erase(it);
  now = pending_locked();
  return respond;
}

void PageDialogs::cancel(uint64_t id) {
  Json now;
  Invoke::Responder respond = take(id, now);
  // The dialog was answered or cancelled before; there is nobody left to tell.
  if (!respond) return;
  respond(Json(nullptr));
  if (changed_) changed_(now);
}

Status PageDialogs::answer(uint64_t id, const Json& value, bool replace) {
  TB_TRY(answer_texts(value));  // a value of the wrong kind is refused whatever became of the dialog
  DialogRequest request;
  {
    std::lock_guard lk(mu_);
    auto it =
        std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.request.id == id; });
    if (it == waiting_.end()) return Error(kEnded);
    // A copy, because the entry may be taken by another thread as soon as the lock is released. A
    // choice that fails its check leaves the entry in place, so the user can correct it.
    request = it->request;
  }
  // The file system is read without the lock.
  TB_TRY_ASSIGN(Json chosen, checked_answer(request, value, replace, home_));
  Json now;
  Invoke::Responder respond = take(id, now);
  // The dialog was cancelled while the paths were checked; the choice is dropped.
  if (!respond) return Error(kEnded);
  respond(std::move(chosen));
  if (changed_) changed_(now);
  return {};
}

Result<Json> PageDialogs::folders(uint64_t id, std::string_view path) const {
  Json filters = nullptr;
  {
    std::lock_guard lk(mu_);
    auto it =
        std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.request.id == id; });
    if (it == waiting_.end()) return Error(kEnded);
    if (it->request.save) return Error("only a folder dialog lists folders");
    // An open file dialog lists the files its filters admit beside the sub-folders.
    if (!it->request.directory) filters = it->request.filters;
  }
  // Null filters stand for a folder dialog. For an open file dialog they are an array, if need be
  // an empty one, so the pointer is passed and files are listed.
  return sub_folders(path, home_, 2000, filters.is_null() ? nullptr : &filters);
}

}  // namespace tb::shell
