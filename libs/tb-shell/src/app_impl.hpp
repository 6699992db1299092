// Inside of the shell: the application's private state and the interface each front end implements.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pool.hpp"
#include "tb/shell/shell.hpp"

namespace tb::shell {

// The shell's error code (Error::tagged; page_dialogs.hpp has 1) for a field of a call or of a page's
// answer that has the wrong kind: serve mode answers it as a bad request.
inline constexpr int kMalformedField = 2;

// Whether the caller of one call still waits for its answer. Serve mode says when the connection that
// carried the call has closed; what holds a call open for the user (a page's file dialog) ends it then.
class CallLife {
 public:
  // `fn` runs once when the caller goes; at once when it has gone already.
  void on_gone(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      if (!gone_) return fns_.push_back(std::move(fn));
    }
    fn();
  }
  void gone() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lk(mu_);
      if (gone_) return;
      gone_ = true;
      fns.swap(fns_);
    }
    for (auto& f : fns) f();
  }

 private:
  std::mutex mu_;
  bool gone_ = false;
  std::vector<std::function<void()>> fns_;
};

// What the shell core needs of a front end. Created by Builder::build; lives as long as the App.
class FrontEndOps {
 public:
  virtual ~FrontEndOps() = default;
  // Starts serving the page; main thread, once, after the setup hook succeeded.
  virtual Status start() = 0;
  // Pushes one event (payload already JSON text) to every page; any thread, never blocks on the page.
  virtual Status emit(std::string_view name, const std::string& payload_json) = 0;
  // A file dialog ("open", "save") or a message box ("message"); answers from any thread.
  virtual void dialog(std::string_view kind, const Json& options, Invoke::Responder respond) = 0;
  // Opens an address with its default handler, or shows a file in the file manager.
  virtual Status open_url(const std::string& url) = 0;
  virtual Status reveal(const std::string& path) = 0;
  // Main thread, at exit: delivers what is still queued for the pages (bounded), then stops.
  virtual void stop() = 0;
  // Main thread, when the setup hook failed: shows why the program cannot start where the person sees
  // it, and returns once it has been seen (the window waits for the dialog's button). Serve mode has
  // only its standard error.
  virtual void show_start_failure(const std::string& text) { (void)text; }
};

// The shared async runtime of the process (created on first use, never destroyed).
struct Runtime {
  Pool pool{"tb-runtime", 2, 512};
  Timers timers{pool};
};
Runtime& runtime();

struct App::Impl {
  App* self = nullptr;
  Context ctx;
  FrontEnd fe = FrontEnd::Window;
  ServeOptions serve;
  std::vector<std::unique_ptr<Plugin>> plugins;
  SetupHook setup;
  InvokeHandler handler;
  std::unique_ptr<FrontEndOps> front;
  // Synchronous commands run here, never on the main thread; the pool grows so a long one blocks nobody.
  Pool commands{"tb-shell-cmd", 2, 64};

  std::mutex listen_mu;
  std::map<uint64_t, std::string> listeners;  // subscription id -> event name
  uint64_t next_listener = 1;

  RunEventHandler on_event;
  std::atomic<bool> exiting{false};
  uint16_t port = 0;
  std::string token;

  // Delivers one call of a page: ACL for shell commands, plug-ins, then the command handler on a command
  // thread. `from_app_origin` false refuses the call. Any thread; `reply` is called exactly once.
  // `life`, when given, is the call's for whatever takes it up while the call is delivered
  // (current_call_life).
  void invoke(std::string cmd, Json args, bool bytes, std::string label, bool from_app_origin,
              Invoke::Responder reply, std::shared_ptr<CallLife> life = nullptr);
  // Main thread: the Exit run events, then the process ends with `code`.
  [[noreturn]] void finish(int code);

 private:
  void deliver(std::string cmd, Json args, bool bytes, std::string label, bool from_app_origin,
               Invoke::Responder reply);
  void event_plugin(std::string_view command, const Json& args, const Invoke::Responder& reply);
};

// On the thread that delivers a call, while it is handed to its plug-in or handler: that call's life, or
// null when its front end keeps none.
std::shared_ptr<CallLife> current_call_life();

// Front-end factories (serve.cpp, window.cpp).
Result<std::unique_ptr<FrontEndOps>> make_serve_front(App::Impl& app);
Result<std::unique_ptr<FrontEndOps>> make_window_front(App::Impl& app);

// The JSON envelope a page receives: {"ok":true,"value":v} or {"ok":false,"error":"text"}.
Json envelope(const Result<Json>& r);

}  // namespace tb::shell
