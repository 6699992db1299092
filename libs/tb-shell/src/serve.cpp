// Serve mode: the page over loopback HTTP, no window. 127.0.0.1 only; every call and the event stream
// need the session token; a Host or Origin other than the bound address is refused, so pages of other
// origins (and DNS-rebound names) cannot reach the backend. No CORS headers are ever sent. Host, Origin
// and token are checked from the headers before any body byte is read; only /ipc, the page's dialog answers
// (/dialog/answer, /dialog/folders) and, when the test run asks for its hooks, /test/dialog take a body,
// plain (no content coding) and at most 64 MiB.
//
// The file and folder dialogs are answered by the page (page_dialogs.hpp), or, when the test run asks for
// its hooks, by the answers the test scripted. A page's dialog lasts as long as the call that asked for it:
// when that call's connection closes (the page reloaded or its tab closed) the dialog ends as cancelled.
#include <malloc.h>
#include <sys/random.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <thread>

#include <httplib.h>

#include "app_impl.hpp"
#include "page_dialogs.hpp"
#include "serve_http.hpp"
#include "tb/base/log.hpp"
#include "tb/base/utf8.hpp"

namespace tb::shell {

namespace {

constexpr std::string_view kLogTarget = "tambrel_shell::serve";
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr auto kStopDrain = std::chrono::milliseconds(1500);
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;
// What one event-stream client may have waiting; a client over either bound is dropped (it reconnects).
constexpr std::size_t kQueueMaxBytes = 8 * 1024 * 1024;
constexpr std::size_t kQueueMaxEvents = 4096;
// How often a call that is still running looks whether its client has gone.
constexpr auto kGoneCheck = std::chrono::milliseconds(250);
// A body at least this large gives its memory back to the system once its request is done.
constexpr std::size_t kTrimAfter = 1024 * 1024;
// The event that carries the waiting dialog requests to the page, after every change.
constexpr std::string_view kDialogsEvent = "shell://dialogs";

bool test_hooks_asked() {
  const char* v = std::getenv("TAMBREL_TEST_HOOKS");
  return v && std::string_view(v) == "1";
}

bool same_secret(std::string_view a, std::string_view b) {
  // Constant time over the expected token's length.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < b.size(); ++i)
    diff |= static_cast<unsigned char>(b[i] ^ (i < a.size() ? a[i] : 0));
  return diff == 0;
}

Result<std::string> random_token() {
  unsigned char raw[16];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("getrandom: ") + std::strerror(errno)).context("making the serve token");
    }
    got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (unsigned char c : raw) {
    t += hex[c >> 4];
    t += hex[c & 15];
  }
  return t;
}

using Frame = std::shared_ptr<const std::string>;

// One connected event-stream client. Frames are shared by every client they are queued for.
struct Subscriber {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Frame> pending;
  std::size_t pending_bytes = 0;
  bool greeted = false;
  bool closing = false;
  bool dropped = false;
  bool finished = false;
  std::function<void()> cut;  // ends the client's connection, also while a write to it is blocked
};

class ServeFront final : public FrontEndOps {
 public:
  explicit ServeFront(App::Impl& app)
      : app_(app),
        page_dialogs_([this](const Json& pending) { (void)emit(kDialogsEvent, json::dump(pending)); }) {}
  ~ServeFront() override {
    close_streams();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Status bind() {
    hooks_ = test_hooks_asked();
    std::string token = app_.serve.token;
    if (token.empty()) {
      if (const char* env = std::getenv("TAMBREL_SERVE_TOKEN"); env && *env) token = env;
    }
    if (token.empty()) {
      TB_TRY_ASSIGN(token, random_token());
    }
    app_.token = token;

    // httplib's default adds SO_REUSEPORT, which would let a second process share (and steal from) the port.
    server_.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Answers go out in more than one write; without this, Nagle and delayed ACKs add ~40 ms per call.
    server_.set_tcp_nodelay(true);
    server_.set_payload_max_length(kMaxBody);
    server_.set_default_headers(http::answer_headers());
    routes();
    int port = 0;
    if (app_.serve.port == 0) {
      port = server_.bind_to_any_port("127.0.0.1");
      if (port < 0) return Error("no free port on 127.0.0.1").context("starting serve mode");
    } else {
      if (!server_.bind_to_port("127.0.0.1", app_.serve.port))
        return Error("port " + std::to_string(app_.serve.port) + " on 127.0.0.1 is taken")
            .context("starting serve mode");
      port = app_.serve.port;
    }
    server_.widen_backlog();
    app_.port = static_cast<uint16_t>(port);
    authority_ = "127.0.0.1:" + std::to_string(port);
    origin_ = "http://" + authority_;
    return {};
  }

  Status start() override {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    log::info(kLogTarget, "serving the interface at " + origin_ + "/?token=" + app_.token);
    return {};
  }

  Status emit(std::string_view name, const std::string& payload_json) override {
    auto frame = std::make_shared<const std::string>("event: " + std::string(name) +
                                                     "\ndata: " + payload_json + "\n\n");
    std::lock_guard lk(subs_mu_);
    for (auto& s : subs_) {
      std::lock_guard sl(s->mu);
      if (s->closing) continue;
      if (s->pending.size() + 1 > kQueueMaxEvents || s->pending_bytes + frame->size() > kQueueMaxBytes) {
        drop(*s);
        continue;
      }
      s->pending.push_back(frame);
      s->pending_bytes += frame->size();
      s->cv.notify_one();
    }
    return {};
  }

  void dialog(std::string_view kind, const Json& options, Invoke::Responder respond) override {
    if (!hooks_) {
      if (kind == "message") return respond(Json(nullptr));  // nothing to choose: the page shows its own
      auto life = current_call_life();
      const uint64_t id = page_dialogs_.ask(kind == "save", options, std::move(respond));
      if (id != 0 && life) {
        life->on_gone([this, id] {
          log::info(kLogTarget, "a file dialog ended: the page that asked for it has gone",
                    {{"dialog", std::to_string(id)}});
          page_dialogs_.cancel(id);
        });
      }
      return;
    }
    Json answer = nullptr;
    {
      std::lock_guard lk(test_mu_);
      if (!dialog_answers_.empty()) {
        answer = std::move(dialog_answers_.front());
        dialog_answers_.pop_front();
      }
    }
    respond(std::move(answer));
  }

  // Serve mode has no browser of its own: the page, in the user's browser, opens addresses in a new tab
  // itself. Only the test run's stand-in takes them here (and records them); otherwise saying "opened"
  // would be untrue.
  Status open_url(const std::string& url) override {
    if (!hooks_) return Error("serve mode opens no addresses itself: open " + url + " in your browser");
    return record_opened(url);
  }
  Status reveal(const std::string& path) override { return record_opened(path); }

  Status record_opened(const std::string& what) {
    std::lock_guard lk(test_mu_);
    opened_.push_back(what);
    return {};
  }

  void stop() override {
    auto deadline = std::chrono::steady_clock::now() + kStopDrain;
    {
      // A command that ended the program (or answered just before exit) still gets its answer out.
      std::unique_lock lk(inflight_mu_);
      inflight_cv_.wait_until(lk, deadline, [&] { return inflight_ == 0; });
    }
    close_streams();
  }

 private:
  // Under the subscriber's lock: a client that does not read what it is sent loses its stream (and its
  // queue) rather than the process's memory; its EventSource reconnects. So does the oldest stream of an
  // address that opens more than its share.
  static void drop(Subscriber& s,
                   std::string_view why = "dropping an event stream client that does not keep up") {
    log::warn(kLogTarget, std::string(why),
              {{"queued_events", std::to_string(s.pending.size())},
               {"queued_bytes", std::to_string(s.pending_bytes)}});
    s.dropped = s.closing = true;
    s.pending.clear();
    s.pending_bytes = 0;
    if (s.cut) s.cut();
    s.cv.notify_all();
  }

  // Lets every stream write what is queued (the last events before exit), then end; bounded.
  void close_streams() {
    std::vector<std::shared_ptr<Subscriber>> subs;
    {
      std::lock_guard lk(subs_mu_);
      subs.assign(subs_.begin(), subs_.end());
    }
    auto deadline = std::chrono::steady_clock::now() + kStopDrain;
    for (auto& s : subs) {
      std::unique_lock sl(s->mu);
      s->closing = true;
      s->cv.notify_all();
      s->cv.wait_until(sl, deadline, [&] { return s->finished; });
    }
  }

  bool host_ok(const httplib::Request& req) const {
    if (req.get_header_value("Host") != authority_) return false;
    // Browsers send Origin on cross-origin requests and on every POST; when present it must be ours.
    if (req.has_header("Origin") && req.get_header_value("Origin") != origin_) return false;
    return true;
  }

  static void refuse(httplib::Response& res, int status, std::string_view text) {
    res.status = status;
    res.set_content(std::string(text), "text/plain; charset=utf-8");
  }

  // A request whose body has a field of the wrong kind: 400 with the envelope of /ipc.
  static void bad_request(httplib::Response& res, const Error& e) {
    res.status = 400;
    res.set_content(json::dump(envelope(Result<Json>(e))), "application/json");
  }

  static bool may_carry_body(const httplib::Request& req) {
    return req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE" ||
           req.method == "PRI" || req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
  }

  // Decided from the headers alone: nothing here has read a body byte.
  std::optional<std::pair<int, std::string_view>> header_verdict(const httplib::Request& req) const {
    using V = std::pair<int, std::string_view>;
    if (!host_ok(req)) return V{403, "forbidden host or origin"};
    const bool test_path = req.path.rfind("/test/", 0) == 0;
    if (test_path && !hooks_) return V{404, "not found"};
    const bool dialog_path = req.path.rfind("/dialog/", 0) == 0;
    if (req.path == "/ipc" || test_path || dialog_path) {
      if (!same_secret(req.get_header_value("X-Tambrel-Token"), app_.token)) return V{401, "unauthorized"};
    } else if (req.path == "/events") {
      if (!same_secret(req.get_param_value("token"), app_.token)) return V{401, "unauthorized"};
    }
    const bool takes_body =
        req.method == "POST" && (req.path == "/ipc" || req.path == "/dialog/answer" ||
                                 req.path == "/dialog/folders" || (hooks_ && req.path == "/test/dialog"));
    if (!takes_body) {
      if (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS")
        return V{405, "method not allowed"};
      if (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0")
        return V{413, "this request takes no body"};
      if (req.has_header("Transfer-Encoding")) return V{413, "this request takes no body"};
      return std::nullopt;
    }
    std::string coding = req.get_header_value("Content-Encoding");
    if (!coding.empty() && coding != "identity") return V{415, "compressed request bodies are not accepted"};
    if (req.get_header_value("Content-Type").rfind("multipart/", 0) == 0)
      return V{415, "multipart request bodies are not accepted"};
    if (req.has_header("Transfer-Encoding")) {
      if (req.get_header_value("Transfer-Encoding") != "chunked")
        return V{501, "only the chunked transfer coding is accepted"};
    } else if (!req.has_header("Content-Length")) {
      return V{411, "length required"};
    } else {
      const std::string& len = req.get_header_value("Content-Length");
      if (len.empty() || len.size() > 19 || len.find_first_not_of("0123456789") != std::string::npos)
        return V{400, "bad content length"};
      if (std::stoull(len) > kMaxBody) return V{413, "request body larger than 64 MiB"};
    }
    return std::nullopt;
  }

  // Reads the body of a call: at most kMaxBody bytes, however it is sent. On failure the answer is set
  // and the connection will close (the rest of the body is never read).
  static std::optional<std::string> read_body(const httplib::Request& req, httplib::Response& res,
                                              const httplib::ContentReader& reader) {
    std::string body;
    if (req.has_header("Content-Length"))  // checked against the limit from the headers already
      body.reserve(std::min<std::size_t>(std::stoull(req.get_header_value("Content-Length")), kMaxBody));
    bool too_big = false;
    bool ok = reader([&](const char* data, size_t n) {
      if (body.size() + n > kMaxBody) {
        too_big = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (ok && !too_big) return body;
    http::close_after_answer();
    res.set_header("Connection", "close");
    body = std::string();
    malloc_trim(0);
    if (too_big)
      refuse(res, 413, "request body larger than 64 MiB");
    else
      refuse(res, 400, "the request body could not be read");
    return std::nullopt;
  }

  void routes() {
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      auto verdict = header_verdict(req);
      if (!verdict) return httplib::Server::HandlerResponse::Unhandled;
      if (may_carry_body(req)) {
        // The body stays unread: the connection cannot carry another request.
        http::close_after_answer();
        res.set_header("Connection", "close");
      }
      refuse(res, verdict->first, verdict->second);
      return httplib::Server::HandlerResponse::Handled;
    });

    server_.Post("/ipc", [this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
      auto body = read_body(req, res, reader);
      if (!body) return;
      {
        std::lock_guard lk(inflight_mu_);
        ++inflight_;
      }
      bool big = body->size() >= kTrimAfter;
      ipc(req, std::move(*body), res);
      if (big) malloc_trim(0);
    });
    server_.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { events(req, res); });
    dialog_routes();
    if (hooks_) test_routes();
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { asset(req, res); });
  }

  // The page's side of its dialogs: the waiting requests, an answer, and a folder's sub-folders. Each
  // answers the envelope of /ipc; an answer that needs a replace confirmed also carries "replace": true.
  // A body or a field of the wrong kind answers 400, the envelope naming the field.
  void dialog_routes() {
    auto reply = [](httplib::Response& res, const Result<Json>& r, bool needs_replace = false) {
      if (!r && r.error().code() == kMalformedField) return bad_request(res, r.error());
      Json out = envelope(r);
      if (needs_replace) out["replace"] = true;
      res.set_content(json::dump(out), "application/json");
    };
    server_.Get("/dialog/pending", [this, reply](const httplib::Request&, httplib::Response& res) {
      reply(res, page_dialogs_.pending());
    });
    // Reads {"id": n, ...}: the body and the dialog's id.
    auto body_of = [](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) -> std::optional<std::pair<Json, uint64_t>> {
      auto text = read_body(req, res, reader);
      if (!text) return std::nullopt;
      Json body = Json::parse(*text, nullptr, false);
      if (!body.is_object()) {
        bad_request(res, Error("the body must be a JSON object"));
        return std::nullopt;
      }
      auto id = body.find("id");
      if (id == body.end() || !id->is_number_unsigned()) {
        bad_request(res, Error("`id` must be the dialog's number"));
        return std::nullopt;
      }
      const uint64_t n = id->get<uint64_t>();
      return std::pair{std::move(body), n};
    };
    server_.Post("/dialog/answer", [this, reply, body_of](const httplib::Request& req, httplib::Response& res,
                                                          const httplib::ContentReader& reader) {
      auto got = body_of(req, res, reader);
      if (!got) return;
      const auto& [body, id] = *got;
      auto r = body.find("replace");
      if (r != body.end() && !r->is_null() && !r->is_boolean())
        return bad_request(res, Error("`replace` must be true or false"));
      const bool replace = r != body.end() && r->is_boolean() && r->get<bool>();
      auto v = body.find("value");
      Status s = page_dialogs_.answer(id, v != body.end() ? *v : Json(nullptr), replace);
      if (s) return reply(res, Json(nullptr));
      const bool ask = s.error().code() == kNeedsReplace;
      reply(res, Result<Json>(std::move(s).error()), ask);
    });
    server_.Post("/dialog/folders",
                 [this, reply, body_of](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
                   auto got = body_of(req, res, reader);
                   if (!got) return;
                   const auto& [body, id] = *got;
                   auto p = body.find("path");
                   if (p == body.end() || !p->is_string())
                     return bad_request(res, Error("`path` must be a path text"));
                   reply(res, page_dialogs_.folders(id, p->get<std::string>()));
                 });
  }

  // The scripted stand-ins for the dialogs and the opener, for the test run only (TAMBREL_TEST_HOOKS=1).
  void test_routes() {
    server_.Post("/test/dialog", [this](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
      auto text = read_body(req, res, reader);
      if (!text) return;
      Json body = Json::parse(*text, nullptr, false);
      if (!body.is_array()) return refuse(res, 400, "expected a JSON array of answers");
      for (Json& a : body) {
        if (!(a.is_null() || a.is_string() || a.is_array()))
          return refuse(res, 400, "each answer is null, a path or an array of paths");
      }
      std::lock_guard lk(test_mu_);
      for (Json& a : body) dialog_answers_.push_back(std::move(a));
      res.set_content("null", "application/json");
    });
    server_.Get("/test/opened", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(test_mu_);
      res.set_content(json::dump(Json(opened_)), "application/json");
    });
  }

  // Sets a call's answer so that its writing is tracked: exit waits for answers still on their way out.
  void answer_ipc(httplib::Response& res, int status, std::string body, const char* type) {
    res.status = status;
    auto text = std::make_shared<std::string>(std::move(body));
    res.set_content_provider(
        text->size(), type,
        [text](size_t offset, size_t length, httplib::DataSink& sink) {
          return sink.write(text->data() + offset, length);
        },
        [this](bool) {
          std::lock_guard lk(inflight_mu_);
          --inflight_;
          inflight_cv_.notify_all();
        });
  }

  // Every path out of here goes through answer_ipc, which ends the in-flight count when written. The
  // token was checked from the headers already.
  void ipc(const httplib::Request& req, std::string text, httplib::Response& res) {
    std::string cmd;
    Json args = Json::object();
    bool bytes = false;
    if (req.get_header_value("Content-Type").rfind("application/octet-stream", 0) == 0) {
      // A raw byte body: the command name travels in a header.
      cmd = req.get_header_value("X-Tambrel-Cmd");
      bytes = true;
    } else {
      Json body = Json::parse(text, nullptr, false);
      std::string().swap(text);
      if (!body.is_object() || !body.contains("cmd") || !body["cmd"].is_string())
        return answer_ipc(res, 400,
                          json::dump(envelope(Error("the body must be {\"cmd\": name, \"args\": {...}}"))),
                          "application/json");
      cmd = body["cmd"].get<std::string>();
      if (body.contains("args") && !body["args"].is_null()) {
        if (!body["args"].is_object())
          return answer_ipc(res, 400, json::dump(envelope(Error("args must be an object"))),
                            "application/json");
        args = std::move(body["args"]);
      }
    }
    if (cmd.empty())
      return answer_ipc(res, 400, json::dump(envelope(Error("missing command name"))), "application/json");

    auto answer = std::make_shared<std::promise<Result<Json>>>();
    auto fut = answer->get_future();
    auto life = std::make_shared<CallLife>();
    app_.invoke(
        std::move(cmd), std::move(args), bytes, app_.ctx.window.label, true,
        [answer](Result<Json> r) { answer->set_value(std::move(r)); }, life);
    // While the call runs, its client may go (a page reloaded or closed): what holds the call open for the
    // user ends then.
    while (fut.wait_for(kGoneCheck) != std::future_status::ready) {
      if (http::current_client_gone()) {
        life->gone();
        fut.wait();
      }
    }
    Result<Json> r = fut.get();
    const int status = !r && r.error().code() == kMalformedField ? 400 : 200;
    answer_ipc(res, status, json::dump(envelope(r)), "application/json");
  }

  void events(const httplib::Request&, httplib::Response& res) {
    auto sub = std::make_shared<Subscriber>();
    sub->cut = http::current_connection_cutter();
    {
      std::lock_guard lk(subs_mu_);
      subs_.push_back(sub);
    }
    // Streams count apart from requests; the oldest of an address that opens too many gives way.
    http::count_as_stream([weak = std::weak_ptr<Subscriber>(sub)] {
      if (auto s = weak.lock()) {
        std::lock_guard sl(s->mu);
        if (!s->finished) drop(*s, "ending the oldest event stream of a client that opened too many");
      }
    });
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub](size_t, httplib::DataSink& sink) {
          std::unique_lock sl(sub->mu);
          if (!sub->greeted) {
            // A comment first: the client knows it is subscribed once it reads this.
            sub->greeted = true;
            sl.unlock();
            return sink.write(": subscribed\n\n", 14);
          }
          sub->cv.wait_for(sl, kKeepAlive, [&] { return !sub->pending.empty() || sub->closing; });
          if (sub->dropped) return false;
          std::deque<Frame> out;
          out.swap(sub->pending);
          sub->pending_bytes = 0;
          bool closing = sub->closing;
          sl.unlock();
          if (out.empty() && !closing) return sink.write(": keep-alive\n\n", 14);
          for (auto& f : out) {
            if (!sink.write(f->data(), f->size())) return false;
          }
          if (closing) sink.done();
          return true;
        },
        [this, sub](bool) {
          {
            std::lock_guard lk(subs_mu_);
            subs_.remove(sub);
          }
          std::lock_guard sl(sub->mu);
          sub->finished = true;
          sub->cut = nullptr;
          sub->cv.notify_all();
        });
  }

  void asset(const httplib::Request& req, httplib::Response& res) {
    const EmbeddedAsset* a = lookup_asset(app_.ctx.assets, req.path);
    if (!a) return refuse(res, 404, "not found");
    std::shared_ptr<const std::string> body;
    {
      std::lock_guard lk(cache_mu_);
      auto it = cache_.find(a);
      if (it != cache_.end()) body = it->second;
    }
    if (!body) {
      auto bytes = asset_bytes(*a);
      if (!bytes) {
        log::error(kLogTarget, "serving an asset failed", {{"error", bytes.error().full()}});
        return refuse(res, 500, "asset unreadable");
      }
      body = std::make_shared<const std::string>(std::move(bytes).value());
      std::lock_guard lk(cache_mu_);
      cache_.emplace(a, body);
    }
    res.set_content(*body, std::string(a->mime));
  }

  App::Impl& app_;
  PageDialogs page_dialogs_;
  http::Server server_;
  bool hooks_ = false;
  std::thread thread_;
  std::string authority_, origin_;

  std::mutex inflight_mu_;
  std::condition_variable inflight_cv_;
  int inflight_ = 0;

  std::mutex subs_mu_;
  std::list<std::shared_ptr<Subscriber>> subs_;

  std::mutex test_mu_;
  std::deque<Json> dialog_answers_;
  std::vector<std::string> opened_;

  std::mutex cache_mu_;
  std::map<const EmbeddedAsset*, std::shared_ptr<const std::string>> cache_;
};

}  // namespace

Result<std::unique_ptr<FrontEndOps>> make_serve_front(App::Impl& app) {
  auto f = std::make_unique<ServeFront>(app);
  TB_TRY(f->bind());
  return std::unique_ptr<FrontEndOps>(std::move(f));
}

}  // namespace tb::shell
