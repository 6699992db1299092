// libcurl behind tb/base/http.hpp. Each request runs on an easy handle of its own; a `Client` keeps its
// finished handles (which keep their live connections) for the next request, so a shared client reuses
// connections without ever sharing one handle between two threads.
#include "tb/base/http.hpp"

#include <curl/curl.h>

#include <strings.h>
#include <mutex>

namespace tb::http {
namespace {

// A handle given back while eight are already idle is closed, together with its connections.
constexpr std::size_t kIdleHandles = 8;

// Has to run before the first easy handle is made; both the Client constructor and the free send()
// see to that.
void global_init() {
  // curl_global_init is not thread-safe in every build of the library; a static makes it run once.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Used for the method and for header names. A space, a colon or a line break in either would
// change how the request line or the header is read.
bool valid_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

// RFC 9110 field-value: visible bytes, blanks and tabs. A line break here would let a value add headers.
bool valid_field_value(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first, because strncasecmp with a's length could otherwise read past
  // the end of a shorter b.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The end also loses CR and LF, since curl hands over header lines with their line break still
  // on.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

Failure build_failure(const Request& req, std::string message) {
  return Failure{FailureKind::Build, std::move(message), req.url, 0};
}

// Checks what curl would otherwise send as given (or refuse with a vaguer code).
std::optional<Failure> check(const Request& req) {
  if (!valid_token(req.method)) return build_failure(req, "invalid method");
  for (const auto& h : req.headers) {
    if (!valid_token(h.name)) return build_failure(req, "invalid header name");
    if (!valid_field_value(h.value)) return build_failure(req, "invalid value of header " + h.name);
  }
  // Parsed only to be judged; the request itself later uses the text of req.url.
  CURLU* u = curl_url();
  if (!u) return Failure{FailureKind::Other, "out of memory", req.url, 0};
  std::optional<Failure> out;
  char* scheme = nullptr;
  // With flags 0 libcurl neither guesses nor adds a scheme, so "example.org/x" is refused here as
  // an invalid address.
  if (curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0) != CURLUE_OK) {
    out = build_failure(req, "invalid address");
  } else if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
             (std::string_view(scheme) != "http" && std::string_view(scheme) != "https")) {
    out = build_failure(req, "unsupported address scheme");
  }
  // The scheme text was allocated by libcurl and is freed through it. It is still null when
  // parsing failed, which curl_free accepts.
  curl_free(scheme);
  curl_url_cleanup(u);
  return out;
}

// What the two callbacks share during one transfer. It lives on the stack of perform(), which
// hands its address to curl and reads the flags once the transfer has ended.
struct Exchange {
  Response resp;
  std::size_t cap = 0;
  std::size_t head_bytes = 0;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t n, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  const size_t len = size * n;
  // The limit itself still fits: with a cap of 10 and 8 bytes held, a block of 2 is taken and a
  // block of 3 aborts the transfer without being stored.
  if (x->resp.body.size() + len > x->cap) {
    x->too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  x->resp.body.append(data, len);
  return len;
}

// Called by curl once for each complete header line. Returning anything but the full length aborts
// the transfer.
size_t on_header(char* data, size_t size, size_t n, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  const size_t len = size * n;
  // Counted over every answer of the exchange (interim and redirects too): an endless head is as costly.
  x->head_bytes += len;
  if (x->head_bytes > kHeadLimit) {
    x->too_large = true;
    return 0;
  }
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (100) or redirect answer came before; keep only the last one's.
    x->resp.headers.clear();
    x->resp.reason.clear();
    // The reason is what follows the second blank: "HTTP/1.1 404 Not Found" gives "Not Found". A
    // status line without a reason leaves it empty.
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto sp2 = line.find(' ', sp + 1);
      if (sp2 != std::string_view::npos) x->resp.reason = std::string(trim(line.substr(sp2 + 1)));
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0)
    x->resp.headers.push_back(
        {std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  return len;
}

// An abort by on_body or on_header arrives as CURLE_WRITE_ERROR and would come out as Other here,
// so perform() looks at too_large before it asks.
FailureKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_URL_MALFORMAT:
      return FailureKind::Build;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return FailureKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::Timeout;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return FailureKind::Closed;
    case CURLE_FILESIZE_EXCEEDED:
      return FailureKind::TooLarge;
    default:
      return FailureKind::Other;
  }
}

// Expects a handle that is new or has been reset, since options left from an earlier request, such
// as a custom method, would still apply. The handle stays the caller's, on failure too.
Outcome perform(CURL* h, const Request& req) {
  if (auto bad = check(req)) return *bad;

  Exchange x;
  x.cap = req.max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // check() sees only the first address; this holds the ones curl reaches by redirect to the same
  // two schemes.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Loopback addresses are reached directly even when the environment names a proxy. This list
  // takes the place of a no_proxy variable.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  // Zero means no limit on the whole transfer; http_get relies on that when its caller sets none.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.stall_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // curl counts in whole seconds, so the time is rounded up: 1500 ms becomes 2 s, and 1 ms
    // becomes 1 s and not 0, which would switch the check off.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>((req.stall_timeout.count() + 999) / 1000));
  }
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  // An announced length over the limit fails before any of the body is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body));

  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // Tells curl not to wait for a body, even if the answer announces a length.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // Setting POSTFIELDS already makes the request a POST. For other methods only the word in the
    // request line is replaced, so a DELETE without a body runs as a GET under another name.
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // A POST, PUT or PATCH without content still says so ("Content-Length: 0"); some servers refuse
    // one that does not.
    if (!req.body && (req.method == "POST" || req.method == "PUT" || req.method == "PATCH")) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
  }
  if (req.body) {
    // curl does not copy the data, so req must outlive the transfer. The explicit size lets a body
    // contain zero bytes, at which curl would otherwise stop.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
  }

  curl_slist* list = nullptr;
  bool has_content_type = false;
  for (const auto& hd : req.headers) {
    if (iequals(hd.name, "Content-Type")) has_content_type = true;
    // "Name;" is curl's way to send a header with an empty value ("Name:" would remove it).
    std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    // The list takes a copy of the text, so line may go at the end of the round.
    list = curl_slist_append(list, line.c_str());
  }
  // curl would label any body as a form and hold larger ones back for a "100 Continue".
  if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(h);
  // curl reads the list during the transfer, so it can be freed only now.
  curl_slist_free_all(list);

  long status = 0;
  // Stays 0 when no answer arrived; http_get tells a failed body from a failed request by this.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* eff = nullptr;
  // The text belongs to the handle, so it is copied into the response below, before the handle is
  // reset or closed.
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
  // The handle may go back to a pool: nothing of this exchange may stay pointed at.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  if (rc != CURLE_OK) {
    Failure f;
    f.kind = x.too_large ? FailureKind::TooLarge : kind_of(rc);
    // An oversized head sets too_large as well, so it is asked about first. curl's own text comes
    // last, and the general one for the code stands in when errbuf is empty.
    f.message = x.head_bytes > kHeadLimit ? "answer head larger than " + std::to_string(kHeadLimit) + " bytes"
                : x.too_large || rc == CURLE_FILESIZE_EXCEEDED
                    ? "answer larger than " + std::to_string(req.max_body) + " bytes"
                    : (errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    f.url = req.url;
    f.status = static_cast<int>(status);
    return f;
  }
  x.resp.status = static_cast<int>(status);
  x.resp.url = eff ? eff : req.url;
  // A member of a local variable is not moved by a plain return; without std::move the body would
  // be copied.
  return std::move(x.resp);
}

}  // namespace

// The mutex guards only the list of idle handles. One that has been taken is out of the list and
// belongs to its taker until it is given back.
struct Client::Pool {
  std::mutex m;
  std::vector<CURL*> idle;

  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
  CURL* take() {
    {
      std::lock_guard lock(m);
      if (!idle.empty()) {
        // The handle given back last is taken first, as its connections have been idle for the
        // shortest time.
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);  // clears the options, keeps the open connections
        return h;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    {
      std::lock_guard lock(m);
      if (idle.size() < kIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    // Done outside the lock, since closing connections can take time and would hold up other
    // threads.
    curl_easy_cleanup(h);
  }
};

Client::Client() : pool_(std::make_shared<Pool>()) {
  global_init();
}

// No lock is held during the transfer, so several threads can send through one client at once,
// each on its own handle.
Outcome Client::send(const Request& req) const {
  CURL* h = pool_->take();
  if (!h) return Failure{FailureKind::Other, "cannot create an HTTP handle", req.url, 0};
  Outcome out = perform(h, req);
  pool_->give_back(h);
  return out;
}

// For a single request: the handle and its connections are closed afterwards, so nothing is
// reused.
Outcome send(const Request& req) {
  global_init();
  CURL* h = curl_easy_init();
  if (!h) return Failure{FailureKind::Other, "cannot create an HTTP handle", req.url, 0};
  Outcome out = perform(h, req);
  curl_easy_cleanup(h);
  return out;
}

// Gives the first match without regard to case, or null when there is none; a header with an empty
// value gives a pointer to an empty string. The pointer lasts as long as the header list is
// unchanged.
const std::string* Response::header(std::string_view name) const noexcept {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

// Worded from the code alone; the reason the server sent is in Response::reason. Codes not listed,
// such as 418, get the placeholder text.
std::string_view standard_reason(int status) noexcept {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

std::string_view describe(FailureKind kind) noexcept {
  switch (kind) {
    case FailureKind::Build:
      return "invalid request";
    case FailureKind::Connect:
      return "connection failed";
    case FailureKind::Closed:
      return "connection closed";
    case FailureKind::Timeout:
      return "timed out";
    case FailureKind::TooLarge:
      return "answer too large";
    case FailureKind::Other:
      return "request failed";
  }
  // Reached only by a value outside the listed kinds.
  return "request failed";
}

}  // namespace tb::http
