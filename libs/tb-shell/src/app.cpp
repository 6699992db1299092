// Builder, run loop and call routing shared by both front ends. The event loop is GLib's default main
// loop in both: the window needs it, and serve mode gets signal handling and main-thread hand-off from it.
#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>

#include "acl.hpp"
#include "app_impl.hpp"
#include "tb/base/log.hpp"
#include "tb/base/utf8.hpp"

namespace tb::shell {

namespace {

constexpr std::string_view kLogTarget = "tambrel_shell";

// A command name as it appears in an answer: it is the caller's text, so it is cut and escaped.
std::string shown(std::string_view cmd) {
  return utf8::outside_text(cmd);
}

// One call as the handler sees it. Answers exactly once; a call released unanswered is answered here,
// so the page never waits forever.
struct CallGuard {
  std::string cmd;
  Invoke::Responder reply;
  std::atomic<bool> done{false};
  std::atomic<bool> claimed{false};

  // The exchange lets the first answer through and drops later ones without a word, also when two
  // threads answer at once.
  void answer(Result<Json> r) {
    if (!done.exchange(true)) reply(std::move(r));
  }
  // Runs when the last holder lets go: `deliver` with its own reference, or whoever still keeps a
  // copy of the responder from `guarded`.
  ~CallGuard() {
    if (done.load()) return;
    if (claimed.load())
      reply(Error("Command " + shown(cmd) + " ended without an answer"));
    else
      reply(Error("Command " + shown(cmd) + " not found"));
  }
};

// The lambda owns a share of the guard, so copies of the responder keep it alive and have one
// `done` flag in common.
Invoke::Responder guarded(const std::shared_ptr<CallGuard>& g) {
  return [g](Result<Json> r) { g->answer(std::move(r)); };
}

// `substr` cuts the count to the text's length, so a shorter text merely compares unequal: "plug"
// against "plugin:" is false and nothing is read past the end.
bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// Set by `invoke` around `deliver`, once per call, on the command thread that runs it.
thread_local std::shared_ptr<CallLife> t_call_life;

}  // namespace

// Gives out a shared copy. Ask for it on the delivering thread before the handler returns; on
// another thread the variable is null or belongs to another call.
std::shared_ptr<CallLife> current_call_life() {
  return t_call_life;
}

Runtime& runtime() {
  static Runtime* rt = new Runtime();  // outlives every thread that may still use it at exit
  return *rt;
}

// A success without a result still carries its key: the answer to `unlisten` becomes
// {"ok":true,"value":null}.
Json envelope(const Result<Json>& r) {
  Json out = Json::object();
  if (r.ok()) {
    out["ok"] = true;
    out["value"] = r.value();
  } else {
    out["ok"] = false;
    out["error"] = r.error().shown();
  }
  return out;
}

void App::Impl::invoke(std::string cmd, Json args, bool bytes, std::string label, bool from_app_origin,
                       Invoke::Responder reply, std::shared_ptr<CallLife> life) {
  // Returns at once; the call runs later on a command thread, so the task owns its arguments. The
  // lambda is `mutable` so that they can be moved on out of the captures.
  commands.spawn([this, cmd = std::move(cmd), args = std::move(args), bytes, label = std::move(label),
                  from_app_origin, reply = std::move(reply), life = std::move(life)]() mutable {
    t_call_life = std::move(life);
    deliver(std::move(cmd), std::move(args), bytes, std::move(label), from_app_origin, std::move(reply));
    // The thread is reused, so its share of the call's life is given up now and not held until the
    // next call arrives.
    t_call_life = nullptr;
  });
}

void App::Impl::deliver(std::string cmd, Json args, bool bytes, std::string label, bool from_app_origin,
                        Invoke::Responder reply) {
  auto g = std::make_shared<CallGuard>();
  g->cmd = cmd;
  g->reply = std::move(reply);
  // Arguments of another kind become {}, so the look-ups by key further on have an object to work
  // on.
  if (!args.is_object()) args = Json::object();

  // Comes before the ACL and the handler, so the refusal covers application commands too, which
  // the ACL does not list.
  if (!from_app_origin) {
    g->answer(Error("Command " + shown(cmd) + " not allowed: the calling page is not of the app origin"));
    return;
  }
  // An exception becomes the call's error answer. If the command had answered before it threw, the
  // guard drops this second answer.
  try {
    if (starts_with(cmd, "plugin:")) {
      if (!acl::allowed(label, cmd)) {
        g->answer(Error("Command " + shown(cmd) + " not allowed by ACL"));
        return;
      }
      // Both are views into `cmd`, which ends with this function; what outlives the call needs a
      // copy.
      std::string_view plugin, command;
      acl::split(cmd, plugin, command);
      // The shell answers "event" itself, before the list is searched, so a registered plug-in of
      // that name gets no calls from here.
      if (plugin == "event") {
        event_plugin(command, args, guarded(g));
        return;
      }
      // The first plug-in with the name wins, in the order in which they were registered with the
      // builder.
      for (auto& p : plugins) {
        if (p->name() == plugin) {
          // From here on, a responder released unused reads "ended without an answer" and no
          // longer "not found".
          g->claimed = true;
          p->handle(*self, command, args, guarded(g));
          return;
        }
      }
      g->answer(Error("Command " + shown(cmd) + " not found"));
      return;
    }
    if (!handler) {
      g->answer(Error("Command " + shown(cmd) + " not found"));
      return;
    }
    // The handler returns whether it knows the command, not whether it has finished: with true the
    // answer may still come later through the responder.
    bool took = handler(Invoke(*self, cmd, std::move(args), bytes, guarded(g)));
    if (!took)
      g->answer(Error("Command " + shown(cmd) + " not found"));
    else
      g->claimed = true;
  } catch (const std::exception& e) {
    g->answer(Error("Command " + shown(cmd) + " failed: " + e.what()));
  } catch (...) {
    g->answer(Error("Command " + shown(cmd) + " failed"));
  }
}

// Runs inside `deliver`'s try block, so what is thrown here also ends as an error answer.
void App::Impl::event_plugin(std::string_view command, const Json& args, const Invoke::Responder& reply) {
  auto event_name = [&]() -> Result<std::string> {
    auto it = args.find("event");
    if (it == args.end() || !it->is_string()) return Error("missing event name");
    return it->get<std::string>();
  };
  if (command == "listen") {
    auto name = event_name();
    if (!name) return reply(std::move(name).error());
    // The id is drawn and stored under one lock, so two pages that subscribe at the same time get
    // different ids, beginning with 1.
    std::lock_guard lk(listen_mu);
    uint64_t id = next_listener++;
    listeners.emplace(id, *name);
    return reply(Json(id));
  }
  if (command == "unlisten") {
    auto it = args.find("eventId");
    // The id must be a JSON number without a sign: "3" as text or -1 is refused. An id that is not
    // in the map is no error, since erasing it does nothing.
    if (it == args.end() || !it->is_number_unsigned()) return reply(Error("missing eventId"));
    std::lock_guard lk(listen_mu);
    listeners.erase(it->get<uint64_t>());
    return reply(Json(nullptr));
  }
  if (command == "emit" || command == "emit_to") {
    auto name = event_name();
    if (!name) return reply(std::move(name).error());
    // An event sent without a payload goes out with null.
    Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
    Status s = self->emit(*name, payload);
    if (!s) return reply(std::move(s).error());
    return reply(Json(nullptr));
  }
  reply(Error("Command plugin:event|" + utf8::outside_text(command) + " not found"));
}

void App::Impl::finish(int code) {
  // The run events come before the front end stops, so that what their handler emits is still
  // queued when `stop` delivers the rest.
  if (on_event) {
    on_event(*self, RunEvent{RunEventKind::ExitRequested});
    on_event(*self, RunEvent{RunEventKind::Exit});
  }
  if (front) front->stop();
  // `_Exit` does not write out the stdio buffers, so it is done here.
  std::fflush(nullptr);
  // Worker threads may still be inside tasks; static destructors must not run under them.
  std::_Exit(code);
}

// ---- Builder ----

struct Builder::Impl {
  std::vector<std::unique_ptr<Plugin>> plugins;
  SetupHook setup;
  InvokeHandler handler;
  FrontEnd fe = FrontEnd::Window;
  ServeOptions serve;
};

Builder::Builder() : impl_(std::make_shared<Impl>()) {}

Builder& Builder::plugin(std::unique_ptr<Plugin> p) {
  impl_->plugins.push_back(std::move(p));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  impl_->setup = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  impl_->handler = std::move(handler);
  return *this;
}
Builder& Builder::front_end(FrontEnd fe, ServeOptions serve) {
  impl_->fe = fe;
  impl_->serve = std::move(serve);
  return *this;
}

// Moves the plug-ins and hooks out of the builder, so a second build from it would start without
// them; the front end choice and its options are only copied.
Result<std::unique_ptr<App>> Builder::build(Context ctx) {
  auto impl = std::make_unique<App::Impl>();
  impl->ctx = std::move(ctx);
  impl->fe = impl_->fe;
  impl->serve = impl_->serve;
  impl->plugins = std::move(impl_->plugins);
  impl->setup = std::move(impl_->setup);
  impl->handler = std::move(impl_->handler);
  // `impl` is moved into the App on the next line; the reference stays good because the object
  // itself does not move.
  App::Impl& ref = *impl;
  std::unique_ptr<App> app(new App(std::move(impl)));
  // Set before the front end is made, since the factory receives this state and `self` is the way
  // from it to the App.
  ref.self = app.get();
  auto front = ref.fe == FrontEnd::Serve ? make_serve_front(ref) : make_window_front(ref);
  if (!front) return std::move(front).error().context("building the application");
  ref.front = std::move(front).value();
  return app;
}

// ---- App ----

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::~App() = default;

namespace {

// GLib calls this from the main loop and not inside the signal handler, so it may take locks and
// run the whole of `finish`.
gboolean on_signal(gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  // The first request to end wins. An exit asked for by the run event handler while `finish` is at
  // work finds the flag set and does not start it again.
  if (!impl->exiting.exchange(true)) impl->finish(0);
  return G_SOURCE_REMOVE;
}

struct ExitRequest {
  App::Impl* impl;
  int code;
};

}  // namespace

void App::run(RunEventHandler on_event) {
  Impl& im = *impl_;
  im.on_event = std::move(on_event);
  g_unix_signal_add(SIGTERM, on_signal, &im);
  g_unix_signal_add(SIGINT, on_signal, &im);

  // Queued as an idle source, so the setup hook runs on the main thread with the loop already
  // turning. The order is fixed: setup, front end start, then Ready.
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* im = static_cast<Impl*>(data);
        if (im->setup) {
          Status s;
          try {
            s = im->setup(*im->self);
          } catch (const std::exception& e) {
            s = Error(e.what());
          }
          if (!s) {
            std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                         s.error().shown().c_str());
            std::fflush(nullptr);
            // The window program has no console: the reason is shown in a dialog before it ends.
            im->front->show_start_failure(s.error().shown());
            std::_Exit(1);
          }
        }
        // A front end that cannot start ends the process with code 1, without the Exit run events.
        if (Status s = im->front->start(); !s) {
          std::fprintf(stderr, "Failed to start the front end: %s\n", s.error().full().c_str());
          std::fflush(nullptr);
          std::_Exit(1);
        }
        if (im->on_event) im->on_event(*im->self, RunEvent{RunEventKind::Ready});
        return G_SOURCE_REMOVE;
      },
      &im);

  // A null context means the default one, to which the signal and idle sources above are attached.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  // The loop only ends through finish(); reaching here means something quit it from outside.
  im.finish(0);
}

// The payload is turned into text on the caller's thread; the front end gets finished JSON.
Status App::emit(std::string_view event, const Json& payload) {
  if (!impl_->front) return Error("the front end is gone");
  return impl_->front->emit(event, json::dump(payload));
}

void App::spawn(std::function<void()> task) {
  runtime().pool.spawn(std::move(task));
}

void App::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
  runtime().timers.after(delay, std::move(task));
}

void App::block_on(std::function<void()> task) {
  Runtime& rt = runtime();
  if (rt.pool.on_pool_thread()) {  // already on the runtime: waiting for another worker could starve it
    task();
    return;
  }
  // The task captures these locals by reference, which holds because `get` below waits until it
  // has ended. An exception in the task travels through the promise and is thrown again in the
  // caller.
  std::promise<void> done;
  auto fut = done.get_future();
  rt.pool.spawn([&] {
    try {
      task();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  fut.get();
}

void App::exit(int code) {
  // The request is on the heap because off the main thread the callback runs after this function
  // has returned; the callback takes ownership. If the program is ending already, the new code is
  // ignored.
  auto* req = new ExitRequest{impl_.get(), code};
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<ExitRequest> r(static_cast<ExitRequest*>(data));
        if (!r->impl->exiting.exchange(true)) r->impl->finish(r->code);
        return G_SOURCE_REMOVE;
      },
      req);
}

FrontEnd App::front_end() const noexcept {
  return impl_->fe;
}
uint16_t App::serve_port() const noexcept {
  return impl_->port;
}
const std::string& App::serve_token() const noexcept {
  return impl_->token;
}
const Context& App::context() const noexcept {
  return impl_->ctx;
}

}  // namespace tb::shell
