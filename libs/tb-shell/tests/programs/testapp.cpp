// A small program on the shell for the tests: an App with a handful of commands, a tiny asset table and
// run events reported on stdout.
//   tb-shell-testapp [--serve] [--port N] [--token T] [--fail-setup TEXT] [--no-plugins] [--automation]
#include <brotli/encode.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tb/base/log.hpp"
#include "tb/shell/shell.hpp"

using namespace tb;
using tb::shell::EmbeddedAsset;

namespace {

// The script is a separate asset rather than inline, so loading the page makes the shell look up
// and unpack a second file. The colours are inline, which means the page paints its blue before
// the script has arrived.
const char* kIndex = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>Tambrel</title>
<style>html,body{margin:0;height:100%;background:#1f6feb}#root{height:100%;background:linear-gradient(90deg,#1f6feb,#f78166)}</style>
</head><body><div id="root">shell test page</div>
<script src="/assets/app.js"></script></body></html>
)HTML";

// In the window: keeps a local-storage value across runs, reports it with the page's origin, and
// answers events by calling back.
const char* kScript = R"JS(
(function () {
  // Answers come back as JSON text.
  const post = (cmd, args) => window.webkit.messageHandlers.tambrel.postMessage({cmd, args: args || {}})
    .then((r) => JSON.parse(r));
  if (!window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.tambrel) return;
  window.__TAMBREL__ = { dispatch(name, payload) { post("page_saw_event", {name, payload}); } };
  const before = localStorage.getItem("tb-shell-test");
  if (before === null) localStorage.setItem("tb-shell-test", "kept-" + Date.now());
  const results = {};
  Promise.all([
    post("echo", {x: 1}).then(r => results.echo = r),
    post("plugin:window|set_title", {title: "x"}).then(r => results.acl = r),
    post("no_such_cmd").then(r => results.missing = r),
    post("plugin:event|listen", {event: "x://y", target: {kind: "Any"}, handler: 1}).then(r => results.listen = r),
  ]).then(() => post("page_report", {stored: before, now: localStorage.getItem("tb-shell-test"),
                                      origin: location.origin, results}))
    .then(() => post("emit", {event: "test://ping", payload: {n: 1, s: "a\u2028b"}}))
    .then(() => {
      // Leaving the app origin must not replace the page.
      location.href = "file:///etc/hostname";
      setTimeout(() => post("page_still_here", {href: location.href}), 500);
    })
    .then(() => post("reveal_target"))
    .then(t => t.value && post("plugin:opener|reveal_item_in_dir", {paths: [t.value]})
                            .then(r => post("page_revealed", r)))
    .then(() => post("dialog_plan"))
    .then(async plan => {
      for (const step of (plan.value || [])) post("page_dialog", await post(step.cmd, step.args));
    })
    .then(() => post("link_target"))
    .then(t => {
      if (!t.value) return;
      const a = document.createElement("a");
      a.href = t.value;
      document.body.appendChild(a);
      a.click();
      setTimeout(() => post("page_after_link", {href: location.href}), 500);
    });
})();
)JS";

// BrotliEncoderMaxCompressedSize gives the worst-case length, so the buffer starts large enough
// for the encoder. `n` goes in as the capacity of that buffer and comes back as the length
// actually written.
std::string compress(std::string_view in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()), '\0');
  std::size_t n = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &n,
                        reinterpret_cast<uint8_t*>(out.data()));
  // Cuts the unused worst-case tail. Left in place, its zero bytes would follow the end of the
  // Brotli stream and become part of the asset.
  out.resize(n);
  return out;
}

// Owns the packed bytes next to the asset entries that describe them, so both have one lifetime.
// main keeps the single instance in static storage and hands its entries to the shell through the
// context.
struct Table {
  std::vector<std::string> blobs;
  std::vector<EmbeddedAsset> assets;
  Table() {
    const std::pair<const char*, std::string> files[] = {{"/index.html", kIndex},
                                                         {"/assets/app.js", kScript},
                                                         {"/page.html", "<p>page</p>"},
                                                         {"/sub/index.html", "<p>sub</p>"}};
    // With room reserved up front, push_back never moves the strings already stored. An entry that
    // points at a blob's bytes would otherwise be left dangling, above all for short strings,
    // which keep their bytes inside the string object itself.
    blobs.reserve(std::size(files));
    for (auto& [path, body] : files) {
      blobs.push_back(compress(body));
      // Views the string literal and not the local array, so the path stays valid after the
      // constructor returns.
      std::string_view p(path);
      // With the four files above, "/assets/app.js" becomes text/javascript and the other three
      // become text/html.
      std::string_view mime = p.ends_with(".js") ? "text/javascript" : "text/html";
      assets.push_back({p, mime, blobs.back()});
    }
  }
};

// A 32 by 32 picture with four bytes a pixel, 4096 bytes in all, handed to the window as RGBA.
std::vector<unsigned char> icon() {
  std::vector<unsigned char> px(32 * 32 * 4);
  // Steps a whole pixel at a time. The size is a multiple of four, so `i + 3` stays inside the
  // buffer up to the last pixel, which starts at 4092.
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = 0x1f;
    px[i + 1] = 0x6f;
    px[i + 2] = 0xeb;
    // Full alpha: the vector starts zeroed, and a pixel left at zero here would be transparent.
    px[i + 3] = 0xff;
  }
  return px;
}

// Set as main's first statement, before the shell is built, and not changed again. Handlers
// compare against it without a lock, so that order has to stay.
std::thread::id g_main_thread;
// Atomic because the setup hook adds to it while a command handler, possibly on another thread,
// reads it.
std::atomic<int> g_setup_runs{0};
std::mutex g_gate_mu;
std::condition_variable g_gate_cv;
// Guarded by g_gate_mu. It goes from false to true once and is never reset, so a `wait_gate` that
// comes after `open_gate` passes without sleeping.
bool g_gate_open = false;

// Flushes after the line because stdout is fully buffered when it is a pipe. Without that, a
// parent process waiting for a line would see nothing until the buffer filled or the program
// ended.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Returns true when the command is claimed and false when it is not one of ours. The `return
// inv.resolve(...), true` form runs the answer first, drops its result and yields true. A claimed
// command may be answered later, as `async_echo` does, so true does not mean that the answer is
// already out.
bool handle(shell::Invoke&& inv) {
  const std::string& c = inv.command();
  if (c == "echo") return inv.resolve(inv.args()), true;
  if (c == "bytes") return inv.resolve(inv.bytes_payload()), true;
  if (c == "on_main_thread") return inv.resolve(std::this_thread::get_id() == g_main_thread), true;
  if (c == "setup_runs") return inv.resolve(g_setup_runs.load()), true;
  // Builds a two-layer error, "cause" inside and "outer text" around it, so a test can see which
  // layers reach the caller.
  if (c == "fail") return inv.answer(Error("cause").context("outer text")), true;
  if (c == "decline") return false;
  if (c == "drop") return true;  // claimed, then released unanswered
  if (c == "throw") throw std::runtime_error("boom");
  if (c == "emit") {
    Status s = inv.app().emit(inv.args().value("event", "x://y"), inv.args().value("payload", Json(nullptr)));
    // Both branches are spelled as Result<Json> because the conditional needs one type. A failed
    // emit passes its error on as the command's answer.
    return inv.answer(s ? Result<Json>(Json(nullptr)) : Result<Json>(std::move(s).error())), true;
  }
  if (c == "async_echo") {
    // The invoke moves to the heap because this function returns long before the 20 ms timer
    // fires. A shared pointer also keeps the lambda copyable, and the last copy to go releases the
    // invoke.
    auto owned = std::make_shared<shell::Invoke>(std::move(inv));
    owned->app().spawn_after(std::chrono::milliseconds(20), [owned] { owned->resolve(owned->args()); });
    return true;
  }
  if (c == "wait_gate") {  // holds its command thread until open_gate runs
    std::unique_lock lk(g_gate_mu);
    // The predicate covers spurious wake-ups as well as a gate that was opened before this thread
    // got here.
    g_gate_cv.wait(lk, [] { return g_gate_open; });
    return inv.resolve("passed"), true;
  }
  if (c == "open_gate") {
    {
      // The flag changes under the mutex, so a waiter cannot test it, find it false and then miss
      // the notification before it sleeps. The inner block ends before notify_all, so woken
      // threads need not wait for this one to let go.
      std::lock_guard lk(g_gate_mu);
      g_gate_open = true;
    }
    g_gate_cv.notify_all();
    return inv.resolve(nullptr), true;
  }
  if (c == "exit") {
    // Answers before asking for the exit, so the reply is handed over before shutdown begins. The
    // exit code is read from the arguments afterwards and defaults to 0.
    inv.resolve(nullptr);
    inv.app().exit(inv.args().value("code", 0));
    return true;
  }
  if (c == "dialog_plan") {  // the dialog calls the page makes, one after another
    const char* t = std::getenv("TB_TEST_DIALOG");
    // Parses with exceptions off, so malformed text gives a discarded value instead of a throw. An
    // unset variable gives null, which the page script turns into an empty list of steps.
    return inv.resolve(t ? Json::parse(t, nullptr, false) : Json(nullptr)), true;
  }
  if (c == "link_target") {
    const char* t = std::getenv("TB_TEST_LINK");
    // Null when the variable is unset. The page script tests for that and then adds no link.
    return inv.resolve(t ? Json(t) : Json(nullptr)), true;
  }
  if (c == "reveal_target") {
    const char* t = std::getenv("TB_TEST_REVEAL");
    // Null when the variable is unset, and the page script then skips the reveal step and goes on
    // to the dialogs.
    return inv.resolve(t ? Json(t) : Json(nullptr)), true;
  }
  if (c == "page_report" || c == "page_saw_event" || c == "page_still_here" || c == "page_revealed" ||
      c == "page_dialog" || c == "page_after_link") {
    // Prints the command name, a space and the arguments as JSON, for example `page_after_link
    // {"href":...}`, so a test can pick out the line by its first word.
    say(c + " " + json::dump(inv.args()));
    return inv.resolve(nullptr), true;
  }
  // Unknown names end here, such as the `no_such_cmd` that the page script sends on purpose. The
  // result is the same as for `decline`.
  return false;
}

}  // namespace

// Options not listed here are ignored, and the front end is the window unless `--serve` is given.
// A failed build prints the full error chain and exits with status 2, so a test can tell it from a
// normal end.
int main(int argc, char** argv) {
  g_main_thread = std::this_thread::get_id();
  (void)log::install();
  shell::FrontEnd fe = shell::FrontEnd::Window;
  shell::ServeOptions serve;
  std::string fail_setup;
  bool plugins = true, automation = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the following argument as the option's value and moves `i` past it, so the loop does
    // not read the value as an option. At the end of the list it gives an empty string.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--serve")
      fe = shell::FrontEnd::Serve;
    else if (a == "--port")
      serve.port = static_cast<uint16_t>(std::stoi(next()));
    else if (a == "--token")
      serve.token = next();
    else if (a == "--fail-setup")
      fail_setup = next();
    else if (a == "--no-plugins")
      plugins = false;
    else if (a == "--automation")
      automation = true;
  }

  // Static, like the icon below, so the data handed to the shell through the context lives until
  // the process ends.
  static Table table;
  static std::vector<unsigned char> icon_px = icon();
  shell::Context ctx;
  ctx.assets = table.assets;
  ctx.window.icon_rgba = icon_px;
  ctx.window.automation = automation;

  shell::Builder b;
  if (plugins) b.plugin(shell::opener_plugin()).plugin(shell::dialog_plugin());
  // The count goes up before the failure check, so a failing setup is counted too. With
  // `--fail-setup X` the error is "root cause" wrapped in "X".
  b.setup([fail_setup](shell::App& app) -> Status {
     g_setup_runs++;
     if (!fail_setup.empty()) return Error("root cause").context(fail_setup);
     app.manage(std::make_shared<int>(7));
     return {};
   })
      .invoke_handler(handle)
      .front_end(fe, serve);
  auto app = b.build(std::move(ctx));
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().full().c_str());
    return 2;
  }
  (*app)->run([](shell::App& a, const shell::RunEvent& ev) {
    // Indexed by the numeric value of the event kind, so the order of the names must follow that
    // of RunEventKind.
    static const char* names[] = {"Ready", "ExitRequested", "Exit", "WindowEvent", "Other"};
    say(std::string("run-event ") + names[static_cast<int>(ev.kind)]);
    if (ev.kind == shell::RunEventKind::Exit) {
      // Like the application's exit handler: work on the runtime, then a last event.
      a.block_on([&a] {
        (void)a.emit("slsk://status", Json{{"connected", false}, {"logged_in", false}, {"running", false}});
      });
    }
  });
}
