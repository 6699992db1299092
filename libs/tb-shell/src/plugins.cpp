// The opener and dialog plug-ins. Both hand the platform work to the front end: the window uses GTK/GIO,
// serve mode a stand-in that tests script.
#include "acl.hpp"
#include "app_impl.hpp"
#include "tb/base/utf8.hpp"

namespace tb::shell {

namespace {

// Arguments are checked here first, so the front end is asked to open just addresses the acl check
// admits and to reveal just absolute paths. Every path through handle calls respond once: null for
// success, else an error.
class OpenerPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  void handle(App& app, std::string_view command, const Json& args, Invoke::Responder respond) override {
    FrontEndOps& front = *app.impl().front;
    if (command == "open_url") {
      auto it = args.find("url");
      if (it == args.end() || !it->is_string())
        return respond(Error("invalid args `url` for command `open_url`: expected a string"));
      std::string url = it->get<std::string>();
      // A null `with` counts as not sent. Any other value is refused rather than ignored, or the
      // address would open in a program the caller did not ask for.
      if (auto w = args.find("with"); w != args.end() && !w->is_null())
        return respond(Error("opening with a named program is not supported"));
      if (!acl::url_allowed(url)) return respond(Error("Not allowed to open url " + utf8::outside_text(url)));
      Status s = front.open_url(url);
      if (!s) return respond(Error(s.error().full()));
      return respond(Json(nullptr));
    }
    if (command == "reveal_item_in_dir") {
      // One path ("path") or several ("paths"); each must be absolute.
      std::vector<std::string> paths;
      // An array `paths` wins over `path` even when empty: {"paths": [], "path": "/a"} ends as
      // missing. A `paths` of another kind falls through to `path`.
      if (auto it = args.find("paths"); it != args.end() && it->is_array()) {
        for (const Json& p : *it) {
          if (!p.is_string())
            return respond(Error("invalid args `paths` for command `reveal_item_in_dir`: expected strings"));
          paths.push_back(p.get<std::string>());
        }
      } else if (auto it2 = args.find("path"); it2 != args.end() && it2->is_string()) {
        paths.push_back(it2->get<std::string>());
      }
      if (paths.empty())
        return respond(Error("invalid args `paths` for command `reveal_item_in_dir`: missing"));
      for (const std::string& p : paths) {
        // The empty test comes first because front() on an empty string is undefined. Paths are
        // taken in turn and the first failure ends the call, so those before it have been handed
        // to the front end already.
        if (p.empty() || p.front() != '/')
          return respond(Error("not an absolute path: " + utf8::outside_text(p)));
        Status s = front.reveal(p);
        if (!s) return respond(Error(s.error().full()));
      }
      return respond(Json(nullptr));
    }
    respond(Error("Command plugin:opener|" + utf8::outside_text(command) + " not found"));
  }
};

// The tag lets serve mode tell malformed arguments from a command that failed: its /ipc answers
// 400 for kMalformedField and 200 for other errors.
Error malformed(const std::string& field, std::string_view must) {
  return Error("`" + field + "` must be " + std::string(must)).tagged(kMalformedField);
}

// The options of a dialog call, each field of the kind the front ends read: a field of another kind is
// refused by its name, a null one left out (as if not sent). Keys the dialogs do not read pass unchecked.
Result<Json> checked_options(std::string_view command, const Json& args) {
  Json options = Json::object();
  std::string at = "options.";
  if (auto it = args.find("options"); it != args.end() && !it->is_null()) {
    if (!it->is_object()) return malformed("options", "an object");
    options = *it;
  } else if (command == "message") {
    // Without the prefix a numeric `title` is reported as `title`, where open and save report
    // `options.title`.
    options = args;  // message takes its keys at the top level
    at.clear();
  }
  const bool message = command == "message";
  for (auto it = options.begin(); it != options.end();) {
    if (it->is_null()) {
      // erase returns the next entry, so the loop must not advance again. With nulls gone, the
      // kind checks below need no case for them.
      it = options.erase(it);
      continue;
    }
    const std::string& key = it.key();
    const bool flag = !message && (key == "directory" || key == "multiple");
    // For message this covers `title`, `message` and `kind`; for open and save, `title` and
    // `defaultPath`.
    const bool text = key == "title" || (message ? key == "message" || key == "kind" : key == "defaultPath");
    if (flag && !it->is_boolean()) return malformed(at + key, "true or false");
    if (text && !it->is_string()) return malformed(at + key, "a text");
    ++it;
  }
  if (auto f = options.find("filters"); !message && f != options.end()) {
    const std::string field = at + "filters";
    if (!f->is_array()) return malformed(field, "a list of filters");
    for (std::size_t i = 0; i < f->size(); ++i) {
      const Json& one = (*f)[i];
      // The position becomes part of the field's name: a second filter without a name is refused
      // as `options.filters[1].name`.
      const std::string each = field + "[" + std::to_string(i) + "]";
      if (!one.is_object()) return malformed(each, "a filter: a name and its extensions");
      auto name = one.find("name");
      if (name == one.end() || !name->is_string()) return malformed(each + ".name", "a text");
      auto exts = one.find("extensions");
      if (exts == one.end() || !exts->is_array()) return malformed(each + ".extensions", "a list of texts");
      for (const Json& e : *exts)
        if (!e.is_string()) return malformed(each + ".extensions", "a list of texts");
    }
  }
  return options;
}

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  void handle(App& app, std::string_view command, const Json& args, Invoke::Responder respond) override {
    if (command != "open" && command != "save" && command != "message")
      return respond(Error("Command plugin:dialog|" + utf8::outside_text(command) + " not found"));
    auto options = checked_options(command, args);
    // The error is passed on as it is, not rebuilt from its text, so the kMalformedField code
    // reaches the caller.
    if (!options) return respond(std::move(options).error());
    // The front end gets the checked copy, not args. The responder moves along with it because the
    // answer may come later: serve mode keeps it until the page answers its dialog.
    app.impl().front->dialog(command, *options, std::move(respond));
  }
};

}  // namespace

std::unique_ptr<Plugin> opener_plugin() {
  return std::make_unique<OpenerPlugin>();
}
std::unique_ptr<Plugin> dialog_plugin() {
  return std::make_unique<DialogPlugin>();
}

}  // namespace tb::shell
