// A file manager on a test bus: it owns org.freedesktop.FileManager1 on a connection of its own and
// records the URIs that ShowItems is asked to show. On the shared test session bus a test of another
// process may hold the name at the same moment (ctest runs them side by side): the request then waits in
// the bus's queue until that one lets go. A test that must also see the bus without any file manager
// starts a bus of its own (PrivateBus) and gives its address to the programs it runs.
#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tbtest {

// A D-Bus daemon of the test's own, with the session bus's configuration; stopped at the end.
class PrivateBus {
 public:
  PrivateBus() {
    const char* argv[] = {"dbus-daemon", "--session",         "--nofork",
                          "--nopidfile", "--print-address=1", nullptr};
    int out = -1;
    // Its standard error goes nowhere: the services it starts on demand (the accessibility bus) inherit it
    // and may outlive it, and one holding the test's output open keeps ctest waiting past the test's end.
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                  GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                                  nullptr, &pid_, nullptr, &out, nullptr, nullptr))
      return;
    // The daemon writes its address, one line, once it accepts connections.
    if (FILE* f = fdopen(out, "r")) {
      char line[1024];
      if (std::fgets(line, sizeof line, f)) {
        address_ = line;
        while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
      }
      std::fclose(f);
    } else {
      close(out);
    }
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // "" when the daemon did not start.
  const std::string& address() const { return address_; }

 private:
  GPid pid_ = 0;
  std::string address_;
};

class FakeFileManager {
 public:
  // On the bus at `bus_address`, or on the session bus of the environment when it is empty.
  explicit FakeFileManager(std::string bus_address = {}) : bus_address_(std::move(bus_address)) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(60), [&] { return state_ != 0; });
  }
  ~FakeFileManager() {
    {
      std::lock_guard lk(mu_);
      if (loop_)
        g_main_context_invoke(
            ctx_,
            [](gpointer l) -> gboolean {
              g_main_loop_quit(static_cast<GMainLoop*>(l));
              return G_SOURCE_REMOVE;
            },
            loop_);
      quit_ = true;
    }
    thread_.join();
  }
  FakeFileManager(const FakeFileManager&) = delete;
  FakeFileManager& operator=(const FakeFileManager&) = delete;

  // Whether it owns the name (false when the bus refused it or the wait ran out).
  bool owned() {
    std::lock_guard lk(mu_);
    return state_ == 1;
  }
  std::vector<std::string> shown() {
    std::lock_guard lk(mu_);
    return shown_;
  }

 private:
  static constexpr const char* kXml = R"(<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" name="uris" direction="in"/>
  <arg type="s" name="startup_id" direction="in"/></method></interface></node>)";

  void serve() {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    GError* err = nullptr;
    char* addr = bus_address_.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err)
                                      : g_strdup(bus_address_.c_str());
    // A connection of its own: closing it gives the name back at once, whatever the test does next.
    GDBusConnection* conn = addr ? g_dbus_connection_new_for_address_sync(
                                       addr,
                                       GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                       nullptr, nullptr, &err)
                                 : nullptr;
    g_free(addr);
    if (!conn) {
      if (err) g_error_free(err);
      finish(-1);
      g_main_context_pop_thread_default(ctx_);
      g_main_context_unref(ctx_);
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* inv, gpointer self) {
          auto* me = static_cast<FakeFileManager*>(self);
          GVariantIter* it = nullptr;
          const gchar* startup = nullptr;
          g_variant_get(params, "(as&s)", &it, &startup);
          const gchar* uri;
          {
            std::lock_guard lk(me->mu_);
            while (g_variant_iter_next(it, "&s", &uri)) me->shown_.emplace_back(uri);
          }
          g_variant_iter_free(it);
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    // Without DO_NOT_QUEUE: a name held elsewhere comes once it is let go. Until then GLib reports it
    // lost on a live connection; only a lost connection ends the wait.
    g_bus_own_name_on_connection(
        conn, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeFileManager*>(self)->finish(1); },
        [](GDBusConnection* c, const gchar*, gpointer self) {
          if (!c || g_dbus_connection_is_closed(c)) static_cast<FakeFileManager*>(self)->finish(-1);
        },
        this, nullptr);
    {
      std::lock_guard lk(mu_);
      if (!quit_) loop_ = g_main_loop_new(ctx_, FALSE);
    }
    if (loop_) {
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
    }
    g_dbus_node_info_unref(info);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  void finish(int st) {
    std::lock_guard lk(mu_);
    if (state_ == 0) state_ = st;
    cv_.notify_all();
  }

  std::string bus_address_;
  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool quit_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  int state_ = 0;  // 1 owned, -1 refused
  std::vector<std::string> shown_;
};

}  // namespace tbtest
