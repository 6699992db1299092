// The test run's way into the real window: with TAMBREL_TEST_HOOKS=1 and TAMBREL_TEST_SCRIPT_SOCKET set,
// the window listens on that Unix socket (owner-only). Each connection sends the body of an async
// function and closes its sending side; the body runs in the page (it may await, and what it returns is
// answered) and the answer is one line of JSON, {"ok":true,"value":v} or {"ok":false,"error":"text"}.
// A test drives the page's own controls through it, as clicks and key strokes of the page's events.
// A message "//dialog" followed by a JSON array queues answers for the next file dialogs instead.
#include "script_hook.hpp"

#include <gio/gunixsocketaddress.h>
#include <sys/stat.h>

#include <unistd.h>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

#include "tb/base/json.hpp"
#include "tb/base/log.hpp"

namespace tb::shell {

namespace {

constexpr std::string_view kLogTarget = "tambrel_shell::window";
constexpr std::size_t kMaxScript = 1024 * 1024;

std::deque<Json>& dialog_answers() {
  static std::deque<Json> q;
  return q;
}

struct Call {
  WebKitWebView* view;
  GSocketConnection* conn;
  std::string script;
};

void finish(Call* c, const Json& answer) {
  std::string line = json::dump(answer) + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(c->conn));
  // Small and read at once by the waiting test: written in one go on the main thread.
  g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
  g_io_stream_close(G_IO_STREAM(c->conn), nullptr, nullptr);
  g_object_unref(c->conn);
  g_object_unref(c->view);
  delete c;
}

// Answers the GLib error (freed here), or the fallback text when there is none.
void fail(Call* c, GError* err, const char* fallback) {
  std::string msg = err ? err->message : fallback;
  g_clear_error(&err);
  finish(c, Json{{"ok", false}, {"error", msg}});
}

void on_result(GObject* source, GAsyncResult* res, gpointer data) {
  auto* c = static_cast<Call*>(data);
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (!v) return fail(c, err, "the script failed");
  Json value = nullptr;
  if (!jsc_value_is_undefined(v)) {
    gchar* text = jsc_value_to_json(v, 0);
    if (text) value = Json::parse(text, nullptr, false);
    g_free(text);
    if (value.is_discarded()) value = nullptr;
  }
  g_object_unref(v);
  finish(c, Json{{"ok", true}, {"value", value}});
}

void on_read(GObject* source, GAsyncResult* res, gpointer data) {
  auto* c = static_cast<Call*>(data);
  GError* err = nullptr;
  GBytes* chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), res, &err);
  if (!chunk) return fail(c, err, "read failed");
  gsize n = 0;
  const char* p = static_cast<const char*>(g_bytes_get_data(chunk, &n));
  if (n > 0) c->script.append(p, n);
  g_bytes_unref(chunk);
  if (c->script.size() > kMaxScript) return finish(c, Json{{"ok", false}, {"error", "script too large"}});
  if (n > 0) {
    g_input_stream_read_bytes_async(G_INPUT_STREAM(source), 64 * 1024, G_PRIORITY_DEFAULT, nullptr, &on_read,
                                    c);
    return;
  }
  constexpr std::string_view kDialog = "//dialog";
  if (std::string_view(c->script).substr(0, kDialog.size()) == kDialog) {
    Json answers = Json::parse(c->script.substr(kDialog.size()), nullptr, false);
    if (!answers.is_array()) return finish(c, Json{{"ok", false}, {"error", "expected a JSON array"}});
    for (Json& a : answers) {
      if (!(a.is_null() || a.is_string() || a.is_array()))
        return finish(c, Json{{"ok", false}, {"error", "each answer is null, a path or a list of paths"}});
    }
    for (Json& a : answers) dialog_answers().push_back(std::move(a));
    return finish(c, Json{{"ok", true}, {"value", nullptr}});
  }
  webkit_web_view_call_async_javascript_function(c->view, c->script.c_str(),
                                                 static_cast<gssize>(c->script.size()), nullptr, nullptr,
                                                 nullptr, nullptr, &on_result, c);
}

gboolean on_incoming(GSocketService*, GSocketConnection* conn, GObject*, gpointer view) {
  auto* c = new Call{WEBKIT_WEB_VIEW(g_object_ref(view)), G_SOCKET_CONNECTION(g_object_ref(conn)), {}};
  g_input_stream_read_bytes_async(g_io_stream_get_input_stream(G_IO_STREAM(conn)), 64 * 1024,
                                  G_PRIORITY_DEFAULT, nullptr, &on_read, c);
  return TRUE;
}

}  // namespace

std::optional<Json> take_scripted_dialog_answer() {
  auto& q = dialog_answers();
  if (q.empty()) return std::nullopt;
  Json a = std::move(q.front());
  q.pop_front();
  return a;
}

void start_script_hook(WebKitWebView* view) {
  const char* hooks = std::getenv("TAMBREL_TEST_HOOKS");
  const char* path = std::getenv("TAMBREL_TEST_SCRIPT_SOCKET");
  if (!hooks || std::string_view(hooks) != "1" || !path || *path != '/') return;
  // A socket left by an earlier run is replaced; anything else at the path is left alone (the bind fails).
  struct stat st {};
  if (::lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path);
  GSocketService* svc = g_socket_service_new();
  GSocketAddress* addr = g_unix_socket_address_new(path);
  GError* err = nullptr;
  // Created owner-only: nobody else on the machine may run script in the page.
  const mode_t old = ::umask(0077);
  const bool ok = g_socket_listener_add_address(G_SOCKET_LISTENER(svc), addr, G_SOCKET_TYPE_STREAM,
                                                G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &err);
  ::umask(old);
  g_object_unref(addr);
  if (!ok) {
    log::warn(kLogTarget, "the test script socket could not listen",
              {{"path", path}, {"error", err ? err->message : "unknown"}});
    g_clear_error(&err);
    g_object_unref(svc);
    return;
  }
  g_signal_connect(svc, "incoming", G_CALLBACK(&on_incoming), view);
  g_socket_service_start(svc);  // kept for the life of the process
  log::info(kLogTarget, "test script socket listening", {{"path", path}});
}

}  // namespace tb::shell
