/*
 * Shows a file in the desktop's file manager. It first asks over the session bus, with a blocking
 * call; if the bus or the call fails, it opens the folder that holds the file with the default
 * handler. Success of either way is success for the caller. An error carries the second failure,
 * while the first goes to the log.
 */
#include "tb/shell/file_manager.hpp"

#include <gio/gio.h>

#include <memory>

#include "tb/base/log.hpp"

namespace tb::shell {

namespace {

constexpr std::string_view kLogTarget = "tambrel_shell::file_manager";

// Bounds the wait for ShowItems, after which the fallback takes over.
constexpr int kDbusTimeoutMs = 3000;

struct GFree {
  void operator()(void* p) const noexcept { g_free(p); }
};
struct GUnref {
  void operator()(void* p) const noexcept { g_object_unref(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;
template <typename T>
using GObjPtr = std::unique_ptr<T, GUnref>;

// Frees the error, so the caller's pointer is stale afterwards and must be reset before GLib gets
// it again.
std::string take_error(GError* e) {
  std::string s = e && e->message ? e->message : "unknown error";
  if (e) g_error_free(e);
  return s;
}

}  // namespace

Status reveal_in_file_manager(const std::string& path) {
  GObjPtr<GFile> file(g_file_new_for_path(path.c_str()));
  GCharPtr uri(g_file_get_uri(file.get()));

  GError* err = nullptr;
  GObjPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err));
  std::string dbus_error;
  if (bus) {
    // The "^as" format reads up to the closing null.
    const char* uris[] = {uri.get(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kDbusTimeoutMs, nullptr, &err);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
    dbus_error = take_error(err);
  } else {
    dbus_error = take_error(err);
  }

  // No file manager on the bus: open the folder that holds the file instead.
  log::info(kLogTarget, "no file manager answered; opening the folder", {{"error", dbus_error}});
  GObjPtr<GFile> parent(g_file_get_parent(file.get()));
  // The root has no parent; it is opened itself.
  GCharPtr parent_uri(g_file_get_uri(parent ? parent.get() : file.get()));
  err = nullptr;
  if (g_app_info_launch_default_for_uri(parent_uri.get(), nullptr, &err)) return {};
  return Error(take_error(err)).context(std::string("opening ") + parent_uri.get());
}

}  // namespace tb::shell
