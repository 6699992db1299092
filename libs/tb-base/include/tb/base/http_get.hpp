// The plain GET: one request on connections of its own, the client's default headers (Accept: */*, no
// User-Agent unless the caller adds one), redirects followed. Any status is an answer; the caller judges
// it. Failures are sorted into the four kinds callers report differently: the request could not be
// made, nothing (or no head) came back, a redirect could not be followed, or the body could not be read.
//
// Used by the daemon's installer for its download and by the metadata lookups. Any thread, no state.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tb/base/http.hpp"

namespace tb::http {

struct GetOptions {
  std::vector<Header> headers;                        // sent besides the client's defaults
  std::chrono::milliseconds connect_timeout{15'000};  // each connection (0: no limit)
  std::chrono::milliseconds timeout{0};               // the whole GET, redirects included (0: no limit)
  std::chrono::milliseconds stall_timeout{0};  // each hop: nothing arriving for this long (0: no limit)
  std::size_t max_body = kDefaultAnswerLimit;  // a longer body is a body failure
  int max_redirects = 10;
};

enum class GetFailureKind {
  Build,     // the address does not parse, or the request cannot be made
  Send,      // no answer's head: refused, unreachable, dropped, TLS, or out of time
  Redirect,  // a redirect without a usable target, to another scheme, or too many of them
  Body,      // the head arrived but the body could not be read whole (dropped, out of time, too large)
};

struct GetFailure {
  GetFailureKind kind = GetFailureKind::Send;
  std::string url;  // the address that failed (after redirects, the last one)
  int status = 0;   // the answer's status when its head had arrived, else 0
  Failure detail;   // the client's own account, for logs

  // The failure in the words the lookups answer with: "builder error", "error sending request for url
  // ({url})", "error following redirect for url ({url})", "request or response body error", and "answer
  // too large" for a body over `max_body`.
  std::string text() const;
};

class GetOutcome {
 public:
  GetOutcome(Response r) : v_(std::move(r)) {}    // NOLINT: implicit by design
  GetOutcome(GetFailure f) : v_(std::move(f)) {}  // NOLINT
  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  Response& value() & { return std::get<0>(v_); }
  const Response& value() const& { return std::get<0>(v_); }
  Response* operator->() { return &value(); }
  const GetFailure& failure() const& { return std::get<1>(v_); }

 private:
  std::variant<Response, GetFailure> v_;
};

GetOutcome http_get(std::string_view url, const GetOptions& opts = {});

// "HTTP status client error (404 Not Found) for url ({url})" for 400-499, "HTTP status server error
// (…)" for 500-599, with the standard reason phrase ("<unknown status code>" when there is none).
std::string status_error_text(int status, std::string_view url);
// "404 Not Found": the code and its standard reason phrase.
std::string status_line_text(int status);

inline constexpr std::string_view kDecodeErrorText = "error decoding response body";

}  // namespace tb::http
