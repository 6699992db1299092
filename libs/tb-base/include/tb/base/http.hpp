// The one HTTP client of the program (libcurl underneath; no curl type leaves http.cpp).
//
// A request is sent whole and its answer read whole into memory, never more of it than the request's
// `max_body`, so a server that streams for ever costs a bounded amount of memory. Every request carries a
// connect and a total time limit, so a silent server can never hold a caller for ever. Failures come back as
// values whose kind tells a time-out from a refused or dropped connection, so callers can answer each in
// their own words. Only http and https are spoken, on redirects too; loopback addresses never go through a
// proxy from the environment.
//
// Threads: `Client` is safe to use from any number of threads at once; copies share one connection
// pool. `send` without a client opens its own connections and drops them afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tb::http {

// How much of an answer's body may be held in memory. A JSON answer of a web service is a few hundred KiB
// at most; the default fits a release archive; a caller expecting a larger answer says so.
inline constexpr std::size_t kJsonAnswerLimit = 8ull << 20;
inline constexpr std::size_t kDefaultAnswerLimit = 256ull << 20;
// The answer's head (status line and headers) together; curl's own limit is per header line only.
inline constexpr std::size_t kHeadLimit = 256ull << 10;

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";  // any token; "HEAD" reads no body
  std::string url;             // absolute http:// or https:// address, query included
  std::vector<Header> headers;
  // Sent as is (with Content-Length). No Content-Type is added: set one in `headers` when needed.
  std::optional<std::string> body;
  std::chrono::milliseconds connect_timeout{10'000};  // establishing the connection (0: no limit)
  std::chrono::milliseconds timeout{30'000};          // the whole exchange, connect included (0: no limit)
  // Ends an exchange during which nothing arrives for this long (whole seconds, rounded up; 0: no
  // limit), as a Timeout: a slow but moving download goes on, a stalled one does not.
  std::chrono::milliseconds stall_timeout{0};
  std::size_t max_body = kDefaultAnswerLimit;  // a longer body (or head) fails with TooLarge
  bool follow_redirects = false;               // 301/302/303/307/308, at most `max_redirects`
  int max_redirects = 10;
};

struct Response {
  int status = 0;
  std::string reason;           // the status line's reason phrase as the server sent it (may be empty)
  std::vector<Header> headers;  // of the final answer, in the order received
  std::string body;
  std::string url;  // the address that gave this answer (differs from the request's after a redirect)

  // The first header of that name (case-insensitive), or null.
  const std::string* header(std::string_view name) const noexcept;
};

enum class FailureKind {
  Build,     // the request could not be made (bad address, method or header); nothing was sent
  Connect,   // no connection: refused, host unknown or unreachable
  Closed,    // the connection was reset or closed before the answer was complete
  Timeout,   // a time limit ran out (connect or total)
  TooLarge,  // the answer's body is longer than `max_body`, or its head longer than `kHeadLimit`
  Other,     // anything else (TLS, too many redirects, protocol errors)
};

struct Failure {
  FailureKind kind = FailureKind::Other;
  std::string message;  // what went wrong, in the library's words (for logs, not for users)
  std::string url;      // the request's address
  int status = 0;       // the answer's status when one had arrived before the failure, else 0
};

// A response or the failure that prevented it. Any status (404, 500 …) is a response, not a failure.
class Outcome {
 public:
  Outcome(Response r) : v_(std::move(r)) {}  // NOLINT: implicit by design
  Outcome(Failure f) : v_(std::move(f)) {}   // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  Response& value() & { return std::get<0>(v_); }
  const Response& value() const& { return std::get<0>(v_); }
  Response&& value() && { return std::get<0>(std::move(v_)); }
  Response* operator->() { return &value(); }
  const Response* operator->() const { return &value(); }
  const Failure& failure() const& { return std::get<1>(v_); }

 private:
  std::variant<Response, Failure> v_;
};

// A shared client: one connection pool (and name cache) for every request sent through it or its copies.
class Client {
 public:
  Client();
  Outcome send(const Request& req) const;

 private:
  struct Pool;
  std::shared_ptr<Pool> pool_;
};

// One request on connections of its own.
Outcome send(const Request& req);

// RFC 9110's reason phrase for a status ("Not Found"), or "<unknown status code>".
std::string_view standard_reason(int status) noexcept;

// A short text for a failure kind ("timed out", "connection refused" …), for messages that need one.
std::string_view describe(FailureKind kind) noexcept;

}  // namespace tb::http
