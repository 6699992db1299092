// The window front end lives in a module of its own (tambrel-window.so, linked with GTK and WebKitGTK),
// opened here the first time a window is asked for: serve mode and the tools never map those libraries.
// The module resolves the shell's and base's functions against the program (see window/host.list).
#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <vector>

#include "acl.hpp"
#include "app_impl.hpp"
#include "tb/shell/file_manager.hpp"
#include "window/window_module.hpp"

namespace tb::shell {

namespace {

namespace fs = std::filesystem;

// Functions only the module calls: taking their addresses keeps them in every program that links the
// shell, so opening the module never fails on a symbol the program left out.
[[gnu::used]] const void* const kKeptForTheModule[] = {
    reinterpret_cast<const void*>(&reveal_in_file_manager),
    reinterpret_cast<const void*>(&acl::url_allowed),
    reinterpret_cast<const void*>(&lookup_asset),
};

// Beside the program, then the installed layout (<prefix>/bin and <prefix>/lib/tambrel), then where the
// build put it.
std::vector<fs::path> module_candidates() {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    out.push_back(exe.parent_path() / kWindowModuleFile);
    out.push_back(exe.parent_path().parent_path() / "lib" / "tambrel" / kWindowModuleFile);
  }
#ifdef TB_SHELL_WINDOW_MODULE
  out.emplace_back(TB_SHELL_WINDOW_MODULE);
#endif
  return out;
}

}  // namespace

Result<std::unique_ptr<FrontEndOps>> make_window_front(App::Impl& app) {
  for (const fs::path& p : module_candidates()) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) continue;
    // Never closed: GTK and WebKit cannot be unloaded once they ran.
    void* h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!h) {
      const char* why = dlerror();
      return Error(why ? why : "unknown error").context("loading the window module " + p.string());
    }
    auto* make = reinterpret_cast<MakeWindowFront*>(dlsym(h, kWindowModuleEntry));
    if (!make)
      return Error(std::string("no entry point ") + kWindowModuleEntry)
          .context("loading the window module " + p.string());
    return make(app);
  }
  return Error(std::string("the window module ") + kWindowModuleFile + " was not found beside the program")
      .context("starting the window");
}

}  // namespace tb::shell
