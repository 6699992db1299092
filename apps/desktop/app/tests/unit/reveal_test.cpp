// Showing a file in the file manager: a stand-in file manager owns org.freedesktop.FileManager1 on the
// test session bus and records what it is asked to show.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "tb/shell/file_manager.hpp"

namespace {

constexpr const char* kXml = R"(<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" name="uris" direction="in"/>
  <arg type="s" name="startup_id" direction="in"/></method></interface></node>)";

class FakeFileManager {
 public:
  FakeFileManager() {
    th_ = std::thread([this] { serve(); });
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(5), [&] { return state_ != 0; });
  }
  ~FakeFileManager() {
    if (loop_) {
      g_main_context_invoke(
          ctx_,
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    th_.join();
  }
  bool owned() {
    std::lock_guard lk(mu_);
    return state_ == 1;
  }
  std::vector<std::string> shown() {
    std::lock_guard lk(mu_);
    return shown_;
  }

 private:
  void serve() {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    GError* err = nullptr;
    char* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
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
          std::lock_guard lk(me->mu_);
          while (g_variant_iter_loop(it, "&s", &uri)) me->shown_.push_back(uri);
          g_variant_iter_free(it);
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    g_bus_own_name_on_connection(
        conn, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeFileManager*>(self)->finish(1); },
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<FakeFileManager*>(self)->finish(-1);
        },
        this, nullptr);
    loop_ = g_main_loop_new(ctx_, FALSE);
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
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

  std::thread th_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  int state_ = 0;  // 1 owned, -1 failed
  std::vector<std::string> shown_;
};

TEST(RevealInFileManager, AsksTheFileManagerToShowTheFileByItsUri) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
      << "needs a session bus (run under scripts/test-env)";
  FakeFileManager fm;
  ASSERT_TRUE(fm.owned()) << "could not own org.freedesktop.FileManager1 on the session bus";
  // The path need not exist; spaces, '#' and non-ASCII are escaped in the URI, nothing is interpreted.
  struct Case {
    const char* path;
    const char* uri;
  };
  const Case cases[] = {
      {"/music/My Album/01 #1 song.flac", "file:///music/My%20Album/01%20%231%20song.flac"},
      {"/music/Été/$(touch x);rm.mp3", "file:///music/%C3%89t%C3%A9/%24(touch%20x)%3Brm.mp3"},
  };
  for (const Case& c : cases) {
    auto st = tb::shell::reveal_in_file_manager(c.path);
    EXPECT_TRUE(st.ok()) << st.error().message();
  }
  auto shown = fm.shown();
  ASSERT_EQ(shown.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // GIO may keep some sub-delimiters literal; compare after decoding both.
    char* a = g_uri_unescape_string(shown[i].c_str(), nullptr);
    char* b = g_uri_unescape_string(cases[i].uri, nullptr);
    EXPECT_STREQ(a, b);
    EXPECT_EQ(shown[i].find(' '), std::string::npos) << shown[i];
    EXPECT_EQ(shown[i].rfind("file:///", 0), 0u);
    g_free(a);
    g_free(b);
  }
}

}  // namespace
