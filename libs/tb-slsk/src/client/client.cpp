/*
 * Carries every call to the daemon and sorts its outcome into a reply or a typed error.
 * slskd_request builds the request with the API key, sends it and separates transport failures
 * from refusing statuses; get_json adds the parsing of the body. Paths are appended to the base
 * URL as they are, so callers must first pass names and ids through encode_path_segment.
 */
#include "tb/slsk/client.hpp"

#include <cstdio>

#include "tb/base/utf8.hpp"

namespace tb::slsk {

// Plain HTTP to the loopback address, so the daemon must listen on this same machine.
SlskdClient SlskdClient::for_port(int port, std::string api_key) {
  return SlskdClient{"http://127.0.0.1:" + std::to_string(port), std::move(api_key), tb::http::Client()};
}

namespace {

const char* method_name(Method m) {
  switch (m) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Delete:
      return "DELETE";
  }
  // Reached only when the enum holds a value outside its named ones; the switch covers all of
  // those.
  return "GET";
}

// The HTTP client's words for a transport failure: nothing sent, no answer, or a broken body.
tb::Error transport_error(const tb::http::Failure& f) {
  if (f.kind == tb::http::FailureKind::Build) return http_error("builder error", f.kind);
  // A non-zero status means the answer had begun, so the fault lies in its body. The failure kind
  // goes along in each case, for error_transport to recover.
  if (f.status != 0) return http_error("request or response body error", f.kind);
  return http_error("error sending request for url (" + f.url + ")", f.kind);
}

}  // namespace

std::string decoding_error_text(std::string_view url) {
  return "error decoding response body for url (" + std::string(url) + ")";
}

tb::Result<SlskdReply> slskd_request(const SlskdClient& client, Method method, std::string_view path,
                                     const std::optional<Json>& body, std::chrono::milliseconds timeout,
                                     std::size_t max_body) {
  tb::http::Request req;
  req.method = method_name(method);
  req.url = client.base_url + std::string(path);
  req.headers.push_back({"X-API-Key", client.api_key});
  // Without a body no Content-Type is sent. A Json null is still a body and goes out as the text
  // null.
  if (body) {
    req.body = tb::json::dump(*body);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  req.timeout = timeout;
  req.max_body = max_body;
  // Connecting gets at most ten seconds of the whole limit: a 120 s timeout allows 10 s, a 3 s
  // timeout allows 3 s.
  req.connect_timeout = std::min(timeout, std::chrono::milliseconds(10'000));
  auto out = client.http.send(req);
  if (!out.ok()) return transport_error(out.failure());
  auto& r = out.value();
  if (r.status < 200 || r.status > 299) {
    char code[8];
    std::snprintf(code, sizeof code, "%03d", r.status);
    // The body is the daemon's (or whatever answers on its port): escaped and cut like any outside text.
    return api_status_error(r.status, std::string(code) + " " +
                                          std::string(tb::http::standard_reason(r.status)) + ": " +
                                          tb::utf8::outside_text(r.body));
  }
  // The URL travels with the reply so that later parsing errors can name it.
  return SlskdReply{r.status, std::move(r.body), std::move(req.url), std::move(r.headers)};
}

tb::Result<Json> get_json(const SlskdClient& client, std::string_view path,
                          std::chrono::milliseconds timeout) {
  auto reply = slskd_request(client, Method::Get, path, std::nullopt, timeout);
  if (!reply) return std::move(reply).error();
  // The last argument turns exceptions off: bad JSON, an empty body included, comes back as a
  // discarded value.
  Json j = Json::parse(reply->body, nullptr, false);
  if (j.is_discarded())
    return api_error("invalid JSON response from " + std::string(path) + ": " +
                     decoding_error_text(reply->url));
  return j;
}

// Works byte by byte, so a UTF-8 character becomes several escapes: "a b/é" gives
// "a%20b%2F%C3%A9". Text already encoded is encoded again, '%' turning into %25.
std::string encode_path_segment(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned matters: a signed byte from 0x80 up could be negative and index outside the hex
  // table.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace tb::slsk
