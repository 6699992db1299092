// The one road to the slskd daemon's REST interface: the client of one daemon run, the request
// operation every exchange uses, the JSON read on top of it and the path-segment encoder.
//
// Knows nothing of the application state or of threads: a SlskdClient is copied out of wherever it is
// kept and used from any thread; copies share one connection pool. Requests authenticate with the API
// key alone. The request layer never retries; every request has a time limit (30 s unless the caller
// gives one), so a hung daemon cannot hold a caller for ever.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tb/base/http.hpp"
#include "tb/base/json.hpp"
#include "tb/slsk/error.hpp"

namespace tb::slsk {

inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{30'000};

struct SlskdClient {
  std::string base_url;   // "http://127.0.0.1:<port>", no trailing slash
  std::string api_key;    // sent as "X-API-Key" with every request
  tb::http::Client http;  // shared by every copy

  // Built once per daemon start.
  static SlskdClient for_port(int port, std::string api_key);
};

enum class Method { Get, Post, Put, Delete };

// A 2xx answer of the daemon.
struct SlskdReply {
  int status = 0;
  std::string body;
  std::string url;  // the full address asked
  std::vector<tb::http::Header> headers;
};

// Sends `method` to base_url + path (path starts with "/" and may carry a query; it is used as given)
// with the API key, and `body` as compact JSON with "Content-Type: application/json" when present.
// A status outside 200..299 fails with Api "<code> <reason>: <body>"; a transport failure with Http (an
// answer longer than `max_body` with the transport failure TooLarge).
tb::Result<SlskdReply> slskd_request(const SlskdClient& client, Method method, std::string_view path,
                                     const std::optional<Json>& body = std::nullopt,
                                     std::chrono::milliseconds timeout = kDefaultRequestTimeout,
                                     std::size_t max_body = tb::http::kDefaultAnswerLimit);

// GET path, the answer parsed as one JSON value; a body that is not JSON fails with Api
// "invalid JSON response from <path>: error decoding response body for url (<address>)".
tb::Result<Json> get_json(const SlskdClient& client, std::string_view path,
                          std::chrono::milliseconds timeout = kDefaultRequestTimeout);

// Percent-encodes one path segment: RFC 3986 unreserved bytes stay, every other byte becomes %XX.
std::string encode_path_segment(std::string_view text);

// The HTTP client's texts, for callers that read a body themselves and must word its failure the same
// way: "error decoding response body for url (<url>)".
std::string decoding_error_text(std::string_view url);

}  // namespace tb::slsk
