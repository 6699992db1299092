#include "tb/app/run.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "tb/app/dispatch.hpp"
#include "tb/app/events.hpp"
#include "tb/app/state.hpp"
#include "tb/app/thread.hpp"
#include "tb/app/version.hpp"
#include "tb/base/log.hpp"
#include "tb/core/db/database.hpp"
#include "tb/slsk/daemon_process.hpp"

#ifdef TB_HAVE_UI_ASSETS
#include "tb/ui/assets.hpp"
#endif

namespace tb::app {

namespace {

[[noreturn]] void fatal(const std::string& msg) {
  std::fprintf(stderr, "tambrel: fatal: %s\n", msg.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

struct CommandLine {
  shell::FrontEnd front_end = shell::FrontEnd::Window;
  shell::ServeOptions serve;
  bool automation = false;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "tambrel: %s\nusage: tambrel [--automation | --serve [--port N]]\n", why.c_str());
  std::exit(2);
}

CommandLine parse_command_line(int argc, char** argv) {
  CommandLine cl;
  bool port_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::string_view port_text;
    if (a == "--serve") {
      cl.front_end = shell::FrontEnd::Serve;
      continue;
    } else if (a == "--automation") {
      cl.automation = true;
      continue;
    } else if (a == "--port") {
      if (i + 1 >= argc) usage("--port needs a number");
      port_text = argv[++i];
    } else if (a.starts_with("--port=")) {
      port_text = a.substr(7);
    } else {
      usage("unknown argument " + std::string(a));
    }
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), v);
    if (ec != std::errc() || p != port_text.data() + port_text.size() || v > 65535)
      usage("invalid port " + std::string(port_text));
    cl.serve.port = static_cast<uint16_t>(v);
    port_given = true;
  }
  if (port_given && cl.front_end != shell::FrontEnd::Serve) usage("--port only goes with --serve");
  if (cl.automation && cl.front_end == shell::FrontEnd::Serve)
    usage("--automation only goes with the window");
  return cl;
}

// Runs build_shell_context on a thread of its own with an 8 MiB stack and waits for it.
shell::Context context_on_big_stack() {
  // The thread owns the promise: it may still be inside set_value when the wait below returns.
  auto built = std::make_shared<std::promise<shell::Context>>();
  auto ctx = built->get_future();
  auto r = start_thread({.what = "context", .stack_bytes = 8u << 20, .os_name = "tb-context"},
                        [built] { built->set_value(build_shell_context()); });
  if (!r) fatal("unable to create thread with 8MiB stack: " + r.error().root());
  return ctx.get();
}

}  // namespace

shell::Context build_shell_context() {
  shell::Context ctx;
  ctx.product_name = "Tambrel";
  ctx.version = std::string(kAppVersion);
#ifdef TB_HAVE_UI_ASSETS
  ctx.assets = tb::ui::embedded_assets();
  ctx.window.icon_rgba = tb::ui::window_icon_rgba();
#endif
  return ctx;
}

void run_event_handler(shell::App& app, const shell::RunEvent& ev) {
  if (ev.kind == shell::RunEventKind::Exit) {
    app.block_on([&app] { shutdown_on_exit(app); });
  }
}

namespace {

// The process ends without running destructors, so the library is closed here: checkpointed into
// library.db and its log removed. A log left behind would be replayed over whatever file stands there
// at the next start, a backup copied back included. A thread of its own closes it and then keeps the
// connection's lock until the process ends, so no task still running reaches the closed connection.
void close_library_for_exit(const std::shared_ptr<AppState>& st) {
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  auto close = [st, closed] {
    auto conn = st->db.lock();
    if (auto r = db::checkpoint_and_close(*conn); !r)
      log::warn("tambrel_lib", "checkpointing the library at exit failed", {{"error", r.error().full()}});
    closed->set_value();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  };
  try {
    std::thread(close).detach();
  } catch (const std::system_error&) {
    return;  // no thread to spare: the library stays open, its log is applied at the next start
  }
  done.wait();
}

}  // namespace

void shutdown_on_exit(shell::App& app) {
  auto st = try_state(app);
  if (!st) return;
  st->wiring.session_shutdown();
  close_library_for_exit(st);
}

void run(int argc, char** argv) {
  if (auto st = log::install(); !st) fatal(st.error().full());
  CommandLine cl = parse_command_line(argc, argv);

  shell::Builder builder;
  builder.plugin(shell::opener_plugin());
  builder.plugin(shell::dialog_plugin());
  builder.setup(setup_app);
  builder.invoke_handler(invoke_handler);
  builder.front_end(cl.front_end, cl.serve);

  shell::Context ctx = context_on_big_stack();
  ctx.window.automation = cl.automation;
  auto app = builder.build(std::move(ctx));
  if (!app) fatal("error while building the tambrel application: " + app.error().full());
  // The application lives until the process ends inside the event loop.
  shell::App* a = app.value().release();
  a->run(run_event_handler);
}

}  // namespace tb::app
