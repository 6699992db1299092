// The desktop portal (org.freedesktop.portal.Desktop, /org/freedesktop/portal/desktop) on the session bus of
// its environment: its file chooser answers as the test says. A program that uses the portal for its
// dialogs (GTK_USE_PORTAL=1) also has GIO ask it for proxies, the network's state and power saving, so
// those are answered as a plain desktop would: no proxy, full network, no power saving.
//
// Answers are used by the dialogs in the order they ask: a JSON array of absolute paths picks them; null
// cancels (the portal's response 1). A dialog that asks before its answer is queued waits for it.
//   portal-standin               reads one answer a line from standard input; its end ends the stand-in
//   portal-standin ANSWER...     queues these and reads nothing; SIGTERM ends it
// Standard output: "ready" once the name is owned (another holder is waited for in the bus's queue),
// then for each dialog "asked {...}" with its method, title, directory/multiple options and the name a save
// dialog proposes.
#include <gio/gio.h>

#include <cstdio>
#include <deque>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/><arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SaveFile">
      <arg type="s" name="parent_window" direction="in"/><arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ProxyResolver">
    <method name="Lookup">
      <arg type="s" name="uri" direction="in"/><arg type="as" name="proxies" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.NetworkMonitor">
    <signal name="changed"/>
    <method name="GetAvailable"><arg type="b" name="available" direction="out"/></method>
    <method name="GetMetered"><arg type="b" name="metered" direction="out"/></method>
    <method name="GetConnectivity"><arg type="u" name="connectivity" direction="out"/></method>
    <method name="GetStatus"><arg type="a{sv}" name="status" direction="out"/></method>
    <method name="CanReach">
      <arg type="s" name="hostname" direction="in"/><arg type="u" name="port" direction="in"/>
      <arg type="b" name="reachable" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.PowerProfileMonitor">
    <property name="power-saver-enabled" type="b" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

struct Request {
  std::string sender, handle;
};

GMainLoop* g_loop = nullptr;
GDBusConnection* g_bus = nullptr;
std::deque<Request> g_waiting;
std::deque<Json> g_answers;
unsigned g_serial = 0;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The request object's path the caller expects: its unique name without ':' and with '.' as '_', and the
// token it chose (one of ours when it chose none).
std::string request_path(const char* sender, GVariant* options) {
  std::string who = sender && *sender == ':' ? sender + 1 : (sender ? sender : "");
  for (char& c : who)
    if (c == '.') c = '_';
  const char* token = nullptr;
  std::string own;
  if (!g_variant_lookup(options, "handle_token", "&s", &token)) {
    own = "standin" + std::to_string(++g_serial);
    token = own.c_str();
  }
  return std::string(kPath) + "/request/" + who + "/" + token;
}

// Pairs waiting dialogs with queued answers and sends each its Response signal.
void answer_waiting() {
  while (!g_waiting.empty() && !g_answers.empty()) {
    Request r = std::move(g_waiting.front());
    g_waiting.pop_front();
    Json a = std::move(g_answers.front());
    g_answers.pop_front();
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    if (a.is_array()) {
      for (const Json& p : a) {
        gchar* uri = g_filename_to_uri(p.get<std::string>().c_str(), nullptr, nullptr);
        if (uri) g_variant_builder_add(&uris, "s", uri);
        g_free(uri);
      }
    }
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_builder_end(&uris));
    guint32 response = a.is_array() ? 0 : 1;
    g_dbus_connection_emit_signal(g_bus, r.sender.c_str(), r.handle.c_str(), "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(ua{sv})", response, &results), nullptr);
    g_dbus_connection_flush_sync(g_bus, nullptr, nullptr);
  }
}

// The rest of the desktop, as it is on a plain one.
void on_desktop_call(const std::string& method, GDBusMethodInvocation* inv) {
  constexpr guint32 kFullNetwork = 4;
  if (method == "Lookup") {
    const char* direct[] = {"direct://", nullptr};
    return g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", direct));
  }
  if (method == "GetAvailable" || method == "CanReach")
    return g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", TRUE));
  if (method == "GetMetered") return g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
  if (method == "GetConnectivity")
    return g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", kFullNetwork));
  if (method == "GetStatus") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "available", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&b, "{sv}", "metered", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&b, "{sv}", "connectivity", g_variant_new_uint32(kFullNetwork));
    return g_dbus_method_invocation_return_value(inv, g_variant_new("(a{sv})", &b));
  }
  g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                        method.c_str());
}

void on_call(GDBusConnection*, const char* sender, const char*, const char* interface, const char* method,
             GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  if (std::string(interface) != "org.freedesktop.portal.FileChooser") return on_desktop_call(method, inv);
  const char *parent = nullptr, *title = nullptr;
  GVariant* options = nullptr;
  g_variant_get(params, "(&s&s@a{sv})", &parent, &title, &options);
  gboolean directory = FALSE, multiple = FALSE;
  g_variant_lookup(options, "directory", "b", &directory);
  g_variant_lookup(options, "multiple", "b", &multiple);
  std::string handle = request_path(sender, options);
  g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", handle.c_str()));
  Json asked{
      {"method", method}, {"title", title}, {"directory", directory == TRUE}, {"multiple", multiple == TRUE}};
  if (const char* name = nullptr; g_variant_lookup(options, "current_name", "&s", &name))
    asked["current_name"] = name;
  g_variant_unref(options);
  say("asked " + asked.dump());
  g_waiting.push_back({sender ? sender : "", handle});
  answer_waiting();
}

GVariant* on_get(GDBusConnection*, const char*, const char*, const char* interface, const char* name,
                 GError** err, gpointer) {
  const std::string i = interface, n = name;
  if (n == "version") {
    if (i == "org.freedesktop.portal.FileChooser")
      return g_variant_new_uint32(3);  // 3: folders can be chosen
    return g_variant_new_uint32(i == "org.freedesktop.portal.NetworkMonitor" ? 3 : 1);
  }
  if (n == "power-saver-enabled") return g_variant_new_boolean(FALSE);
  g_set_error(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

// Queues an answer; false (and a complaint on stderr) when it is not one.
bool queue_answer(const std::string& line) {
  Json a = Json::parse(line, nullptr, false);
  bool ok = a.is_null() || a.is_array();
  if (ok && a.is_array()) {
    for (const Json& p : a)
      ok = ok && p.is_string() && !p.get<std::string>().empty() && p.get<std::string>()[0] == '/';
  }
  if (!ok) {
    std::fprintf(stderr, "portal-standin: not an answer (null or a list of absolute paths): %s\n",
                 line.c_str());
    return false;
  }
  g_answers.push_back(std::move(a));
  answer_waiting();
  return true;
}

// An answer line, handed over from the reading thread.
gboolean on_line(gpointer data) {
  std::unique_ptr<std::string> line(static_cast<std::string*>(data));
  queue_answer(*line);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (!queue_answer(argv[i])) return 2;
  GError* err = nullptr;
  g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!g_bus) {
    std::fprintf(stderr, "portal-standin: no session bus: %s\n", err ? err->message : "?");
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, &err);
  static const GDBusInterfaceVTable vtable = {&on_call, &on_get, nullptr, {}};
  if (!node) {
    std::fprintf(stderr, "portal-standin: %s\n", err ? err->message : "bad interface description");
    return 1;
  }
  for (GDBusInterfaceInfo** i = node->interfaces; *i; ++i) {
    if (!g_dbus_connection_register_object(g_bus, kPath, *i, &vtable, nullptr, nullptr, &err)) {
      std::fprintf(stderr, "portal-standin: %s\n", err ? err->message : "cannot register the object");
      return 1;
    }
  }
  g_loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(
      g_bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const char*, gpointer) { say("ready"); },
      [](GDBusConnection*, const char*, gpointer) {
        std::fprintf(stderr, "portal-standin: lost org.freedesktop.portal.Desktop\n");
      },
      nullptr, nullptr);
  if (argc == 1) {
    std::thread([] {
      for (std::string line; std::getline(std::cin, line);)
        if (!line.empty()) g_main_context_invoke(nullptr, &on_line, new std::string(line));
      g_main_context_invoke(
          nullptr,
          [](gpointer) -> gboolean {
            g_main_loop_quit(g_loop);
            return G_SOURCE_REMOVE;
          },
          nullptr);
    }).detach();
  }
  g_main_loop_run(g_loop);
  g_dbus_node_info_unref(node);
  g_object_unref(g_bus);
  return 0;
}
