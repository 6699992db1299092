#include "serve_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pool.hpp"

namespace tb::shell::http {

namespace {

using Clock = std::chrono::steady_clock;

// A connection closed while its client may still be sending is shut for writing and read out for a
// short while, so that the client reads its answer instead of a reset; a bounded number at a time, and
// none of them holds a place of its address or a worker.
constexpr auto kDrainFor = std::chrono::seconds(2);
constexpr std::size_t kDrainMax = 16 * 1024 * 1024;
constexpr std::size_t kClosingMax = 4096;
// No request line or header line may be this long.
constexpr std::size_t kHeaderLineMax = 8 * 1024;

// Lets another thread cut a connection while its request runs, and never after.
struct Cut {
  std::mutex mu;
  int fd = -1;
  bool live = true;
  void operator()() {
    std::lock_guard lk(mu);
    if (live) ::shutdown(fd, SHUT_RDWR);
  }
};

// A connection that carries a long-lived stream, and how to end it to make room for a newer one.
struct StreamSlot {
  std::function<void()> end;
  std::shared_ptr<Cut> cut;
};

struct Conn {
  int fd = -1;
  std::string peer;  // client address, without the port
  std::string buf;   // bytes read ahead of the parser: a header, and whatever followed it
  Clock::time_point deadline;
  bool idle = false;                   // between two requests of a kept-alive connection, nothing read yet
  bool evicted = false;                // dropped to make room for a newer connection of the same address
  std::shared_ptr<StreamSlot> stream;  // set once a route made this connection a stream
};

struct RequestContext {
  bool close_after = false;
  std::shared_ptr<Cut> cut;
  std::function<void(std::function<void()>)> to_stream;
};
thread_local RequestContext* t_request = nullptr;

std::string peer_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  char text[INET6_ADDRSTRLEN] = "?";
  if (ss.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
  else if (ss.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
  return text;
}

void ip_and_port(int fd, bool remote, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = remote ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                  : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

}  // namespace

const httplib::Headers& answer_headers() {
  static const httplib::Headers h = {{"Content-Security-Policy", "frame-ancestors 'none'"},
                                     {"X-Frame-Options", "DENY"}};
  return h;
}

namespace {

bool header_complete(const std::string& b) {
  return b.find("\r\n\r\n") != std::string::npos || b.find("\n\n") != std::string::npos;
}

// A short answer written straight from the waiting room (non-blocking; lost if it does not fit). It
// carries the headers every answer carries.
void say(int fd, const char* status_line) {
  std::string text = std::string("HTTP/1.1 ") + status_line + "\r\n";
  for (const auto& [name, value] : answer_headers()) text += name + ": " + value + "\r\n";
  text += "Content-Length: 0\r\nConnection: close\r\n\r\n";
  [[maybe_unused]] ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool is_tchar(unsigned char ch) {
  return std::isalnum(ch) || std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Whether a complete request head (request line, header lines, the empty line) is one the routes may
// judge. The parser behind it skips or bends what it does not understand, so anything it could read two
// ways is refused here: control bytes (NUL among them) outside a value's tabs, a line end other than CRLF,
// a line of kHeaderLineMax bytes or more, a folded or nameless header line, a request line that is not
// "METHOD target HTTP/1.x", and a second copy of a header the routes decide on.
bool head_ok(std::string_view buf) {
  const auto end = buf.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  std::string_view head = buf.substr(0, end + 2);  // every line with its CRLF
  static constexpr std::string_view kSingle[] = {"Host",           "Origin",
                                                 "Content-Length", "Transfer-Encoding",
                                                 "Content-Type",   "Content-Encoding",
                                                 "Connection",     "X-Tambrel-Token",
                                                 "X-Tambrel-Cmd",  "Expect"};
  bool seen[std::size(kSingle)] = {};
  bool first = true;
  while (!head.empty()) {
    const auto eol = head.find("\r\n");
    if (eol == std::string_view::npos) return false;
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    if (line.size() >= kHeaderLineMax) return false;
    for (unsigned char ch : line)
      if ((ch < 0x20 && ch != '\t') || ch == 0x7f) return false;  // a bare CR or LF among them
    if (first) {
      first = false;
      const auto sp1 = line.find(' ');
      const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
      for (unsigned char ch : line.substr(0, sp1))
        if (!is_tchar(ch)) return false;
      for (unsigned char ch : line.substr(sp1 + 1, sp2 - sp1 - 1))
        if (ch <= 0x20 || ch >= 0x7f) return false;
      std::string_view version = line.substr(sp2 + 1);
      if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
      continue;
    }
    const auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    for (unsigned char ch : name)
      if (!is_tchar(ch)) return false;  // a blank before the colon, or a folded line
    for (std::size_t i = 0; i < std::size(kSingle); ++i) {
      if (!same_name(name, kSingle[i])) continue;
      if (seen[i]) return false;
      seen[i] = true;
    }
  }
  // A body framed two ways could be read differently by whatever stands in between.
  return !(seen[2] && seen[3]);
}

// httplib's view of one request on a connection: first the bytes the waiting room read ahead, then the
// socket. Reads end at the request's deadline; every wait is at most the I/O timeout.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(Conn& c, const Limits& lim) : c_(c), lim_(lim), deadline_(Clock::now() + lim.request_deadline) {}

  bool is_readable() const override { return pos_ < c_.buf.size() || wait(POLLIN, true); }
  bool is_writable() const override { return wait(POLLOUT, false); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < c_.buf.size()) {
      size_t n = std::min(size, c_.buf.size() - pos_);
      std::memcpy(ptr, c_.buf.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      if (!wait(POLLIN, true)) return -1;
      ssize_t n = ::recv(c_.fd, ptr, size, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return n;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (!wait(POLLOUT, false)) return -1;
      ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip_and_port(c_.fd, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip_and_port(c_.fd, false, ip, port);
  }
  socket_t socket() const override { return c_.fd; }

  // What was read ahead and not consumed (a pipelined next request), kept for the connection.
  std::string rest() const { return c_.buf.substr(std::min(pos_, c_.buf.size())); }

 private:
  bool wait(short events, bool reading) const {
    for (;;) {
      auto limit = lim_.io_timeout;
      if (reading) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left.count() <= 0) return false;
        limit = std::min(limit, left);
      }
      pollfd p{c_.fd, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(limit.count()));
      if (r < 0 && errno == EINTR) continue;
      return r > 0 && (p.revents & (events | POLLHUP | POLLERR));
    }
  }

  Conn& c_;
  const Limits& lim_;
  Clock::time_point deadline_;
  size_t pos_ = 0;
};

}  // namespace

struct Server::Room : std::enable_shared_from_this<Room> {
  Server* server = nullptr;
  Limits lim;
  Pool pool;
  std::mutex mu;
  std::list<std::unique_ptr<Conn>> waiting;  // oldest first
  std::map<std::string, std::size_t> open;   // connections per client address, in every phase but streams
  std::map<std::string, std::list<std::shared_ptr<StreamSlot>>> streams;  // per client address, oldest first
  struct Closing {
    int fd;
    Clock::time_point until;
    std::size_t dropped = 0;
  };
  std::list<Closing> closing;  // answered, shut for writing, read out until the client closes or time is up
  int wake = -1;
  bool stopping = false;
  std::thread thread;

  Room(Server* s, Limits l) : server(s), lim(l), pool("tb-serve-http", 4, l.workers) {
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Room() {
    if (wake >= 0) ::close(wake);
  }

  void start() {
    thread = std::thread([self = shared_from_this()] { self->loop(); });
  }

  void stop() {
    {
      std::lock_guard lk(mu);
      stopping = true;
    }
    poke();
    if (thread.joinable()) thread.join();
  }

  void poke() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  }

  void admit(int fd) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->peer = peer_of(fd);
    c->deadline = Clock::now() + lim.header_deadline;
    std::unique_lock lk(mu);
    if (stopping) {
      lk.unlock();
      ::close(fd);
      return;
    }
    std::size_t& n = open[c->peer];
    if (n >= lim.per_address && !evict_oldest_waiting(c->peer)) {
      say(fd, "503 Service Unavailable");
      close_softly(fd);
      lk.unlock();
      poke();
      return;
    }
    ++n;
    waiting.push_back(std::move(c));
    lk.unlock();
    poke();
  }

  // Under `mu`: shuts `fd` for writing (its answer is out) and reads it out in the loop until the client
  // closes or kDrainFor passes. Past kClosingMax of those, the oldest is closed at once.
  void close_softly(int fd) {
    ::shutdown(fd, SHUT_WR);
    if (closing.size() >= kClosingMax) {
      ::close(closing.front().fd);
      closing.pop_front();
    }
    closing.push_back(Closing{fd, Clock::now() + kDrainFor});
  }

  // Under `mu`: marks the oldest connection of `peer` that still waits for a header; the loop closes it.
  bool evict_oldest_waiting(const std::string& peer) {
    for (auto& w : waiting) {
      if (w->peer == peer && !w->evicted) {
        w->evicted = true;
        --open[peer];
        return true;
      }
    }
    return false;
  }

  // Closes a connection for good and gives its address the place back. `abort` resets it instead: the
  // unsent rest is dropped at once, and a client that stopped reading learns that the connection is gone
  // (a plain close would leave the kernel to give up on it silently, the client waiting forever).
  enum class Ending { Close, Abort, Softly };

  void release(std::unique_ptr<Conn> c, Ending how = Ending::Close) {
    {
      std::lock_guard lk(mu);
      if (c->stream) {
        auto it = streams.find(c->peer);
        if (it != streams.end()) {
          it->second.remove(c->stream);
          if (it->second.empty()) streams.erase(it);
        }
      } else {
        auto it = open.find(c->peer);
        if (it != open.end() && --it->second == 0) open.erase(it);
      }
      if (how == Ending::Softly && !stopping) {
        close_softly(c->fd);
        c->fd = -1;
      }
    }
    if (c->fd < 0) return poke();
    if (how == Ending::Abort) {
      linger reset{1, 0};
      setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(c->fd);
  }

  // Moves a connection from its address's requests to its streams; the oldest stream over the bound ends.
  void make_stream(Conn& c, const std::shared_ptr<Cut>& cut, std::function<void()> end) {
    std::shared_ptr<StreamSlot> oldest;
    {
      std::lock_guard lk(mu);
      if (c.stream) return;
      auto it = open.find(c.peer);
      if (it != open.end() && --it->second == 0) open.erase(it);
      c.stream = std::make_shared<StreamSlot>(StreamSlot{std::move(end), cut});
      auto& mine = streams[c.peer];
      mine.push_back(c.stream);
      if (mine.size() > lim.streams_per_address) {
        oldest = std::move(mine.front());
        mine.pop_front();
      }
    }
    if (!oldest) return;
    if (oldest->end) oldest->end();
    (*oldest->cut)();
  }

  // Back from a request: waits for the next one (or runs it at once when it was read ahead already).
  void readmit(std::unique_ptr<Conn> c) {
    auto now = Clock::now();
    c->idle = c->buf.empty();
    c->deadline = now + (c->idle ? lim.idle_timeout : lim.header_deadline);
    if (header_complete(c->buf)) return dispatch(std::move(c));
    std::unique_lock lk(mu);
    if (stopping) {
      lk.unlock();
      return release(std::move(c));
    }
    waiting.push_back(std::move(c));
    lk.unlock();
    poke();
  }

  void dispatch(std::unique_ptr<Conn> c) {
    if (!head_ok(c->buf)) {
      // Answered once, and nothing after it on this connection is read as a request.
      say(c->fd, "400 Bad Request");
      return release(std::move(c), Ending::Softly);
    }
    auto self = shared_from_this();
    auto* raw = c.release();
    pool.spawn([self, raw] { self->serve(std::unique_ptr<Conn>(raw)); });
  }

  enum class Read { More, Complete, Closed, TooBig };

  Read read_some(Conn& c) {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (n == 0) return Read::Closed;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return Read::Closed;
      }
      if (c.idle) {
        // The next request has begun: its header gets the usual time from now.
        c.idle = false;
        c.deadline = Clock::now() + lim.header_deadline;
      }
      c.buf.append(chunk, static_cast<size_t>(n));
      if (header_complete(c.buf)) return Read::Complete;
      if (c.buf.size() > lim.header_max) return Read::TooBig;
    }
    return header_complete(c.buf) ? Read::Complete : Read::More;
  }

  // Under `mu`: reads out the softly closing connections that have something, and closes those done.
  void read_out(const std::map<int, short>& ready, Clock::time_point now) {
    char scratch[16384];
    for (auto it = closing.begin(); it != closing.end();) {
      bool done = now >= it->until;
      auto r = ready.find(it->fd);
      if (!done && r != ready.end() && r->second != 0) {
        for (;;) {
          ssize_t n = ::recv(it->fd, scratch, sizeof scratch, MSG_DONTWAIT);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (n <= 0) {
            done = true;
            break;
          }
          it->dropped += static_cast<std::size_t>(n);
          if (it->dropped >= kDrainMax) {
            done = true;
            break;
          }
        }
      }
      if (done) {
        ::close(it->fd);
        it = closing.erase(it);
      } else {
        ++it;
      }
    }
  }

  void loop() {
    std::vector<pollfd> fds;
    std::vector<Conn*> conns;
    std::unique_lock lk(mu);
    for (;;) {
      if (stopping) {
        for (auto& c : waiting) ::close(c->fd);
        waiting.clear();
        return;
      }
      auto now = Clock::now();
      fds.assign(1, pollfd{wake, POLLIN, 0});
      conns.clear();
      auto next = now + std::chrono::hours(1);
      for (auto& c : waiting) {
        fds.push_back(pollfd{c->fd, POLLIN, 0});
        conns.push_back(c.get());
        next = std::min(next, c->deadline);
      }
      const std::size_t first_closing = fds.size();
      for (auto& c : closing) {
        fds.push_back(pollfd{c.fd, POLLIN, 0});
        next = std::min(next, c.until);
      }
      auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
      lk.unlock();
      int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait_ms)) + 1);
      if (r > 0 && (fds[0].revents & POLLIN)) {
        uint64_t v;
        [[maybe_unused]] ssize_t n = ::read(wake, &v, sizeof v);
      }
      lk.lock();
      now = Clock::now();
      std::map<Conn*, short> ready;
      for (size_t i = 0; i < conns.size(); ++i) ready[conns[i]] = fds[i + 1].revents;
      std::map<int, short> closing_ready;
      for (size_t i = first_closing; i < fds.size(); ++i) closing_ready[fds[i].fd] = fds[i].revents;
      read_out(closing_ready, now);
      for (auto it = waiting.begin(); it != waiting.end();) {
        Conn& c = **it;
        if (c.evicted) {
          // Over its address's bound: a connection that had begun a request learns why it ends.
          if (c.idle) {
            ::close(c.fd);
          } else {
            say(c.fd, "503 Service Unavailable");
            close_softly(c.fd);
          }
          it = waiting.erase(it);
          continue;
        }
        auto rv = ready.find(&c);
        Read got = Read::More;
        if (rv != ready.end() && rv->second != 0) got = read_some(c);
        if (got == Read::More && now < c.deadline) {
          ++it;
          continue;
        }
        std::unique_ptr<Conn> owned = std::move(*it);
        it = waiting.erase(it);
        lk.unlock();
        if (got == Read::Complete) {
          dispatch(std::move(owned));
        } else if (got == Read::TooBig) {
          say(owned->fd, "431 Request Header Fields Too Large");
          release(std::move(owned), Ending::Softly);
        } else if (got == Read::More && !owned->idle) {
          say(owned->fd, "408 Request Timeout");
          release(std::move(owned), Ending::Softly);
        } else {
          release(std::move(owned));
        }
        lk.lock();
      }
    }
  }

  // One request on a worker, then back to the waiting room (or closed).
  void serve(std::unique_ptr<Conn> c) {
    RequestContext ctx;
    ctx.cut = std::make_shared<Cut>();
    ctx.cut->fd = c->fd;
    ctx.to_stream = [this, &c, cut = ctx.cut](std::function<void()> end) {
      make_stream(*c, cut, std::move(end));
    };
    t_request = &ctx;
    bool closed = false, ok = false;
    std::string rest;
    {
      ConnStream strm(*c, lim);
      bool last;
      {
        std::lock_guard lk(mu);
        last = stopping;
      }
      ok = server->process_request(strm, last, closed, nullptr);
      closed = closed || last;
      rest = strm.rest();
    }
    t_request = nullptr;
    {
      std::lock_guard lk(ctx.cut->mu);
      ctx.cut->live = false;
    }
    if (c->stream)  // a stream's connection carries nothing after it
      return release(std::move(c), ok ? Ending::Close : Ending::Abort);
    if (ctx.close_after) return release(std::move(c), Ending::Softly);
    if (!ok) return release(std::move(c), Ending::Abort);  // a write failed or timed out, or the client went
    if (closed) return release(std::move(c));
    c->buf = std::move(rest);
    readmit(std::move(c));
  }
};

Server::Server(Limits limits) : room_(std::make_shared<Room>(this, limits)) {
  // httplib's accept loop hands over each connection through its task queue; admission is quick and
  // never blocks, so it runs right there.
  struct Inline : httplib::TaskQueue {
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
  };
  new_task_queue = [] { return new Inline(); };
  room_->start();
}

Server::~Server() {
  room_->stop();
}

void Server::widen_backlog() {
  if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
}

bool Server::process_and_close_socket(socket_t sock) {
  room_->admit(sock);
  return true;
}

void close_after_answer() {
  if (t_request) t_request->close_after = true;
}

std::function<void()> current_connection_cutter() {
  if (!t_request) return {};
  return [cut = t_request->cut] { (*cut)(); };
}

bool current_client_gone() {
  if (!t_request) return false;
  pollfd p{t_request->cut->fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) return true;
  if (!(p.revents & POLLIN)) return false;
  // Readable without a hang-up: the end of the stream, or the bytes of a next request.
  char c;
  ssize_t n = ::recv(t_request->cut->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void count_as_stream(std::function<void()> end) {
  if (t_request) t_request->to_stream(std::move(end));
}

}  // namespace tb::shell::http
