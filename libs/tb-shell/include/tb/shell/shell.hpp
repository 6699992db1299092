// The desktop shell: our own platform layer under the application. It gives the application builder with
// plug-ins, a setup hook and a command handler; an event loop on the main thread that runs the hook once at
// ready and reports run events to one callback; managed state looked up by type; events pushed to the page
// from any thread; and a blocking wait on the async runtime. Two front ends share it: the GTK/WebKitGTK
// window, and serve mode (loopback HTTP, no window) used by the browser tests.
//
// GTK, WebKit and HTTP-server types never appear in this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "tb/base/json.hpp"
#include "tb/base/result.hpp"

namespace tb::shell {

class App;

// One file of the interface, compressed with Brotli, stored under its absolute path ("/index.html").
struct EmbeddedAsset {
  std::string_view path;
  std::string_view mime;    // content type by extension
  std::string_view brotli;  // compressed bytes
};

// The fixed configuration handed to the shell when the application is built.
struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Tambrel";
  int width = 1440, height = 900;
  int min_width = 1080, min_height = 700;
  bool center = true;
  std::span<const unsigned char> icon_rgba;  // 32x32, 4096 bytes, rows top to bottom
  // The window's view may be driven by WebKitGTK's WebDriver (the `--automation` switch); off unless asked.
  bool automation = false;
};

struct Context {
  std::string product_name = "Tambrel";
  std::string version;  // the application's own, handed over at start
  WindowConfig window;
  std::span<const EmbeddedAsset> assets;
};

// A call of the interface as the shell hands it to the command handler. The responder answers exactly
// once, from any thread; a call dropped unanswered is answered "Command <name> not found" by the shell.
class Invoke {
 public:
  using Responder = std::function<void(Result<Json>)>;
  Invoke(App& app, std::string cmd, Json args, bool bytes_payload, Responder respond)
      : app_(&app),
        cmd_(std::move(cmd)),
        args_(std::move(args)),
        bytes_(bytes_payload),
        respond_(std::move(respond)) {}

  App& app() const noexcept { return *app_; }
  const std::string& command() const noexcept { return cmd_; }
  const Json& args() const noexcept { return args_; }     // an object (empty when none was sent)
  bool bytes_payload() const noexcept { return bytes_; }  // the page sent a raw byte body

  // Answers the call: a value becomes {"ok":true,"value":v}, an error its text (Error::message()).
  void resolve(Json value) { answer(std::move(value)); }
  void reject(std::string text) { answer(Error(std::move(text))); }
  void answer(Result<Json> r) {
    if (respond_) {
      auto f = std::move(respond_);
      respond_ = nullptr;
      f(std::move(r));
    }
  }
  bool answered() const noexcept { return !respond_; }

 private:
  App* app_;
  std::string cmd_;
  Json args_;
  bool bytes_;
  Responder respond_;
};

// Returns true when a command took the call (and will answer it), false to let the shell answer
// "Command <name> not found". Called on a command thread, never on the GTK main thread.
using InvokeHandler = std::function<bool(Invoke&&)>;
using SetupHook = std::function<Status(App&)>;

enum class RunEventKind { Ready, ExitRequested, Exit, WindowEvent, Other };
struct RunEvent {
  RunEventKind kind;
};
using RunEventHandler = std::function<void(App&, const RunEvent&)>;

// A plug-in serves the "plugin:<name>|<command>" calls of the page (dialog, opener, event).
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Answers the call (possibly later, from another thread).
  virtual void handle(App& app, std::string_view command, const Json& args, Invoke::Responder respond) = 0;
};

std::unique_ptr<Plugin> opener_plugin();
std::unique_ptr<Plugin> dialog_plugin();

enum class FrontEnd { Window, Serve };

struct ServeOptions {
  uint16_t port = 0;  // 0: any free port
  std::string token;  // empty: TAMBREL_SERVE_TOKEN, else random
};

class Builder {
 public:
  Builder();
  Builder& plugin(std::unique_ptr<Plugin> p);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& front_end(FrontEnd fe, ServeOptions serve = {});
  // Builds the application; fails when the front end cannot start (no display, port taken).
  Result<std::unique_ptr<App>> build(Context ctx);

 private:
  friend class App;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

class App {
 public:
  ~App();

  // Runs the event loop on the calling (main) thread; calls the setup hook once at ready, then `on_event`
  // for every run event. Never returns: the process ends from inside (exit code 0 after the Exit event).
  [[noreturn]] void run(RunEventHandler on_event);

  // Pushes an event with its JSON payload to every page; callable from any thread, never blocks on the
  // page. Fails only when the front end is gone.
  Status emit(std::string_view event, const Json& payload);

  // Managed state by type (registered once, from the setup hook).
  template <typename T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lk(state_mu_);
    return states_.emplace(std::type_index(typeid(T)), std::move(state)).second;
  }
  template <typename T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lk(state_mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Runs work on the shared async runtime's pool (created on first use).
  void spawn(std::function<void()> task);
  // Runs work on the runtime's pool after `delay` (timers share one thread; the work runs on the pool).
  void spawn_after(std::chrono::milliseconds delay, std::function<void()> task);
  // Runs work on the pool and blocks the calling thread until it is done (inline when called on the pool).
  // An exception thrown by the work is rethrown here.
  void block_on(std::function<void()> task);

  // Ends the event loop from any thread: ExitRequested and Exit run events follow on the main thread, then
  // the process ends with `code`. SIGTERM, SIGINT and closing the window do the same with code 0.
  void exit(int code = 0);

  FrontEnd front_end() const noexcept;
  // Serve mode only: the bound port and the token (tests read them).
  uint16_t serve_port() const noexcept;
  const std::string& serve_token() const noexcept;
  const Context& context() const noexcept;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  friend class Builder;
  explicit App(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  mutable std::mutex state_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// Asset lookup with the fallback chain: "" -> index.html; path; path.html; path/index.html; index.html.
// Logs each fallback step. Returns the asset or none when even index.html is missing.
const EmbeddedAsset* lookup_asset(std::span<const EmbeddedAsset> assets, std::string_view request_path);
// Decompresses an asset's bytes.
Result<std::string> asset_bytes(const EmbeddedAsset& a);

}  // namespace tb::shell
