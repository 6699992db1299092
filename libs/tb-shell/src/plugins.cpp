// The opener and dialog plug-ins. Both hand the platform work to the front end: the window uses GTK/GIO,
// serve mode a stand-in that tests script.
#include "acl.hpp"
#include "app_impl.hpp"
#include "tb/base/utf8.hpp"

namespace tb::shell {

namespace {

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

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  void handle(App& app, std::string_view command, const Json& args, Invoke::Responder respond) override {
    if (command != "open" && command != "save" && command != "message")
      return respond(Error("Command plugin:dialog|" + utf8::outside_text(command) + " not found"));
    Json options = Json::object();
    if (auto it = args.find("options"); it != args.end() && it->is_object())
      options = *it;
    else if (command == "message")
      options = args;  // message takes its keys at the top level
    app.impl().front->dialog(command, options, std::move(respond));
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
