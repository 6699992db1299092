// The window front end: one GTK 3 window holding a WebKitGTK view. The page is served from the custom
// scheme tambrel://localhost/ out of the asset table; calls arrive through the "tambrel" script-message
// handler (with reply) and events go back as scripts evaluated on the main thread. Only pages of that
// origin may load in the view or call commands; other navigations are refused and links go to the
// default browser. Built as its own module (see window_module.cpp): only window mode loads GTK and WebKit.
// With the automation switch, WebKitGTK's own WebDriver may drive the one view; without it, it cannot.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "acl.hpp"
#include "app_impl.hpp"
#include "tb/base/log.hpp"
#include "tb/shell/file_manager.hpp"
#include "window_module.hpp"

namespace tb::shell {

namespace {

constexpr std::string_view kLogTarget = "tambrel_shell::window";
constexpr const char* kScheme = "tambrel";
constexpr std::string_view kOrigin = "tambrel://localhost";
// 4u << 20 is 4194304 bytes (4 MiB). An answer whose JSON text is at least this long makes
// on_message give memory back to the system after sending; shorter ones skip that cost.
constexpr size_t kTrimAfter = 4u << 20;  // answer bytes

bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// A URI of the app origin: the scheme, the host "localhost", then a path (or nothing).
bool app_origin(std::string_view uri) {
  if (!starts_with(uri, kOrigin)) return false;
  std::string_view rest = uri.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// $XDG_DATA_HOME/Tambrel, else ~/.local/share/Tambrel, else Tambrel under the working directory.
std::filesystem::path data_folder() {
  // A relative XDG_DATA_HOME is passed over, so storage does not move with the working directory
  // while HOME is set.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/')
    return std::filesystem::path(x) / "Tambrel";
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".local/share/Tambrel";
  return std::filesystem::path("Tambrel");
}

// Runs f once on the thread that drives the default main context. g_main_context_invoke calls it
// at once if the caller already owns that context, else queues it, so a caller must not count on f
// having run, or not having run, when this returns. The heap copy carries f through the C callback
// and is deleted there; being a std::function, it needs f to be copyable.
template <typename F>
void on_main(F&& f) {
  auto* task = new std::function<void()>(std::forward<F>(f));
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> t(static_cast<std::function<void()>*>(data));
        (*t)();
        return G_SOURCE_REMOVE;
      },
      task);
}

// Hands the URI to the desktop's default handler. Success means only that the launch was accepted.
// The GLib message is copied before the error is freed, and the URI is added as context.
Status launch_default(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    std::string msg = err ? err->message : "unknown error";
    g_clear_error(&err);
    return Error(msg).context("opening " + uri);
  }
  return {};
}

// Used in two steps: create() builds the window and the view, then start() loads the page and
// shows them. GTK and WebKit calls belong on the main thread, so emit() and dialog() go through
// on_main. The static callbacks get the object as their user data pointer, so it must stay at one
// address for as long as the window and the web context can raise signals.
class WindowFront final : public FrontEndOps {
 public:
  explicit WindowFront(App::Impl& app) : app_(app) {}
  ~WindowFront() override {
    if (window_) gtk_widget_destroy(window_);
  }

  // Must succeed before start(). The order matters: the scheme, the message handler and the
  // automation setting are in place on the context and content manager before the view is made
  // from them, so the first page load already finds them.
  Status create() {
    // gtk_init_check returns false where gtk_init would end the process, so a missing display
    // becomes an ordinary error. Nothing has been created by then and window_ is still null, which
    // the destructor allows for.
    if (!gtk_init_check(nullptr, nullptr))
      return Error("cannot open a display").context("starting the window");
    const WindowConfig& wc = app_.ctx.window;

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), wc.width, wc.height);
    GdkGeometry hints{};
    hints.min_width = wc.min_width;
    hints.min_height = wc.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    gtk_window_set_decorated(GTK_WINDOW(window_), TRUE);
    if (wc.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    // Exactly 32 * 32 pixels of 4 bytes, 4096 in all, with rows of 128 bytes. The pixbuf reads the
    // buffer by these dimensions, so any other size must not reach it. An empty icon is simply no
    // icon; another wrong size is logged and skipped.
    if (wc.icon_rgba.size() == 32 * 32 * 4) {
      GBytes* px = g_bytes_new(wc.icon_rgba.data(), wc.icon_rgba.size());
      GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(px, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
      gtk_window_set_icon(GTK_WINDOW(window_), icon);
      g_object_unref(icon);
      g_bytes_unref(px);
    } else if (!wc.icon_rgba.empty()) {
      log::warn(kLogTarget, "window icon ignored: expected 4096 bytes of 32x32 RGBA",
                {{"bytes", std::to_string(wc.icon_rgba.size())}});
    }
    g_signal_connect(window_, "delete-event", G_CALLBACK(&WindowFront::on_delete), this);

    // Storage survives restarts: a persistent data manager under the data folder, and one fixed origin.
    std::filesystem::path dir = data_folder() / "webview";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Not fatal: the window still opens, and the web view is given the same paths.
    if (ec)
      log::warn(kLogTarget, "cannot create the web view folder",
                {{"path", dir.string()}, {"error", ec.message()}});
    std::string data_dir = (dir / "data").string(), cache_dir = (dir / "cache").string();
    WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    // The context takes its own reference to the data manager, so ours is dropped right after.
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(mgr);
    g_object_unref(mgr);

    webkit_web_context_register_uri_scheme(ctx, kScheme, &WindowFront::serve_asset, this, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    // Pages of a custom scheme are not a secure context by default, and web features reserved for
    // secure contexts would be missing. The next call lets requests to the scheme take part in
    // CORS.
    webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // Connected before the handler is registered, so that no message can arrive without a
    // receiver. The signal's detail after "::" must equal the registered name, or on_message would
    // not be called.
    g_signal_connect(ucm, "script-message-with-reply-received::tambrel", G_CALLBACK(&WindowFront::on_message),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tambrel", nullptr);

    // A driver's session asks the context for a view: it gets this one, made for it from the start.
    if (wc.automation) {
      webkit_web_context_set_automation_allowed(ctx, TRUE);
      g_signal_connect(ctx, "automation-started", G_CALLBACK(&WindowFront::on_automation_started), this);
      log::info(kLogTarget, "the window may be driven by WebDriver (--automation)", {});
    }
    // These properties can be set only at construction, hence g_object_new rather than a setter
    // later. The view keeps its own references to the context and the content manager, so both of
    // ours are released below.
    view_ =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                     "is-controlled-by-automation", wc.automation ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    g_object_unref(ctx);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_javascript(settings, TRUE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WindowFront::on_policy), this);
    // The window takes over the view's floating reference. From here the view lives and dies with
    // the window, which is why the destructor destroys only window_.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    return {};
  }

  Status start() override {
    std::string page = app_.ctx.window.page;
    if (!page.empty() && page.front() == '/') page.erase(0, 1);
    std::string uri = std::string(kOrigin) + "/" + page;
    webkit_web_view_load_uri(view_, uri.c_str());
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  }

  // The name is written as a JSON string, so quotes in it cannot end the literal early.
  // payload_json is pasted in as it is and must already be valid JSON. If the page has not set up
  // window.__TAMBREL__ yet, the event is dropped without an error. The returned success says only
  // that the script was handed over, not that it ran.
  Status emit(std::string_view name, const std::string& payload_json) override {
    std::string script = "window.__TAMBREL__ && window.__TAMBREL__.dispatch(" +
                         json::dump(Json(std::string(name))) + ", " + payload_json + ")";
    on_main([this, script = std::move(script)] {
      if (view_)
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    });
    return {};
  }

  void dialog(std::string_view kind, const Json& options, Invoke::Responder respond) override {
    // Kind and options are copied into the task because it may run after the caller's references
    // are gone. A kind other than "message" or "save" gets the open chooser. Neither dialog
    // blocks; the responder is called from the dialog's response handler.
    on_main([this, kind = std::string(kind), options, respond = std::move(respond)]() mutable {
      if (kind == "message")
        show_message(options, std::move(respond));
      else
        show_chooser(kind == "save", options, std::move(respond));
    });
  }

  Status open_url(const std::string& url) override { return launch_default(url); }

  Status reveal(const std::string& path) override { return reveal_in_file_manager(path); }

  // Nothing to undo here: the window stays until the destructor destroys it.
  void stop() override {}

  // Before the window ever showed: a dialog of its own, centred, that holds the start until it is closed.
  void show_start_failure(const std::string& text) override {
    // There is no parent window, and GTK must already be initialised, which create() does. The
    // text goes through "%s" so that a percent sign in it is not read as a format.
    GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                            "%s", "Tambrel cannot start");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), "Tambrel cannot start");
    gtk_window_set_position(GTK_WINDOW(dlg), GTK_WIN_POS_CENTER);
    log::info(kLogTarget, "showing why the program cannot start", {});
    // Runs a nested main loop until the dialog is answered or closed; this is what holds the
    // caller.
    gtk_dialog_run(GTK_DIALOG(dlg));
    gtk_widget_destroy(dlg);
  }

 private:
  // A WebDriver session began: it is told who we are, and its browsing context is the window's view.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* me = static_cast<WindowFront*>(self);
    const Context& c = me->app_.ctx;
    unsigned major = 0, minor = 0, micro = 0;
    // Parts that cannot be read stay 0: "1.4" is reported as 1.4.0, and "2.0.1-beta" as 2.0.1.
    std::sscanf(c.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, c.product_name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // Connected on the session, not the context, so it is done anew for each session that starts.
    g_signal_connect(session, "create-web-view", G_CALLBACK(&WindowFront::on_automation_view), self);
    log::info(kLogTarget, "WebDriver session started",
              {{"session", webkit_automation_session_get_id(session)}});
  }

  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<WindowFront*>(self)->view_;  // the program's one window; not a new one per request
  }

  // Answers one request of the scheme: checks the origin, looks the path up in the asset table,
  // gets the bytes and hands WebKit a stream over them. Each path through it finishes the request
  // exactly once, with an error or a response, since an unfinished request would leave the page
  // waiting.
  static void serve_asset(WebKitURISchemeRequest* req, gpointer self) {
    auto* me = static_cast<WindowFront*>(self);
    std::string_view uri = webkit_uri_scheme_request_get_uri(req);
    if (!app_origin(uri)) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not of the app origin");
      webkit_uri_scheme_request_finish_error(req, e);
      g_error_free(e);
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(req);
    const EmbeddedAsset* a = lookup_asset(me->app_.ctx.assets, path ? path : "/");
    // A missing asset and one whose bytes cannot be produced both become an error in bytes, so one
    // branch answers them. Past that branch a is known to be non-null, which the use of a->mime
    // relies on.
    Result<std::string> bytes = a ? asset_bytes(*a) : Result<std::string>(Error("no such asset"));
    if (!bytes) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, bytes.error().full().c_str());
      webkit_uri_scheme_request_finish_error(req, e);
      g_error_free(e);
      return;
    }
    // The string moves to the heap because WebKit may read the stream after this function has
    // returned. The GBytes points into it without another copy, and the free function deletes it
    // when the last reference goes.
    auto* body = new std::string(std::move(bytes).value());
    GBytes* gb = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
    WebKitURISchemeResponse* res =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gb)));
    std::string mime(a->mime);
    webkit_uri_scheme_response_set_content_type(res, mime.c_str());
    webkit_uri_scheme_response_set_status(res, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(req, res);
    g_object_unref(res);
    g_object_unref(stream);
    g_bytes_unref(gb);
  }

  // Turns a page message {cmd, args} into App::Impl::invoke and sends the result back through
  // reply. TRUE tells WebKit that the reply is taken care of, possibly later.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self) {
    auto* me = static_cast<WindowFront*>(self);
    // The origin is judged by the page the view shows now, and nothing in the message can
    // influence it. With no view or no URI the call counts as foreign. It is not refused here:
    // from_app goes along to invoke.
    const char* page = me->view_ ? webkit_web_view_get_uri(me->view_) : nullptr;
    bool from_app = page && app_origin(page);

    std::string cmd;
    Json args = Json::object();
    bool bytes = false;
    if (jsc_value_is_object(value)) {
      // A missing property comes back as an undefined value, not null, so the type tests work on
      // it and the reference is still ours to release. A cmd that is not a string leaves cmd
      // empty, which is answered with an error below.
      JSCValue* c = jsc_value_object_get_property(value, "cmd");
      if (jsc_value_is_string(c)) {
        gchar* s = jsc_value_to_string(c);
        cmd = s;
        g_free(s);
      }
      g_object_unref(c);
      JSCValue* a = jsc_value_object_get_property(value, "args");
      // Binary args are not converted: args stays {} and only the flag tells invoke about them.
      if (jsc_value_is_typed_array(a) || jsc_value_is_array_buffer(a)) {
        bytes = true;
      } else if (jsc_value_is_object(a) && !jsc_value_is_array(a)) {
        gchar* text = jsc_value_to_json(a, 0);
        if (text) args = Json::parse(text, nullptr, false);
        g_free(text);
        if (!args.is_object()) args = Json::object();
      }
      g_object_unref(a);
    }

    // The context and the reply are needed after this handler returns, so each gets a reference
    // here that the answer's task releases. Answer must therefore be called exactly once: without
    // a call both leak, and a second call would release them twice.
    JSCContext* jsctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    // The answer goes back as one string of JSON that the page parses. Built into an object here, a big
    // answer (thousands of rows) would be walked again to be serialised for the web process, field by
    // field, which is many times slower than the page's own JSON parser over the same text.
    auto answer = [jsctx, reply](Result<Json> r) {
      // Serialising happens on whichever thread answers; only the handover to WebKit is queued for
      // the main thread, so a large result made on another thread does not hold up the window.
      std::string text = json::dump(envelope(r));
      on_main([jsctx, reply, text = std::move(text)]() mutable {
        JSCValue* v = jsc_value_new_string(jsctx, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(jsctx);
        // A long list's answer (and the rows it was made from) is handed back to the system once sent,
        // rather than kept by the allocator for the rest of the session.
        if (text.size() >= kTrimAfter) {
          // Swapping with an empty string really frees the buffer, where clear() would keep its
          // capacity. It has to come before malloc_trim, which can return only memory that is
          // already free.
          std::string().swap(text);
          malloc_trim(0);
        }
      });
    };
    if (cmd.empty()) {
      answer(Error("the message must be {cmd: name, args: {...}}"));
      return TRUE;
    }
    me->app_.invoke(std::move(cmd), std::move(args), bytes, me->app_.ctx.window.label, from_app,
                    std::move(answer));
    return TRUE;
  }

  // Returning TRUE means the decision was made here; FALSE leaves it to WebKit's default handling,
  // which lets the load proceed.
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                            gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(d);
      if (!webkit_response_policy_decision_is_mime_type_supported(rd)) {
        webkit_policy_decision_ignore(d);  // nothing is downloaded into the app's view
        return TRUE;
      }
      return FALSE;
    }
    auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(d);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nd);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri ? uri : "";
    // Only a navigation in the view itself passes. A request for a new window is ignored even for
    // the app's own origin, so there is never a second view; it ends in the refusal log below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && app_origin(target)) return FALSE;
    webkit_policy_decision_ignore(d);
    // A clicked link or a new-window request may go to the browser. A foreign navigation of
    // another type, such as one started by a script or a redirect, is only refused.
    // acl::url_allowed has the last word on what is launched.
    bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (link && !app_origin(target) && acl::url_allowed(target)) {
      log::info(kLogTarget, "opening a link in the default browser", {{"url", target}});
      if (Status s = launch_default(target); !s)
        log::warn(kLogTarget, "opening a link failed", {{"error", s.error().full()}});
    } else {
      log::info(kLogTarget, "navigation refused", {{"url", target}});
    }
    return TRUE;
  }

  void show_chooser(bool save, const Json& o, Invoke::Responder respond) {
    // Saving names one file, so directory and multiple are ignored when save is set.
    bool directory = o.value("directory", false) && !save;
    bool multiple = o.value("multiple", false) && !save;
    std::string title = o.contains("title") && o["title"].is_string() ? o["title"].get<std::string>() : "";
    GtkFileChooserAction action =
        save ? GTK_FILE_CHOOSER_ACTION_SAVE
             : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
    // A native chooser is not a widget, and the window does not own it. The reference returned
    // here is kept until on_chooser_response releases it.
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(),
                                                            GTK_WINDOW(window_), action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(dlg);
    gtk_file_chooser_set_select_multiple(fc, multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (auto f = o.find("filters"); f != o.end() && f->is_array()) {
      for (const Json& flt : *f) {
        if (!flt.is_object()) continue;
        GtkFileFilter* ff = gtk_file_filter_new();
        gtk_file_filter_set_name(ff, flt.value("name", "").c_str());
        if (auto ex = flt.find("extensions"); ex != flt.end() && ex->is_array()) {
          for (const Json& e : *ex) {
            // Extensions are given without the dot: "png" becomes "*.png" and "tar.gz" becomes
            // "*.tar.gz". Entries that are not strings are skipped.
            if (e.is_string()) gtk_file_filter_add_pattern(ff, ("*." + e.get<std::string>()).c_str());
          }
        }
        gtk_file_chooser_add_filter(fc, ff);  // takes the floating reference
      }
    }
    if (auto dp = o.find("defaultPath"); dp != o.end() && dp->is_string()) {
      std::filesystem::path p = dp->get<std::string>();
      std::error_code ec;
      // With an error code the test does not throw, and a path that does not exist counts as no
      // directory. So "/home/me/a.txt" opens /home/me, with a.txt as the suggested name when
      // saving or as the selected file when opening. A bare "a.txt" sets the name when saving and
      // nothing when opening.
      if (std::filesystem::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(fc, p.c_str());
      } else {
        if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
        if (save)
          gtk_file_chooser_set_current_name(fc, p.filename().c_str());
        else if (p.is_absolute())
          gtk_file_chooser_set_filename(fc, p.c_str());
      }
    }
    // The answer comes after this function has returned, so the responder and the multiple flag
    // wait on the heap; on_chooser_response takes ownership and deletes them.
    auto* state = new std::pair<Invoke::Responder, bool>(std::move(respond), multiple);
    g_signal_connect(dlg, "response", G_CALLBACK(&WindowFront::on_chooser_response), state);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
  }

  void show_message(const Json& o, Invoke::Responder respond) {
    std::string text =
        o.contains("message") && o["message"].is_string() ? o["message"].get<std::string>() : "";
    std::string title = o.contains("title") && o["title"].is_string() ? o["title"].get<std::string>() : "";
    // A missing or unknown kind is shown as information.
    std::string kind = o.contains("kind") && o["kind"].is_string() ? o["kind"].get<std::string>() : "info";
    GtkMessageType mt = kind == "error"     ? GTK_MESSAGE_ERROR
                        : kind == "warning" ? GTK_MESSAGE_WARNING
                                            : GTK_MESSAGE_INFO;
    GtkWidget* dlg =
        gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, mt, GTK_BUTTONS_OK, "%s", text.c_str());
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
    // Freed by on_message_response, which also destroys the dialog.
    auto* r = new Invoke::Responder(std::move(respond));
    g_signal_connect(dlg, "response", G_CALLBACK(&WindowFront::on_message_response), r);
    gtk_widget_show_all(dlg);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<WindowFront*>(self)->app_.self->exit(0);
    // With FALSE, GTK would go on to destroy the window, leaving window_ and view_ dangling while
    // events may still be sent to the view.
    return TRUE;  // the process ends from the exit path
  }

  // Answers null on cancel. On accept it answers a list if multiple was asked for, even for one
  // file (["/a"]), else the path alone ("/a").
  static void on_chooser_response(GtkNativeDialog* d, gint response, gpointer data) {
    using State = std::pair<Invoke::Responder, bool>;
    std::unique_ptr<State> st(static_cast<State*>(data));
    Json out = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
      Json list = Json::array();
      for (GSList* l = files; l; l = l->next) {
        list.push_back(static_cast<char*>(l->data));
        // GTK hands over both the list and its strings. Each string is freed once copied into the
        // JSON, and the list nodes after the loop.
        g_free(l->data);
      }
      g_slist_free(files);
      if (st->second)
        out = std::move(list);
      else if (!list.empty())
        out = list.front();
    }
    st->first(std::move(out));
    g_object_unref(d);
  }

  // Only the OK button answers true; closing the dialog any other way answers false. A GTK dialog
  // does not go away by itself on a response, hence the destroy.
  static void on_message_response(GtkDialog* d, gint response, gpointer data) {
    std::unique_ptr<Invoke::Responder> r(static_cast<Invoke::Responder*>(data));
    (*r)(Json(response == GTK_RESPONSE_OK));
    gtk_widget_destroy(GTK_WIDGET(d));
  }

  // Held by reference, so the App::Impl must outlive this object.
  App::Impl& app_;
  GtkWidget* window_ = nullptr;
  // Borrowed from window_, its parent widget, and null until create() has made it.
  WebKitWebView* view_ = nullptr;
};

}  // namespace

}  // namespace tb::shell

// The module's one entry point, looked up by name when the program opens it.
extern "C" __attribute__((visibility("default"))) tb::Result<std::unique_ptr<tb::shell::FrontEndOps>>
tb_shell_make_window_front(tb::shell::App::Impl& app) {
  // A lookup by name carries no type, so a signature that drifted from MakeWindowFront would show
  // only as a crash at the call. This turns it into a build error.
  static_assert(std::is_same_v<decltype(tb_shell_make_window_front), tb::shell::MakeWindowFront>);
  auto f = std::make_unique<tb::shell::WindowFront>(app);
  // Building is kept out of the constructor so that a failure can be returned as an error; f is
  // then destroyed on the way out.
  TB_TRY(f->create());
  return std::unique_ptr<tb::shell::FrontEndOps>(std::move(f));
}
