/*
 * Performs a GET and follows redirects itself, one request per hop. A redirect's Location is
 * resolved against the current address and the loop goes round again, until another kind of
 * answer, a failure or the redirect limit ends it. One deadline spans the hops together, while the
 * connect and stall limits and the body cap start afresh with each. An error status such as 404
 * comes back as a response and not as a failure.
 */
#include "tb/base/http_get.hpp"

#include <cctype>

namespace tb::http {

namespace {

using Clock = std::chrono::steady_clock;

// 300 and 304 are left out, so they are returned to the caller as they are.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Length of the scheme ("https") when the text starts with one followed by ':', else 0.
size_t scheme_length(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') return i;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

bool is_web_scheme(std::string_view scheme) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string s = lower(scheme);
  return s == "http" || s == "https";
}

// The target of a Location header seen from `base`; none when it cannot be followed over HTTP.
std::optional<std::string> resolve_location(std::string_view base, std::string_view loc) {
  // The fragment is not part of a request; a Location of only "#top" becomes empty and cannot be
  // followed.
  loc = loc.substr(0, loc.find('#'));
  if (loc.empty()) return std::nullopt;
  const size_t bs = scheme_length(base);
  if (bs == 0 || base.substr(bs, 3) != "://") return std::nullopt;
  // Any leading name with a colon counts as a scheme, so "mailto:x" is refused, and so is
  // "localhost:80/x".
  if (const size_t ls = scheme_length(loc); ls > 0) {
    if (!is_web_scheme(loc.substr(0, ls)) || loc.substr(ls, 3) != "://") return std::nullopt;
    return std::string(loc);
  }
  if (loc.substr(0, 2) == "//") return std::string(base.substr(0, bs + 1)) + std::string(loc);
  const size_t auth_end = base.find_first_of("/?#", bs + 3);
  const std::string_view origin = base.substr(0, auth_end);
  if (loc[0] == '/') return std::string(origin) + std::string(loc);
  const std::string_view path_and_query = auth_end == std::string_view::npos ? "" : base.substr(auth_end);
  const std::string_view path = path_and_query.substr(0, path_and_query.find_first_of("?#"));
  if (loc[0] == '?') return std::string(origin) + std::string(path.empty() ? "/" : path) + std::string(loc);
  // The last path segment is replaced: from /x/y the target "z" gives /x/z. Dot segments are not
  // resolved here, so "../z" gives /x/../z.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string_view::npos ? "/" : std::string(path.substr(0, slash + 1));
  return std::string(origin) + dir + std::string(loc);
}

GetFailure redirect_failure(const std::string& url, int status, std::string why) {
  GetFailure f;
  f.kind = GetFailureKind::Redirect;
  f.url = url;
  f.status = status;
  f.detail.kind = FailureKind::Other;
  f.detail.message = std::move(why);
  f.detail.url = url;
  f.detail.status = status;
  return f;
}

}  // namespace

std::string GetFailure::text() const {
  switch (kind) {
    case GetFailureKind::Build:
      return "builder error";
    case GetFailureKind::Send:
      return "error sending request for url (" + url + ")";
    case GetFailureKind::Redirect:
      return "error following redirect for url (" + url + ")";
    case GetFailureKind::Body:
      return detail.kind == FailureKind::TooLarge ? std::string(describe(FailureKind::TooLarge))
                                                  : "request or response body error";
  }
  return "error sending request for url (" + url + ")";
}

GetOutcome http_get(std::string_view url, const GetOptions& opts) {
  const bool limited = opts.timeout.count() > 0;
  // Fixed once before the loop, so a chain of redirects cannot stretch the limit. It has a meaning
  // only when limited is true.
  const Clock::time_point deadline = Clock::now() + opts.timeout;
  std::string current(url);
  for (int hop = 0;; ++hop) {
    Request req;
    req.method = "GET";
    req.url = current;
    req.headers = opts.headers;
    req.connect_timeout = opts.connect_timeout;
    req.stall_timeout = opts.stall_timeout;
    req.timeout = std::chrono::milliseconds(0);
    if (limited) {
      // The cast drops fractions, so 0.4 ms left counts as 0 and ends here. Passed on as a
      // time-out, 0 would mean no limit at all.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Out of time between two hops: the same as a time-out while waiting for the head.
      if (left.count() <= 0) {
        GetFailure f;
        f.kind = GetFailureKind::Send;
        f.url = current;
        f.detail = {FailureKind::Timeout, "time limit reached before the request", current, 0};
        return f;
      }
      req.timeout = left;
    }
    req.max_body = opts.max_body;
    req.follow_redirects = false;

    Outcome out = send(req);
    if (!out) {
      const Failure& d = out.failure();
      GetFailure f;
      f.url = current;
      f.status = d.status;
      f.detail = d;
      // A status other than 0 shows that an answer had begun: a connection lost in the middle of a
      // 200 is a Body failure, a refused one is a Send failure.
      if (d.kind == FailureKind::Build)
        f.kind = GetFailureKind::Build;
      else if (d.kind == FailureKind::TooLarge || d.status != 0)
        f.kind = GetFailureKind::Body;
      else
        f.kind = GetFailureKind::Send;
      return f;
    }
    Response& r = out.value();
    if (!is_redirect(r.status)) return std::move(r);
    const std::string* loc = r.header("Location");
    // A redirect that names no target is an answer like any other.
    if (!loc) return std::move(r);
    // hop counts the redirects already followed: with a limit of 3 the fourth one fails, and with
    // 0 the first does.
    if (hop >= opts.max_redirects) return redirect_failure(current, r.status, "too many redirects");
    auto next = resolve_location(current, *loc);
    if (!next) return redirect_failure(current, r.status, "cannot follow a redirect to " + *loc);
    current = std::move(*next);
  }
}

// 404 gives "404 Not Found".
std::string status_line_text(int status) {
  return std::to_string(status) + " " + std::string(standard_reason(status));
}

std::string status_error_text(int status, std::string_view url) {
  // Meant for error statuses: whatever is below 500 is worded as a client error.
  const char* kind = status >= 500 ? "HTTP status server error (" : "HTTP status client error (";
  return kind + status_line_text(status) + ") for url (" + std::string(url) + ")";
}

}  // namespace tb::http
